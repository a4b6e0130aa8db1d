#pragma once
// The built-in table of the 92 consumable items, in table order. This build carries the columns
// that granting a consumable reads; the effect values come with the item type registry's
// consumable definitions.
#include <cstdint>
#include <span>
#include <string_view>

#include "world/ConsumableItemId.h"

namespace QELMP::Consumables {

inline constexpr std::uint8_t kCategoryFood = 1;
inline constexpr std::uint8_t kCategoryPlant = 2;
inline constexpr std::uint8_t kCategoryPotion = 3;
inline constexpr std::uint8_t kCategoryDrink = 4;
inline constexpr std::uint8_t kCategorySmoke = 5;

struct ConsumableRow {
    ItemId id = 0;              // wire id of the lower-case item code
    std::string_view item_code;
    std::uint8_t category = 0;
    std::uint8_t grantable = 0;  // 1: scripts may grant it
};

std::span<const ConsumableRow> consumable_table();
// The first row with this id in table order, or null.
const ConsumableRow* find_consumable(ItemId id);

}  // namespace QELMP::Consumables
