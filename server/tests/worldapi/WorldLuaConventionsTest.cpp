// The shared readers of the world functions: the decimal id rule and the yaw reduction.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "scripting/world/WorldLuaConventions.h"

namespace QELMP::Test {
namespace {

using Server::WorldLua::parse_decimal_u64;

// The limit of 20 characters includes leading zeros, so nineteen zeros and a 1 pass while twenty
// do not. Twenty digits can still exceed 64 bits, hence the rows just above UINT64_MAX. Zero is no
// id, however it is written.
TEST(WorldLuaConventions, DecimalIdRule) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> id;
    };
    const Case cases[] = {
        {"7", 7},
        {"007", 7},
        {std::string(19, '0') + "1", 1},             // 20 characters
        {std::string(20, '0') + "1", std::nullopt},  // 21 characters
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"00000", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.id) << "text '" << c.text << "'";
}

// The quotient is rounded to the nearest whole number, ties to even. 540/360 is 1.5, taken as 2,
// which leaves -180; 900/360 is 2.5, also taken as 2, which leaves 180. Both signs of 180 can
// therefore occur.
TEST(WorldLuaConventions, YawReducedByIeeeRemainder) {
    const std::pair<double, double> cases[] = {
        {0, 0}, {190, -170}, {-190, 170}, {540, -180}, {900, 180}, {720, 0}, {-540, 180}, {359.5, -0.5},
    };
    for (const auto& [yaw, reduced] : cases) EXPECT_DOUBLE_EQ(Server::WorldLua::reduce_yaw(yaw), reduced) << yaw;
}

}  // namespace
}  // namespace QELMP::Test
