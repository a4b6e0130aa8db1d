// The catalog name lists: stats, skills, runes, consumables, armors, skins, bodies, faces, heads,
// identities, weapons, ranged weapons and ammunition. Each call builds a fresh array from a
// built-in table in row order; none takes arguments or calls the host.
#include <span>
#include <string_view>
#include <vector>

#include "protocol/data/AppearanceTables.h"
#include "protocol/data/ConsumableTable.h"
#include "protocol/data/ItemTables.h"
#include "protocol/data/ProgressionTables.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerLuaFamilies.h"

namespace QELMP::Server {

namespace {

using Runtime = PlayerLua::Runtime;
using namespace PlayerLua;

// Leads the skin, body, face, head and identity lists although it is not a table row, so those
// lists are one entry longer than the rows they come from.
constexpr std::string_view kDefaultName = "default";
// The named characters lead the identity table; the numbered "male_" rows follow them.
constexpr std::size_t kNamedIdentityCount = 74;

using Names = std::vector<std::string_view>;

// A table column in row order, after `first` when one is given.
template <class Row, class Column>
Names column(std::span<const Row> rows, Column column_of, std::string_view first = {}) {
    // The list holds views, not copies, so column_of must return text that outlives it; a lambda
    // returning a temporary std::string would leave the views dangling. Row is deduced from the
    // argument, so a table has to arrive as a std::span, not as a vector or array.
    Names names;
    // The extra slot is for `first`, so the pushes below never reallocate: 10 rows plus "default"
    // need 11.
    names.reserve(rows.size() + 1);
    // An empty `first`, which is also the default argument, means no leading entry.
    if (!first.empty()) names.push_back(first);
    for (const Row& row : rows) names.push_back(column_of(row));
    return names;
}

// text_array copies each name into the Lua table before it returns, so callers can pass a
// temporary list.
int name_array(LuaCall& call, const Names& names) { return text_array(call, names); }

// The count must not exceed the table size, since span::first has no defined result beyond it. The
// list has count + 1 names, with "default" at Lua key 1.
Names identity_names(std::size_t count) {
    const auto identities = identity_table().first(count);
    return column(
        identities, [](const IdentityRow& row) { return row.name; }, kDefaultName);
}

int stat_names(Runtime&, LuaCall& call) {
    return name_array(call, column(progression_stat_table(), [](const ProgressionStatRow& row) { return row.key; }));
}

int skill_names(Runtime&, LuaCall& call) {
    return name_array(call, column(skill_name_table(), [](const SkillNameRow& row) { return row.name; }));
}

// Scripts receive the code column of the spell table here, not a display name.
int rune_names(Runtime&, LuaCall& call) {
    return name_array(call, column(spell_code_table(), [](const SpellCodeRow& row) { return row.code; }));
}

int consumable_names(Runtime&, LuaCall& call) {
    return name_array(call, column(Consumables::consumable_table(),
                                   [](const Consumables::ConsumableRow& row) { return row.item_code; }));
}

int armor_names(Runtime&, LuaCall& call) {
    return name_array(call, column(armor_table(), [](const ArmorRow& row) { return row.code; }));
}

// The skin table, like the head table, is a span of plain names, so the lambda returns the element
// itself instead of a field.
int skin_names(Runtime&, LuaCall& call) {
    return name_array(call, column(
                                character_skin_table(), [](std::string_view name) { return name; }, kDefaultName));
}

// Bodies and faces are both named by identity.
int body_names(Runtime&, LuaCall& call) { return name_array(call, identity_names(identity_table().size())); }

int head_names(Runtime&, LuaCall& call) {
    return name_array(call, column(
                                head_table(), [](std::string_view name) { return name; }, kDefaultName));
}

// Takes the first 74 rows and gives 75 names with "default". This relies on the table order: a
// named row added to the leading block needs kNamedIdentityCount raised with it, or the last named
// row drops out of the list.
int named_identities(Runtime&, LuaCall& call) { return name_array(call, identity_names(kNamedIdentityCount)); }

int weapon_names(Runtime&, LuaCall& call) {
    return name_array(call, column(melee_weapon_table(), [](const MeleeWeaponRow& row) { return row.code; }));
}

int ranged_weapon_names(Runtime&, LuaCall& call) {
    return name_array(call, column(ranged_weapon_table(), [](const RangedWeaponRow& row) { return row.code; }));
}

int ammunition_names(Runtime&, LuaCall& call) {
    return name_array(call, column(ammo_table(), [](const AmmoRow& row) { return row.code; }));
}

// The body and face globals share one handler and so give equal lists, covering the whole identity
// table, while getPlayerIdentityNames stops after the named rows.
const FunctionRow kFunctions[] = {
    {"getPlayerStatNames", stat_names},
    {"getPlayerSkillNames", skill_names},
    {"getPlayerRuneNames", rune_names},
    {"getPlayerConsumableNames", consumable_names},
    {"getPlayerArmorNames", armor_names},
    {"getPlayerSkinNames", skin_names},
    {"getPlayerBodyNames", body_names},
    {"getPlayerFaceNames", body_names},
    {"getPlayerHeadNames", head_names},
    {"getPlayerIdentityNames", named_identities},
    {"getPlayerWeaponNames", weapon_names},
    {"getPlayerRangedWeaponNames", ranged_weapon_names},
    {"getPlayerAmmunitionNames", ammunition_names},
};

}  // namespace

void install_player_catalog_names_api(LuaFamilyRuntime& runtime) { bind_functions(runtime, kFunctions); }

}  // namespace QELMP::Server
