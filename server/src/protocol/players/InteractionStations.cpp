/*
 * Turns a montage path into a station id by trying the rows of a fixed table in order.
 */
#include "protocol/players/InteractionStations.h"

#include <array>

namespace QELMP::Server {

namespace {

// The array size must equal the number of rows: a spare row would have an empty marker, which
// matches any path.
struct StationRule {
    std::u32string_view marker;
    const char* station;
};

// In the order they are tried.
constexpr std::array<StationRule, 11> kStationRules = {{
    {U"AlchemyLab", "alchemy"},
    {U"Anvil", "anvil"},
    {U"Barrel", "water_barrel"},
    {U"Campfire", "cooking_pan"},
    {U"Cook_Pan", "cooking_pan"},
    {U"Cauldron", "cauldron"},
    {U"Forge", "forge"},
    {U"SmithFire", "forge"},
    {U"Lactern", "lectern"},
    {U"Whetstone", "whetstone"},
    {U"Workbench", "workbench"},
}};

}  // namespace

std::string classify_station(std::u32string_view montage_path) {
    for (const StationRule& rule : kStationRules) {
        // A path with both "Forge" and "Campfire" gives cooking_pan, because the Campfire row
        // comes first.
        if (montage_path.find(rule.marker) != std::u32string_view::npos) return rule.station;
    }
    return {};
}

}  // namespace QELMP::Server
