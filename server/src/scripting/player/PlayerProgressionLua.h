#pragma once
// The stat, skill and guild paths that several player families share: the stat setters and
// getters, the adding functions, the magic circle and the stat accessors all go through these.
// Keys and names are lower-cased (ASCII A-Z) and matched exactly against the progression and
// skill tables. Every failure is false (or none); nothing raises a Lua error.
#include <cstdint>
#include <optional>
#include <string_view>

#include "scripting/player/PlayerLuaConventions.h"

namespace QELMP::Server::PlayerLua {

// Writes a stat's base value: a finite value, a known key and a connected player, else false;
// the value is clamped to the stat's limits.
bool write_stat(PlayerLua::Runtime& runtime, std::optional<std::uint32_t> player, std::string_view key,
                std::optional<double> value);
// The stat from the live snapshot (`base` false) or the stored one, when it has a value.
std::optional<double> read_stat(PlayerLua::Runtime& runtime, std::optional<std::uint32_t> player, std::string_view key,
                                bool base);
// Adds to the stored base value (0 for a stat without one), in double precision.
bool add_stat(PlayerLua::Runtime& runtime, std::optional<std::uint32_t> player, std::string_view key,
              std::optional<double> delta);
bool write_skill(PlayerLua::Runtime& runtime, std::optional<std::uint32_t> player, std::string_view name, bool enabled);

}  // namespace QELMP::Server::PlayerLua
