#pragma once
// The world item requests of a test client: a pickup (type 50) and a drop request (type 61).
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/foundation/WireId.h"
#include "support/TestClient.h"

namespace QELMP::Test {

inline std::vector<std::uint8_t> pickup(std::uint32_t player, std::uint32_t sequence, std::uint64_t drop,
                                        std::uint32_t revision) {
    std::vector<std::uint8_t> bytes = build_packet(50, 35);
    std::memcpy(bytes.data() + 7, &player, 4);
    std::memcpy(bytes.data() + 11, &sequence, 4);
    std::memcpy(bytes.data() + 23, &drop, 8);
    std::memcpy(bytes.data() + 31, &revision, 4);
    return bytes;
}

// `client_count` is what the client believes it holds of the item.
inline std::vector<std::uint8_t> drop_request(std::uint32_t player, std::uint32_t sequence, std::string_view code,
                                              std::uint32_t count, std::uint32_t client_count) {
    std::vector<std::uint8_t> bytes = build_packet(61, 35);
    const std::uint32_t item = Server::wire_id(code);
    std::memcpy(bytes.data() + 7, &player, 4);
    std::memcpy(bytes.data() + 11, &sequence, 4);
    std::memcpy(bytes.data() + 23, &item, 4);
    std::memcpy(bytes.data() + 27, &count, 4);
    std::memcpy(bytes.data() + 31, &client_count, 4);
    return bytes;
}

}  // namespace QELMP::Test
