// Guild names and stat limits: built-in tables, answered without the host, also before any
// player exists.
#include <string>

#include <lua.hpp>

#include "protocol/data/ProgressionTables.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

int get_player_guild_names(Runtime&, LuaCall& call) { return text_array(call, guild_table()); }

// {minimum, maximum}, or nil for an unknown key.
int get_player_stat_limits(Runtime&, LuaCall& call) {
    const ProgressionStatRow* row = find_progression_stat(ascii_lower(call.text(1)));
    if (row == nullptr) return call.results(LuaNil{});
    lua_State* L = call.state();
    lua_createtable(L, 0, 2);
    lua_pushnumber(L, row->min);
    lua_setfield(L, -2, "minimum");
    lua_pushnumber(L, row->max);
    lua_setfield(L, -2, "maximum");
    return 1;
}

const FunctionRow kFunctions[] = {
    {"getPlayerGuildNames", get_player_guild_names},
    {"getPlayerStatLimits", get_player_stat_limits},
};

}  // namespace

void install_guild_names_and_stat_limits_api(LuaFamilyRuntime& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
