// The checks each native feature makes before it keeps a client's report: argument kinds, value
// ranges, the rate and sequence windows, and the player's own state.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "protocol/native/AnimationNativeTrackers.h"
#include "protocol/native/LookNativeTracker.h"
#include "protocol/native/NativeAnimationTables.h"

namespace QELMP::Server {
namespace {

// Feeds reports to the look, climb and acrobatics trackers and checks which are kept. A report
// first passes a parser, which checks the number and kinds of its values, and then a tracker's
// observe, which applies ranges, rate, sequence and the player's state. The tables of animations
// supply the row limits, lengths and skill flags behind those checks. Most cases use a new tracker
// that has been marked ready, because a tracker remembers the sequences and times it has seen.
ScriptValue i(std::int64_t v) { return ScriptValue::from_integer(v); }
ScriptValue n(double v) { return ScriptValue::from_double(v); }
ScriptValue s(std::string v) { return ScriptValue::from_string(std::move(v)); }

TEST(NativeAnimationTables, RowsCarryTheirPathsLengthsAndSkillBytes) {
    const auto climb = climb_animation_table();
    const auto acrobatics = acrobatics_animation_table();
    // Fatal, because the fixed indexes below would otherwise read past a shorter table.
    ASSERT_EQ(climb.size(), 148u);
    ASSERT_EQ(acrobatics.size(), 50u);
    // Row 0 is empty: a report that names animation 0 says that nothing is playing.
    EXPECT_TRUE(climb[0].path.empty());
    EXPECT_EQ(climb[0].length_seconds, 0.0f);
    EXPECT_EQ(climb[1].path,
              U"/Game/AnimLibrary/Humanoid/Man/Traversal/Climbing/JumpGap/A_Man_N_JumpGap_L.A_Man_N_JumpGap_L");
    EXPECT_EQ(climb[51].length_seconds, 3.6666667f);
    EXPECT_EQ(climb[147].path,
              U"/Game/AnimLibrary/Humanoid/Man/Crafting/Forge/Forge/DialogAnims/DialogIdles/A_Man_Forge_IdleBreaker_11."
              U"A_Man_Forge_IdleBreaker_11");
    EXPECT_EQ(acrobatics[49].path,
              U"/Game/AnimLibrary/Humanoid/Man/Movement/InAir/Jump/Land/HardLandings/A_Man_N_LandHeavy_Roll."
              U"A_Man_N_LandHeavy_Roll");
    for (std::size_t row = 0; row < climb.size(); ++row) {
        // The skill is needed for rows 10 to 33, both ends included. Row 12 therefore needs it,
        // while row 36, used as the ladder below, does not.
        EXPECT_EQ(climb[row].needs_climbing_skill, row >= 10 && row <= 33 ? 1 : 0) << row;
    }
}

// A ready look record, and one observation of the defaults below.
struct LookCase {
    const char* name;
    LookObservation observation;
    std::uint64_t at_ms;
    bool eligible;
    std::uint32_t movement_sequence;  // the session's last movement packet
    // Whether the report used up its sequence number, which can happen without the pose being
    // kept.
    bool taken;
    // Whether the pose was kept, which is what observe returns.
    bool stored;
};

TEST(LookNativeTracker, ObservationRules) {
    // The third value, 500, is the movement sequence the pose belongs to. Against a session at 628
    // it is 128 behind and still stored; at 629 it is one too far.
    const LookObservation base{1, 0, 500, 10.0, -5.0, 0.5};
    auto with = [&](auto change) {
        LookObservation o = base;
        change(o);
        return o;
    };
    const LookCase cases[] = {
        {"plain", base, 1000, true, 500, true, true},
        {"128 behind", base, 1000, true, 628, true, true},
        {"129 behind", base, 1000, true, 629, true, false},
        {"ineligible", base, 1000, false, 500, true, false},
        {"other revision", with([](auto& o) { o.dimension_revision = 3; }), 1000, true, 500, true, false},
        {"yaw 110.5", with([](auto& o) { o.yaw = 110.5; }), 1000, true, 500, false, false},
        {"pitch -81", with([](auto& o) { o.pitch = -81.0; }), 1000, true, 500, false, false},
        {"blend above 1", with([](auto& o) { o.blend = 1.01; }), 1000, true, 500, false, false},
        {"sequence 0", with([](auto& o) { o.sequence = 0; }), 1000, true, 500, false, false},
        {"not a number", with([](auto& o) { o.yaw = std::nan(""); }), 1000, true, 500, false, false},
    };
    for (const LookCase& c : cases) {
        // New for each case, since all but one of the cases use sequence 1 and a taken one would
        // block the next.
        LookNativeTracker tracker;
        tracker.mark_ready(7);
        const bool stored = tracker.observe(7, c.observation, c.at_ms, c.eligible, 0, c.movement_sequence);
        EXPECT_EQ(stored, c.stored) << c.name;
        // A taken sequence refuses a repeat of it, even when the pose was not stored.
        LookObservation again = base;
        again.sequence = c.observation.sequence;
        const bool repeat = tracker.observe(7, again, c.at_ms + 100, true, 0, 500);
        // Values out of range are turned away before the sequence is taken, so after yaw 110.5 the
        // repeat is stored. A report that is 129 behind has taken its sequence, so there the
        // repeat fails. Sequence 0 is refused both times.
        EXPECT_EQ(repeat, !c.taken && c.observation.sequence > 0) << c.name;
    }
}

TEST(LookNativeTracker, RateWindowReadinessAndParse) {
    LookNativeTracker tracker;
    const LookObservation first{1, 0, 0, 0.0, 0.0, 0.0};
    LookObservation second = first;
    second.sequence = 2;
    EXPECT_FALSE(tracker.observe(3, first, 1000, true, 0, 0)) << "no readiness yet";
    tracker.mark_ready(3);
    EXPECT_TRUE(tracker.observe(3, first, 1000, true, 0, 0));
    EXPECT_FALSE(tracker.observe(3, second, 1030, true, 0, 0)) << "30 ms later";
    // The refusal at 1030 neither took sequence 2 nor restarted the window, which still counts
    // from 1000.
    EXPECT_TRUE(tracker.observe(3, second, 1040, true, 0, 0)) << "40 ms later";

    // The largest value that fits in 32 unsigned bits; the next line is one above it.
    EXPECT_TRUE(parse_look_observation({i(1), i(0), i(4294967295), n(1), n(2), n(0.5)}));
    EXPECT_FALSE(parse_look_observation({i(1), i(0), i(4294967296), n(1), n(2), n(0.5)}));
    EXPECT_FALSE(parse_look_observation({i(1), i(0), i(0), i(1), n(2), n(0.5)})) << "an integer for a number";
    EXPECT_FALSE(parse_look_observation({n(1), i(0), i(0), n(1), n(2), n(0.5)})) << "a number for an integer";
    EXPECT_FALSE(parse_look_observation({i(1), i(0), i(0), n(1), n(2)}));
}

struct ClimbCase {
    const char* name;
    ScriptValueList arguments;  // version 2 form
    // Given to observe as the player's skill, which decides only for rows that need it.
    bool climbing_skill;
    bool stored;
};

TEST(ClimbNativeTracker, ObservationRules) {
    // Kind 2 on side 1. The cases below pair it with a second attachment to show that kind and
    // side together must be unique.
    const std::string kit = "2 1 1.5 -2 3 0 90 -180 1 1 1";
    const ClimbCase cases[] = {
        {"time 1.7009 of 1.7", {i(1), i(1), n(1.7009), n(1.0)}, false, true},
        {"time 1.7011 of 1.7", {i(1), i(1), n(1.7011), n(1.0)}, false, false},
        {"wall climbing without the skill", {i(1), i(12), n(0.5), n(1.0)}, false, false},
        {"wall climbing with the skill", {i(1), i(12), n(0.5), n(1.0)}, true, true},
        {"ladder needs no skill", {i(1), i(36), n(0.5), n(1.0)}, false, true},
        {"attachment on a traversal row", {i(1), i(20), n(0.5), n(1.0), s(kit)}, false, false},
        {"attachment on a crafting row", {i(1), i(60), n(0.5), n(1.0), s(kit)}, false, true},
        {"same kind and side twice", {i(1), i(60), n(0.5), n(1.0), s(kit), s("2 1 0 0 0 0 0 0 1 1 1")}, false, false},
        {"kind 2 on both sides", {i(1), i(60), n(0.5), n(1.0), s(kit), s("2 0 0 0 0 0 0 0 1 1 1")}, false, true},
        {"scale 0", {i(1), i(60), n(0.5), n(1.0), s("1 0 0 0 0 0 0 0 0 1 1")}, false, false},
        {"scale 5", {i(1), i(60), n(0.5), n(1.0), s("1 0 0 0 0 0 0 0 5 1 1")}, false, false},
        {"scale -1", {i(1), i(60), n(0.5), n(1.0), s("1 0 0 0 0 0 0 0 -1 1 1")}, false, true},
        {"no animation with a time", {i(1), i(0), n(0.1), n(1.0)}, false, false},
        {"row 148", {i(1), i(148), n(0.0), n(1.0)}, false, false},
        {"rate above 4", {i(1), i(36), n(0.5), n(4.5)}, false, false},
    };
    for (const ClimbCase& c : cases) {
        const auto observation = parse_climb_observation_v2(c.arguments);
        // Every case parses, so the refusals come from the tracker. The first two show the slack
        // on an animation's length: for 1.7 seconds, 1.7009 passes and 1.7011 does not.
        ASSERT_TRUE(observation) << c.name;
        ClimbNativeTracker tracker;
        // Version 1 readiness is enough to report, even with attachments.
        tracker.mark_ready_v1(5, 100);
        EXPECT_EQ(tracker.observe(5, *observation, 1000, true, c.climbing_skill), c.stored) << c.name;
    }
}

TEST(ClimbNativeTracker, ReadinessVersionsSequenceAndActiveState) {
    ClimbNativeTracker tracker;
    tracker.mark_ready_v2(5);
    // The early announcement is dropped and not remembered, so it has to be sent again after
    // version 1.
    EXPECT_FALSE(tracker.is_ready_v2(5)) << "version 2 before version 1";
    tracker.mark_ready_v1(5, 100);
    tracker.mark_ready_v2(5);
    EXPECT_TRUE(tracker.is_ready_v2(5));

    const auto wall = parse_climb_observation_v1({i(1), i(12), n(0.5), n(1.0)});
    const auto ladder = parse_climb_observation_v1({i(1), i(36), n(0.5), n(1.0)});
    ASSERT_TRUE(wall && ladder);
    // Refused for the missing skill, yet it takes sequence 1 and starts the rate window at 1000.
    EXPECT_FALSE(tracker.observe(5, *wall, 1000, true, false));
    EXPECT_FALSE(tracker.observe(5, *ladder, 1030, true, false)) << "sequence 1 was taken by the refused report";
    auto next = *ladder;
    next.sequence = 2;
    // Counted from the report at 1000, this is 10 ms. The sequence stays free, as the same report
    // is taken at 1030.
    EXPECT_FALSE(tracker.observe(5, next, 1010, true, false)) << "within 25 ms of the last";
    EXPECT_TRUE(tracker.observe(5, next, 1030, true, false));
    EXPECT_NE(tracker.find_active_state(5, 1530), nullptr);
    // A state kept at 1030 is active for 500 ms, up to and including 1530.
    EXPECT_EQ(tracker.find_active_state(5, 1531), nullptr);

    // A stop report is kept even when the player could not act.
    const auto stop = parse_climb_observation_v1({i(3), i(0), n(0.0), n(1.0)});
    EXPECT_TRUE(tracker.observe(5, *stop, 1060, false, false));
    EXPECT_EQ(tracker.find_active_state(5, 1060), nullptr);

    EXPECT_FALSE(parse_climb_observation_v1({i(1), n(12), n(0.5), n(1.0)})) << "a number for the animation";
    EXPECT_FALSE(parse_climb_observation_v2({i(1), i(60), n(0.5), n(1.0), i(3)})) << "an attachment not a string";
}

TEST(ClimbAttachment, TextFormInTheClassicLocale) {
    // Ten fields, where the form has eleven.
    EXPECT_FALSE(parse_climb_attachment("2 1 1.5 -2 3 0 90 -180 1 1"));
    EXPECT_FALSE(parse_climb_attachment("2 1 1,5 -2 3 0 90 -180 1 1 1"));
    EXPECT_FALSE(parse_climb_attachment("2 1 1.5 -2 3 0 90 -180 1 1 1 x"));
    // The zero character is added as a separate string, because a plain literal would end there
    // and the text would look valid.
    EXPECT_FALSE(parse_climb_attachment(std::string("2 1 1.5 -2 3 0 90 -180 1 1 1") + std::string(1, '\0')));
    EXPECT_FALSE(parse_climb_attachment(""));
    // Leading blanks are allowed, as the next case shows, so it is the length of 271 characters
    // that is refused.
    EXPECT_FALSE(parse_climb_attachment(std::string(250, ' ') + "1 0 0 0 0 0 0 0 1 1 1"));
    const auto read = parse_climb_attachment("  3\t0 0.1 -2 1e2 0 90 -180 1 1 0.333333343 \n");
    ASSERT_TRUE(read);
    // Numbers are held in single precision and written with up to nine significant digits, enough
    // to restore the same value. That is why 0.1 comes back as 0.100000001, while 1e2 becomes 100.
    EXPECT_EQ(format_climb_attachment(*read), "3 0 0.100000001 -2 100 0 90 -180 1 1 0.333333343");
}

struct AcrobaticsCase {
    const char* name;
    // Sequence, primary and secondary row, the time of each, the blend, one more number and a
    // bool.
    ScriptValueList arguments;
    bool skill;
    bool stored;
};

TEST(AcrobaticsNativeTracker, ObservationRules) {
    const AcrobaticsCase cases[] = {
        {"roll with the skill",
         {i(1), i(22), i(0), n(0.5), n(0.0), n(0.0), n(1.0), ScriptValue::from_bool(true)},
         true,
         true},
        {"roll without the skill",
         {i(1), i(22), i(0), n(0.5), n(0.0), n(0.0), n(1.0), ScriptValue::from_bool(false)},
         false,
         false},
        {"primary 0 with blend 0.5",
         {i(1), i(0), i(0), n(0.0), n(0.0), n(0.5), n(1.0), ScriptValue::from_bool(false)},
         true,
         false},
        {"primary 0 alone",
         {i(1), i(0), i(0), n(0.0), n(0.0), n(0.0), n(1.0), ScriptValue::from_bool(false)},
         false,
         true},
        {"no secondary with a time",
         {i(1), i(22), i(0), n(0.5), n(0.2), n(0.0), n(1.0), ScriptValue::from_bool(false)},
         true,
         false},
        {"both with blend",
         {i(1), i(22), i(15), n(0.5), n(0.2), n(0.5), n(1.0), ScriptValue::from_bool(false)},
         true,
         true},
        {"row 50", {i(1), i(50), i(0), n(0.0), n(0.0), n(0.0), n(1.0), ScriptValue::from_bool(false)}, true, false},
        {"past the length",
         {i(1), i(15), i(0), n(0.702), n(0.0), n(0.0), n(1.0), ScriptValue::from_bool(false)},
         true,
         false},
    };
    for (const AcrobaticsCase& c : cases) {
        const auto observation = parse_acrobatics_observation(c.arguments);
        // All cases have the right kinds, so what is refused below is refused by observe: a
        // missing skill, a row outside the table, a time past the length, or a blend or time
        // without the animation it belongs to.
        ASSERT_TRUE(observation) << c.name;
        AcrobaticsNativeTracker tracker;
        tracker.mark_ready(9, 10);
        EXPECT_EQ(tracker.observe(9, *observation, 1000, c.skill), c.stored) << c.name;
    }
    // An integer 1 does not pass for the bool at the end.
    EXPECT_FALSE(parse_acrobatics_observation({i(1), i(22), i(0), n(0.5), n(0.0), n(0.0), n(1.0), i(1)}));
}

TEST(AcrobaticsNativeTracker, SecondReadinessWithinASecondIsIgnored) {
    AcrobaticsNativeTracker tracker;
    tracker.mark_ready(0, 10);
    // Player 0 gets no record at all.
    EXPECT_EQ(tracker.find(0), nullptr);
    tracker.mark_ready(9, 10);
    ASSERT_NE(tracker.find(9), nullptr);
    EXPECT_EQ(tracker.find(9)->next_ready_ms, 1010u);
    tracker.mark_ready(9, 500);
    // The ignored call does not push the time back either: it stays at 10 + 1000.
    EXPECT_EQ(tracker.find(9)->next_ready_ms, 1010u);
    tracker.mark_ready(9, 1010);
    // 1010 itself is already late enough, and the next second counts from there.
    EXPECT_EQ(tracker.find(9)->next_ready_ms, 2010u);
}

}  // namespace
}  // namespace QELMP::Server
