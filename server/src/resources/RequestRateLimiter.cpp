/*
 * Counts requests per address in a mutex-guarded table, with each address on its own window. allow
 * first prunes when due, then finds or adds the address, renews an expired window and finally
 * compares the count with the limit.
 */
#include "resources/RequestRateLimiter.h"

#include <mutex>
#include <unordered_map>

namespace QELMP::Server {

namespace {

struct AddressEntry {
    std::uint64_t windowStart = 0;  // 0: no window yet
    std::uint64_t lastSeen = 0;
    std::uint32_t count = 0;
};

}  // namespace

struct RequestRateLimiter::Impl {
    std::uint32_t requestsPerWindow;
    std::size_t maxTrackedAddresses;
    mutable std::mutex mutex;
    std::unordered_map<std::string, AddressEntry> table;
    std::uint64_t lastPrune = 0;

    void prune_if_due(std::uint64_t now) {
        if (lastPrune != 0 && now - lastPrune < kPruneIntervalMs) return;
        for (auto it = table.begin(); it != table.end();) {
            // Refused requests over the limit also refresh lastSeen, so a busy address stays
            // listed.
            it = it->second.lastSeen + kIdleMs < now ? table.erase(it) : std::next(it);
        }
        lastPrune = now;
    }
};

RequestRateLimiter::RequestRateLimiter(std::uint32_t requestsPerWindow, std::size_t maxTrackedAddresses)
    : impl_(std::make_unique<Impl>()) {
    impl_->requestsPerWindow = requestsPerWindow;
    impl_->maxTrackedAddresses = maxTrackedAddresses;
}

RequestRateLimiter::~RequestRateLimiter() = default;

bool RequestRateLimiter::allow(const std::string& address, std::uint64_t now) {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.prune_if_due(now);
    auto found = s.table.find(address);
    if (found == s.table.end()) {
        // Known addresses are still served when the table is full.
        if (s.table.size() >= s.maxTrackedAddresses) return false;
        found = s.table.emplace(address, AddressEntry{}).first;
    }
    AddressEntry& entry = found->second;
    // With a limit of 3, requests at 1000, 2000 and 3000 pass, one at 4000 is refused, and one at
    // 61000 opens a new window.
    if (entry.windowStart == 0 || now - entry.windowStart >= kWindowMs) {
        entry.windowStart = now;
        entry.count = 0;
    }
    entry.lastSeen = now;
    if (entry.count >= s.requestsPerWindow) return false;
    ++entry.count;
    return true;
}

std::size_t RequestRateLimiter::tracked_addresses() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->table.size();
}

}  // namespace QELMP::Server
