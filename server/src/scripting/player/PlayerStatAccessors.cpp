// The stat accessors: one setter and one getter body, each bound under a name per stat with the
// stat's key captured; they behave as setPlayerStat and getPlayerStat with that key.
#include <string_view>

#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerProgressionLua.h"

namespace QELMP::Server {

namespace {

using namespace PlayerLua;

// The views point at string literals, so a key copied out of a row stays valid for as long as the
// bound function lives.
struct Accessor {
    std::string_view name;
    std::string_view key;
};

constexpr Accessor kSetters[] = {
    {"setPlayerHealth", "health"},    {"setPlayerMaxHealth", "max_health"},  {"setPlayerMana", "mana"},
    {"setPlayerMaxMana", "max_mana"}, {"setPlayerStrength", "strength"},     {"setPlayerDexterity", "dexterity"},
    {"setPlayerLevel", "level"},      {"setPlayerExperience", "experience"}, {"setPlayerSkillPoints", "skill_points"},
};

// This table has one row more than kSetters: the magic circle is read under the key
// "magician_level" and gets no setter here. The function name and the stat key are independent, so
// a rename in one does not touch the other.
constexpr Accessor kGetters[] = {
    {"getPlayerHealth", "health"},
    {"getPlayerMaxHealth", "max_health"},
    {"getPlayerMana", "mana"},
    {"getPlayerMaxMana", "max_mana"},
    {"getPlayerStrength", "strength"},
    {"getPlayerDexterity", "dexterity"},
    {"getPlayerLevel", "level"},
    {"getPlayerExperience", "experience"},
    {"getPlayerSkillPoints", "skill_points"},
    {"getPlayerMagicCircle", "magician_level"},
};

}  // namespace

void install_player_stat_accessors(LuaFamilyRuntime& runtime) {
    std::vector<LuaFamilyFunction<PlayerScriptHost>> rows;
    for (const Accessor& setter : kSetters) {
        // The key is captured by value, so the stored function does not depend on the loop
        // variable.
        rows.push_back({setter.name, [key = setter.key](LuaFamily<PlayerScriptHost>& family, LuaCall& call) {
                            // No value check is made here: what optional_number makes of argument
                            // 2 goes straight to write_stat, and its answer goes back to the
                            // script.
                            return call.results(write_stat(family, player_id(call, 1), key, optional_number(call, 2)));
                        }});
    }
    for (const Accessor& getter : kGetters) {
        rows.push_back({getter.name, [key = getter.key](LuaFamily<PlayerScriptHost>& family, LuaCall& call) {
                            return value_or_false(call, read_stat(family, player_id(call, 1), key, false));
                        }});
    }
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
