// The script timers of one resource: setTimer, killTimer and isTimer, and the timer pass of the
// runtime's tick.
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/SteadyClock.h"
#include "scripting/binding/LuaBinding.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"

namespace QELMP::Server {

namespace {

constexpr std::uint32_t kMinTimerIntervalMs = 10;

constexpr std::int64_t kMaxTimerCount = 4294967295;

// The rounded value when it lies within minimum..4294967295 (what does not read as a number
// counts as 0). Checked before narrowing: keeping only the low 32 bits would turn an interval of
// 2^32 + 10 ms into a 10 ms timer.
std::optional<std::uint32_t> timer_u32(const LuaCall& call, int position, std::int64_t minimum) {
    const auto value = call.rounded(position);
    if (!value || *value < minimum || *value > kMaxTimerCount) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Ids are read like the interval; anything that is not a positive whole id matches no timer.
std::uint64_t timer_id(const LuaCall& call, int position) {
    const auto value = call.rounded(position);
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

}  // namespace

void ScriptRuntime::Impl::install_timer_api() {
    std::vector<LuaFamilyFunction<CoreScriptHost>> rows;
    rows.push_back({"setTimer", [this](LuaFamily<CoreScriptHost>&, LuaCall& call) {
                        LuaRef handler = call.callable(1);
                        const auto interval = timer_u32(call, 2, kMinTimerIntervalMs);
                        const auto runs = timer_u32(call, 3, 0);
                        if (!interval || !runs || handler.empty()) return call.results(0);
                        ScriptTimer timer;
                        timer.id = next_timer_id++;
                        timer.due_ms = steady_now_ms() + *interval;
                        timer.interval_ms = *interval;
                        timer.remaining = *runs;
                        timer.forever = *runs == 0;
                        timer.handler = std::move(handler);
                        timer.arguments = call.values_from(4);
                        return call.results(add_timer(std::move(timer)));
                    }});
    rows.push_back({"killTimer", [this](LuaFamily<CoreScriptHost>&, LuaCall& call) {
                        const std::size_t held = timers.remove(timer_id(call, 1));
                        release_host_memory(held);
                        return call.results(held > 0);
                    }});
    rows.push_back({"isTimer", [this](LuaFamily<CoreScriptHost>&, LuaCall& call) {
                        return call.results(timers.find(timer_id(call, 1)) != nullptr);
                    }});
    bind_family_functions(*this, rows);
}

std::uint64_t ScriptRuntime::Impl::add_timer(ScriptTimer timer) {
    hold_host_memory(timer.host_bytes());
    const std::uint64_t id = timer.id;
    timers.add(std::move(timer));
    return id;
}

void ScriptRuntime::Impl::run_timers(std::uint64_t now_ms) {
    for (const std::uint64_t id : timers.due_ids(now_ms)) {
        if (!running) return;
        // Looked up again: an earlier call of this pass may have killed it.
        ScriptTimer* timer = timers.find(id);
        if (timer == nullptr) continue;
        const std::string call_name = "timer " + std::to_string(id);
        if (!timer->forever && --timer->remaining == 0) {
            // This run is the last: the record leaves first, its references moved out for the call.
            ScriptTimer last = timers.take(id);
            release_host_memory(last.host_bytes());
            protected_call(last.handler, last.arguments, call_name);
        } else {
            // Missed runs are not made up: the next one counts from this pass.
            timers.reschedule(*timer, now_ms + timer->interval_ms);
            // Called straight from the record, with no copy of its references to make (none
            // that a full heap could refuse): the call may kill the timer, and the protected
            // call has the values on the Lua stack before it starts.
            protected_call(timer->handler, timer->arguments, call_name);
        }
    }
}

}  // namespace QELMP::Server
