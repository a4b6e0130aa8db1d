#pragma once
// What the built-in tables carry where the game's own content is not available to the server
// (animation library, character names). Kept in one place so that filling in real data means
// replacing rows, not hunting for stand-ins; docs/development.md names these gaps.
#include <array>
#include <string_view>

namespace QELMP::Server {

// Animation asset paths are known for catalogue rows 1 and 959 only.
inline constexpr std::string_view kMissingAnimationAssetPath{};

// Entry time of the looped animations from row 28 on whose time is unknown. Nothing reads it
// there: those rows have a section record, which is what timing comes from.
inline constexpr float kMissingAnimationEntryTime = 0.0f;

// Section records are known for rows 28, 128 and 962. Every other row from 28 on gets one
// unnamed section of this length, so that scripts can still play it on NPCs: a zero duration
// would make the NPC system refuse the animation.
inline constexpr std::string_view kMissingSectionName{};
inline constexpr float kMissingSectionSeconds = 1.0f;

// Identity rows 3..73 and head rows 5..75 keep their positions (the indexes travel on the wire)
// but have no name, so no name lookup finds them; no identity row has its second text.
inline constexpr std::string_view kMissingAppearanceName{};
inline constexpr std::string_view kMissingIdentitySecondText{};

// The armor upgrade pieces' stats are known for four rows; the others lend nothing, and their
// further per-row value (read by nothing) is 0.
inline constexpr std::array<float, 12> kMissingArmorUpgradeStats{};
inline constexpr float kMissingArmorUpgradeFurtherValue = 0.0f;

}  // namespace QELMP::Server

namespace QELMP::Server {

// Consumable effect values beyond the known rows (protocol/data/ConsumableTable.cpp) are this.
inline constexpr float kMissingConsumableValue = 0.0f;

// The game's own item values (the item type registry's native values) are known for a handful
// of rows; every other row the registry needs carries this value.
inline constexpr double kMissingNativeItemValue = 0.0;

}  // namespace QELMP::Server
