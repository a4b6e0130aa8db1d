#pragma once
// The lookups that translate between item wire ids, item codes and engine class names over the
// built-in tables (protocol/data/ItemTables.h). Items that resources define as custom keys take
// precedence wherever a lookup names items; they reach these lookups through one installed
// `CustomItemLookup`. Every search is a linear scan in row order, first match wins, exact and
// case-sensitive unless a function says otherwise. Main thread only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/data/ItemTables.h"

namespace QELMP::Server {

struct PlayerSession;

// The active custom key items as the item lookups see them; inactive keys are never returned.
class CustomItemLookup {
public:
    virtual ~CustomItemLookup() = default;
    virtual std::optional<ItemRow> active_item_by_wire_id(std::uint32_t wire_id) const = 0;
    // The first active item in catalogue order whose code equals `code`.
    virtual std::optional<ItemRow> active_item_by_code(std::string_view code) const = 0;
};

// Installs the custom key items that the lookups ask first; null removes them. The lookup must
// outlive its installation.
void set_custom_item_lookup(const CustomItemLookup* lookup);

// An active custom key item with that wire id, else the first built-in row with it.
std::optional<ItemRow> find_item_by_wire_id(std::uint32_t wire_id);
// An active custom key item with that code, else the first built-in row whose short or full
// code equals it.
std::optional<ItemRow> find_item_by_code(std::string_view code);

// The code that the weapon, spell and armor tables give the item's class name (arrow and bolt,
// not itam_arrow and itam_bolt), else the item's own code.
std::string_view item_code_for_class_name(const ItemRow& item);
// The engine class name of a code: custom key items, the spell, armor and melee tables, the
// arrow, bolt and torch, the ranged table, and last the engine class name table compared
// without regard to ASCII letter case (giving the table's own spelling). Empty when unknown.
std::u32string_view resolve_inventory_class_name(std::string_view code);

const AmmoRow* find_ammo_item(std::string_view code);
// 0 for an empty code, 2 for a ranged weapon code, 1 for anything else.
std::uint8_t ranged_ammo_kind(std::string_view code);
const MeleeWeaponRow* find_melee_weapon(std::string_view code);
const RangedWeaponRow* find_ranged_weapon(std::string_view code);

// The weapon kind of a melee weapon code: 1 sword, 3 axe ("_axe_"), 5 mace ("_mace_"), one
// more for a two-handed code ("2h_..."); 1 for a code shorter than 3 characters.
std::uint8_t melee_kind_of_code(std::string_view code);

// Inventory counts per item code, as a player session keeps them.
using ItemCounts = std::unordered_map<std::string, std::int32_t>;
// True when the player holds the code with a count above 0.
bool player_has_item(const ItemCounts& inventory, std::string_view code);
// True when the ranged weapon whose code has `wire_id` is of `weapon_kind` (7 bow, 8 crossbow)
// and the player holds it.
bool owns_ranged_weapon(const PlayerSession& session, std::uint8_t weapon_kind, std::uint32_t wire_id);

inline constexpr std::uint8_t kWeaponKindMace = 5;  // also the torch
inline constexpr std::uint8_t kWeaponKindBow = 7;
inline constexpr std::uint8_t kWeaponKindMagic = 9;
inline constexpr std::string_view kTorchCode = "itmw_1h_torch";

// A weapon named by its wire id. `secondary` is 1 for a table weapon and 0 for the torch.
struct WeaponItem {
    std::string_view code;
    std::uint8_t kind = 0;
    std::uint8_t secondary = 0;
    bool found = false;
};
// The torch, then the ranged, melee and spell tables; not found for 0 or an unknown id.
WeaponItem resolve_weapon_item(std::uint32_t wire_id);

// A player's skills: bit i in word i / 64 is the skill of skill table row i.
using SkillSet = std::array<std::uint64_t, 2>;
// The bit of the skill named exactly `name`; false for an unknown name.
bool has_named_skill(const SkillSet& skills, std::string_view name);

}  // namespace QELMP::Server
