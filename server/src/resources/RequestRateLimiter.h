#pragma once
// Requests per client address in fixed windows of 60000 ms, over a table of addresses that is
// bounded and pruned of idle ones. Any thread may call it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace QELMP::Server {

class RequestRateLimiter {
public:
    static constexpr std::uint64_t kWindowMs = 60000;
    static constexpr std::uint64_t kPruneIntervalMs = 30000;
    static constexpr std::uint64_t kIdleMs = 120000;

    RequestRateLimiter(std::uint32_t requestsPerWindow, std::size_t maxTrackedAddresses);
    ~RequestRateLimiter();
    RequestRateLimiter(const RequestRateLimiter&) = delete;
    RequestRateLimiter& operator=(const RequestRateLimiter&) = delete;

    // Counts one request of `address` at `nowMs` (steady clock); false when it is over the limit
    // or a new address finds the table full (a refused request is not counted).
    bool allow(const std::string& address, std::uint64_t nowMs);
    std::size_t tracked_addresses() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
