// The type 3 intake on one joined player's session: what is dropped, corrected, held and stored.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "movement/MovementHarness.h"

namespace {

using namespace QELMP::Server;
namespace Net = QELMP::Net;
using QELMP::Test::capture_output;
using QELMP::Test::count_of;
using QELMP::Test::Motion;
using QELMP::Test::MovementHarness;
using QELMP::Test::npc;

Motion at(float x, float y, float z) { return Motion{x, y, z}; }

// Inheriting the harness gives each test a fresh session, grid and set of records, and lets it use
// their members directly.
class Intake : public ::testing::Test, public MovementHarness {};

TEST_F(Intake, SequenceMustBeNewerAndWrapsAround) {
    move(at(10, 0, 0), 1, 1000);
    ASSERT_TRUE(session.has_snapshot);
    EXPECT_EQ(session.snapshot.get(Net::PlayerMovementPacket::player_id), 5u);  // the sender's id, whatever it sent
    // The same sequence again is not newer, so the report is dropped and x stays 10.
    move(at(20, 0, 0), 1, 1016);
    EXPECT_EQ(stored_x(), 10.0f);

    // Puts the session at the last sequence before the wrap; the following report with sequence 0
    // must count as the next one.
    store(at(10, 0, 0), 0xFFFFFFFFu, 2000);
    move(at(30, 0, 0), 0, 2016);
    EXPECT_EQ(stored_x(), 30.0f);
    EXPECT_EQ(session.movement_sequence, 0u);
    EXPECT_EQ(session.snapshot_ms, 2016u);
    // Only the reports at 1000 and 2016 were taken. The repeated one and the direct store() run no
    // hooks.
    EXPECT_EQ(magic_updates, 2);
    EXPECT_EQ(ranged_updates, 2);
}

TEST_F(Intake, ReportsAreDroppedWhileAPositionCommandAwaitsItsAcknowledgement) {
    store(at(0, 0, 0), 10, 1000);
    // Already dispatched, so the intake is waiting for the client to acknowledge it. A command
    // still in the queue does not block reports, as StoredReportSendsAQueuedCommand shows.
    queue_command("set_position", 500, 0, 0, 90, 1000, true);
    const auto output = capture_output([&] {
        move(at(5, 0, 0), 11, 1100);
        // 500 ms after the first line, so this report is dropped without one.
        move(at(6, 0, 0), 12, 1600);
        move(at(7, 0, 0), 13, 2100);  // a second line: 1000 ms after the first
    });
    EXPECT_EQ(stored_x(), 0.0f);
    // The sequence moves on even for dropped reports, so an older one arriving late cannot be
    // taken afterwards.
    EXPECT_EQ(session.movement_sequence, 13u);
    EXPECT_EQ(count_of(output.out, "[authority] movement snapshot held awaiting position acknowledgement player=5 "
                                   "command=1 action=set_position sequence="),
              2u);
    EXPECT_NE(output.out.find("sequence=11\n"), std::string::npos);
    EXPECT_NE(output.out.find("sequence=13\n"), std::string::npos);
}

TEST_F(Intake, FrozenPlayerKeepsItsPlaceAndBypassesTheGuard) {
    Motion stored = at(100, 200, 300);
    stored.yaw = 45;
    store(stored, 1, 1000);
    session.frozen = true;
    // A copy, to show at the end that the guard never touched the budget.
    const MovementBudget before = session.movement_budget;
    Motion running = at(900, 900, 900);  // far beyond any allowance
    running.vx = 300;
    running.speed = 300;
    running.mode = 4;
    running.flags = 0x21;
    running.extra = 2;
    move(running, 2, 1016);
    EXPECT_EQ(stored_x(), 100.0f);
    EXPECT_EQ(stored_y(), 200.0f);
    EXPECT_EQ(stored_z(), 300.0f);
    // The rotation is kept from the stored snapshot as well, not taken from the report, which has
    // yaw 0.
    EXPECT_EQ(session.snapshot.get(Net::PlayerMovementPacket::yaw), 45.0f);
    EXPECT_EQ(session.snapshot.get(Net::PlayerMovementPacket::velocity_x), 0.0f);
    // Mode, extra state and flags go back to their resting values rather than to what the client
    // sent.
    EXPECT_EQ(session.snapshot.get(Net::PlayerMovementPacket::movement_mode), 1);
    EXPECT_EQ(session.snapshot.get(Net::PlayerMovementPacket::extra_state), 0);
    EXPECT_EQ(session.snapshot.get(Net::PlayerMovementPacket::flags), 0);
    // The corrected snapshot is stored with the new time even though the player has not moved.
    EXPECT_EQ(session.snapshot_ms, 1016u);
    EXPECT_EQ(session.movement_budget.last_check_ms, before.last_check_ms);
}

TEST_F(Intake, DownedOrPinnedPlayerKeepsItsReportedHeightOnly) {
    store(at(100, 200, 300), 1, 1000);
    // Downed and pinned share a rule: x and y come from the stored snapshot, z from the report, so
    // the body can still drop to the ground.
    session.state_images.life_state.set(Net::PlayerLifeStatePacket::state, kLifeDowned);
    Motion report = at(150, 250, 280);
    report.vz = -100;
    report.vx = 50;
    report.mode = 2;
    move(report, 2, 1016);
    EXPECT_EQ(stored_x(), 100.0f);
    EXPECT_EQ(stored_y(), 200.0f);
    EXPECT_EQ(stored_z(), 280.0f);
    EXPECT_EQ(session.snapshot.get(Net::PlayerMovementPacket::velocity_x), 0.0f);

    // Alive again, so from here on only the pin holds the player.
    session.state_images.life_state.set(Net::PlayerLifeStatePacket::state, kLifeAlive);
    session.movement_pin_until_ms = 2000;
    move(at(160, 260, 270), 3, 1032);
    EXPECT_EQ(stored_x(), 100.0f);
    EXPECT_EQ(stored_z(), 270.0f);
    // The pin's end is exclusive: at exactly 2000 it no longer applies. The step from (100, 200)
    // is about 32 units, well within the guard's allowance.
    move(at(130, 210, 270), 4, 2000);  // the pin has run out
    EXPECT_EQ(stored_x(), 130.0f);
}

TEST_F(Intake, GuardHoldsAJumpRightAfterAServerMove) {
    store(at(0, 0, 0), 1, 1000);
    // Puts the session in the state a server move leaves behind: base allowances and a grace until
    // 3000.
    session.movement_budget.reset(1000, 2000);
    const auto output = capture_output([&] {
        // 20 ms of refill give 270 horizontally, and the jump is 1000. Outside the grace the same
        // jump would be accepted.
        move(at(1000, 0, 0), 2, 1020);
        move(at(1000, 0, 0), 3, 1040);  // within 1000 ms of the first line: not printed
    });
    EXPECT_EQ(stored_x(), 0.0f);
    // A report held by the guard changes nothing in the stored snapshot, not even its time.
    EXPECT_EQ(session.snapshot_ms, 1000u);
    // The score stays at 0.00 because a jump inside the grace is held without counting against the
    // player.
    EXPECT_EQ(count_of(output.out, "[security] movement snapshot held player=5 violation=4 score=0.00 "
                                   "horizontal=1000.0/270.0 vertical=0.0/470.0 authorityGrace=1\n"),
              1u);
    EXPECT_EQ(count_of(output.out, "[security]"), 1u);
    EXPECT_TRUE(disconnects.empty());
}

TEST_F(Intake, SpeedAboveTheLimitCannotEscapeAServerMove) {
    store(at(0, 0, 0), 1, 1000);
    session.movement_budget.reset(1000, 2000);
    Motion escape = at(2000, 0, 0);
    // The report breaks two rules at once. Speed is judged before distance, so the log names
    // violation 3 and not 4, and the outcome is still a hold.
    escape.speed = 6000;
    const auto output = capture_output([&] { move(escape, 2, 1020); });
    EXPECT_EQ(stored_x(), 0.0f);
    EXPECT_NE(output.out.find("violation=3 "), std::string::npos);
}

TEST_F(Intake, RepeatedMalformedReportsDisconnectOnce) {
    store(at(0, 0, 0), 1, 1000);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto output = capture_output([&] {
        // Each report has a new sequence, so none is dropped as a repeat before it reaches the
        // guard. The fourth takes the score to nearly 20 and escalates; the last two must not
        // disconnect again.
        for (std::uint32_t i = 0; i < 6; ++i) move(at(nan, 0, 0), 2 + i, 1100 + i * 10);
    });
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].reason, 4);
    EXPECT_EQ(disconnects[0].message, "Connection closed after repeated invalid movement states.");
    // The first hold and the disconnect verdict; the others fall within the 1000 ms limit.
    EXPECT_EQ(count_of(output.out, "[security] movement snapshot held player=5 violation=1 "), 2u);
    EXPECT_EQ(stored_x(), 0.0f);
}

TEST_F(Intake, UnknownModeIsStoredAsStanding) {
    Motion report = at(1, 2, 3);
    report.mode = 200;
    // With all bits set, 0x3FFF removes the top two and 0xE1FF removes bits 9 to 12, which leaves
    // 0x21FF.
    report.flags = 0xFFFF;
    move(report, 1, 1000);
    EXPECT_EQ(session.snapshot.get(Net::PlayerMovementPacket::movement_mode), 1);
    // The two top bits, and bits 9 to 12 because 10, 11 and 12 were all set.
    EXPECT_EQ(session.snapshot.get(Net::PlayerMovementPacket::flags), 0x3fff & 0xe1ff);
}

TEST_F(Intake, CollisionHoldKeepsThePlayerBackThenReleases) {
    store(at(0, 0, 0), 1, 1000);
    // The step ends 50 units from this NPC's position. The player's capsule alone has a radius of
    // 45, so the two overlap there.
    place_npcs({npc(77, 200, 0, 0)});
    Motion step = at(150, 0, 0);
    step.vx = 300;
    step.speed = 300;
    // Marks the player as moving; without it the report counts as at rest and its velocity would
    // be cleared anyway.
    step.flags = 1;
    const MovementBudget before = session.movement_budget;
    const auto held = capture_output([&] {
        move(step, 2, 1100);
        // Still held after 500 ms, with the start of the hold left at 1100.
        move(step, 3, 1600);
    });
    EXPECT_EQ(stored_x(), 0.0f);
    EXPECT_EQ(session.snapshot.get(Net::PlayerMovementPacket::velocity_x), 0.0f);
    EXPECT_EQ(session.snapshot.get(Net::PlayerMovementPacket::movement_mode), 1);
    // Unlike a hold by the guard, this one stores the report with the old position and no
    // velocity.
    EXPECT_EQ(session.snapshot_ms, 1600u);  // the corrected report is stored
    EXPECT_TRUE(session.collision_hold.active);
    EXPECT_EQ(session.collision_hold.start_ms, 1100u);
    EXPECT_EQ(session.collision_hold.blocker_id, 77u);
    // A held report costs no allowance.
    EXPECT_EQ(session.movement_budget.horizontal_allowance, before.horizontal_allowance);
    // Whole move first; the next query (while held) tests the end position only.
    EXPECT_EQ(count_of(held.out, "[world] character collision held player=5 blocker=77 status=3 mode=0 egress=0\n"),
              1u);
    EXPECT_EQ(count_of(held.out, "[world] character collision held"), 1u);

    // The NPC has not moved. The hold ends because it has lasted 1000 ms, from 1100 to 2100, so a
    // player cannot be stuck against an actor for good.
    const auto released = capture_output([&] { move(step, 4, 2100); });
    EXPECT_EQ(stored_x(), 150.0f);
    EXPECT_FALSE(session.collision_hold.active);
    EXPECT_EQ(session.collision_hold.start_ms, 0u);
    EXPECT_NE(released.out.find("[world] character collision hold released player=5 blocker=77 heldMs=1000\n"),
              std::string::npos);
}

TEST_F(Intake, ClearReportEndsAHold) {
    store(at(0, 0, 0), 1, 1000);
    place_npcs({npc(77, 200, 0, 0)});
    capture_output([&] { move(at(150, 0, 0), 2, 1100); });
    ASSERT_TRUE(session.collision_hold.active);
    // This move leads away from the NPC and overlaps nothing, so the hold ends after 100 ms
    // without waiting for the time limit.
    move(at(-100, 0, 0), 3, 1200);
    EXPECT_EQ(stored_x(), -100.0f);
    EXPECT_FALSE(session.collision_hold.active);
    EXPECT_EQ(session.collision_hold.blocker_id, 0u);
}

TEST_F(Intake, FirstReportInsideAnActorIsDropped) {
    place_npcs({npc(9, 0, 0, 0)});
    // There is no earlier position to keep the player at, so the report is dropped instead of
    // corrected, while the blocker is still recorded.
    capture_output([&] { move(at(20, 0, 0), 1, 1000); });
    EXPECT_FALSE(session.has_snapshot);
    EXPECT_EQ(session.collision_hold.blocker_id, 9u);
    // The position hooks run only for a report that was stored.
    EXPECT_EQ(magic_updates, 0);
}

TEST_F(Intake, StoredReportSendsAQueuedCommand) {
    queue_command("spawn", 100, 200, 300, 90, 1000);
    // The command is sent after the report is stored and takes the report's time as its dispatch
    // time.
    move(at(0, 0, 0), 1, 1016);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(session.position_commands.front().dispatched);
    EXPECT_EQ(session.position_commands.front().dispatch_ms, 1016u);

    // The first command is now dispatched and unacknowledged; left in the queue, it would make the
    // intake drop the next report.
    session.position_commands.clear();
    queue_command("set_position", 1, 2, 3, 0, 1100);
    // When the client event cannot be delivered the player is disconnected, since the server would
    // otherwise wait for an acknowledgement that cannot come.
    deliver_events = false;
    move(at(0, 0, 0), 2, 1116);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].message, "The server position command could not be delivered.");
}

// ---- Sanitising -------------------------------------------------------------------------------

TEST_F(Intake, DerivedVelocityReplacesAnImplausibleOneAndIsHeldBriefly) {
    // This test calls the sanitiser directly, so neither the guard nor collisions play a part; the
    // stored snapshot supplies the position and time that velocity is derived from.
    store(at(0, 0, 0), 1, 1000);
    Motion report = at(100, 0, 0);
    report.flags = 1;  // moving, so not at rest
    Net::PlayerMovementPacket p = QELMP::Test::snapshot(report);
    sanitize_movement_snapshot(session, p, 1100);
    EXPECT_FLOAT_EQ(p.get(Net::PlayerMovementPacket::velocity_x), 1000.0f);  // 100 units in 0.1 s
    EXPECT_FLOAT_EQ(p.get(Net::PlayerMovementPacket::speed), 1000.0f);
    EXPECT_EQ(session.derived_velocity.time_ms, 1100u);

    // The sanitiser changes only the packet it is given, so the test stores the result itself, as
    // the intake would.
    session.snapshot = p;
    session.snapshot_ms = 1100;
    // The same position as the stored one, so no new velocity can be derived and only the
    // remembered one can fill in.
    Net::PlayerMovementPacket still = p;
    still.set(Net::PlayerMovementPacket::velocity_x, 0.0f);
    still.set(Net::PlayerMovementPacket::speed, 0.0f);
    Net::PlayerMovementPacket within = still;
    // 119 ms after the derivation the remembered velocity still replaces the reported zero.
    sanitize_movement_snapshot(session, within, 1219);
    EXPECT_FLOAT_EQ(within.get(Net::PlayerMovementPacket::velocity_x), 1000.0f);

    Net::PlayerMovementPacket after = still;
    // At 120 ms it has expired: the reported zero stands and the remembered value is cleared.
    sanitize_movement_snapshot(session, after, 1220);
    EXPECT_EQ(after.get(Net::PlayerMovementPacket::velocity_x), 0.0f);
    EXPECT_EQ(session.derived_velocity.vx, 0.0f);
}

TEST_F(Intake, AtRestClearsVelocityAndAirborneTakesTheClimbRate) {
    // Mode 1 with no flags counts as at rest, so the claimed velocity of 500 is discarded.
    Motion standing = at(0, 0, 0);
    standing.vx = 500;
    standing.speed = 500;
    Net::PlayerMovementPacket p = QELMP::Test::snapshot(standing);
    sanitize_movement_snapshot(session, p, 1000);
    EXPECT_EQ(p.get(Net::PlayerMovementPacket::velocity_x), 0.0f);
    EXPECT_EQ(p.get(Net::PlayerMovementPacket::speed), 0.0f);

    Motion falling = at(0, 0, 100);
    falling.mode = 2;
    // Gives the falling player a height of 100 at 1000, from which the climb rate of the next
    // report is worked out.
    store(falling, 1, 1000);
    Motion lower = at(0, 0, 50);
    lower.mode = 2;
    lower.vz = -9000;  // clamped, then replaced by 50 units in 0.1 s
    Net::PlayerMovementPacket q = QELMP::Test::snapshot(lower);
    sanitize_movement_snapshot(session, q, 1100);
    // From 100 to 50 in 0.1 s is -500 a second; the clamp alone would have left -2500.
    EXPECT_FLOAT_EQ(q.get(Net::PlayerMovementPacket::velocity_z), -500.0f);
    // Speed covers horizontal movement only, so a straight fall leaves it at 0.
    EXPECT_EQ(q.get(Net::PlayerMovementPacket::speed), 0.0f);
}

}  // namespace
