#pragma once
// The 49 item stat properties that scripts, clients and the item type registry share by number
// and name. A property's number is its bit in every stat mask.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace QELMP::Server {

inline constexpr std::size_t kItemStatPropertyCount = 49;

// Item families: bits of an item type's family set, and of the families a property applies to.
namespace ItemFamily {
inline constexpr std::uint16_t kEvery = 1;
inline constexpr std::uint16_t kMelee = 2;
inline constexpr std::uint16_t kRanged = 4;
inline constexpr std::uint16_t kArmor = 8;
inline constexpr std::uint16_t kConsumable = 16;
inline constexpr std::uint16_t kAmmunition = 32;
inline constexpr std::uint16_t kRune = 64;
inline constexpr std::uint16_t kTrinket = 128;
}  // namespace ItemFamily

struct ItemStatProperty {
    std::string_view name;
    std::uint16_t families = 0;
    float minimum = 0.0f;  // compared after widening to double
    float maximum = 0.0f;
    std::uint8_t whole = 0;  // 1: the value must be a whole number
};

const std::array<ItemStatProperty, kItemStatPropertyCount>& item_stat_property_table();
// The number of the property with exactly this name (case-sensitive).
std::optional<std::uint8_t> find_item_stat_property(std::string_view name);

}  // namespace QELMP::Server
