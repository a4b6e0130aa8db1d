// Interactions in the running server: real test clients report what their characters do with
// type 8; the player who sees them receives the completed form and a resource's handlers get the
// action events. The resource plays catalogue animations on a player, which the player and its
// viewer receive as action states.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "core/foundation/WireId.h"
#include "relay/RelayClients.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using RelayTest::about_from;
using RelayTest::count_about;
using RelayTest::read_at;
using Server::wire_id;

// Each handler prints its event as one line starting with "ev", which the tests search for in the
// server's output. The start time is reduced to true or false because its value differs from run
// to run. The "run" event lets a test pick a step by name, and each step puts its results on a
// single line so that one search checks them together.
constexpr const char* kScript = R"(
local s = tostring
for _, name in ipairs({"onPlayerInteractionState", "onPlayerMiningState", "onPlayerSittingState"}) do
    addEventHandler(name, root, function(id, action, active, phase, seq, started)
        print("ev " .. name .. " " .. s(id) .. " " .. action .. " " .. s(active) .. " " .. phase .. " " .. s(seq) ..
              " " .. s(started > 0))
    end)
end
for _, name in ipairs({"onPlayerInteractionStart", "onPlayerInteractionStop", "onPlayerMiningStart",
                       "onPlayerMiningStop"}) do
    addEventHandler(name, root, function(id, action, seq, started)
        print("ev " .. name .. " " .. s(id) .. " " .. action .. " " .. s(seq))
    end)
end
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "mining" then
        print("mining " .. s(isPlayerMining(player)))
    elseif step == "start" then
        print("started " .. s(startAnim(player, "CrossArms", true, 2)) .. " " ..
              s(startAnim(player, "crossarms", true, 2.01)) .. " " .. s(startAnim(player, "cross arms")))
    elseif step == "stop" then
        print("stopped " .. s(stopAnim(player)) .. " " .. s(stopAnim(player)))
    elseif step == "info" then
        local i = getPlayerAnimationInfo("crossarms")
        local names = getPlayerAnimationNames()
        print("info " .. i.name .. " " .. s(i.looped) .. " " .. i.group .. " " .. s(i.entrySeconds) .. " " ..
              s(i.durationSeconds) .. " " .. s(i.visualOnly) .. " " .. s(i.catalogIndex) .. " " .. i.assetKind ..
              " " .. i.since .. " " .. s(i.verifiedInGame) .. " " .. s(getPlayerAnimationInfo("nope")) .. " " ..
              s(#names) .. " " .. names[1] .. " " .. names[962] .. " " .. getPlayerAnimationInfo("mine").group)
    end
end)
)";

// The defaults describe a running action of kind 9, so a test names only what differs. Designated
// initialisers must follow the order of declaration, so moving a field breaks the calls that use
// them.
struct Interaction {
    std::uint32_t sequence = 1;
    std::uint8_t kind = 9;
    // 20 is a running action, 21 one that has ended and 22 a cancelled one.
    std::uint8_t state = 20;
    std::uint8_t sub_kind = 0;
    std::uint8_t action = 0;
    std::uint16_t flags = 0;
    // 500 matches none of the server's own durations in these tests, so it shows whether the
    // server replaced the client's value.
    std::uint32_t duration = 500;
    std::uint32_t item = 0;
    std::uint32_t animation = 0;
    std::uint32_t category = 0;
    float position = 0.0f;
    float rate = 1.0f;
    std::uint8_t timing = 0;
};

// Builds the 92-byte type 8 packet at fixed offsets, the last field being byte 91. Many offsets
// are odd, so values are copied with memcpy and not written through a cast pointer. Offsets 23 and
// 75 are not set here: the tests read them back to see what the server filled in.
std::vector<std::uint8_t> interaction(const Interaction& i) {
    std::vector<std::uint8_t> b = build_packet(8, 92);
    std::memcpy(b.data() + 11, &i.sequence, 4);
    std::memcpy(b.data() + 31, &i.duration, 4);
    b[35] = i.kind;
    b[36] = i.state;
    b[37] = i.sub_kind;
    b[40] = i.action;
    std::memcpy(b.data() + 41, &i.flags, 2);
    std::memcpy(b.data() + 43, &i.item, 4);
    std::memcpy(b.data() + 47, &i.animation, 4);
    std::memcpy(b.data() + 51, &i.category, 4);
    const float reference = 7.0f;  // the consumable defaults clear it
    std::memcpy(b.data() + 59, &reference, 4);
    std::memcpy(b.data() + 83, &i.position, 4);
    std::memcpy(b.data() + 87, &i.rate, 4);
    b[91] = i.timing;
    return b;
}

// SetUp runs before each test and starts the script anew, so sequence numbers and step numbers can
// begin again at 1.
class InteractionProcess : public DemoResourcePair {
protected:
    void SetUp() override { start(kScript); }

    // Gives the offset of the first match in the whole output, or npos. Comparing two offsets
    // shows which line was printed first, but only after both have been waited for.
    std::size_t output_at(const std::string& text) { return server->child->output().find(text); }

    std::string id(std::uint32_t player) const { return std::to_string(player); }
};

TEST_F(InteractionProcess, ReportsAreCompletedCheckedAndRelayed) {
    const std::uint32_t apple = wire_id("itfo_apple");
    const std::uint32_t potion = wire_id("itfo_potion_dex_01");
    const std::uint32_t swing = 0x0D90B9DAu;  // the untrained right-hand sword swing
    // Pia eats: the start with category 0, then twelve repeats within one window; the last of
    // the thirteen consumable packets is dropped.
    pia->send(interaction({.sequence = 1, .action = 4, .flags = 3, .item = apple, .category = 0}));
    for (int i = 0; i < 12; ++i) pia->send(interaction({.sequence = 1, .action = 4, .item = apple, .category = 1}));
    // Vic eats a potion, then reports an impossible state, an over-fast swing and a timed one.
    vic->send(interaction({.sequence = 1, .action = 4, .item = potion}));
    // Kind 1 is not allowed in state 2, so this report must not reach Pia; of Vic's four packets
    // she sees three.
    vic->send(interaction({.sequence = 2, .kind = 1, .state = 2}));
    // This swing and the next use the same animation and position but differ in sub_kind and rate.
    // Only the one with rate 1.0 keeps its timing.
    vic->send(interaction({.sequence = 3,
                           .kind = 3,
                           .state = 3,
                           .sub_kind = 1,
                           .animation = swing,
                           .position = 0.1f,
                           .rate = 0.2f,
                           .timing = 1}));
    vic->send(interaction({.sequence = 4,
                           .kind = 3,
                           .state = 3,
                           .sub_kind = 3,
                           .animation = swing,
                           .position = 0.1f,
                           .rate = 1.0f,
                           .timing = 1}));
    // The packets arrive on two connections in no fixed order relative to each other, so both
    // counts are awaited before anything is read.
    ASSERT_TRUE(pump([&] { return count_about(*vic, 8, pia_id) >= 12 && count_about(*pia, 8, vic_id) >= 3; }))
        << server->child->output();

    const auto eaten = about_from(*vic, 8, pia_id, 0);
    ASSERT_EQ(eaten.size(), 12u);
    const auto& first = eaten[0];
    EXPECT_EQ(read_at<std::uint32_t>(first, 51), 1u);  // category stored
    // The server puts its own duration for the meal in place of the 500 that was sent.
    EXPECT_EQ(read_at<std::uint32_t>(first, 31), 3033u);
    // The flags went out as 3, which is 1 + 2, and arrive as 18, which is 16 + 2: bit 1 is
    // removed, bit 2 kept and bit 16 added.
    EXPECT_EQ(read_at<std::uint16_t>(first, 41), 18u);
    EXPECT_EQ(read_at<std::uint32_t>(first, 43), apple);
    EXPECT_EQ(read_at<float>(first, 59), 0.0f);
    EXPECT_NE(read_at<std::uint64_t>(first, 23), 0u);
    EXPECT_EQ(read_at<std::uint64_t>(eaten[11], 23), read_at<std::uint64_t>(first, 23));  // one interaction
    EXPECT_EQ(count_about(*pia, 8, pia_id), 0u);  // the sender gets nothing back

    const auto seen = about_from(*pia, 8, vic_id, 0);
    ASSERT_EQ(seen.size(), 3u);                          // the kind 1 report in state 2 is dropped
    // Only the item is cleared; the report itself is still relayed, and its category 0 becomes 1
    // as it did for the apple.
    EXPECT_EQ(read_at<std::uint32_t>(seen[0], 43), 0u);  // a potion is not food
    EXPECT_EQ(read_at<std::uint32_t>(seen[0], 51), 1u);
    struct Timing {
        std::uint32_t sequence;
        std::uint8_t valid;
        float rate;
        float position;
        std::uint32_t duration;
        bool started;
    };
    // When the timing is refused, the whole set falls back: not valid, rate 1, position 0, the
    // client's 500 ms and no start time. When it is accepted, the position stays and the duration
    // becomes 2456 ms, the length of this swing in the server's table.
    const Timing expected[] = {{3, 0, 1.0f, 0.0f, 500, false}, {4, 1, 1.0f, 0.1f, 2456, true}};
    for (std::size_t i = 0; i < 2; ++i) {
        // The first packet Pia saw is the potion, so the swings begin at index 1.
        const auto& p = seen[i + 1];
        const Timing& t = expected[i];
        EXPECT_EQ(read_at<std::uint32_t>(p, 11), t.sequence);
        EXPECT_EQ(p.bytes[91], t.valid) << t.sequence;
        EXPECT_EQ(read_at<float>(p, 87), t.rate) << t.sequence;
        EXPECT_EQ(read_at<float>(p, 83), t.position) << t.sequence;
        EXPECT_EQ(read_at<std::uint32_t>(p, 31), t.duration) << t.sequence;
        EXPECT_EQ(read_at<std::uint64_t>(p, 75) != 0, t.started) << t.sequence;
    }
}

// A timed action the client never ends is ended by the server's per-session upkeep once its
// built-in duration and the slack have passed, for the players who see the actor.
TEST_F(InteractionProcess, AnUnendedMealIsEndedByTheServerAfterItsDuration) {
    const std::uint32_t apple = wire_id("itfo_apple");
    pia->send(interaction({.sequence = 1, .action = 4, .flags = 8, .item = apple, .category = 1}));
    // The second packet comes only after the meal's 3033 ms and the slack, so this wait is given a
    // longer limit.
    ASSERT_TRUE(pump([&] { return count_about(*vic, 8, pia_id) >= 2; }, 10000)) << server->child->output();
    const auto seen = about_from(*vic, 8, pia_id, 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].bytes[36], 20);  // running
    const auto& ended = seen[1];
    EXPECT_EQ(ended.bytes[36], 21);
    // The same sequence, duration and value at offset 23 tie the ending to the meal that was
    // started, so viewers do not take it for a new action.
    EXPECT_EQ(read_at<std::uint32_t>(ended, 11), 1u);
    EXPECT_EQ(read_at<std::uint32_t>(ended, 31), 3033u);
    // The meal was sent with flag 8 set, and the server's ending must clear it.
    EXPECT_EQ(read_at<std::uint16_t>(ended, 41) & 0x08, 0);
    EXPECT_EQ(read_at<std::uint64_t>(ended, 23), read_at<std::uint64_t>(seen[0], 23));
    // The script hears of the stop too, although no client packet reported one.
    EXPECT_TRUE(output_has("ev onPlayerInteractionStop " + id(pia_id) + " ")) << server->child->output();
}

TEST_F(InteractionProcess, MiningRaisesTheActionEventsInOrder) {
    pia->send(interaction({.sequence = 20, .action = 2}));
    // This is the last of the four start events, so once it is printed the other three can be
    // looked up without waiting.
    ASSERT_TRUE(output_has("ev onPlayerMiningStart ")) << server->child->output();
    const std::string p = " " + id(pia_id) + " mining ";
    // From the general event to the mining one, and in each pair the state event before the start.
    // The line end in each text keeps sequence 20 from matching a longer number such as 200.
    const std::string start[] = {"ev onPlayerInteractionState" + p + "true start 20 true\n",
                                 "ev onPlayerInteractionStart" + p + "20\n",
                                 "ev onPlayerMiningState" + p + "true start 20 true\n",
                                 "ev onPlayerMiningStart" + p + "20\n"};
    std::size_t last = 0;
    for (const std::string& line : start) {
        const std::size_t at = output_at(line);
        ASSERT_NE(at, std::string::npos) << line << server->child->output();
        // `last` holds the previous offset plus one, so a first line found at offset 0 still
        // passes as 1 > 0, and each later line must lie further on.
        EXPECT_GT(at + 1, last) << line;
        last = at + 1;
    }
    ASSERT_TRUE(pump([&] { return count_about(*vic, 8, pia_id) >= 1; }));
    // Asks the script's isPlayerMining, so the stored state is checked as well as the events.
    send_run_step(*pia, 1, "demo", "mining");
    EXPECT_TRUE(output_has("mining true\n")) << server->child->output();

    // The cancel repeats sequence 20, which makes it the end of the running action and not a new
    // one.
    pia->send(interaction({.sequence = 20, .state = 22, .action = 2}));
    ASSERT_TRUE(output_has("ev onPlayerMiningStop ")) << server->child->output();
    // Exactly one line each: the cancel must not raise an event twice. The start time still counts
    // as set after the stop.
    EXPECT_EQ(output_count("ev onPlayerInteractionState" + p + "false cancel 20 true\n"), 1u);
    EXPECT_EQ(output_count("ev onPlayerInteractionStop" + p + "20\n"), 1u);
    EXPECT_EQ(output_count("ev onPlayerMiningState" + p + "false cancel 20 true\n"), 1u);
    EXPECT_LT(output_at("ev onPlayerInteractionStop"), output_at("ev onPlayerMiningStop"));
    ASSERT_TRUE(pump([&] { return count_about(*vic, 8, pia_id) >= 2; }));
    send_run_step(*pia, 2, "demo", "mining");
    EXPECT_TRUE(output_has("mining false\n")) << server->child->output();
}

TEST_F(InteractionProcess, AnimationsReachThePlayerAndItsViewer) {
    send_run_step(*pia, 1, "demo", "start");
    // The first start succeeds although its name is written in mixed case. The one with 2.01
    // seconds and the one with a space in the name are both refused, so only one revision is used
    // up.
    ASSERT_TRUE(output_has("started true false false\n")) << server->child->output();
    EXPECT_TRUE(output_has("[lua][demo][animation][start] player=" + id(pia_id) +
                           " revision=1 alias=crossarms catalogVersion=1 catalogIndex=1 looped=1 blendOutMs=2000 "
                           "serverStartTimeMs="))
        << server->child->output();
    ASSERT_TRUE(pump([&] { return count_about(*pia, 63, pia_id) >= 1 && count_about(*vic, 63, pia_id) >= 1; }));
    const auto own = about_from(*pia, 63, pia_id, 0);
    const auto viewed = about_from(*vic, 63, pia_id, 0);
    ASSERT_EQ(own[0].bytes.size(), 31u);
    // The player and the viewer must receive the same bytes, so the later field checks on one copy
    // hold for both.
    EXPECT_EQ(own[0].bytes, viewed[0].bytes);
    EXPECT_EQ(read_at<std::uint32_t>(own[0], 11), 1u);
    EXPECT_EQ(read_at<std::uint16_t>(own[0], 23), 1u);
    EXPECT_EQ(read_at<std::uint16_t>(own[0], 25), 1u);
    // The script gave the blend-out as 2 seconds; the packet carries it in milliseconds.
    EXPECT_EQ(read_at<std::uint16_t>(own[0], 27), 2000u);
    // A start that does not loop has flags 5 and a stop has 4, so the 7 here is 4 + 1 for running
    // + 2 for looped.
    EXPECT_EQ(read_at<std::uint16_t>(own[0], 29), 7u);

    send_run_step(*pia, 2, "demo", "stop");
    ASSERT_TRUE(output_has("stopped true true\n")) << server->child->output();
    // One start and two stops make three packets, as the second stop is sent even though nothing
    // was playing any more.
    ASSERT_TRUE(pump([&] { return count_about(*pia, 63, pia_id) >= 3 && count_about(*vic, 63, pia_id) >= 3; }));
    auto stops = about_from(*pia, 63, pia_id, 0);
    auto viewed_stops = about_from(*vic, 63, pia_id, 0);
    ASSERT_EQ(stops.size(), 3u);
    ASSERT_EQ(viewed_stops.size(), 3u);
    stops.erase(stops.begin());  // the start
    viewed_stops.erase(viewed_stops.begin());
    // The first stop raises the revision from 1 to 2; the repeat must leave it there.
    EXPECT_EQ(read_at<std::uint32_t>(stops[0], 11), 2u);
    EXPECT_EQ(read_at<std::uint16_t>(stops[0], 25), 1u);  // the stop names what stopped
    EXPECT_EQ(read_at<std::uint16_t>(stops[0], 29), 4u);
    EXPECT_EQ(stops[1].bytes, stops[0].bytes);  // the second stop resends it unchanged
    EXPECT_EQ(viewed_stops[1].bytes, stops[0].bytes);
    // The text ends just before the value of "changed", so the same prefix counts both lines: one
    // stop with 1 and one with 0, both at revision 2.
    const std::string stop_line =
        "[lua][demo][animation][stop] player=" + id(pia_id) +
        " revision=2 alias=crossarms catalogVersion=1 catalogIndex=1 blendOutMs=2000 changed=";
    EXPECT_EQ(output_count(stop_line + "1 "), 1u) << server->child->output();
    EXPECT_EQ(output_count(stop_line + "0 "), 1u) << server->child->output();
}

TEST_F(InteractionProcess, TheCatalogueIsBrowsable) {
    send_run_step(*pia, 1, "demo", "info");
    // The value starts as a float and Lua may print more digits of it than the test would, so only
    // the first four characters, 3.47, are compared.
    EXPECT_TRUE(output_has("info crossarms true legacy " + std::to_string(static_cast<double>(3.47f)).substr(0, 4)))
        << server->child->output();
    // Continues the same line after the entry time: the unknown name gives false, and the 962
    // names run from crossarms to fishingright, Lua lists starting at 1. A change to the
    // catalogue's size or order has to be carried over here and to the index in the script.
    EXPECT_TRUE(output_has(" 0 false 1 montage 0.1.4 true false 962 crossarms fishingright work\n"))
        << server->child->output();
}

}  // namespace
}  // namespace QELMP::Test
