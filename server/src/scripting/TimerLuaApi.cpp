// The script timers of one resource: setTimer, killTimer and isTimer, and the timer pass of the
// runtime's tick.
#include <string>
#include <vector>

#include "core/SteadyClock.h"
#include "scripting/ScriptRuntimeImpl.h"
#include "scripting/binding/LuaBinding.h"

namespace QELMP::Server {

namespace {

constexpr std::uint32_t kMinTimerIntervalMs = 10;

// The rounded value's low 32 bits, unsigned; 0 for what does not read as a number.
std::uint32_t timer_u32(const LuaCall& call, int position) {
    const auto value = call.rounded(position);
    return value ? low_u32(*value) : 0;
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
        const std::uint32_t interval = timer_u32(call, 2);
        const std::uint32_t runs = timer_u32(call, 3);
        if (interval < kMinTimerIntervalMs || handler.empty()) return call.results(0);
        ScriptTimer timer;
        timer.id = next_timer_id++;
        timer.due_ms = steady_now_ms() + interval;
        timer.interval_ms = interval;
        timer.remaining = runs;
        timer.forever = runs == 0;
        timer.handler = std::move(handler);
        timer.arguments = call.values_from(4);
        return call.results(add_timer(std::move(timer)));
    });
    bind_lua_function(lua, "killTimer", [this](LuaCall& call) {
        const std::size_t held = timers.remove(timer_id(call, 1));
        release_host_memory(held);
        return call.results(held > 0);
    });
    bind_lua_function(lua, "isTimer", [this](LuaCall& call) {
        return call.results(timers.find(timer_id(call, 1)) != nullptr);
    });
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
        const LuaRef handler = timer->handler;
        const std::vector<LuaRef> arguments = timer->arguments;
        if (!timer->forever && --timer->remaining == 0) {
            release_host_memory(timers.remove(id));  // this run is the last
        } else {
            // Missed runs are not made up: the next one counts from this pass.
            timers.reschedule(*timer, now_ms + timer->interval_ms);
        }
        protected_call(handler, arguments, "timer " + std::to_string(id));
    }
}

}  // namespace QELMP::Server
