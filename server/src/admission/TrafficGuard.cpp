/*
 * Keeps the table of tracked addresses from growing without need and reports traffic counters.
 * prune decides when a sweep is due and erase_idle_addresses decides which entries go. Counters
 * gather in stats_ until a summary takes and clears them.
 */
#include "admission/TrafficGuard.h"

#include <algorithm>
#include <cstdio>

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kPruneIntervalMs = 5000;
constexpr std::uint64_t kIdleAddressMs = 600000;

}  // namespace

TrafficGuard::TrafficGuard(SecurityConfig config) : config_(std::move(config)) {
    addresses_.max_load_factor(1.0f);
    // Room is reserved up front to avoid rehashing, capped at 4096 so a large configured limit
    // does not claim its memory at once.
    addresses_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(config_.maxTrackedAddresses, 4096)));
    peers_.max_load_factor(1.0f);
    peers_.reserve(1024);
}

void TrafficGuard::prune(std::uint64_t nowMs) {
    const bool full = addresses_.size() >= config_.maxTrackedAddresses;
    // With a last sweep at 10000, a call at 12000 returns early unless the table is full; zero
    // means no sweep has run yet.
    if (lastPruneMs_ != 0 && nowMs - lastPruneMs_ < kPruneIntervalMs && !full) return;
    lastPruneMs_ = nowMs;
    erase_idle_addresses(nowMs);
}

void TrafficGuard::erase_idle_addresses(std::uint64_t nowMs) {
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        const AddressEntry& entry = it->second;
        // An open connection or a running block keeps its entry, however old. Otherwise an address
        // last seen at 100000 goes once the clock passes 700000.
        const bool idle = entry.connections == 0 && entry.blockedUntilMs <= nowMs && entry.lastSeenMs + kIdleAddressMs < nowMs;
        it = idle ? addresses_.erase(it) : std::next(it);
    }
}

TrafficGuard::Stats TrafficGuard::take_stats() {
    const Stats taken = stats_;
    stats_ = Stats{};
    return taken;
}

void report_traffic_summary(TrafficGuard& guard) {
    const TrafficGuard::Stats s = guard.take_stats();
    // Accepted connections alone do not trigger a line.
    if (s.rejectedConnections == 0 && s.droppedPackets == 0 && s.disconnectedPeers == 0 && s.blockedAddresses == 0 &&
        s.invalidPackets == 0 && s.oversizedPackets == 0) {
        return;
    }
    std::printf(
        "TRAFFIC_GUARD acceptedConnections=%llu rejectedConnections=%llu droppedPackets=%llu disconnectedPeers=%llu "
        "blockedAddresses=%llu invalidPackets=%llu oversizedPackets=%llu trackedAddresses=%zu\n",
        static_cast<unsigned long long>(s.acceptedConnections), static_cast<unsigned long long>(s.rejectedConnections),
        static_cast<unsigned long long>(s.droppedPackets), static_cast<unsigned long long>(s.disconnectedPeers),
        static_cast<unsigned long long>(s.blockedAddresses), static_cast<unsigned long long>(s.invalidPackets),
        static_cast<unsigned long long>(s.oversizedPackets), guard.tracked_addresses());
    std::fflush(stdout);
}

}  // namespace QELMP::Server
