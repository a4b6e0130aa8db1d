/*
 * Keeps each timer in two containers that must agree: timers_ has the record by id, schedule_ a
 * (due time, id) pair sorted earliest first. The pair is found again through the record's own
 * due_ms, so a due time may change only through reschedule; otherwise a later erase would miss it
 * and leave a stale pair. A pass gets its ids from due_ids, then looks each one up and takes or
 * reschedules it.
 */
#include "scripting/runtime/ScriptTimers.h"

#include <algorithm>

#include "scripting/runtime/MemoryAccount.h"

namespace QELMP::Server {

std::size_t ScriptTimer::host_bytes() const { return kHostTimerBytes + arguments.size() * sizeof(LuaRef); }

void TimerSchedule::add(ScriptTimer timer) {
    const std::uint64_t id = timer.id;
    const std::uint64_t due = timer.due_ms;
    timers_.emplace(id, std::move(timer));
    schedule_.emplace(due, id);
}

ScriptTimer* TimerSchedule::find(std::uint64_t id) {
    const auto found = timers_.find(id);
    return found == timers_.end() ? nullptr : &found->second;
}

std::size_t TimerSchedule::remove(std::uint64_t id) {
    const auto found = timers_.find(id);
    if (found == timers_.end()) return 0;
    const std::size_t bytes = found->second.host_bytes();
    schedule_.erase({found->second.due_ms, id});
    timers_.erase(found);
    return bytes;
}

ScriptTimer TimerSchedule::take(std::uint64_t id) {
    const auto found = timers_.find(id);
    // There is no end check: the caller must already know the id is live, as run_timers does
    // through find.
    ScriptTimer timer = std::move(found->second);
    schedule_.erase({timer.due_ms, id});
    timers_.erase(found);
    return timer;
}

void TimerSchedule::reschedule(ScriptTimer& timer, std::uint64_t due_ms) {
    schedule_.erase({timer.due_ms, timer.id});
    timer.due_ms = due_ms;
    schedule_.emplace(due_ms, timer.id);
}

std::uint64_t TimerSchedule::next_due_ms() const { return schedule_.empty() ? UINT64_MAX : schedule_.begin()->first; }

std::vector<std::uint64_t> TimerSchedule::due_ids(std::uint64_t now_ms) const {
    std::vector<std::uint64_t> ids;
    for (auto entry = schedule_.begin(); entry != schedule_.end() && entry->first <= now_ms; ++entry) {
        ids.push_back(entry->second);
    }
    // The schedule yields due-time order: pairs (100, 7) and (120, 3) give 7, 3, which the sort
    // turns into 3, 7.
    std::sort(ids.begin(), ids.end());
    return ids;
}

void TimerSchedule::clear() {
    schedule_.clear();
    timers_.clear();
}

}  // namespace QELMP::Server
