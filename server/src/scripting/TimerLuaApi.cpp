// The script timers of one resource: setTimer, killTimer and isTimer, and the timer pass of the
// runtime's tick.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/SteadyClock.h"
#include "scripting/ScriptRuntimeImpl.h"
#include "scripting/binding/LuaBinding.h"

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

ScriptTimer* live_timer(std::vector<ScriptTimer>& timers, std::uint64_t id) {
    const auto found =
        std::find_if(timers.begin(), timers.end(), [id](const ScriptTimer& t) { return t.id == id; });
    if (found == timers.end() || found->cancelled) return nullptr;
    return &*found;
}

// Ids are read like the interval; anything that is not a positive whole id matches no timer.
std::uint64_t timer_id(const LuaCall& call, int position) {
    const auto value = call.rounded(position);
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

}  // namespace

void ScriptRuntime::Impl::install_timer_api() {
    bind_lua_function(lua, "setTimer", [this](LuaCall& call) {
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
        timers.push_back(std::move(timer));
        return call.results(timers.back().id);
    });
    bind_lua_function(lua, "killTimer", [this](LuaCall& call) {
        ScriptTimer* timer = live_timer(timers, timer_id(call, 1));
        if (timer == nullptr) return call.results(false);
        timer->cancelled = true;
        return call.results(true);
    });
    bind_lua_function(lua, "isTimer", [this](LuaCall& call) {
        return call.results(live_timer(timers, timer_id(call, 1)) != nullptr);
    });
}

void ScriptRuntime::Impl::run_timers(std::uint64_t now_ms) {
    std::vector<std::uint64_t> due;
    for (const ScriptTimer& timer : timers) {
        if (!timer.cancelled && timer.due_ms <= now_ms) due.push_back(timer.id);
    }
    for (const std::uint64_t id : due) {
        if (!running) return;
        // Looked up again: an earlier call of this pass may have killed it, or added timers.
        ScriptTimer* timer = live_timer(timers, id);
        if (timer == nullptr) continue;
        const LuaRef handler = timer->handler;
        const std::vector<LuaRef> arguments = timer->arguments;
        if (!timer->forever && --timer->remaining == 0) timer->cancelled = true;
        // Missed runs are not made up: the next one counts from this pass.
        if (!timer->cancelled) timer->due_ms = now_ms + timer->interval_ms;
        protected_call(handler, arguments, "timer " + std::to_string(id));
    }
    std::erase_if(timers, [](const ScriptTimer& t) { return t.cancelled; });
}

}  // namespace QELMP::Server
