#pragma once
#include <cstdint>

namespace QELMP::Server {

// What the traffic guard decides about a connection or a packet.
enum class TrafficVerdict : std::uint8_t {
    Allow = 0,
    Drop = 1,
    Disconnect = 2,
    Block = 3,  // drop and block the address
};

}  // namespace QELMP::Server
