#pragma once
// Flood and abuse control of the game port. One entry per remote IPv4 address and one per
// accepted ENet peer; every new connection and every received packet gets a verdict that the
// caller acts on. The ENet host already enforces the per-address peer limit, the packet size
// and the waiting-data limit; this works above that.
// Main thread only: there is no lock. Times are steady-clock milliseconds from the caller.
#include "admission/traffic/TrafficVerdict.h"
#include "core/config/ServerConfig.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace QELMP::Server {

// An admitted peer's buckets start with the 2 s burst; quiet time then banks credit up to this
// much of the admitted rates on top of it. A link that stalls (roaming, a congested uplink) hands
// over what its ENet held back at once, and a client that kept to the rates on average must
// come through such a backlog; a sustained flood still runs the bucket dry.
inline constexpr std::uint64_t kAdmittedBacklogMs = 30000;

// Lazily refilled token bucket; refill credit is capped at 60000 ms at once.
struct TokenBucket {
    double tokens = 0.0;
    std::uint64_t lastRefillMs = 0;  // 0: never used, starts full at its first take

    bool try_take(std::uint64_t now_ms, double rate_per_second, double capacity, double cost);
    void reset() { *this = TokenBucket{}; }
};

class TrafficGuard {
public:
    struct AddressEntry {
        TokenBucket attemptBucket;  // connection attempts
        TokenBucket packetBucket;   // packets of not yet admitted peers from this address
        std::uint32_t connections = 0;
        std::uint32_t invalidCount = 0;
        std::uint64_t invalidWindowStartMs = 0;  // 0: none
        std::uint64_t blockedUntilMs = 0;        // blocked while later than now
        std::uint64_t lastSeenMs = 0;
    };

    struct PeerEntry {
        std::uint32_t address = 0;
        // The entry of that address: it holds a connection for this peer, so it stays while the
        // peer's entry does, and a packet needs no second look-up.
        AddressEntry* address_entry = nullptr;
        std::uint8_t authenticated = 0;
        TokenBucket packetBucket;  // pre-admission rate, then the admitted rate
        TokenBucket byteBucket;    // bytes after admission
        std::uint32_t violationCount = 0;
        std::uint64_t violationWindowStartMs = 0;  // 0: none
        std::uint32_t invalidCount = 0;
        std::uint64_t invalidWindowStartMs = 0;  // 0: none
        std::uint64_t lastSeenMs = 0;
        // What arrived in the current second, for the removal's log line.
        std::uint64_t rateWindowStartMs = 0;
        std::uint32_t rateWindowPackets = 0;
        std::uint64_t rateWindowBytes = 0;
    };

    // Why the guard's latest Disconnect or Block verdict was given, for the removal's log line.
    struct Removal {
        const char* cause = "untracked peer";
        const char* unit = "";        // empty: nothing was counted
        std::uint64_t count = 0;      // of `unit` within the window
        std::uint64_t window_ms = 0;  // how long the count ran
        std::uint64_t limit = 0;      // the configured limit: per second, per minute or a size
        const char* limit_unit = "";  // empty: no limit to name
    };

    struct Stats {
        std::uint64_t acceptedConnections = 0;
        std::uint64_t rejectedConnections = 0;
        std::uint64_t droppedPackets = 0;
        std::uint64_t disconnectedPeers = 0;
        std::uint64_t blockedAddresses = 0;
        std::uint64_t invalidPackets = 0;
        std::uint64_t oversizedPackets = 0;

        bool operator==(const Stats&) const = default;
    };

    explicit TrafficGuard(SecurityConfig config);
    ~TrafficGuard();
    TrafficGuard(const TrafficGuard&) = delete;
    TrafficGuard& operator=(const TrafficGuard&) = delete;

    // The peer handle is only a key: it is never dereferenced.
    TrafficVerdict admit_connection(std::uint32_t address, const void* peer, std::uint64_t now_ms);
    TrafficVerdict judge_packet(std::uint32_t address, const void* peer, bool authenticated, std::size_t length,
                                std::uint64_t now_ms);
    // Verdict Drop, Disconnect or Block.
    TrafficVerdict record_invalid_packet(std::uint32_t address, const void* peer, std::uint64_t now_ms, bool oversized);
    void release_peer(const void* peer, std::uint64_t now_ms);
    void mark_authenticated(const void* peer, std::uint64_t now_ms);
    void prune(std::uint64_t now_ms);

    // Valid right after a Disconnect or Block verdict, before the next call.
    const Removal& last_removal() const;

    std::size_t tracked_addresses() const;
    // The seven counters since the last take; zeroes them.
    Stats take_stats();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The minute's traffic summary: takes the counters and prints the "TRAFFIC_GUARD" line when
// anything other than accepted connections was counted.
void report_traffic_summary(TrafficGuard& guard, std::FILE* out = stdout);

}  // namespace QELMP::Server
