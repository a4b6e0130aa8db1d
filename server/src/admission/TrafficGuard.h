#pragma once
// Flood and abuse control of the game port: one entry per remote IPv4 address and one per ENet
// peer, with counters that the main loop reports once a minute. Main thread only, no lock.
#include <cstdint>
#include <unordered_map>

#include "core/ServerConfig.h"

namespace QELMP::Server {

struct TokenBucket {
    double tokens = 0.0;
    std::uint64_t lastRefillMs = 0;  // 0 = never used
};

class TrafficGuard {
public:
    struct AddressEntry {
        TokenBucket attemptBucket;
        TokenBucket packetBucket;
        std::uint32_t connections = 0;
        std::uint32_t invalidCount = 0;
        std::uint64_t invalidWindowStartMs = 0;
        std::uint64_t blockedUntilMs = 0;
        std::uint64_t lastSeenMs = 0;
    };

    struct PeerEntry {
        std::uint32_t address = 0;
        std::uint8_t authenticated = 0;
        TokenBucket packetBucket;
        TokenBucket byteBucket;
        std::uint32_t violationCount = 0;
        std::uint64_t violationWindowStartMs = 0;
        std::uint32_t invalidCount = 0;
        std::uint64_t invalidWindowStartMs = 0;
        std::uint64_t lastSeenMs = 0;
    };

    struct Stats {
        std::uint64_t acceptedConnections = 0;
        std::uint64_t rejectedConnections = 0;
        std::uint64_t droppedPackets = 0;
        std::uint64_t disconnectedPeers = 0;
        std::uint64_t blockedAddresses = 0;
        std::uint64_t invalidPackets = 0;
        std::uint64_t oversizedPackets = 0;
    };

    explicit TrafficGuard(SecurityConfig config);

    // Erases idle address entries, at most every 5000 ms unless the table is full.
    void prune(std::uint64_t nowMs);
    std::size_t tracked_addresses() const { return addresses_.size(); }
    // The seven counters; zeroes them.
    Stats take_stats();

private:
    void erase_idle_addresses(std::uint64_t nowMs);

    SecurityConfig config_;
    std::unordered_map<std::uint32_t, AddressEntry> addresses_;
    std::unordered_map<std::uint64_t, PeerEntry> peers_;
    Stats stats_;
    std::uint64_t lastPruneMs_ = 0;
};

// The minute's traffic summary: takes the counters and prints the "TRAFFIC_GUARD" line when
// anything other than accepted connections was counted.
void report_traffic_summary(TrafficGuard& guard);

}  // namespace QELMP::Server
