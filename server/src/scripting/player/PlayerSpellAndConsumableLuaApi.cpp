// Spells and consumables: the magic circle, the spell catalogue, granting and revoking spells,
// the consumable grants and completions, and the SPELL table.
// Only the magic circle is bound yet.
#include <array>
#include <cmath>
#include <string_view>

#include "resources/ScriptHost.h"
#include "scripting/PlayerLuaConventions.h"
#include "scripting/PlayerLuaFamilies.h"
#include "scripting/player/PlayerProgressionLua.h"

namespace QELMP::Server {

namespace {

using Runtime = ScriptRuntime::Impl;
using namespace PlayerLua;

constexpr double kHighestCircle = 6.0;

// In order; circle 0 selects "c0" and circle n "c" followed by n, never "camateur".
constexpr std::array<std::string_view, 8> kCircleSkills = {"c0", "camateur", "c1", "c2", "c3", "c4", "c5", "c6"};

bool selected_by(std::string_view skill, int circle) {
    return skill.size() == 2 && skill[0] == 'c' && skill[1] == static_cast<char>('0' + circle);
}

// The "magician_level" stat, then the eight circle skills with only the circle's own set; all
// eight are written even after a failure.
int set_player_magic_circle(Runtime& runtime, LuaCall& call) {
    const auto number = optional_number(call, 2);
    const double circle = number ? std::round(*number) : -1.0;
    const auto player = player_id(call, 1);
    if (!(circle >= 0.0 && circle <= kHighestCircle) || !player || !runtime.host.is_player_connected(*player)) {
        return fail(call);
    }
    if (!write_stat(runtime, player, "magician_level", circle)) return fail(call);
    bool all = true;
    for (std::string_view skill : kCircleSkills) {
        all = write_skill(runtime, player, skill, selected_by(skill, static_cast<int>(circle))) && all;
    }
    return call.results(all);
}

constexpr FunctionRow kFunctions[] = {
    {"setPlayerMagicCircle", set_player_magic_circle},
};

}  // namespace

void install_player_spell_and_consumable_api(ScriptRuntime::Impl& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
