// Every call from the server into a resource's Lua code: the `client` global, the watchdog
// that stops runaway code by instruction count and wall time, protected mode and the report
// of a failure under the call's name; and the guard around the host work for such a call, so
// that nothing the host does for a script (a reference, a global, an argument table) fails
// past the script's own call when the resource's heap is full.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include <lua.hpp>

#include "core/foundation/SteadyClock.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/ScriptBudget.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"

namespace QELMP::Server {

namespace {

// The runtime whose Lua code runs on this thread now; the hook finds its budget through it.
thread_local ScriptRuntime::Impl* active_runtime = nullptr;

void instruction_limit_hook(lua_State* L, lua_Debug*);

const char* limit_message(ExceededLimit limit) {
    return limit == ExceededLimit::time ? "script execution timeout" : "script instruction limit exceeded";
}

// Adds spent work to the runtime's count and looks at its deadline. Once a limit is hit, the
// hook is re-armed to run before every instruction, so catching the error gains nothing.
ExceededLimit spend(ScriptRuntime::Impl& runtime, std::uint64_t steps) {
    runtime.executed_instructions += steps;
    if (runtime.executed_instructions > runtime.limits.instruction_limit) {
        runtime.exceeded_limit = ExceededLimit::instructions;
    } else if (steady_now_ms() > runtime.deadline_ms) {
        runtime.exceeded_limit = ExceededLimit::time;
    } else {
        return ExceededLimit::none;
    }
    lua_sethook(runtime.lua, instruction_limit_hook, LUA_MASKCOUNT, 1);
    return runtime.exceeded_limit;
}

// A refused allocation leaves the garbage that filled the heap; it is collected at the next
// safe point (between two instructions, or between two calls), so the script's next attempt
// and the resource's later calls find the room.
void collect_after_refusal(lua_State* L, MemoryAccount& memory) {
    if (!memory.refused) return;
    memory.refused = false;
    lua_gc(L, LUA_GCCOLLECT, 0);
}

void instruction_limit_hook(lua_State* L, lua_Debug*) {
    ScriptRuntime::Impl* runtime = active_runtime;
    if (runtime == nullptr) return;
    if (runtime->exceeded_limit == ExceededLimit::none &&
        spend(*runtime, runtime->limits.hook_interval) == ExceededLimit::none) {
        collect_after_refusal(L, runtime->memory);
        return;
    }
    luaL_error(L, "%s", limit_message(runtime->exceeded_limit));
}

// Library calls calling back into Lua, nested on this thread.
thread_local int native_callback_depth = 0;

// Arms the watchdog for one protected call and puts the active runtime back when the call
// ends. The outermost call of a runtime starts a fresh budget and arms the hook; calls nested
// into the same runtime go on with what is left of the budget and leave the running hook alone,
// since installing a hook again restarts its count.
//
// Once armed, the hook stays on the runtime's state between calls: taking a count hook off and
// putting it on again makes LuaJIT rewrite its whole instruction dispatch table both times,
// which cost more than the rest of a small handler's call. Only calls run this state's Lua code,
// and each outermost call restarts the count, so the hook left in place never counts anything
// else. A hook of someone else's found on the state is put back when the call ends.
class WatchdogScope {
public:
    explicit WatchdogScope(ScriptRuntime::Impl& runtime) : runtime_(runtime), saved_runtime_(active_runtime) {
        if (runtime_.call_depth == 0) {
            saved_hook_ = lua_gethook(runtime_.lua);
            if (saved_hook_ != instruction_limit_hook) {
                saved_mask_ = lua_gethookmask(runtime_.lua);
                saved_count_ = lua_gethookcount(runtime_.lua);
            }
            runtime_.executed_instructions = 0;
            startUs_ = steady_now_us();
            runtime_.deadline_ms = startUs_ / 1000 + runtime_.limits.timeout_ms;
            runtime_.exceeded_limit = ExceededLimit::none;
            arm();
        }
        ++runtime_.call_depth;
        active_runtime = &runtime_;
    }

    ~WatchdogScope() {
        if (--runtime_.call_depth == 0) {
            if (runtime_.figures) record_call(*runtime_.figures);
            if (saved_hook_ != nullptr && saved_hook_ != instruction_limit_hook) {
                lua_sethook(runtime_.lua, saved_hook_, saved_mask_, saved_count_);
            } else if (runtime_.exceeded_limit != ExceededLimit::none) {
                arm();  // back from running before every instruction
            }
            runtime_.exceeded_limit = ExceededLimit::none;
        }
        active_runtime = saved_runtime_;
    }

    WatchdogScope(const WatchdogScope&) = delete;
    WatchdogScope& operator=(const WatchdogScope&) = delete;

private:
    void record_call(Metrics::ScriptResourceFigures& figures) const {
        Metrics::bump_single(figures.luaMicros, steady_now_us() - startUs_);
        if (runtime_.exceeded_limit == ExceededLimit::instructions) Metrics::bump_single(figures.instructionStops);
        if (runtime_.exceeded_limit == ExceededLimit::time) Metrics::bump_single(figures.timeStops);
    }

    void arm() {
        lua_sethook(runtime_.lua, instruction_limit_hook, LUA_MASKCOUNT,
                    static_cast<int>(runtime_.limits.hook_interval));
    }

    ScriptRuntime::Impl& runtime_;
    ScriptRuntime::Impl* saved_runtime_;
    lua_Hook saved_hook_ = nullptr;
    std::uint64_t startUs_ = 0;
    int saved_mask_ = 0;
    int saved_count_ = 0;
};

// The text of a Lua error value, without running any Lua code: a string as it is, a number in
// Lua's own number format, anything else named by its type.
std::string error_value_text(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* text = lua_tolstring(L, index, &length);
            return std::string(text, length);
        }
        case LUA_TNUMBER: {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, LUA_NUMBER_FMT, lua_tonumber(L, index));
            return buffer;
        }
        default: return std::string("(error object is a ") + lua_typename(L, lua_type(L, index)) + " value)";
    }
}

// Inside a catch handler: the text of the failure in flight in host work for a call into Lua.
// A Lua error reads as a script's own error does, whether it is still in flight (LuaJIT raises
// them as foreign exceptions, the value on top of the stack) or a guard turned it into LuaError.
std::string caught_failure_text(lua_State* L) {
    if (is_lua_error_in_flight()) {
        return L != nullptr && lua_gettop(L) > 0 ? error_value_text(L, -1) : std::string("unknown Lua error");
    }
    try {
        throw;
    } catch (const LuaError& error) {
        return error.what();
    } catch (const HostMemoryRefused& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("native exception: ") + error.what();
    } catch (...) {
        return "unknown native exception";
    }
}

}  // namespace

const char* charge_native_work(std::uint64_t steps) {
    ScriptRuntime::Impl* runtime = active_runtime;
    if (runtime == nullptr) return nullptr;
    if (runtime->exceeded_limit == ExceededLimit::none && spend(*runtime, steps) == ExceededLimit::none) return nullptr;
    return limit_message(runtime->exceeded_limit);
}

const char* watchdog_stop_text() {
    const ScriptRuntime::Impl* runtime = active_runtime;
    if (runtime == nullptr || runtime->exceeded_limit == ExceededLimit::none) return nullptr;
    return limit_message(runtime->exceeded_limit);
}

NativeCallbackScope::NativeCallbackScope(lua_State* L) {
    if (native_callback_depth >= kMaxNativeCallbackDepth) luaL_error(L, "stack overflow");
    ++native_callback_depth;
}

NativeCallbackScope::~NativeCallbackScope() { --native_callback_depth; }

std::string CallName::text() const {
    std::string whole;
    whole.reserve(prefix.size() + subject.size());
    whole.append(prefix).append(subject);
    return whole;
}

bool ScriptRuntime::Impl::run_guarded(const CallName& call_name, bool (*work)(void*), void* context) noexcept {
    const int top = lua != nullptr ? lua_gettop(lua) : 0;
    std::string failure;
    try {
        const bool result = work(context);
        if (lua != nullptr && call_depth == 0 && memory.refused) {
            lua_guarded(lua, [&] { collect_after_refusal(lua, memory); });
        }
        return result;
    } catch (...) {
        failure = call_name.text() + ": " + caught_failure_text(lua);
        if (figures) Metrics::bump_single(figures->errors);
    }
    if (lua != nullptr) {
        lua_settop(lua, top);
        try {
            if (call_depth == 0) lua_guarded(lua, [&] { collect_after_refusal(lua, memory); });
        } catch (...) {
            // A finalizer that fails in the collection; the failure at hand is reported.
        }
    }
    try {
        host.log_script_message(manifest.name, "error", failure);
    } catch (...) {
        // The script log could not take the line; the host goes on regardless.
    }
    return false;
}

bool ScriptRuntime::Impl::protected_call(const LuaRef& function, const std::vector<LuaRef>& arguments,
                                         const CallName& call_name) {
    return protected_call_pushed(function, static_cast<int>(arguments.size()), call_name, [&] {
        for (const LuaRef& argument : arguments) argument.push(lua);
    });
}

void put_client_global(lua_State* L, int key) {
    lua_pushvalue(L, key);
    lua_pushvalue(L, key + 1);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

// The `client` global's earlier value is kept on the stack below the call, not in a registry
// reference: a callback's call is a few hundred instructions, and a reference made and freed
// around each would cost a good part of them. Its key is made once and copied on the stack for
// the writes. Reads and writes are raw, as the event globals'.
bool ScriptRuntime::Impl::run_protected_call(const LuaRef& function, int count, const CallName& call_name,
                                             void (*push)(void*), void* context) {
    return guarded(call_name, [&] {
        lua_State* L = lua;
        if (!lua_checkstack(L, count + 5)) throw std::runtime_error("too many arguments for the Lua stack");
        const int key = lua_gettop(L) + 1;
        lua_pushliteral(L, "client");
        lua_pushvalue(L, key);
        lua_rawget(L, LUA_GLOBALSINDEX);
        try {
            const std::uint32_t event_client = host.get_event_client();
            lua_pushvalue(L, key);
            if (event_client != 0) lua_pushnumber(L, static_cast<lua_Number>(event_client));
            else lua_pushnil(L);
            lua_rawset(L, LUA_GLOBALSINDEX);
            function.push(L);
            push(context);
            // From here on the stack holds the values: the references may go while the call runs.
            const bool called = call_on_stack(count, call_name);
            put_client_global(L, key);
            lua_settop(L, key - 1);
            return called;
        } catch (...) {
            try {
                put_client_global(L, key);
            } catch (...) {
                // Putting back a key the global table has does not allocate.
            }
            throw;
        }
    });
}

bool ScriptRuntime::Impl::call_on_stack(int count, const CallName& call_name) {
    const int top = lua_gettop(lua) - count - 1;
    int status = 0;
    {
        WatchdogScope watchdog(*this);
        // No message handler: the error value reaches the report unchanged.
        status = lua_pcall(lua, count, 0, 0);
    }
    if (status == 0) return true;
    if (figures) Metrics::bump_single(figures->errors);
    host.log_script_message(manifest.name, "error", call_name.text() + ": " + error_value_text(lua, -1));
    lua_settop(lua, top);
    return false;
}

int ScriptRuntime::Impl::call_on_stack_with_results(int count, const CallName& call_name, std::string& error) {
    const int top = lua_gettop(lua) - count - 1;
    int status = 0;
    {
        WatchdogScope watchdog(*this);
        status = lua_pcall(lua, count, LUA_MULTRET, 0);
    }
    if (status == 0) return lua_gettop(lua) - top;
    if (figures) Metrics::bump_single(figures->errors);
    error = error_value_text(lua, -1);
    host.log_script_message(manifest.name, "error", call_name.text() + ": " + error);
    lua_settop(lua, top);
    return -1;
}

}  // namespace QELMP::Server
