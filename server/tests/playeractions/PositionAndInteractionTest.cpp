// The position and interaction reads of the host callbacks over real sessions, the station of
// each of the fifteen station montage paths, and the screen text check.
#include <limits>
#include <string>
#include <vector>

#include "playeractions/PlayerActionFixture.h"
#include "protocol/players/InteractionStations.h"
#include "protocol/players/ScreenTextArgs.h"
#include "providers/players/InteractionMontageTable.h"
#include "providers/players/PlayerPositionCallbacks.h"

namespace QELMP::Server::Testing {
namespace {

using PositionCallback = PlayerActionFixture;

// The values come back as the snapshot holds them, without division by a hundred: 150.5 stays
// 150.5. One infinite or NaN coordinate is enough to yield no position, as is a missing snapshot
// or an unknown id.
TEST_F(PositionCallback, OnlyAFiniteSnapshotHasAPosition) {
    PlayerSession& standing = add_player(1, true, 150.5f, -20, 7);
    standing.snapshot.set(Net::PlayerMovementPacket::yaw, -90.0f);
    add_player(2, false);
    add_player(3, true, std::numeric_limits<float>::infinity(), 0, 0);
    add_player(4, true, 0, 0, std::numeric_limits<float>::quiet_NaN());
    const auto position = get_player_position(sessions, 1);
    ASSERT_TRUE(position.has_value());
    EXPECT_DOUBLE_EQ(position->x, 150.5);
    EXPECT_DOUBLE_EQ(position->y, -20);
    EXPECT_DOUBLE_EQ(position->z, 7);
    EXPECT_DOUBLE_EQ(position->yaw, -90);
    for (std::uint32_t player : {2u, 3u, 4u, 9u}) EXPECT_FALSE(get_player_position(sessions, player)) << player;
}

// Stores a fixed sequence of 77 and a fixed start time, which the test below expects back as the
// action id and the start. The has_interaction flag must be set too, or the image would not count
// as received.
void set_interaction(PlayerSession& session, std::uint8_t kind, std::uint8_t state, std::uint8_t code,
                     std::uint32_t montage) {
    Net::InteractionStatePacket& packet = session.state_images.interaction;
    packet.set(Net::InteractionStatePacket::sequence, 77);
    packet.set(Net::InteractionStatePacket::start_time_ms, 123456789);
    packet.set(Net::InteractionStatePacket::kind, kind);
    packet.set(Net::InteractionStatePacket::state, state);
    packet.set(Net::InteractionStatePacket::action_code, code);
    packet.set(Net::InteractionStatePacket::animation_id, montage);
    session.state_images.has_interaction = true;
}

TEST_F(PositionCallback, OnlyARunningActionInteractionIsActive) {
    const std::uint32_t anvil = montage_path_hash(station_montage_paths()[1]);
    struct Case {
        const char* name;
        std::uint8_t kind, state, code;
        std::uint32_t montage;
        std::uint8_t reported_code;
        bool active;
        const char* station;
    };
    // Just the rows with kind 9 and state 20 are active. Changing either one clears the code, id,
    // start time and station, even though the packet still carries them. Code 0 is reported as 1,
    // and a montage hash that is not in the table leaves the station empty without making the
    // action inactive.
    const std::vector<Case> cases = {
        {"mining at an anvil", 9, 20, 2, anvil, 2, true, "anvil"}, {"code 0 is generic", 9, 20, 0, 0, 1, true, ""},
        {"unknown montage", 9, 20, 4, 12345, 4, true, ""},         {"not running", 9, 21, 2, anvil, 0, false, ""},
        {"not an action", 3, 20, 2, anvil, 0, false, ""},
    };
    std::uint32_t player = 0;
    for (const Case& c : cases) {
        set_interaction(add_player(++player), c.kind, c.state, c.code, c.montage);
        const auto interaction = get_player_interaction(sessions, player);
        ASSERT_TRUE(interaction.has_value()) << c.name;
        EXPECT_EQ(interaction->actionCode, c.reported_code) << c.name;
        EXPECT_EQ(interaction->active, c.active) << c.name;
        EXPECT_EQ(interaction->actionId, c.active ? 77u : 0u) << c.name;
        EXPECT_EQ(interaction->startedAtMs, c.active ? 123456789u : 0u) << c.name;
        EXPECT_EQ(interaction->craftingStation, c.station) << c.name;
    }
    // A player without any interaction image still gets an answer, an inactive one. No value at
    // all is kept for ids without a session, such as 99.
    add_player(++player);
    const auto idle = get_player_interaction(sessions, player);
    ASSERT_TRUE(idle.has_value());
    EXPECT_FALSE(idle->active);
    EXPECT_FALSE(get_player_interaction(sessions, 99).has_value());
}

TEST(StationMontages, EachOfTheFifteenPathsNamesItsStation) {
    // Matched to the paths by index, so the order matters and stations may repeat. Index 1 is the
    // anvil that the interaction test relies on.
    const std::vector<std::string> stations = {
        "alchemy",   "anvil",     "water_barrel", "cooking_pan", "cauldron", "forge", "lectern", "forge",
        "whetstone", "workbench", "cooking_pan",  "cauldron",    "alchemy",  "forge", "lectern",
    };
    const auto paths = station_montage_paths();
    // Must stop the test on a mismatch, since the loop indexes the station list with the path
    // index.
    ASSERT_EQ(paths.size(), stations.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(find_montage_station(montage_path_hash(paths[i])), stations[i]) << i;
    }
}

TEST(StationMontages, HashIsOverUtf16WithUpperCaseFolded) {
    // FNV-1a of the bytes 'a' 0 'b' 0, whatever the case of the letters.
    std::uint32_t expected = 2166136261u;
    // Each character adds two bytes, the low one first. The XOR comes before the multiplication,
    // and the product wraps at 32 bits as the hash requires.
    for (std::uint8_t byte : std::initializer_list<std::uint8_t>{'a', 0, 'b', 0})
        expected = (expected ^ byte) * 16777619u;
    EXPECT_EQ(montage_path_hash(U"ab"), expected);
    EXPECT_EQ(montage_path_hash(U"AB"), expected);
    EXPECT_NE(montage_path_hash(U"ab_"), expected);
}

// The order of the rules decides, not the position in the path: Barrel comes first in
// "Barrel_Anvil", yet the anvil wins. Unlike the hash, this match does not fold case, so a
// lower-case "forge" finds nothing.
TEST(StationRules, FirstMatchingSubstringWinsAndCaseCounts) {
    EXPECT_EQ(classify_station(U"/x/Barrel_Anvil"), "anvil");
    EXPECT_EQ(classify_station(U"/x/Cook_Pan"), "cooking_pan");
    EXPECT_EQ(classify_station(U"/x/forge"), "");
    EXPECT_EQ(classify_station(U"/x/Lectern"), "") << "only the engine's spelling Lactern counts";
}

TEST(ScreenTextArgs, TextsAndDuration) {
    const std::string b256(256, 'a'), b512(512, 'b');
    struct Case {
        std::string first, second;
        double duration;
        bool accepted;
    };
    // The first text may be empty and holds up to 256 characters; the second must not be empty and
    // holds up to 512. Control characters are refused in both, including U+0085, and so is the
    // line separator U+2028. The bytes c1 81 are an overlong form of 'A' and ed a0 80 encodes a
    // surrogate, so neither is valid UTF-8. NaN needs its own row because it compares false with
    // both limits.
    const std::vector<Case> cases = {
        {"", "b", 1000, true},
        {b256, b512, 30000, true},
        {"Kapitel \xc3\xa4", "\xe2\x82\xac", 5000, true},
        {"", "", 1000, false},
        {b256 + "a", "b", 1000, false},
        {"", b512 + "b", 1000, false},
        {"a\nb", "b", 1000, false},
        {"", "b\tc", 1000, false},
        {"", "\xc2\x85", 1000, false},
        {"", "\xe2\x80\xa8", 1000, false},
        {"", "\xc1\x81", 1000, false},
        {"", "\xed\xa0\x80", 1000, false},
        {"", "b", 999, false},
        {"", "b", 30000.5, false},
        {"", "b", 30001, false},
        {"", "b", std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const Case& c : cases) {
        // The texts are cut to eight bytes so that a failure on a 512-character case stays
        // readable.
        EXPECT_EQ(validate_screen_text_args(c.first, c.second, c.duration), c.accepted)
            << c.first.substr(0, 8) << " | " << c.second.substr(0, 8) << " | " << c.duration;
    }
}

}  // namespace
}  // namespace QELMP::Server::Testing
