// World door lists: a resource replaces or checks the whole list of its doors. The Lua array is
// encoded as the door list document; the door rules themselves are the host's to check.
#include <string>

#include "scripting/items/ItemScriptHost.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/runtime/LuaJson.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

// The door list document of the table at the position; none when it does not encode.
std::optional<std::string> door_list_document(lua_State* L, int position) {
    lua_pushnil(L);
    if (lua_next(L, position) == 0) return std::string("[]");
    lua_pop(L, 2);
    const int top = lua_gettop(L);
    encode_lua_json(L, position, kScriptJsonLimits);
    std::optional<std::string> document;
    if (lua_type(L, -2) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* text = lua_tolstring(L, -2, &length);
        document.emplace(text, length);
    }
    lua_settop(L, top);
    return document;
}

// Both functions share the body; only the validate flag differs.
int place_doors(Runtime& runtime, LuaCall& call, bool validate_only) {
    if (call.type(1) != LUA_TTABLE) return call.results(false, "door-array-required");
    const std::optional<std::string> document = door_list_document(call.state(), 1);
    if (!document) return call.results(false, "invalid-door-array");
    const std::string reason =
        runtime.host_of<ItemScriptHost>().set_world_doors(runtime.manifest.name, *document, validate_only);
    return call.results(reason.empty(), reason);
}

int set_world_doors(Runtime& runtime, LuaCall& call) { return place_doors(runtime, call, false); }
int validate_world_doors(Runtime& runtime, LuaCall& call) { return place_doors(runtime, call, true); }

const FunctionRow kFunctions[] = {
    {"setWorldDoors", set_world_doors},
    {"validateWorldDoors", validate_world_doors},
};

}  // namespace

void install_world_door_list_api(LuaFamilyRuntime& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
