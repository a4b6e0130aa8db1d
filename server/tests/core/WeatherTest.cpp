/*
 * Checks the weather table in both directions, text to id through canonical_weather_name and id to
 * text through weather_name, and then that each id below kWeatherCount survives the round trip.
 */
#include "core/foundation/Weather.h"

#include <gtest/gtest.h>

#include <string>

using namespace QELMP::Server;

TEST(Weather, CanonicalNames) {
    struct Case {
        std::string text;
        int id;
    };  // -1: not found
    // Case is ignored, but nothing is trimmed or rewritten: "Rain2" gives 2, while "rain 2",
    // "rain-2" and "sunny " with its trailing space are not found.
    const Case cases[] = {
        {"RAIN", 2},
        {"Rain", 2},
        {"rain", 2},
        {"Rain2", 2},
        {"rain 2", -1},
        {"rain-2", -1},
        {"sandstorm", 17},
        {"sandstorm1", 16},
        {"DUST", 17},
        {"clear", 0},
        {"clear_skies", 11},
        {"clouds", 4},
        {"cloudy_global", 12},
        {"orccity_dust1", -1},
        {"orccity_dust3", 42},
        {"", -1},
        {std::string(49, 'a'), -1},
        {"sunny ", -1},
        {"snow_blizzard", 7},
        {"fog", 8},
        {"Snow_Normal", 6},
        {"tundra_snow3", 40},
    };
    for (const Case& c : cases) {
        const auto id = canonical_weather_name(c.text);
        if (c.id < 0) {
            EXPECT_FALSE(id.has_value()) << c.text;
        } else {
            // ASSERT ends the test here, because the next line dereferences the optional.
            ASSERT_TRUE(id.has_value()) << c.text;
            EXPECT_EQ(*id, c.id) << c.text;
        }
    }
}

TEST(Weather, NamesById) {
    EXPECT_EQ(weather_name(0), "sunny");
    EXPECT_EQ(weather_name(42), "orccity_dust3");
    EXPECT_EQ(weather_name(43), "unknown");
    for (std::uint32_t id = 0; id < kWeatherCount; ++id) EXPECT_EQ(*canonical_weather_name(weather_name(id)), id);
}
