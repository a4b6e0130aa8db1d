/*
 * Builds one sorted list of item code, property and value, on first request, and keeps it for the
 * rest of the run. Placeholder entries come from the engine class names, the trinket codes and the
 * weapon tables; the few known values are then written over them or added. A map keyed by code and
 * property merges these sources, so a pair reached twice still yields one row. Property numbers
 * are positions in the item stat property table.
 */
#include "protocol/data/NativeItemValueTable.h"

#include <array>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocol/data/ArmorUpgradeTable.h"
#include "protocol/data/GameDataDefaults.h"
#include "protocol/data/ItemTables.h"

namespace QELMP::Server {

namespace {

// These go into the map as they stand, without passing through lower(), so they must be written in
// lower case.
constexpr std::array<std::string_view, 46> kTrinketCodes = {
    "itat_amulet_brotherhood", "itat_amulet_dexterity_01", "itat_amulet_dexterity_02", "itat_amulet_enlight",
    "itat_amulet_fire",        "itat_amulet_innos",        "itat_amulet_life",         "itat_amulet_magic_01",
    "itat_amulet_magic_02",    "itat_amulet_magicfire",    "itat_amulet_neks",         "itat_amulet_orc",
    "itat_amulet_orcmummy",    "itat_amulet_power",        "itat_amulet_projectile",   "itat_amulet_protection",
    "itat_amulet_ranged",      "itat_amulet_strong_01",    "itat_amulet_strong_02",    "itat_amulet_water",
    "itat_amulet_weapon",      "itat_ring_enlight",        "itat_ring_fire_01",        "itat_ring_fire_02",
    "itat_ring_life_01",       "itat_ring_life_02",        "itat_ring_magic_01",       "itat_ring_magic_02",
    "itat_ring_magic_03",      "itat_ring_magicfire_01",   "itat_ring_magicfire_02",   "itat_ring_mordrag",
    "itat_ring_power",         "itat_ring_projectile_01",  "itat_ring_projectile_02",  "itat_ring_ranged_01",
    "itat_ring_ranged_02",     "itat_ring_scatty",         "itat_ring_skill_01",       "itat_ring_skill_02",
    "itat_ring_strong_01",     "itat_ring_strong_02",      "itat_ring_total_01",       "itat_ring_total_02",
    "itat_ring_weapon_01",     "itat_ring_weapon_02",
};

// The rows whose values are known.
struct KnownValue {
    std::string_view code;
    std::uint8_t property;
    double value;
};
// Properties 0, 42 and 43 are damage, damageEdge and damageBlunt; 21 is periodicTicks, 24 is value
// and 28 is maxStack.
constexpr std::array<KnownValue, 6> kKnownValues = {{
    {"itmw_1h_sword_01", 0, 17},
    {"itmw_1h_sword_01", 42, 17},
    {"itmw_1h_sword_01", 43, 0},
    {"itfo_apple", 21, 3},
    {"itfo_apple", 28, 99},
    {"vlk_armor_m", 24, 400},
}};

// Turns a class name into an item code: "ItMw_1H_Torch" becomes "itmw_1h_torch". Each code point
// is narrowed to one byte, so names must be ASCII.
std::string lower(std::u32string_view name) {
    std::string text;
    for (const char32_t c : name) text += static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
    return text;
}

std::vector<NativeItemValueRow> build_rows() {
    // Ordered by code and property, so that the table reads the same on every run.
    std::map<std::pair<std::string, std::uint8_t>, double> values;
    // emplace leaves an existing entry alone, so adding the same pair again changes nothing.
    const auto add = [&](const std::string& code, std::uint8_t property) {
        values.emplace(std::pair{code, property}, kMissingNativeItemValue);
    };
    std::unordered_set<std::string> upgrade_pieces;
    for (const ArmorUpgradeRow& row : armor_upgrade_table()) upgrade_pieces.insert(std::string(row.key));
    for (const std::u32string_view name : engine_class_name_table()) {
        const std::string code = lower(name);
        // The name is already folded here, so an upgrade key must be lower case to be recognised.
        if (upgrade_pieces.count(code) != 0) continue;
        // 24 to 28 are value, weight, mass, buoyancy and maxStack, the properties marked kEvery.
        for (std::uint8_t property = 24; property <= 28; ++property) add(code, property);
    }
    // 1 to 11 run from resistanceEdge to bonusDexterity. Property 12, bonusToughness, is left out
    // because it applies to armor alone.
    for (const std::string_view code : kTrinketCodes) {
        for (std::uint8_t property = 1; property <= 11; ++property) add(std::string(code), property);
    }
    std::vector<std::string> weapons;
    // Folds the class name instead of taking the row's code, since a table code can be a short
    // form such as "arrow".
    for (const MeleeWeaponRow& row : melee_weapon_table()) weapons.push_back(lower(row.class_name));
    weapons.push_back("itmw_1h_torch");
    for (const RangedWeaponRow& row : ranged_weapon_table()) weapons.push_back(lower(row.class_name));
    for (const AmmoRow& row : ammo_table()) weapons.push_back(lower(row.class_name));
    for (const std::string& code : weapons) {
        // Damage, criticalMultiplier, superArmorDamage, then the seven damage kinds from 42 to 48.
        for (const std::uint8_t property : {0, 32, 33, 42, 43, 44, 45, 46, 47, 48}) add(code, property);
    }
    // Assignment replaces a placeholder or creates a missing entry. The apple's property 21 is not
    // added by the loops above, so it is created here.
    for (const KnownValue& known : kKnownValues) values[{std::string(known.code), known.property}] = known.value;

    std::vector<NativeItemValueRow> rows;
    rows.reserve(values.size());
    for (const auto& [key, value] : values) rows.push_back({key.first, key.second, value});
    return rows;
}

}  // namespace

std::span<const NativeItemValueRow> native_item_value_table() {
    // Initialised once, on the first call, even if threads race for it. The returned span points
    // into this vector, which must therefore never be changed afterwards.
    static const std::vector<NativeItemValueRow> rows = build_rows();
    return rows;
}

std::span<const std::string_view> trinket_code_list() { return kTrinketCodes; }

}  // namespace QELMP::Server
