// The callee's side of a call between resources: the exported function runs in this resource's
// own state, under its own watchdog and memory limit, with copies of the caller's arguments;
// its results leave as copies. A failure is written to this resource's log under
// "export <name>" and its text goes back to the caller.
#include <algorithm>
#include <stdexcept>
#include <string>

#include <lua.hpp>

#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "scripting/runtime/ScriptValueCopy.h"

namespace QELMP::Server {

namespace {

// Stack room besides the arguments: the `client` key and its earlier value, the function.
constexpr int kCallSlots = 6;

bool is_exported(const ResourceManifest& manifest, const std::string& function) {
    return std::find(manifest.exports.begin(), manifest.exports.end(), function) != manifest.exports.end();
}

}  // namespace

void ScriptRuntime::Impl::warn_undefined_exports() {
    for (const std::string& name : manifest.exports) {
        lua_getfield(lua, LUA_GLOBALSINDEX, name.c_str());
        const bool defined = lua_isfunction(lua, -1);
        lua_pop(lua, 1);
        if (!defined)
            host.log_script_message(manifest.name, "warning", "exported function " + name + " is not defined");
    }
}

bool ScriptRuntime::Impl::call_export(const std::string& function, const ScriptValueList& arguments,
                                      ScriptValueList& results, std::string& error) {
    if (!running || lua == nullptr) {
        error = "resource is not running";
        return false;
    }
    if (stopping) {
        error = "resource is stopping";
        return false;
    }
    if (!is_exported(manifest, function)) {
        error = "function is not exported";
        return false;
    }
    const CallName call_name("export ", function);
    // Until the function runs, a Lua error here is the arguments not fitting this state.
    error = "the arguments do not fit in the resource's memory";
    const bool called = guarded(call_name, [&] {
        lua_State* L = lua;
        if (!lua_checkstack(L, static_cast<int>(arguments.size()) + kCallSlots)) {
            error = "too many arguments";
            return false;
        }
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
            // Looked up at each call: the function the scripts hold now.
            lua_pushlstring(L, function.data(), function.size());
            lua_rawget(L, LUA_GLOBALSINDEX);
            bool done = false;
            if (!lua_isfunction(L, -1)) {
                error = "exported function is not defined";
            } else {
                push_copied_values(L, arguments);
                const int count = call_on_stack_with_results(static_cast<int>(arguments.size()), call_name, error);
                if (count >= 0) {
                    ValueCopier copier(L);
                    const int first = lua_gettop(L) - count + 1;
                    done = copier.copy_range(first, lua_gettop(L), results, "result");
                    if (done) {
                        error.clear();
                    } else {
                        error = copier.error();
                        results.clear();
                        host.log_script_message(manifest.name, "error", call_name.text() + ": " + error);
                    }
                }
            }
            put_client_global(L, key);
            lua_settop(L, key - 1);
            return done;
        } catch (...) {
            try {
                put_client_global(L, key);
            } catch (...) {
                // Putting back a key the global table has does not allocate.
            }
            throw;
        }
    });
    if (!called && error.empty()) error = "the call failed in the resource";
    return called;
}

}  // namespace QELMP::Server
