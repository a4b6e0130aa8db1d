#pragma once
// The 84 armor upgrade pieces. A worn armor holds up to three of them, one per position (top,
// middle, bottom); a slot value on the wire is the piece's row + 1, 0 for an empty slot. Each
// key reads faction_armor_position_tier, and the armor index, position, tier and engine class
// name all follow from it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/items/ArmorStats.h"

namespace QELMP::Server {

inline constexpr std::size_t kArmorUpgradeCount = 84;
inline constexpr std::size_t kArmorUpgradeSlotCount = 3;

// Top, middle, bottom: 0 or a slot value 1..84.
using ArmorUpgradeSlots = std::array<std::uint8_t, kArmorUpgradeSlotCount>;

struct ArmorUpgradeRow {
    static constexpr std::size_t kMaxKeyBytes = 18;

    std::string_view key;  // the piece's item code
    std::array<char32_t, kMaxKeyBytes> class_name_chars{};
    std::size_t class_name_length = 0;
    std::uint8_t armor_index = 0;  // the armor it fits, 1..26
    std::uint8_t position = 0;     // 0 top, 1 middle, 2 bottom
    std::uint8_t tier = 0;         // 1 l_01, 2 l_02, 3 m_01, 4 m_02, 5 h_01, 6 h_02
    std::array<float, kItemStatCount> stats{};
    float further_value = 0.0f;  // carried with the table, read by nothing

    // The key with each word capitalised (Grd_Armor_Bot_H_01).
    std::u32string_view class_name() const { return {class_name_chars.data(), class_name_length}; }
};

std::span<const ArmorUpgradeRow> armor_upgrade_table();  // 84
// The row of a slot value 1..84, else null.
const ArmorUpgradeRow* find_armor_upgrade(std::uint32_t slot_value);
// The piece's own stats record: its key, the armor index and its twelve stats.
ItemStatsRecord to_record(const ArmorUpgradeRow& row);

}  // namespace QELMP::Server
