#pragma once
// A shutdown or restart announced ahead of time. Players are warned in chat at fixed marks before
// it (30, 15, 10, 5, 4, 3, 2 and 1 minutes, then 30 and 10 seconds), scripts get an event at each
// warning so they can save what they hold, and at the deadline the main loop stops as it does for
// "quit". Daily restart times arm the next restart by themselves, so an unattended server restarts
// without anybody typing. Main thread only; the clock is passed in, so nothing here sleeps.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QELMP::Server {

struct ShutdownScheduleSettings {
    // Daily restart times as minutes after local midnight (server.restartTimes).
    std::vector<std::uint32_t> daily_restart_minutes;
    // The length of one minute of the schedule; shorter only in tests, which then run the same code.
    std::uint64_t minute_ms = 60000;
    // Seconds since local midnight now; the system's local clock unless a test sets it.
    std::function<std::uint32_t()> local_seconds_of_day;
};

struct ShutdownScheduleHooks {
    // A chat line to every player.
    std::function<void(const std::string&)> warn_players;
    // onServerShutdownScheduled(secondsRemaining, reason, isRestart).
    std::function<void(std::uint64_t, const std::string&, bool)> scheduled;
    // onServerShutdownCancelled(reason, isRestart).
    std::function<void(const std::string&, bool)> cancelled;
};

// The printed lines the schedule keeps for the web admin's page.
inline constexpr std::size_t kScheduleLogLines = 20;

class ShutdownSchedule {
public:
    ShutdownSchedule(ShutdownScheduleSettings settings, ShutdownScheduleHooks hooks, std::uint64_t nowMs);
    ~ShutdownSchedule();
    ShutdownSchedule(const ShutdownSchedule&) = delete;
    ShutdownSchedule& operator=(const ShutdownSchedule&) = delete;

    // Schedules a restart or a shutdown `minutes` from now (replacing what was scheduled) and
    // warns at once; the reply for the operator.
    std::string schedule(bool restart, std::uint64_t minutes, const std::string& reason, std::uint64_t nowMs);
    // Cancels what is scheduled; nothing when nothing is. A cancelled daily restart arms the next
    // daily time after it.
    std::optional<std::string> cancel(std::uint64_t nowMs);
    // What is scheduled, for the operator.
    std::string describe(std::uint64_t nowMs) const;

    // Each pass: the warnings that came due; true once the deadline has come.
    bool run_due(std::uint64_t nowMs);
    // When run_due next has something to do (a warning mark or the deadline): 0 when at once,
    // UINT64_MAX when nothing is scheduled.
    std::uint64_t next_due_ms() const;
    // Whether the deadline that came was a restart's (the process then exits with its own code).
    bool restart_due() const;
    // The last lines it printed ("[schedule] ..."), oldest first, at most kScheduleLogLines.
    std::vector<std::string> recent_lines() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
