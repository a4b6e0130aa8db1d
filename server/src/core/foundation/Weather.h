#pragma once
// The 43 weather presets the clients know by id, and the names and aliases
// that configuration, scripts and operators use for them.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace QELMP::Server {

inline constexpr std::size_t kWeatherCount = 43;
extern const std::array<std::string_view, kWeatherCount> WeatherTable;

// Finds the weather id of a name or alias (ASCII case-insensitive, untrimmed).
std::optional<std::uint8_t> canonical_weather_name(std::string_view text);
// The table's name of an id; "unknown" above 42.
std::string_view weather_name(std::uint32_t id);

}  // namespace QELMP::Server
