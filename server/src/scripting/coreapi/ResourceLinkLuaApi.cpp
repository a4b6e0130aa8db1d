// The functions through which resources work together: call and the exports table (a function
// another resource exports, its results returned), getResourceExports, and the data resources
// keep on players for each other (setPlayerData, getPlayerData). Every value crosses as a copy.
#include <stdexcept>
#include <string>

#include <lua.hpp>

#include "resources/PlayerDataStore.h"
#include "scripting/binding/LuaBinding.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/LuaFamilyInstallers.h"
#include "scripting/runtime/ScriptValueCopy.h"

namespace QELMP::Server {

namespace {

using CoreFamily = LuaFamily<CoreScriptHost>;

// exports.<resource>.<function>(...) is call(resource, function, ...); the colon form
// exports.<resource>:<function>(...) works too. The proxies are made once per name and kept, and
// each call finds the resource anew, so a restarted resource is called afresh.
constexpr char kExportsChunk[] = R"lua(
local call, setmetatable, rawset, rawequal, select, type = ...
local exports = {}
setmetatable(exports, {
    __metatable = false,
    __index = function(all, resource)
        if type(resource) ~= "string" then return nil end
        local proxy = {}
        setmetatable(proxy, {
            __metatable = false,
            __index = function(self, name)
                if type(name) ~= "string" then return nil end
                local forward = function(...)
                    if rawequal((...), self) then return call(resource, name, select(2, ...)) end
                    return call(resource, name, ...)
                end
                rawset(self, name, forward)
                return forward
            end,
        })
        rawset(all, resource, proxy)
        return proxy
    end,
})
return exports
)lua";

// The one error of a failed call; it names the resource and the function.
[[noreturn]] void fail_call(const std::string& resource, const std::string& function, const std::string& reason) {
    throw std::runtime_error("call to " + resource + "." + function + " failed: " + reason);
}

// Copies the arguments out of the caller's state, lets the host run the exported function, then
// pushes the copied results into the caller's state. Each failure on the way ends in fail_call, so
// the script gets an error and not a false result.
int call_exported(CoreFamily& runtime, LuaCall& call) {
    const std::string resource = call.text(1);
    const std::string function = call.text(2);
    ScriptValueList arguments;
    ValueCopier copier(call.state());
    // Positions 1 and 2 hold the resource and function names, so the function's own arguments
    // start at 3. With no more than two arguments the list stays empty.
    if (!copier.copy_range(3, call.count(), arguments, "argument")) fail_call(resource, function, copier.error());
    ScriptValueList results;
    std::string error;
    if (!runtime.host.call_export(runtime.manifest.name, resource, function, arguments, results, error)) {
        fail_call(resource, function, error);
    }
    lua_State* L = call.state();
    // Remembered so that a push that fails halfway can be undone: if two of five results are on
    // the stack, lua_settop drops both before the error is thrown.
    const int base = lua_gettop(L);
    try {
        lua_guarded(L, [&] {
            if (!push_copied_values(L, results)) throw LuaError("too many results for the Lua stack");
        });
    } catch (const LuaError&) {
        lua_settop(L, base);
        fail_call(resource, function, "the results do not fit in the caller's memory");
    }
    // The results lie on top of the stack in order, and this count tells Lua how many to return; a
    // function without results gives 0.
    return static_cast<int>(results.size());
}

// False means that the host has no list for the name; a list without entries gives an empty table.
int get_resource_exports(CoreFamily& runtime, LuaCall& call) {
    const auto names = runtime.host.get_resource_exports(call.text(1));
    if (!names) return call.results(false);
    lua_State* L = call.state();
    lua_createtable(L, static_cast<int>(names->size()), 0);
    for (std::size_t i = 0; i < names->size(); ++i) {
        push_lua(L, (*names)[i]);
        // Lua arrays start at 1, so name 0 goes to index 1. The call also pops the name, which
        // leaves the table on top for the next round and for the return.
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

// Success returns true alone; each refusal returns false and a reason. The player and key are
// checked before the value is copied, so a bad call does not pay for the copy.
int set_player_data(CoreFamily& runtime, LuaCall& call) {
    const auto player = PlayerLua::player_id(call, 1);
    if (!player) return call.results(false, "player is not connected");
    // The type is tested because call.text is no test of its own: a number key is refused here,
    // not turned into text.
    if (call.type(2) != LUA_TSTRING) return call.results(false, "key must be a string");
    ScriptValue value;
    // Player data has its own limits for a value, passed to the copier here; the copies in
    // call_exported are made without them.
    ValueCopier copier(call.state(), kPlayerDataLimits.value);
    if (!copier.copy(3, value)) return call.results(false, "value cannot be stored: " + copier.error());
    std::string error;
    if (!runtime.host.set_player_data(runtime.manifest.name, *player, call.text(2), value, error)) {
        return call.results(false, error);
    }
    return call.results(true);
}

// A player that is not found, a key that is not a string and a missing entry all give nil, so the
// script cannot tell them apart. Unlike set_player_data, no reason is returned.
int get_player_data(CoreFamily& runtime, LuaCall& call) {
    const auto player = PlayerLua::player_id(call, 1);
    if (!player || call.type(2) != LUA_TSTRING) return call.results(LuaNil{});
    const auto value = runtime.host.get_player_data(*player, call.text(2));
    if (!value) return call.results(LuaNil{});
    lua_checkstack(call.state(), 2);
    push_copied_value(call.state(), *value);
    return 1;
}

const LuaFamilyFunction<CoreScriptHost> kLinkFunctions[] = {
    {"call", call_exported},
    {"getResourceExports", get_resource_exports},
    {"setPlayerData", set_player_data},
    {"getPlayerData", get_player_data},
};

}  // namespace

// The functions are bound first because the exports chunk is handed the global call, which must
// exist by then.
void install_resource_link_api(LuaFamilyRuntime& runtime) {
    bind_family_functions(runtime, kLinkFunctions);
    lua_State* L = runtime.lua;
    lua_guarded(L, [&] {
        // The size leaves out the literal's closing zero byte, which is not part of the Lua
        // source. The "=" makes Lua show the chunk name as plain exports in messages.
        if (luaL_loadbuffer(L, kExportsChunk, sizeof kExportsChunk - 1, "=exports") != 0) {
            throw LuaError(lua_isstring(L, -1) ? lua_tostring(L, -1) : "exports table failed");
        }
        // The order must match the local line at the top of the chunk, and the number of names
        // must match the 6 given to lua_pcall. The chunk keeps these values as locals, so a script
        // that later replaces a global such as call or type does not change how exports works.
        for (const char* name : {"call", "setmetatable", "rawset", "rawequal", "select", "type"}) {
            lua_getfield(L, LUA_GLOBALSINDEX, name);
        }
        if (lua_pcall(L, 6, 1, 0) != 0) {
            // An error value need not be a string, and lua_tostring would then give null, so a
            // fixed text takes its place.
            throw LuaError(lua_isstring(L, -1) ? lua_tostring(L, -1) : "exports table failed");
        }
        // Stores the table the chunk returned and pops it, so the stack is level again.
        lua_setfield(L, LUA_GLOBALSINDEX, "exports");
    });
}

}  // namespace QELMP::Server
