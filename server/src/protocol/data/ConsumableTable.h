#pragma once
// The built-in table of the 92 consumable items, in table order, with the effect values that the
// item type registry serves as consumable definitions. Values the server does not know are 0
// (protocol/data/GameDataDefaults.h).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/data/GameDataDefaults.h"
#include "world/items/ConsumableItemId.h"

namespace QELMP::Consumables {

inline constexpr std::uint8_t kCategoryFood = 1;
inline constexpr std::uint8_t kCategoryPlant = 2;
inline constexpr std::uint8_t kCategoryPotion = 3;
inline constexpr std::uint8_t kCategoryDrink = 4;
inline constexpr std::uint8_t kCategorySmoke = 5;

struct ConsumableRow {
    ItemId id = 0;  // wire id of the lower-case item code
    std::string_view item_code;
    std::uint8_t category = 0;
    std::uint8_t grantable = 0;  // usable: 1, or 0 for the five rows that cannot be used
    std::uint8_t has_stats = 1;  // the byte after usable: 1, or 4 for the five unusable rows
    float health = Server::kMissingConsumableValue;
    float max_health = Server::kMissingConsumableValue;
    float mana = Server::kMissingConsumableValue;
    float max_mana = Server::kMissingConsumableValue;
    float strength = Server::kMissingConsumableValue;
    float dexterity = Server::kMissingConsumableValue;
    float alcohol = Server::kMissingConsumableValue;
    float swampweed = Server::kMissingConsumableValue;
    std::uint16_t tick_count = 0;                             // periodic effect: number of ticks
    float periodic_health = Server::kMissingConsumableValue;  // per tick
    float periodic_mana = Server::kMissingConsumableValue;    // per tick
    std::optional<std::uint16_t> health_ticks;                // own tick count of the health part, when given
    std::optional<std::uint16_t> mana_ticks;                  // own tick count of the mana part, when given
};

std::span<const ConsumableRow> consumable_table();
// The first row with this id in table order, or null.
const ConsumableRow* find_consumable(ItemId id);

}  // namespace QELMP::Consumables
