#pragma once
// The stats an item lends its wearer (`ItemStatsRecord`) and the built-in stats of the base
// armors (`ArmorStatsTable`), read where the item type registry has no stats for the armor.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace QELMP::Server {

inline constexpr std::size_t kItemStatCount = 12;

// The progression stat index of each of the twelve record stats, in record order: the seven
// resistances edge, blunt, point, fire, wind, ice, energy, then max_mana, max_health,
// strength, dexterity, toughness.
inline constexpr std::array<std::size_t, kItemStatCount> kItemStatProgressionIndex = {6, 5,  7,  8,  11, 10,
                                                                                      9, 36, 21, 51, 13, 29};

struct ItemStatsRecord {
    std::string code;
    std::uint32_t armor_index = 0;
    std::array<float, kItemStatCount> stats{};  // zeros read as "no stats"

    // The record's value for a progression stat; 0 for the stats no item carries.
    float stat_value(std::size_t progression_index) const;
};

struct ArmorStatsRow {
    std::string_view code;
    std::uint32_t armor_index = 0;
    std::array<float, kItemStatCount> stats{};
};

std::span<const ArmorStatsRow> armor_stats_table();  // 19
// The row whose code equals `armor_code` byte for byte, or null.
const ArmorStatsRow* find_armor_stats(std::string_view armor_code);
ItemStatsRecord to_record(const ArmorStatsRow& row);

}  // namespace QELMP::Server
