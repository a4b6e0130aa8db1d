// The rules of armor and upgrade slot requests that need no server: field checks, slot fit, the
// slot text, the stats the pieces lend and the rate limit of the decision log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/data/ArmorUpgradeTable.h"
#include "protocol/players/Appearance.h"

namespace QELMP::Server {
namespace {

// Builds a request that passes the catalog check (2) and carries revision 1, so a test spoils just
// the field it is about. The client ack is not set here; the case that needs it sets it
// afterwards.
Net::AppearanceStatePacket request(std::uint32_t player, std::uint32_t sequence, std::uint8_t armor, std::uint8_t flags,
                                   ArmorUpgradeSlots slots = {}) {
    Net::AppearanceStatePacket packet;
    packet.set(Net::AppearanceStatePacket::player_id, player);
    packet.set(Net::AppearanceStatePacket::sequence, sequence);
    packet.set(Net::AppearanceStatePacket::armor_index, armor);
    packet.set(Net::AppearanceStatePacket::flags, flags);
    packet.set(Net::AppearanceStatePacket::catalog, 2);
    packet.set(Net::AppearanceStatePacket::revision, 1);
    // The three slot values are raw bytes at offsets 35 to 37, the end of the 38-byte packet, so
    // they are copied in rather than set through a field.
    std::memcpy(packet.data() + 35, slots.data(), 3);
    return packet;
}

// invalid_field takes the session's player id and the highest sequence accepted so far, and
// returns the name of the first field that fails, or an empty text for a valid packet. The order
// of checks is part of the contract: with both a zero sequence and a foreign player, "sequence" is
// reported.
TEST(AppearanceRules, FirstFailingFieldIsNamed) {
    struct Case {
        const char* name;
        Net::AppearanceStatePacket packet;
        std::uint32_t last;
        std::string_view expected;
    };
    Net::AppearanceStatePacket other_player = request(8, 5, 0, 0);
    Net::AppearanceStatePacket acked = request(7, 5, 0, 0);
    acked.set(Net::AppearanceStatePacket::client_ack, 5);
    Net::AppearanceStatePacket catalog = request(7, 5, 0, 0);
    catalog.set(Net::AppearanceStatePacket::catalog, 3);
    // Sequences are compared by their wrapped 32-bit distance. From 0xFFFFFFFF to 1 is 2 ahead, so
    // newer; from 4 to 4 + 2^31 is exactly half the range and counts as older.
    const Case cases[] = {
        {"sequence 0", request(7, 0, 0, 0), 0, "sequence"},
        {"not newer", request(7, 4, 0, 0), 4, "sequence"},
        {"2^31 ahead counts as older", request(7, 4u + 0x80000000u, 0, 0), 4, "sequence"},
        {"wraps after the highest", request(7, 1, 0, 0), 0xFFFFFFFFu, ""},
        {"sequence beats player", request(8, 0, 0, 0), 0, "sequence"},
        {"other player", other_player, 0, "player"},
        {"client ack set", acked, 0, "client-ack"},
        {"catalog", catalog, 0, "catalog"},
        {"flags above 1", request(7, 5, 0, 2), 0, "flags"},
        {"armor 0 with flags 1", request(7, 5, 0, 1), 0, "index-flags"},
        {"armor 3 with flags 0", request(7, 5, 3, 0), 0, "index-flags"},
        {"armor 27", request(7, 5, 27, 1), 0, "index-flags"},
        {"middle piece in the top slot", request(7, 5, 3, 1, {12, 0, 0}), 0, "upgrade-slots"},
        {"guard pieces on the rogue armor", request(7, 5, 2, 1, {13, 0, 0}), 0, "upgrade-slots"},
        {"a fitting set", request(7, 5, 3, 1, {13, 7, 1}), 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.packet.invalid_field(7, c.last), c.expected) << c.name;
}

// A slot value is a piece id, and 0 leaves the slot empty. For armor 3 the set 13, 7, 1 is a top,
// a middle and a bottom piece. Armor 27 is refused even with empty slots.
TEST(AppearanceRules, SlotFitFollowsArmorAndPosition) {
    EXPECT_TRUE(armor_upgrade_slots_valid(3, {13, 7, 1}));
    EXPECT_TRUE(armor_upgrade_slots_valid(0, {0, 0, 0}));
    EXPECT_FALSE(armor_upgrade_slots_valid(0, {0, 0, 1}));  // no armor takes no pieces
    EXPECT_FALSE(armor_upgrade_slots_valid(3, {85, 0, 0}));
    EXPECT_FALSE(armor_upgrade_slots_valid(27, {0, 0, 0}));
    const ArmorUpgradeRow* piece = find_armor_upgrade(13);
    // Stops the test here on a failed lookup, because the lines below dereference the pointer.
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(piece->key, "grd_armor_top_h_01");
    EXPECT_EQ(piece->class_name(), U"Grd_Armor_Top_H_01");
    EXPECT_EQ(piece->tier, 5);
    // 0 means an empty slot and so has no row; 85 is one past the last piece.
    EXPECT_EQ(find_armor_upgrade(0), nullptr);
    EXPECT_EQ(find_armor_upgrade(85), nullptr);
}

TEST(AppearanceRules, SlotTextParsesOnlyThreeFieldsUpTo84) {
    struct Case {
        const char* text;
        std::uint32_t word;
    };
    // The first slot goes in the low byte, the next two 8 and 16 bits higher: "13,7,1" gives 13 +
    // 1792 + 65536 plus the given flag. That flag keeps an explicit "0,0,0" apart from a refused
    // text, which yields plain 0.
    const Case cases[] = {
        {"0,84,007", kUpgradeSlotsGiven | (84u << 8) | (7u << 16)},
        {"13,7,1", kUpgradeSlotsGiven | 13u | (7u << 8) | (1u << 16)},
        {"0,0,0", kUpgradeSlotsGiven},
        {"1,2", 0},
        {"1,2,85", 0},
        {"1,2,3,", 0},
        {",1,2", 0},
        {"1,,2", 0},
        {"1, 2,3", 0},
        {"-1,2,3", 0},
        {"000000001,0,0", 0},  // longer than 11 characters
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_armor_upgrade_slots(c.text), c.word) << c.text;
    EXPECT_EQ(format_armor_upgrade_slots({0, 12, 0}), "0,12,0");
}

TEST(AppearanceRules, PiecesAddTheirStatsOnlyWhenAllFit) {
    // guard 10, 10, 0, 4, 4, 4, 4 with grd_armor_top_h_02 (14) and grd_armor_bot_h_01 (1).
    const ItemStatsRecord worn = armor_stats_with_upgrades("guard", {14, 0, 1}, nullptr);
    // The first stat is 10 from the base, 40 from piece 14 and 17 from piece 1, which makes 67.
    const std::array<float, kItemStatCount> expected = {67, 65, 23, 17, 13, 13, 13, 0, 0, 0, 0, 0};
    EXPECT_EQ(worn.stats, expected);
    EXPECT_EQ(worn.code, "guard");

    // Piece 12 belongs in the middle slot. One misfit voids the whole set, so the fitting piece 1
    // adds nothing either.
    const ItemStatsRecord misfit = armor_stats_with_upgrades("guard", {12, 0, 1}, nullptr);
    EXPECT_EQ(misfit.stats[0], 10.0f);  // the base alone
    // Without a base record the pieces count up from zero, leaving the 40 of piece 14.
    const ItemStatsRecord none = apply_armor_upgrade_bonuses(nullptr, 3, {14, 0, 0}, std::nullopt);
    EXPECT_EQ(none.stats[0], 40.0f);
    EXPECT_EQ(armor_stats_with_upgrades("judge_robe", {}, nullptr).stats, (std::array<float, kItemStatCount>{}));
}

// Nine rejects at 1000 to 1008 print eight lines and hold one back. The accept at 11000 opens a
// new window and reports suppressed=1, so nine lines come out in total.
TEST(AppearanceRules, DecisionLogPrintsEightLinesPerWindowThenReportsTheRest) {
    PlayerSession session;
    session.player_id = 7;
    const Net::AppearanceStatePacket packet = request(7, 5, 0, 0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 9; ++i) log_appearance_decision(session, packet, "REJECT", "revision", false, 1000 + i);
    log_appearance_decision(session, packet, "ACCEPT", "commit", true, 11000);
    const std::string out = testing::internal::GetCapturedStdout();

    std::size_t lines = 0;
    for (std::size_t at = out.find("APPEARANCE_"); at != std::string::npos; at = out.find("APPEARANCE_", at + 1))
        ++lines;
    EXPECT_EQ(lines, 9u);
    EXPECT_NE(out.find("APPEARANCE_REJECT player=7 seq=5 armorIndex=0 canonicalIndex=0 expected=1 actual=1 owned=0 "
                       "reason=revision suppressed=0\n"),
              std::string::npos);
    EXPECT_NE(out.find("APPEARANCE_ACCEPT player=7 seq=5 armorIndex=0 canonicalIndex=0 expected=1 actual=1 owned=1 "
                       "reason=commit suppressed=1\n"),
              std::string::npos)
        << out;
}

// Only the call at 4000 can print suppressed=1: the first eight lines have nothing to report and
// the ninth call is silent. If the old window were kept, logging would stay quiet until the clock
// had caught up again.
TEST(AppearanceRules, ClockGoingBackStartsANewWindow) {
    PlayerSession session;
    const Net::AppearanceStatePacket packet = request(0, 5, 0, 0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 9; ++i) log_appearance_decision(session, packet, "REJECT", "revision", false, 5000);
    log_appearance_decision(session, packet, "REJECT", "revision", false, 4000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("suppressed=1\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace QELMP::Server
