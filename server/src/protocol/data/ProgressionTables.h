#pragma once
// The built-in progression tables: the 59 stats a player's snapshot carries (row = stat index,
// the bit of the presence mask and the slot of both stat blocks) and the 14 guilds (row = guild
// id, the snapshot's guild byte). Keys and names are lower-case ASCII and matched exactly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace QELMP::Server {

struct ProgressionStatRow {
    std::uint16_t index = 0;
    std::string_view key;
    // The engine's names of the stat; the toughness rows have no notifier or previous value.
    std::u32string_view attribute_set;
    std::u32string_view attribute;
    std::u32string_view notifier;
    std::u32string_view previous_value;
    float min = 0.0f;
    float max = 100000.0f;
};

std::span<const ProgressionStatRow> progression_stat_table();  // 59
// The row of the stat named exactly `key`, or null.
const ProgressionStatRow* find_progression_stat(std::string_view key);

// Clamps to the row's limits with the minimum tested last, so that it wins.
float clamp_to_stat(const ProgressionStatRow& row, float value);

inline constexpr std::size_t kGuildCount = 14;
std::span<const std::string_view> guild_table();  // "none", "necro", ... "guru"
// The guild id of the name, or none.
std::optional<std::uint8_t> find_guild(std::string_view name);

}  // namespace QELMP::Server
