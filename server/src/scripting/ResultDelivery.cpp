// The per-pass pump of a runtime: the results that the script services finished for this
// resource reach the callbacks its scripts gave, on the main thread, in finishing order.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "resources/ScriptHost.h"
#include "scripting/ScriptRuntimeImpl.h"
#include "scripting/binding/LuaBinding.h"
#include "services/PasswordService.h"

namespace QELMP::Server {

namespace {

template <class Value>
LuaRef make_lua_ref(lua_State* L, const Value& value) {
    LuaRef ref;
    lua_guarded(L, [&] {
        push_lua(L, value);
        ref = LuaRef::from_stack(L, -1);
        lua_pop(L, 1);
    });
    return ref;
}

// success; the match (verify) or the encoded hash (hash) when it succeeded, else false; the
// error text or nil.
std::vector<LuaRef> password_callback_arguments(lua_State* L, std::int32_t kind, const PasswordResult& result) {
    std::vector<LuaRef> arguments;
    arguments.push_back(make_lua_ref(L, result.success));
    if (!result.success) arguments.push_back(make_lua_ref(L, false));
    else if (kind == static_cast<std::int32_t>(PasswordJobKind::verify)) arguments.push_back(make_lua_ref(L, result.match));
    else arguments.push_back(make_lua_ref(L, result.value));
    if (result.error.empty()) arguments.push_back(make_lua_ref(L, LuaNil{}));
    else arguments.push_back(make_lua_ref(L, result.error));
    return arguments;
}

}  // namespace

void ScriptRuntime::Impl::tick(std::uint64_t now_ms) {
    if (!running) return;
    deliver_password_results();
    if (running) run_timers(now_ms);
}

void ScriptRuntime::Impl::deliver_password_results() {
    if (passwords == nullptr || password_owner == 0) return;
    for (const PasswordResult& result : passwords->take_results(password_owner)) {
        // A callback may have stopped this resource; what is left is dropped with it.
        if (!running) return;
        const auto pending = pending_password_callbacks.find(result.requestId);
        if (pending == pending_password_callbacks.end()) continue;
        PendingPasswordCallback waiting = std::move(pending->second);
        pending_password_callbacks.erase(pending);
        const std::string call_name = "password request " + std::to_string(result.requestId);
        try {
            protected_call(waiting.callback, password_callback_arguments(lua, waiting.kind, result), call_name);
        } catch (const std::exception& failure) {
            // The arguments did not fit in the memory limit.
            host.log_script_message(manifest.name, "error", call_name + ": " + failure.what());
        }
    }
}

}  // namespace QELMP::Server
