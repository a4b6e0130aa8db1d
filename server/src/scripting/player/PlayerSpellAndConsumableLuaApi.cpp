// Spells and consumables: the magic circle, the spell catalogue, a player's magic state, granting
// and revoking spells, the SPELL table of spell keys, granting consumables and answering a
// player's consumable use.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "protocol/combat/MagicResults.h"
#include "protocol/data/ConsumableTable.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"
#include "scripting/player/PlayerProgressionLua.h"
#include "scripting/player/PlayerScriptHost.h"
#include "world/magic/MagicReplication.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using Row = Magic::SpellCatalogueRow;
using namespace PlayerLua;

// A double because it is compared with the rounded script number before that is cast to int.
// Raising it also needs a matching entry in kCircleSkills, and selected_by handles a single digit
// only.
constexpr double kHighestCircle = 6.0;

// In order; circle 0 selects "c0" and circle n "c" followed by n, never "camateur".
constexpr std::array<std::string_view, 8> kCircleSkills = {"c0", "camateur", "c1", "c2", "c3", "c4", "c5", "c6"};

// The position is the mapping: a row's behavior number is the index here, so 0 is "utility" and 6
// is "teleport". Reordering would change what scripts read.
constexpr std::array<std::string_view, 7> kBehaviors = {"utility", "projectile", "heal",    "channel",
                                                        "area",    "control",    "teleport"};
constexpr std::array<std::string_view, 5> kTargetKinds = {"none", "self", "direction", "position", "player"};
constexpr std::array<std::string_view, 6> kDamageTypes = {"none", "magic", "fire", "ice", "wind", "energy"};
// Flag bits 1..7 by name; bit 0 is "implemented", which also needs the row to match its id.
constexpr std::array<std::string_view, 7> kFlagNames = {"projectile",     "chargeable", "channelled", "beneficial",
                                                        "requiresTarget", "area",       "teleport"};

// Turns a stored number into its script name. The bounds test keeps a number without a name from
// reading past the array: with kTargetKinds, 4 gives "player" and 5 gives "unknown".
template <std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, std::uint32_t value) {
    return value < N ? names[value] : std::string_view("unknown");
}

// The length test comes first, which keeps skill[1] in range and rules out "camateur". Circle 3
// gives the character '3', so only "c3" matches.
bool selected_by(std::string_view skill, int circle) {
    return skill.size() == 2 && skill[0] == 'c' && skill[1] == static_cast<char>('0' + circle);
}

// The "magician_level" stat, then the eight circle skills with only the circle's own set; all
// eight are written even after a failure.
int set_player_magic_circle(Runtime& runtime, LuaCall& call) {
    const auto number = optional_number(call, 2);
    // Rounded to the nearest whole number, halves away from zero: 2.5 becomes 3, 6.4 becomes 6 and
    // 6.5 becomes 7, which is refused. A missing number becomes -1 and fails the range test.
    const double circle = number ? std::round(*number) : -1.0;
    const auto player = player_id(call, 1);
    // Written as "not inside the range" so that NaN, for which every comparison is false, is
    // refused too. The player is tested before it is dereferenced.
    if (!(circle >= 0.0 && circle <= kHighestCircle) || !player || !runtime.host.is_player_connected(*player)) {
        return fail(call);
    }
    // The level goes first, and if it cannot be written no circle skill is touched.
    if (!write_stat(runtime, player, "magician_level", circle)) return fail(call);
    bool all = true;
    for (std::string_view skill : kCircleSkills) {
        // The write stands to the left of && so that it runs even when all is already false. The
        // other way round, the first failure would skip the remaining skills.
        all = write_skill(runtime, player, skill, selected_by(skill, static_cast<int>(circle))) && all;
    }
    // True only if each of the eight skill writes succeeded. Writes that did succeed stay in place
    // when another failed.
    return call.results(all);
}

// ---- Spell references ----

const Row* row_of(std::uint32_t id) {
    // Ids start at 1 and id n is expected at index n - 1. Without the lower bound, id 0 would wrap
    // round to a huge index.
    if (id < 1 || id > Magic::kSpellCount) return nullptr;
    const Row& row = Magic::spell_catalogue()[id - 1];
    // Confirms that the slot really holds the id asked for, so a row out of place is not returned
    // under a wrong number. The pointer leads into the catalogue and is not the caller's to free.
    return row.id == id ? &row : nullptr;
}

std::string without_underscores(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != '_') out.push_back(c);
    }
    return out;
}

// Fire Bolt, fire-bolt and firebolt all name "fire_bolt".
const Row* row_named(std::string_view text) {
    // "Fire Bolt" becomes "fire bolt" here and "fire_bolt" after the loop.
    std::string normal = ascii_lower(text);
    for (char& c : normal) {
        if (c == '-' || c == ' ') c = '_';
    }
    // The exact pass covers the whole catalogue before the looser one starts, so an exact key wins
    // over an earlier row that would match only without underscores.
    for (const Row& row : Magic::spell_catalogue()) {
        if (row.key == normal) return &row;
    }
    // Both sides lose their underscores, so "firebolt" finds "fire_bolt". If several rows match,
    // the first in catalogue order is taken.
    const std::string stripped = without_underscores(normal);
    for (const Row& row : Magic::spell_catalogue()) {
        if (without_underscores(row.key) == stripped) return &row;
    }
    return nullptr;
}

// The Lua type decides the reading, with no conversion between them: the number 2 is an id, while
// the string "2" is looked up as a key. Other types give null.
const Row* spell_argument(const LuaCall& call, int position) {
    if (call.type(position) == LUA_TNUMBER) {
        const double id = call.number(position);
        // Ids are not rounded, so 2.5 is refused. The range is tested before the cast because
        // converting a double that does not fit the integer type is undefined.
        return std::isfinite(id) && id == std::floor(id) && id >= 1.0 && id <= Magic::kSpellCount
                   ? row_of(static_cast<std::uint32_t>(id))
                   : nullptr;
    }
    if (call.type(position) == LUA_TSTRING) return row_named(call.text(position));
    return nullptr;
}

// ---- Tables ----

void set_number(lua_State* L, const char* key, double value) {
    lua_pushnumber(L, value);
    // Expects the table right below the pushed value. lua_setfield pops the value, which leaves
    // the table on top for the next field.
    lua_setfield(L, -2, key);
}

void set_text(lua_State* L, const char* key, std::string_view value) {
    // Pushed with its length, because a string_view need not end in a null byte.
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, key);
}

void set_bool(lua_State* L, const char* key, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
    lua_setfield(L, -2, key);
}

// Leaves one new table on top of the stack. The caller has to return it or store it.
void push_definition(lua_State* L, const Row& row) {
    // Room for 24 named fields: eight up to "implemented", seven flags and nine numbers. The size
    // is only a hint that saves regrowth.
    lua_createtable(L, 0, 24);
    set_number(L, "id", row.id);
    set_text(L, "key", row.key);
    set_text(L, "behavior", name_in(kBehaviors, row.behavior));
    set_text(L, "targetKind", name_in(kTargetKinds, row.target_kind));
    set_text(L, "damageType", name_in(kDamageTypes, row.damage_type));
    set_number(L, "requiredCircle", row.required_circle);
    set_number(L, "maxLevel", row.max_level);
    // Comparing addresses catches a misplaced row: one with id 5 at index 2 reports false, because
    // row_of(5) looks at index 4.
    set_bool(L, "implemented", row_of(row.id) == &row && (row.flags & Magic::kSpellImplemented) != 0);
    for (std::size_t bit = 1; bit < 8; ++bit) {
        // Bit n takes its name from index n - 1, so flags of 6 (bits 1 and 2) set "projectile" and
        // "chargeable". The std::string copy supplies the null-terminated key that lua_setfield
        // needs.
        set_bool(L, std::string(kFlagNames[bit - 1]).c_str(), (row.flags >> bit & 1) != 0);
    }
    set_number(L, "manaCost", row.mana_cost);
    set_number(L, "damage", row.damage);
    set_number(L, "projectileSpeed", row.projectile_speed);
    set_number(L, "range", row.range);
    set_number(L, "collisionRadius", row.collision_radius);
    set_number(L, "castTimeMs", row.cast_time_ms);
    set_number(L, "recoveryMs", row.recovery_ms);
    set_number(L, "cooldownMs", row.cooldown_ms);
    set_number(L, "projectileLifetimeMs", row.projectile_lifetime_ms);
}

int get_spell_catalog(Runtime&, LuaCall& call) {
    lua_State* L = call.state();
    // Sized for one array entry per spell plus the two named fields, "version" and "hash".
    lua_createtable(L, static_cast<int>(Magic::kSpellCount), 2);
    int index = 1;
    for (const Row& row : Magic::spell_catalogue()) {
        push_definition(L, row);
        // Lua arrays start at 1. The call pops the definition, so the catalogue table is on top
        // again for the next round.
        lua_rawseti(L, -2, index++);
    }
    // String keys in the same table as the rows, so a script walking it with ipairs does not meet
    // them.
    set_number(L, "version", MagicReplication::kSpellCatalogValue);
    set_number(L, "hash", MagicReplication::kSpellCatalogHash);
    return 1;
}

int get_spell_definition(Runtime&, LuaCall& call) {
    const Row* row = spell_argument(call, 1);
    if (row == nullptr) return fail(call);
    push_definition(call.state(), *row);
    return 1;
}

int get_player_magic_state(Runtime& runtime, LuaCall& call) {
    const auto player = connected_player(runtime.host, call, 1);
    if (!player) return fail(call);
    const auto state = runtime.host.get_player_magic_state(*player);
    const auto circle = runtime.host.get_player_magic_circle(*player);
    // Tested before a table is made, so a script gets the full state or a failure, never a table
    // with some fields absent.
    if (!state || !circle) return fail(call);
    lua_State* L = call.state();
    lua_createtable(L, 0, 18);
    set_number(L, "playerId", *player);
    set_number(L, "activeCastId", state->get(Net::MagicStateSyncPacket::active_cast_id));
    // Lua receives a double, which holds whole milliseconds exactly up to 2^53.
    set_number(L, "serverTimeMs", static_cast<double>(state->get(Net::MagicStateSyncPacket::server_time_ms)));
    set_number(L, "phaseStartTimeMs", static_cast<double>(state->get(Net::MagicStateSyncPacket::phase_start_ms)));
    set_number(L, "phaseEndTimeMs", static_cast<double>(state->get(Net::MagicStateSyncPacket::phase_end_ms)));
    set_number(L, "cooldownEndTimeMs", static_cast<double>(state->get(Net::MagicStateSyncPacket::cooldown_end_ms)));
    const std::uint8_t phase = state->get(Net::MagicStateSyncPacket::cast_phase);
    set_text(L, "phase", cast_phase_name(phase));
    set_number(L, "phaseId", phase);
    set_number(L, "spellLevel", state->get(Net::MagicStateSyncPacket::equipped_level));
    set_number(L, "magicCircle", *circle);
    set_number(L, "mana", state->get(Net::MagicStateSyncPacket::mana));
    set_number(L, "maxMana", state->get(Net::MagicStateSyncPacket::max_mana));
    const std::uint16_t equipped = state->get(Net::MagicStateSyncPacket::equipped_spell_id);
    const std::uint16_t active = state->get(Net::MagicStateSyncPacket::cast_spell_id);
    set_number(L, "equippedSpellId", equipped);
    set_text(L, "equippedSpell", spell_code_name(equipped));
    set_number(L, "activeSpellId", active);
    set_text(L, "activeSpell", spell_code_name(active));
    const std::uint16_t flags = state->get(Net::MagicStateSyncPacket::flags);
    // Bit 0 is "equipped" and bit 1 is "inHand", so flags of 3 set both.
    set_bool(L, "equipped", (flags & 1) != 0);
    set_bool(L, "inHand", (flags & 2) != 0);
    // From here to the lua_setfield after the loop, the list lies on top of the state table, and
    // index -2 inside the loop means the list.
    lua_createtable(L, 0, 0);
    int index = 1;
    for (const Row& row : Magic::spell_catalogue()) {
        if (!runtime.host.is_player_spell_granted(*player, row.id)) continue;
        lua_pushlstring(L, row.key.data(), row.key.size());
        // The index moves on only for a granted spell, so the list has no gaps: with rows 2 and 5
        // granted, their keys sit at 1 and 2. With none granted it stays an empty table.
        lua_rawseti(L, -2, index++);
    }
    // Pops the list into the state table, which is then on top as the single result.
    lua_setfield(L, -2, "grantedSpells");
    return 1;
}

int is_player_spell_granted(Runtime& runtime, LuaCall& call) {
    const Row* row = spell_argument(call, 2);
    const auto player = connected_player(runtime.host, call, 1);
    if (!player || row == nullptr) return fail(call);
    return call.results(runtime.host.is_player_spell_granted(*player, row->id));
}

// Shared by granting and revoking. The spell may be given as an id or a key, but the host gets the
// catalogue id in both cases.
int change_spell(Runtime& runtime, LuaCall& call, bool granted) {
    const Row* row = spell_argument(call, 2);
    const auto player = connected_player(runtime.host, call, 1);
    if (!player || row == nullptr) return fail(call);
    return call.results(runtime.host.set_player_spell_granted(runtime.manifest.name, *player, row->id, granted));
}

// Granted unless the third argument is the boolean false.
int set_player_spell_granted(Runtime& runtime, LuaCall& call) {
    return change_spell(runtime, call, optional_boolean(call, 3).value_or(true));
}

// Reads no third argument, so one passed by a script has no effect.
int revoke_player_spell(Runtime& runtime, LuaCall& call) { return change_spell(runtime, call, false); }

// ---- Consumables ----

constexpr double kMaxConsumableGrant = 100.0;

// Accepts one alias besides the table's own codes. The text is lower-cased but the table's codes
// are not, so a code with capital letters in the table would not be found.
const Consumables::ConsumableRow* consumable_named(const std::string& name) {
    const std::string code = ascii_lower(name) == "strong_mana_potion" ? "itfo_potion_mana_03" : ascii_lower(name);
    for (const Consumables::ConsumableRow& row : Consumables::consumable_table()) {
        if (row.item_code == code) return &row;
    }
    return nullptr;
}

int grant_player_consumable(Runtime& runtime, LuaCall& call) {
    const auto player = player_id(call, 1);
    if (!player) return fail(call);
    const bool connected = runtime.host.is_player_connected(*player);
    const auto number = optional_number(call, 3);
    // 0.5 rounds to 1 and is accepted, while 100.5 rounds to 101 and is refused. A missing count
    // becomes 0, which the range test turns away.
    const double count = number ? std::round(*number) : 0.0;
    if (!(count >= 1.0 && count <= kMaxConsumableGrant) || !connected) return fail(call);
    const auto name = optional_string(call, 2);
    const Consumables::ConsumableRow* row = name ? consumable_named(*name) : nullptr;
    // Being in the table is not enough: the row must also be marked grantable with exactly 1.
    if (row == nullptr || row->grantable != 1) return fail(call);
    return call.results(runtime.host.grant_player_consumable(runtime.manifest.name, *player, row->id,
                                                             static_cast<std::int32_t>(count)));
}

// An id of 1 to 4294967295; `low` tells a value below 1 (checked before the rest) from one above.
struct IdArgument {
    // Empty when the value is out of range on either side; low then says which side.
    std::optional<std::uint32_t> id;
    bool low = false;
};
IdArgument id_argument(const LuaCall& call, int position) {
    const auto number = optional_number(call, position);
    const double rounded = number ? std::round(*number) : 0.0;
    // The negated test also catches NaN, and a missing argument arrives as 0. An argument of 0.4
    // rounds to 0 and is low, while 0.5 rounds to 1 and is a usable id.
    if (!(rounded >= 1.0)) return {std::nullopt, true};
    // Tested before the cast, since a larger value does not fit 32 bits. The result has no id and
    // low is false.
    if (rounded > 4294967295.0) return {};
    return {static_cast<std::uint32_t>(rounded), false};
}

// The item code of an answer: 1 to 96 bytes, passed on exactly as given.
std::optional<std::string> answer_item_code(const LuaCall& call, int position) {
    auto code = optional_string(call, position);
    if (!code || code->empty() || code->size() > kMaxItemCodeBytes) return std::nullopt;
    return code;
}

int complete_player_consumable_use(Runtime& runtime, LuaCall& call) {
    const auto player = player_id(call, 1);
    if (!player) return fail(call);
    const bool connected = runtime.host.is_player_connected(*player);
    const IdArgument request = id_argument(call, 2);
    // A low id or an absent player ends the call before the item code is read. An id that is too
    // large passes here and is refused together with a bad code below.
    if (request.low || !connected) return fail(call);
    const auto code = answer_item_code(call, 3);
    if (!request.id || !code) return fail(call);
    return call.results(
        runtime.host.complete_player_consumable_use(runtime.manifest.name, *player, *request.id, *code, call.truth(4)));
}

int complete_player_consumable_finalize(Runtime& runtime, LuaCall& call) {
    const auto player = player_id(call, 1);
    if (!player) return fail(call);
    const bool connected = runtime.host.is_player_connected(*player);
    const IdArgument request = id_argument(call, 2);
    const IdArgument finalize = id_argument(call, 3);
    // Both ids must get past the same tests as the request id of completePlayerConsumableUse, and
    // one bad id refuses the whole answer.
    if (request.low || finalize.low || !connected) return fail(call);
    const auto code = answer_item_code(call, 4);
    if (!request.id || !finalize.id || !code) return fail(call);
    return call.results(runtime.host.complete_player_consumable_finalize(runtime.manifest.name, *player, *request.id,
                                                                         *finalize.id, *code, call.truth(5)));
}

const FunctionRow kFunctions[] = {
    {"grantPlayerConsumable", grant_player_consumable},
    {"completePlayerConsumableUse", complete_player_consumable_use},
    {"completePlayerConsumableFinalize", complete_player_consumable_finalize},
    {"setPlayerMagicCircle", set_player_magic_circle},
    {"getSpellCatalog", get_spell_catalog},
    {"getSpellDefinition", get_spell_definition},
    {"getPlayerMagicState", get_player_magic_state},
    {"isPlayerSpellGranted", is_player_spell_granted},
    {"setPlayerSpellGranted", set_player_spell_granted},
    {"revokePlayerSpell", revoke_player_spell},
};

// SPELL.fire_bolt == 2, one key per catalogue row.
void install_spell_table(lua_State* L) {
    // Creating tables and setting fields can raise a Lua error, for instance when memory runs out,
    // so the work is done inside lua_guarded.
    lua_guarded(L, [L] {
        lua_createtable(L, 0, static_cast<int>(Magic::kSpellCount));
        // If two rows shared a key, the later one's id would stand.
        for (const Row& row : Magic::spell_catalogue()) set_number(L, std::string(row.key).c_str(), row.id);
        lua_setglobal(L, "SPELL");
    });
}

}  // namespace

void install_player_spell_and_consumable_api(LuaFamilyRuntime& runtime) {
    // Comes first because the aliases below refer to names bound here.
    bind_functions(runtime, kFunctions);
    bind_alias(runtime.lua, "isPlayerSpellGranted", "hasPlayerSpell");
    // An alias shares the whole function, third argument included: grantPlayerSpell(player, spell,
    // false) revokes the spell.
    bind_alias(runtime.lua, "setPlayerSpellGranted", "grantPlayerSpell");
    bind_alias(runtime.lua, "setPlayerSpellGranted", "givePlayerSpell");
    install_spell_table(runtime.lua);
}

}  // namespace QELMP::Server
