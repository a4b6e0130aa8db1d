/*
 * Translates between weather names and the numeric ids that are their positions in WeatherTable.
 * Incoming text is lowercased, replaced by a table name if it matches an alias, and then looked up
 * in the table; the opposite direction is a plain index with a fallback text. Both directions read
 * the same table, so an id returned by the first gives the canonical name in the second.
 */
#include "core/foundation/Weather.h"

#include <string>

namespace QELMP::Server {

// The position is the id, so inserting or reordering entries renumbers those that follow; "sunny"
// is 0 and "foggy" is 8.
const std::array<std::string_view, kWeatherCount> WeatherTable = {"sunny",          "rain1",
                                                                  "rain2",          "rain3",
                                                                  "cloudy",         "snow1",
                                                                  "snow2",          "snow3",
                                                                  "foggy",          "partly_cloudy",
                                                                  "overcast",       "clear_skies",
                                                                  "cloudy_global",  "rain_light_global",
                                                                  "rain_global",    "thunderstorm",
                                                                  "sandstorm1",     "sandstorm2",
                                                                  "sandstorm3",     "desert_sunny",
                                                                  "desert_cloudy",  "forest_sunny",
                                                                  "forest_cloudy",  "forest_rain1",
                                                                  "forest_rain2",   "forest_rain3",
                                                                  "upland_sunny",   "upland_cloudy",
                                                                  "upland_rain1",   "upland_rain2",
                                                                  "upland_rain3",   "wetland_sunny",
                                                                  "wetland_cloudy", "wetland_rain1",
                                                                  "wetland_rain2",  "wetland_rain3",
                                                                  "tundra_sunny",   "tundra_cloudy",
                                                                  "tundra_snow1",   "tundra_snow2",
                                                                  "tundra_snow3",   "orccity_dust2",
                                                                  "orccity_dust3"};

namespace {
struct WeatherAlias {
    std::string_view alias;
    std::string_view name;
};
// Each right-hand name has to be spelled exactly as in WeatherTable, otherwise the alias leads to
// no id. Aliases are compared after lowercasing, so they must be lowercase here.
constexpr WeatherAlias kAliases[] = {{"clear", "sunny"},         {"light_rain", "rain1"},  {"rain", "rain2"},
                                     {"storm", "rain3"},         {"clouds", "cloudy"},     {"snow_light", "snow1"},
                                     {"snow", "snow2"},          {"snow_normal", "snow2"}, {"blizzard", "snow3"},
                                     {"snow_blizzard", "snow3"}, {"fog", "foggy"},         {"sandstorm", "sandstorm2"},
                                     {"dust", "sandstorm2"}};
}  // namespace

// Returns the id rather than the name: "Fog" is lowered to "fog", replaced by "foggy" and found at
// 8. Spaces are not trimmed, so " fog" finds nothing.
std::optional<std::uint8_t> canonical_weather_name(std::string_view text) {
    // Overlong text is refused before it is copied; the limit is 48 bytes.
    if (text.empty() || text.size() > 48) return std::nullopt;
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // This view points into `lowered` until an alias replaces it, so `lowered` has to outlive both
    // searches.
    std::string_view name = lowered;
    // Replaced at most once: the result is not looked up as an alias again, so an alias cannot
    // point to another alias.
    for (const WeatherAlias& entry : kAliases)
        if (entry.alias == name) {
            name = entry.name;
            break;
        }
    for (std::size_t id = 0; id < WeatherTable.size(); ++id)
        if (WeatherTable[id] == name) return static_cast<std::uint8_t>(id);
    return std::nullopt;
}

// Accepts any 32-bit id, and those beyond the table give "unknown", which canonical_weather_name()
// does not turn back into an id.
std::string_view weather_name(std::uint32_t id) {
    return id < WeatherTable.size() ? WeatherTable[id] : std::string_view("unknown");
}

}  // namespace QELMP::Server
