#pragma once
// The timers of one resource, kept so that a timer pass costs O(due · log n): a map by id for
// setTimer, killTimer and isTimer, and an ordered schedule of (due time, id) from which the due
// timers are read off the front. A timer pass runs its due timers in creation order, which is
// the order of their ids.
#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scripting/binding/LuaState.h"

namespace QELMP::Server {

struct ScriptTimer {
    std::uint64_t id = 0;
    std::uint64_t due_ms = 0;
    std::uint32_t interval_ms = 0;
    std::uint32_t remaining = 0;
    bool forever = false;
    LuaRef handler;
    std::vector<LuaRef> arguments;

    // What the host keeps for this timer, for the resource's memory account.
    std::size_t host_bytes() const;
};

// Live timers only: a timer that is killed or has made its last run leaves at once, so it no
// longer counts as a timer, and its references go with it.
class TimerSchedule {
public:
    // Stores a timer with an id not in use.
    void add(ScriptTimer timer);
    // The live timer with that id, or null.
    ScriptTimer* find(std::uint64_t id);
    // Takes the timer out; returns what the host kept for it (0 when there was none).
    std::size_t remove(std::uint64_t id);
    // Takes the live timer with that id out and hands it over.
    ScriptTimer take(std::uint64_t id);
    // Moves a live timer to a new due time.
    void reschedule(ScriptTimer& timer, std::uint64_t due_ms);
    // The ids of the timers due at or before now, in creation order.
    std::vector<std::uint64_t> due_ids(std::uint64_t now_ms) const;
    // When the earliest live timer is due; UINT64_MAX when there is none.
    std::uint64_t next_due_ms() const;
    std::size_t size() const { return timers_.size(); }
    bool empty() const { return timers_.empty(); }
    void clear();

private:
    std::unordered_map<std::uint64_t, ScriptTimer> timers_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> schedule_;  // (due_ms, id)
};

}  // namespace QELMP::Server
