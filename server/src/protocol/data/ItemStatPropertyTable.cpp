/*
 * Holds the fixed list of item stats, with the item families each applies to, its allowed range
 * and whether it must be a whole number. A stat's number is its position in the array, which the
 * name search returns and which other tables write as a plain number. The data is constant, so
 * both functions can be called at any time and in any order.
 */
#include "protocol/data/ItemStatPropertyTable.h"

namespace QELMP::Server {

namespace {

using namespace ItemFamily;

// These unions add up single bits: kWeapons is 2 + 4 + 32 = 38. kEvery is a separate bit of value
// 1 and does not contain the other families.
constexpr std::uint16_t kWeapons = kMelee | kRanged | kAmmunition;
constexpr std::uint16_t kWorn = kArmor | kTrinket;
constexpr std::uint16_t kWielded = kMelee | kRanged;
constexpr std::uint16_t kEquipped = kMelee | kRanged | kArmor;

// Append new rows at the end and raise kItemStatPropertyCount with them. A row inserted earlier
// would renumber those after it, while NativeItemValueTable.cpp uses literal numbers such as 24
// for "value" and 42 for "damageEdge". Too many rows fail to compile; too few leave unnamed rows
// at the end.
constexpr std::array<ItemStatProperty, kItemStatPropertyCount> kProperties = {{
    {"damage", kWeapons, 0, 100000, 0},
    {"resistanceEdge", kWorn, 0, 100000, 1},
    {"resistanceBlunt", kWorn, 0, 100000, 1},
    {"resistancePoint", kWorn, 0, 100000, 1},
    {"resistanceFire", kWorn, 0, 100000, 1},
    {"resistanceWind", kWorn, 0, 100000, 1},
    {"resistanceIce", kWorn, 0, 100000, 1},
    {"resistanceEnergy", kWorn, 0, 100000, 1},
    {"bonusHealth", kWorn, 0, 100000, 1},
    {"bonusMana", kWorn, 0, 100000, 1},
    {"bonusStrength", kWorn, 0, 100000, 1},
    {"bonusDexterity", kWorn, 0, 100000, 1},
    {"bonusToughness", kArmor, 0, 100000, 1},
    {"health", kConsumable, 0, 100000, 0},
    {"maxHealth", kConsumable, 0, 100000, 0},
    {"mana", kConsumable, 0, 100000, 0},
    {"maxMana", kConsumable, 0, 100000, 0},
    {"strength", kConsumable, 0, 100000, 0},
    {"dexterity", kConsumable, 0, 100000, 0},
    {"alcohol", kConsumable, -100, 100, 0},
    {"swampweed", kConsumable, -100, 100, 0},
    {"periodicTicks", kConsumable, 0, 3600, 1},
    {"periodicHealth", kConsumable, 0, 100000, 0},
    {"periodicMana", kConsumable, 0, 100000, 0},
    {"value", kEvery, 0, 1000000000, 1},
    {"weight", kEvery, 0, 100000, 0},
    {"mass", kEvery, 0.001f, 100000, 0},
    {"buoyancy", kEvery, 0, 100000, 0},
    {"maxStack", kEvery, 1, 1000000, 1},
    {"requiredStrength", kEquipped, 0, 100000, 0},
    {"requiredDexterity", kEquipped, 0, 100000, 0},
    {"requiredMagicCircle", kRune, 0, 6, 1},
    {"criticalMultiplier", kWielded, 0, 100, 0},
    {"superArmorDamage", kWielded, 0, 100000, 0},
    {"projectileRange", kRanged, 0.01f, 10000, 0},
    {"projectileGravity", kRanged, 0, 100, 0},
    {"manaCost", kRune, 0, 100000, 0},
    {"castDamage", kRune, 0, 100000, 0},
    {"castRange", kRune, 0.01f, 10000, 0},
    {"castDuration", kRune, 0, 3600, 0},
    {"periodicHealthTicks", kConsumable, 0, 3600, 1},
    {"periodicManaTicks", kConsumable, 0, 3600, 1},
    {"damageEdge", kWeapons, 0, 100000, 0},
    {"damageBlunt", kWeapons, 0, 100000, 0},
    {"damagePoint", kWeapons, 0, 100000, 0},
    {"damageFire", kWeapons, 0, 100000, 0},
    {"damageWind", kWeapons, 0, 100000, 0},
    {"damageIce", kWeapons, 0, 100000, 0},
    {"damageEnergy", kWeapons, 0, 100000, 0},
}};

}  // namespace

const std::array<ItemStatProperty, kItemStatPropertyCount>& item_stat_property_table() { return kProperties; }

std::optional<std::uint8_t> find_item_stat_property(std::string_view name) {
    for (std::size_t n = 0; n < kProperties.size(); ++n) {
        // The highest position is 48, so the cast to eight bits loses nothing.
        if (kProperties[n].name == name) return static_cast<std::uint8_t>(n);
    }
    return std::nullopt;
}

}  // namespace QELMP::Server
