#pragma once
// Decides which fixed lines a heartbeat cycle prints, so that a master list that stays
// unreachable costs one line per suppression window instead of one per cycle.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QELMP::Server {

struct ListingLogLine {
    bool toStderr = false;
    std::string text;  // without the line feed
};

class ListingSyncLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSuppressionWindow{300};

    // `cacheFailed`: the snapshot was accepted but could not be written to the cache file.
    std::vector<ListingLogLine> on_success(bool cacheFailed, Clock::time_point now);
    // `refusal`: why a signed snapshot that did arrive was refused (empty for a list that could not
    // be reached or read). It follows the failure line when that line is printed, so an operator
    // learns that the list's own data is broken, at the same rate as the failure itself.
    std::vector<ListingLogLine> on_failure(Clock::time_point now, const std::string& refusal = {});

private:
    static bool within_window(const std::optional<Clock::time_point>& last, Clock::time_point now);

    std::optional<Clock::time_point> lastFailureLine_;
    std::optional<Clock::time_point> lastCacheLine_;
    std::uint64_t silentFailures_ = 0;
    bool previousSucceeded_ = false;
    bool ranBefore_ = false;
};

}  // namespace QELMP::Server
