#pragma once
// The script handlers of client events share one time budget per main-loop pass, across all
// players. An event runs at once while nothing waits and the pass has budget left; otherwise it
// waits in its player's queue, and each pass runs the waiting events one player at a time in
// turn (round-robin) until the budget is spent. So a crowd of clients at their event budget
// slows only the delivery of their own events: the loop keeps its passes, and another player's
// event waits behind at most one event of each player with events waiting. A player's events
// keep their order. Main thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "protocol/clientevents/ScriptValue.h"

namespace QELMP::Server {

// Time the handlers of client events may take in one pass, in all. A pass always runs at least
// one waiting event, and a handler is never cut short: one slower than this still finishes.
inline constexpr std::uint64_t kClientEventPassBudgetUs = 8000;
// What one player may have waiting: its whole event burst, within a share of the memory.
inline constexpr std::size_t kQueuedEventsPerPlayer = 900;
inline constexpr std::size_t kQueuedBytesPerPlayer = std::size_t{4} << 20;
// What all players together may have waiting.
inline constexpr std::size_t kQueuedBytesTotal = std::size_t{64} << 20;

class ClientEventQueue {
public:
    // Runs one event's handlers: the sender's player id, the channel (the resource name), the
    // event name and the arguments.
    using Dispatch = std::function<void(std::uint32_t player_id, const std::string& resource,
                                        const std::string& event_name, const ScriptValueList& arguments)>;
    // Whether the player is still in the game (joined, not quitting): a departed player's
    // waiting events are dropped.
    using PlayerPresent = std::function<bool(std::uint32_t player_id)>;
    // Steady clock in microseconds.
    using ClockUs = std::function<std::uint64_t()>;

    ClientEventQueue(Dispatch dispatch, PlayerPresent present, ClockUs clock_us);

    // A script event the receive path accepted: run now, or queued behind what waits. False when
    // the player's queue (or the memory of all queues) is full and the event was dropped.
    bool offer(std::uint32_t player_id, std::string resource, std::string event_name, ScriptValueList arguments);

    // Runs waiting events in turn until this pass's budget is spent, then starts the next pass's
    // budget. Called once a pass, after the game host was serviced.
    void run_pass();

    std::size_t waiting() const { return waiting_events_; }
    std::size_t waiting_bytes() const { return waiting_bytes_; }
    std::size_t waiting_for(std::uint32_t player_id) const;

private:
    struct Event {
        std::string resource;
        std::string event_name;
        ScriptValueList arguments;
        std::size_t bytes = 0;
    };
    struct PlayerQueue {
        std::deque<Event> events;
        std::size_t bytes = 0;
        std::uint32_t refused = 0;  // dropped since the last report
        std::uint64_t first_refused_us = 0;
    };

    bool budget_left() const { return spent_us_ < kClientEventPassBudgetUs; }
    void run(std::uint32_t player_id, const Event& event);
    void report_refused(std::uint32_t player_id, PlayerQueue& queue);
    void drop_player(std::uint32_t player_id);

    Dispatch dispatch_;
    PlayerPresent present_;
    ClockUs clock_us_;
    std::unordered_map<std::uint32_t, PlayerQueue> queues_;
    std::deque<std::uint32_t> turns_;  // players with events waiting, in turn order
    std::size_t waiting_events_ = 0;
    std::size_t waiting_bytes_ = 0;
    std::uint64_t spent_us_ = 0;  // handler time in this pass
    bool ran_this_pass_ = false;
};

}  // namespace QELMP::Server
