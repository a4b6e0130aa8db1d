/*
 * Expands a list of armour keys into full upgrade rows at compile time and looks them up by slot
 * value. Faction, position, tier and class name are all derived from the fixed layout of the key
 * text, while stats come from a short list of known pieces or else from a placeholder. A row's
 * place in the key list decides its slot value, and to_record turns a row into the general item
 * stats form.
 */
#include "protocol/data/ArmorUpgradeTable.h"

#include "protocol/data/GameDataDefaults.h"

namespace QELMP::Server {

namespace {

// Slot value is place + 1, so inserting or reordering keys renumbers the rows behind them. The
// list must fill all 84 places: an empty key would make substr(10, 3) throw, which fails the
// compile-time build.
constexpr std::string_view kKeys[kArmorUpgradeCount] = {
    "grd_armor_bot_h_01", "grd_armor_bot_h_02", "grd_armor_bot_l_01", "grd_armor_bot_l_02", "grd_armor_bot_m_01",
    "grd_armor_bot_m_02", "grd_armor_mid_h_01", "grd_armor_mid_h_02", "grd_armor_mid_l_01", "grd_armor_mid_l_02",
    "grd_armor_mid_m_01", "grd_armor_mid_m_02", "grd_armor_top_h_01", "grd_armor_top_h_02", "grd_armor_top_l_01",
    "grd_armor_top_l_02", "grd_armor_top_m_01", "grd_armor_top_m_02", "nov_armor_bot_l_01", "nov_armor_mid_m_01",
    "nov_armor_top_h_01", "nov_armor_top_m_01", "org_armor_bot_h_01", "org_armor_bot_h_02", "org_armor_bot_l_01",
    "org_armor_bot_l_02", "org_armor_bot_m_01", "org_armor_bot_m_02", "org_armor_mid_h_01", "org_armor_mid_h_02",
    "org_armor_mid_l_01", "org_armor_mid_l_02", "org_armor_mid_m_01", "org_armor_mid_m_02", "org_armor_top_h_01",
    "org_armor_top_h_02", "org_armor_top_l_01", "org_armor_top_l_02", "org_armor_top_m_01", "org_armor_top_m_02",
    "sld_armor_bot_h_01", "sld_armor_bot_h_02", "sld_armor_bot_l_01", "sld_armor_bot_l_02", "sld_armor_bot_m_01",
    "sld_armor_bot_m_02", "sld_armor_mid_h_01", "sld_armor_mid_h_02", "sld_armor_mid_l_01", "sld_armor_mid_l_02",
    "sld_armor_mid_m_01", "sld_armor_mid_m_02", "sld_armor_top_h_01", "sld_armor_top_h_02", "sld_armor_top_l_01",
    "sld_armor_top_l_02", "sld_armor_top_m_01", "sld_armor_top_m_02", "stt_armor_bot_h_01", "stt_armor_bot_h_02",
    "stt_armor_bot_l_01", "stt_armor_bot_l_02", "stt_armor_bot_m_01", "stt_armor_bot_m_02", "stt_armor_mid_h_01",
    "stt_armor_mid_h_02", "stt_armor_mid_l_01", "stt_armor_mid_l_02", "stt_armor_mid_m_01", "stt_armor_mid_m_02",
    "stt_armor_top_h_01", "stt_armor_top_h_02", "stt_armor_top_l_01", "stt_armor_top_l_02", "stt_armor_top_m_01",
    "stt_armor_top_m_02", "tpl_armor_bot_h_01", "tpl_armor_bot_l_01", "tpl_armor_mid_h_01", "tpl_armor_mid_l_01",
    "tpl_armor_mid_m_01", "tpl_armor_top_h_01", "tpl_armor_top_l_01", "tpl_armor_top_m_01",
};

struct FactionIndex {
    std::string_view prefix;
    std::uint8_t armor_index;
};
constexpr FactionIndex kFactions[] = {{"grd", 3}, {"nov", 6}, {"org", 2}, {"sld", 1}, {"stt", 4}, {"tpl", 5}};
// The order here is the numbering: top is 0, mid 1, bot 2.
constexpr std::string_view kPositions[] = {"top", "mid", "bot"};
// Tiers count from 1 in this order, so "l_01" is 1 and "h_02" is 6.
constexpr std::string_view kTiers[] = {"l_01", "l_02", "m_01", "m_02", "h_01", "h_02"};

// The pieces whose stats are known; every other row keeps the stand-in of GameDataDefaults.h.
struct KnownStats {
    // Compared with the whole key, so it must be spelled exactly as in kKeys to take effect.
    std::string_view key;
    std::array<float, kItemStatCount> stats;
    float further_value;
};
constexpr KnownStats kKnownStats[] = {
    {"grd_armor_bot_h_01", {17, 20, 3, 5, 2, 1, 3, 0, 0, 0, 0, 0}, 6},
    {"grd_armor_top_h_02", {40, 35, 20, 8, 7, 8, 6, 0, 0, 0, 0, 0}, 20},
    {"nov_armor_bot_l_01", {3, 3, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0}, 2},
    {"tpl_armor_top_m_01", {15, 15, 8, 5, 3, 3, 3, 0, 0, 0, 0, 0}, 5},
};

// Changes only a to z and does not depend on the locale; digits and underscores pass through.
constexpr char32_t upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char32_t>(c - 'a' + 'A') : c; }

// For "grd_armor_bot_h_01" this gives the class name "Grd_Armor_Bot_H_01" with length 18,
// armor_index 3, position 2 and tier 5. A part of the key that matches no list entry leaves the
// field at its default.
constexpr ArmorUpgradeRow make_row(std::string_view key) {
    ArmorUpgradeRow row;
    row.key = key;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const bool word_start = i == 0 || key[i - 1] == '_';
        // A letter is raised at the start of the key and after each underscore.
        row.class_name_chars[i] = word_start ? upper(key[i]) : static_cast<char32_t>(key[i]);
    }
    row.class_name_length = key.size();
    for (const FactionIndex& faction : kFactions) {
        if (key.substr(0, 3) == faction.prefix) row.armor_index = faction.armor_index;
    }
    // faction_armor_position_tier: the position starts at byte 10, the tier at byte 14.
    for (std::uint8_t p = 0; p < std::size(kPositions); ++p) {
        if (key.substr(10, 3) == kPositions[p]) row.position = p;
    }
    for (std::uint8_t t = 0; t < std::size(kTiers); ++t) {
        if (key.substr(14) == kTiers[t]) row.tier = static_cast<std::uint8_t>(t + 1);
    }
    // The placeholders go in first so that a known piece can overwrite them below.
    row.stats = kMissingArmorUpgradeStats;
    row.further_value = kMissingArmorUpgradeFurtherValue;
    for (const KnownStats& known : kKnownStats) {
        if (known.key == key) {
            row.stats = known.stats;
            row.further_value = known.further_value;
        }
    }
    return row;
}

constexpr std::array<ArmorUpgradeRow, kArmorUpgradeCount> build_rows() {
    std::array<ArmorUpgradeRow, kArmorUpgradeCount> rows{};
    for (std::size_t i = 0; i < kArmorUpgradeCount; ++i) rows[i] = make_row(kKeys[i]);
    return rows;
}

constexpr auto kRows = build_rows();

// These checks tie row numbers to decoded keys: rows 12, 11 and 0 are a top, a mid and a bot
// piece, and row 83 is "tpl_armor_top_m_01". A shift in the key order that breaks them stops the
// build.
static_assert(kRows[12].position == 0 && kRows[11].position == 1 && kRows[0].position == 2);
static_assert(kRows[83].armor_index == 5 && kRows[83].tier == 3);

}  // namespace

std::span<const ArmorUpgradeRow> armor_upgrade_table() { return kRows; }

const ArmorUpgradeRow* find_armor_upgrade(std::uint32_t slot_value) {
    // Slot value 0 is refused before the subtraction, which would wrap. Value 1 gives
    // "grd_armor_bot_h_01" and 84 the last row; the pointer refers to constant static data.
    return slot_value >= 1 && slot_value <= kArmorUpgradeCount ? &kRows[slot_value - 1] : nullptr;
}

// Carries over the key as a std::string, the armor index and the stats; further_value, position,
// tier and the class name are left behind.
ItemStatsRecord to_record(const ArmorUpgradeRow& row) {
    return ItemStatsRecord{std::string(row.key), row.armor_index, row.stats};
}

}  // namespace QELMP::Server
