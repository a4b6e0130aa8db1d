#pragma once
// The figures that need the game state, published by the main loop a few times a second: the
// players, the game host's peers and traffic, the reliable backlog and the world's counts. A
// scrape reads what the last publish stored.
#include <enet/enet.h>

#include <cstdint>

namespace QELMP::Server {

struct ServerParts;

inline constexpr std::uint64_t kMetricsPublishIntervalMs = 250;

class MetricsPublisher {
public:
    MetricsPublisher(const ServerParts& parts, const ENetHost& host) : parts_(parts), host_(host) {}

    // Main thread.
    void publish();

private:
    void publish_players();
    void publish_traffic();
    void publish_world();

    const ServerParts& parts_;
    const ENetHost& host_;
    // ENet's 32-bit totals as last read: their differences are added to the 64-bit counters.
    enet_uint32 sentPackets_ = 0;
    enet_uint32 sentData_ = 0;
    enet_uint32 receivedPackets_ = 0;
    enet_uint32 receivedData_ = 0;
};

}  // namespace QELMP::Server
