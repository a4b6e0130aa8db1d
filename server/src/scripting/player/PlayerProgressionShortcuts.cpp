// Progression shortcuts: experience and skill points, added as addPlayerStat adds.
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerProgressionLua.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

// The player and the amount go to add_stat as optionals, so a missing or unusable argument is left
// for it to judge. Nothing is checked here.
int give_player_experience(Runtime& runtime, LuaCall& call) {
    return call.results(add_stat(runtime, player_id(call, 1), "experience", optional_number(call, 2)));
}

// Same path as experience, with only the stat key changed.
int give_player_skill_points(Runtime& runtime, LuaCall& call) {
    return call.results(add_stat(runtime, player_id(call, 1), "skill_points", optional_number(call, 2)));
}

const FunctionRow kFunctions[] = {
    {"givePlayerExperience", give_player_experience},
    {"givePlayerSkillPoints", give_player_skill_points},
};

}  // namespace

// Until this has run for a runtime, scripts there cannot reach either shortcut by its Lua name.
void install_player_progression_shortcuts(LuaFamilyRuntime& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
