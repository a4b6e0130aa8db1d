/*
 * Holds the built-in stats of the base armors and turns them into item records. A row is found by
 * its code, copied into a record that owns its string, and then read by progression index instead
 * of by record position.
 */
#include "protocol/items/ArmorStats.h"

#include <algorithm>

namespace QELMP::Server {

namespace {

// Stats in record order; the last four (max_health, strength, dexterity, toughness) are 0 in
// every base armor.
constexpr std::array<ArmorStatsRow, 19> kArmorStats = {{
    {"mercenary", 1, {20, 20, 0, 5, 5, 5, 5, 0, 0, 0, 0, 0}},
    {"rogue", 2, {10, 10, 0, 2, 2, 2, 2, 0, 0, 0, 0, 0}},
    {"guard", 3, {10, 10, 0, 4, 4, 4, 4, 0, 0, 0, 0, 0}},
    {"shadow", 4, {10, 10, 0, 2, 2, 2, 2, 0, 0, 0, 0, 0}},
    {"templar", 5, {20, 20, 0, 6, 6, 6, 6, 0, 0, 0, 0, 0}},
    {"novice", 6, {5, 5, 0, 3, 3, 3, 3, 0, 0, 0, 0, 0}},
    {"high_fire_robe", 7, {40, 40, 5, 45, 15, 15, 15, 30, 0, 0, 0, 0}},
    {"fire_robe", 8, {25, 25, 5, 30, 10, 10, 10, 20, 0, 0, 0, 0}},
    {"high_water_robe", 9, {50, 50, 10, 40, 25, 25, 25, 40, 0, 0, 0, 0}},
    {"water_robe", 10, {40, 40, 5, 30, 20, 20, 20, 30, 0, 0, 0, 0}},
    {"high_guru_robe", 11, {40, 40, 8, 50, 25, 25, 25, 0, 0, 0, 0, 0}},
    {"guru_robe", 12, {35, 35, 7, 30, 15, 15, 15, 0, 0, 0, 0, 0}},
    {"heavy_ore_armor", 16, {100, 100, 30, 40, 20, 20, 20, 0, 0, 0, 0, 0}},
    {"medium_ore_armor", 17, {90, 90, 25, 25, 15, 15, 15, 0, 0, 0, 0, 0}},
    {"crawler_plate_armor", 20, {80, 80, 15, 10, 10, 10, 10, 0, 0, 0, 0, 0}},
    {"dread_robe", 21, {60, 50, 15, 50, 30, 30, 30, 50, 0, 0, 0, 0}},
    {"medium_digger_dress", 22, {15, 15, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"light_digger_dress", 23, {10, 10, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"scraper_dress", 24, {10, 10, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
}};

}  // namespace

// Searches the index map for the position and returns the value there. Fire is progression index 8
// at position 3, so a fire_robe record gives 30, while index 0 is not in the map and gives 0.
float ItemStatsRecord::stat_value(std::size_t progression_index) const {
    for (std::size_t i = 0; i < kItemStatCount; ++i) {
        if (kItemStatProgressionIndex[i] == progression_index) return stats[i];
    }
    return 0.0f;
}

// The armor indexes have gaps (12 is followed by 16), so an index is not a row position.
std::span<const ArmorStatsRow> armor_stats_table() { return kArmorStats; }

const ArmorStatsRow* find_armor_stats(std::string_view armor_code) {
    const auto found = std::find_if(kArmorStats.begin(), kArmorStats.end(),
                                    [armor_code](const ArmorStatsRow& row) { return row.code == armor_code; });
    // Points into the constant table, so it stays valid for the whole run and is not to be freed.
    return found == kArmorStats.end() ? nullptr : &*found;
}

ItemStatsRecord to_record(const ArmorStatsRow& row) {
    return ItemStatsRecord{std::string(row.code), row.armor_index, row.stats};
}

}  // namespace QELMP::Server
