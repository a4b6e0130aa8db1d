// Equipment and weapon functions: armor and weapon of a player, its weapon state and mode. Armor
// changes apply at once; a weapon change is a request that the client confirms later, reported
// by "onPlayerWeaponChangeResult".
#include <optional>
#include <string>

#include "protocol/data/ItemLookups.h"
#include "protocol/data/ItemTables.h"
#include "scripting/binding/LuaTable.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

// These strings are both the slot keys handed to the host and the value slot_item_known branches
// on.
constexpr const char* kArmorSlot = "armor";
constexpr const char* kWeaponSlot = "weapon";

// An empty code stands for an empty slot and passes for both slots. A slot other than "armor" is
// treated as the weapon slot, where a melee or a ranged code will do.
bool slot_item_known(const std::string& slot, const std::string& code) {
    if (code.empty()) return true;
    // Index 0 means that no armor has this code.
    if (slot == kArmorSlot) return find_armor_index(code) != 0;
    return find_melee_weapon(code) != nullptr || find_ranged_weapon(code) != nullptr;
}

// Reading needs the player in game, while set_equipped accepts one that is only connected.
int get_equipped(Runtime& runtime, LuaCall& call, const std::string& slot) {
    const auto player = in_game_player(runtime.host, call, 1);
    if (!player) return fail(call);
    return value_or_false(call, runtime.host.get_player_equipped_item(*player, slot));
}

int set_equipped(Runtime& runtime, LuaCall& call, const std::string& slot) {
    // The code is checked before the player, so a malformed one fails without a call to the host.
    // An empty string breaks the code rule and fails here too; it does not clear the slot.
    auto code = item_code_argument(call, 2);
    if (!code) return fail(call);
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    // The word "none" is how a script empties a slot. The code is already lower-cased, so "None"
    // becomes "none" and then the empty code that the host receives.
    if (*code == "none") code->clear();
    if (!slot_item_known(slot, *code)) return fail(call);
    // The script gets the host's own result, so a known item and a connected player do not by
    // themselves mean true.
    return call.results(runtime.host.set_player_equipment(runtime.manifest.name, *player, slot, *code));
}

int get_armor(Runtime& r, LuaCall& c) { return get_equipped(r, c, kArmorSlot); }
int get_weapon(Runtime& r, LuaCall& c) { return get_equipped(r, c, kWeaponSlot); }
int set_armor(Runtime& r, LuaCall& c) { return set_equipped(r, c, kArmorSlot); }
int set_weapon(Runtime& r, LuaCall& c) { return set_equipped(r, c, kWeaponSlot); }

int get_weapon_state(Runtime& runtime, LuaCall& call) {
    const auto player = in_game_player(runtime.host, call, 1);
    if (!player) return fail(call);
    const auto state = runtime.host.get_player_weapon_state(*player);
    if (!state) return fail(call);
    // Sized for the array part only, since the requests go in at keys 1 to n; with no pending
    // request the script gets an empty table, not false.
    const LuaTable pending = LuaTable::create(call.state(), static_cast<int>(state->pending.size()), 0);
    std::int64_t index = 0;
    for (const WeaponControl::PendingControlRequest& request : state->pending) {
        const LuaTable entry = LuaTable::create(call.state(), 0, 2);
        // A double holds whole numbers exactly up to 2^53, so ids up to there reach Lua unchanged.
        entry.set("requestId", static_cast<double>(request.request_id));
        // Uses the same word that setPlayerWeapon accepts, so a script can compare the key with
        // what it asked for.
        entry.set("itemKey", request.item_code.empty() ? std::string("none") : request.item_code);
        pending.set(++index, entry);
    }
    const LuaTable table = LuaTable::create(call.state(), 0, 6);
    // The three state flags are numbers. The comparison turns them into Lua booleans, which
    // matters because 0 counts as true in Lua.
    table.set("supported", state->reported != 0);
    table.set("known", state->known != 0);
    table.set("fresh", state->fresh != 0);
    // The two current codes are passed on as the host holds them; only pending requests have an
    // empty code replaced by "none".
    table.set("melee", state->melee_code);
    table.set("ranged", state->ranged_code);
    table.set("pending", pending);
    return call.results(table);
}

int get_weapon_mode(Runtime& runtime, LuaCall& call) {
    const auto player = in_game_player(runtime.host, call, 1);
    if (!player) return fail(call);
    return value_or_false(call, runtime.host.get_player_weapon_mode(*player));
}

const FunctionRow kFunctions[] = {
    {"getPlayerArmor", get_armor},
    {"getPlayerWeapon", get_weapon},
    {"setPlayerArmor", set_armor},
    {"setPlayerWeapon", set_weapon},
    {"getPlayerWeaponState", get_weapon_state},
    {"getPlayerWeaponMode", get_weapon_mode},
};

}  // namespace

void install_player_equipment_api(LuaFamilyRuntime& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
