// The movement guard: verdicts for pairs of snapshots against a budget, with the clock given to
// each check, and the helpers the intake uses with it.
#include "protocol/movement/MovementGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "movement/MovementFixtures.h"

namespace {

using namespace QELMP::Server;
using QELMP::Net::PlayerMovementPacket;
using QELMP::Test::Motion;
using QELMP::Test::snapshot;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Not zero, so that a time counted from the reset cannot be mistaken for an absolute clock value.
constexpr std::uint64_t kResetAt = 1000;

// One row of the table, filled by position: a field added in the middle shifts the values of each
// row below.
struct GuardCase {
    std::string name;
    // Empty stands for a session without a stored snapshot; the check then gets a null pointer.
    std::optional<Motion> previous;
    Motion next;
    std::uint64_t grace_ms;    // of the reset at kResetAt
    std::uint64_t elapsed_ms;  // from the reset to the check
    // 0 accepts the snapshot, 1 holds it, and 2 (not reached in this table) asks for the player to
    // be disconnected.
    std::uint8_t verdict;
    // 0 is no objection, 1 a value that is not finite, 2 a coordinate out of range, 3 an
    // implausible speed or velocity, 4 a move beyond the allowance. Reason 4 can come with verdict
    // 0: after the grace such a jump is reported but accepted.
    std::uint8_t reason;
    // Not simply whether the grace is running: NegativeSpeedIsHeld and
    // MoveWithinAllowanceIsCharged fall inside it and still expect 0.
    std::uint8_t within_grace;
    double horizontal_after;  // allowances left in the budget
    double vertical_after;
};

// Lets GoogleTest print the case's name on a failure instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const GuardCase& c) { return out << c.name; }

class GuardTable : public ::testing::TestWithParam<GuardCase> {};

// The check changes the budget in place, so each row starts from a fresh one and compares both the
// returned verdict and the allowances left behind.
TEST_P(GuardTable, VerdictAndBudget) {
    const GuardCase& c = GetParam();
    MovementBudget budget;
    budget.reset(kResetAt, c.grace_ms);
    // Kept outside the call because the check takes a pointer to it.
    std::optional<PlayerMovementPacket> previous;
    if (c.previous) previous = snapshot(*c.previous);
    const MovementCheck check =
        check_movement_budget(budget, previous ? &*previous : nullptr, snapshot(c.next), kResetAt + c.elapsed_ms);
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.reason, c.reason);
    EXPECT_EQ(check.within_grace, c.within_grace);
    EXPECT_NEAR(budget.horizontal_allowance, c.horizontal_after, 1e-6);
    EXPECT_NEAR(budget.vertical_allowance, c.vertical_after, 1e-6);
}

const Motion origin{};
// The remaining fields keep their defaults: no rotation, no velocity, mode 1 and no flags.
Motion at(float x, float y, float z) { return Motion{x, y, z}; }
Motion moving(float vx, float vy, float vz, float speed) {
    Motion m;
    m.vx = vx;
    m.vy = vy;
    m.vz = vz;
    m.speed = speed;
    return m;
}

// The expected allowances follow from a base of 240 and 400 and a refill of 1500 and 3500 a
// second: 20 ms add 30 and 70, giving 270 and 470. A move of (150, 200) is 250 long and leaves 20.
// After a minute's pause only 5 s count, so 240 + 7500 - 7700 leaves 40. An accepted jump puts the
// base values back instead of charging, and a held snapshot leaves the refilled ones as they are.
// Velocity (4000, 4000) has length 5657, above the limit of 5000, which itself still passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuardTable,
    ::testing::Values(
        // The first snapshot of a session sets the base allowances.
        GuardCase{"FirstSnapshot", std::nullopt, at(5000, 5000, 0), 0, 20, 0, 0, 0, 240, 400},
        // 20 ms after a reset the allowances are 270 and 470.
        GuardCase{"JumpInsideGraceIsHeld", origin, at(300, 0, 0), 2000, 20, 1, 4, 1, 270, 470},
        GuardCase{"JumpAfterGraceIsAcceptedAndResets", origin, at(300, 0, 0), 0, 20, 0, 4, 0, 240, 400},
        GuardCase{"MoveWithinAllowanceIsCharged", origin, at(150, 200, 0), 2000, 20, 0, 0, 0, 20, 470},
        GuardCase{"ClimbBeyondVerticalAllowance", origin, at(0, 0, -480), 0, 20, 0, 4, 0, 240, 400},
        GuardCase{"ClimbInsideGraceIsHeld", origin, at(0, 0, 480), 2000, 20, 1, 4, 1, 270, 470},
        // A long pause refills at most five seconds' worth.
        GuardCase{"PauseRefillsFiveSecondsAtMost", origin, at(7700, 0, 0), 0, 60000, 0, 0, 0, 40, 17900},
        // Implausible speed or velocity is held whatever the grace, and charges nothing.
        GuardCase{"Speed6000IsHeld", origin, moving(0, 0, 0, 6000), 0, 20, 1, 3, 0, 270, 470},
        GuardCase{"NegativeSpeedIsHeld", origin, moving(0, 0, 0, -1), 2000, 20, 1, 3, 0, 270, 470},
        GuardCase{"Velocity5657IsHeld", origin, moving(4000, 4000, 0, 100), 0, 20, 1, 3, 0, 270, 470},
        GuardCase{"ImplausibleWithoutPreviousIsHeld", std::nullopt, moving(0, 0, 5001, 0), 0, 20, 1, 3, 0, 270, 470},
        GuardCase{"Speed5000IsTaken", origin, moving(0, 0, 0, 5000), 0, 20, 0, 0, 0, 270, 470},
        // Malformed snapshots.
        GuardCase{"NaNCoordinate", origin, at(kNaN, 0, 0), 0, 20, 1, 1, 0, 270, 470},
        GuardCase{"NaNAngleInsideGrace", origin, Motion{0, 0, 0, 0, kNaN}, 2000, 20, 1, 1, 1, 270, 470},
        GuardCase{"InfiniteSpeed", std::nullopt, moving(0, 0, 0, std::numeric_limits<float>::infinity()), 0, 20, 1, 1,
                  0, 270, 470},
        GuardCase{"CoordinateBeyondTheWorld", origin, at(0, -1.5e8f, 0), 0, 20, 1, 2, 0, 270, 470}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

// Each malformed snapshot adds 5 to the score, which decays by 0.5 a second. The fourth brings it
// to 19.85 and escalates; the fifth is only held, because the budget remembers that it has
// escalated.
TEST(MovementGuard, MalformedSnapshotsScoreAndEscalateOnce) {
    MovementBudget budget;
    const PlayerMovementPacket bad = snapshot(at(kNaN, 0, 0));
    std::vector<std::uint8_t> verdicts;
    for (std::uint64_t now = 1000; now <= 1400; now += 100) {
        verdicts.push_back(check_movement_budget(budget, nullptr, bad, now).verdict);
    }
    EXPECT_EQ(verdicts, (std::vector<std::uint8_t>{1, 1, 1, 2, 1}));
    EXPECT_EQ(budget.escalated, 1);
    EXPECT_EQ(budget.violations, 5u);
    // Five violations make 25, less the decay over the 0.4 s between the first and the last.
    EXPECT_NEAR(budget.score, 25.0f - 0.5f * 0.4f, 1e-4);
}

TEST(MovementGuard, EscalationNeedsBothCountAndScore) {
    MovementBudget budget;
    const PlayerMovementPacket bad = snapshot(at(0, 0, kNaN));
    // Three seconds apart the score decays by 1.5 between violations: 5, 8.5, 12, 15.5, 19.
    std::vector<std::uint8_t> verdicts;
    // Four violations are enough in the test above, but here the fourth reaches only 15.5. The
    // fifth, at 19, comes 12000 ms after the first and so still counts in the same window.
    for (std::uint64_t now = 1000; now <= 13000; now += 3000) {
        verdicts.push_back(check_movement_budget(budget, nullptr, bad, now).verdict);
    }
    EXPECT_EQ(verdicts, (std::vector<std::uint8_t>{1, 1, 1, 1, 2}));
}

TEST(MovementGuard, ViolationWindowRestartsAfter12001Ms) {
    MovementBudget budget;
    const PlayerMovementPacket bad = snapshot(at(kNaN, 0, 0));
    check_movement_budget(budget, nullptr, bad, 1000);
    check_movement_budget(budget, nullptr, bad, 13000);  // 12000 ms: same window
    EXPECT_EQ(budget.violations, 2u);
    // 25001 is 12001 ms after the second violation and 24001 ms after the first, so the count
    // starts again at 1 and the window starts at this check.
    check_movement_budget(budget, nullptr, bad, 13001 + 12000);
    EXPECT_EQ(budget.violations, 1u);
    EXPECT_EQ(budget.violation_window_start_ms, 25001u);
}

TEST(MovementGuard, MalformedInsideGraceLeavesScoreAndWindow) {
    MovementBudget budget;
    budget.reset(1000, 2000);
    // Nineteen malformed snapshots, far more than escalation takes outside the grace. The loop
    // stops short of 3000, where the grace ends.
    for (std::uint64_t now = 1100; now < 3000; now += 100) {
        const MovementCheck check = check_movement_budget(budget, nullptr, snapshot(at(kNaN, 0, 0)), now);
        ASSERT_EQ(check.verdict, 1);
        ASSERT_EQ(check.within_grace, 1);
    }
    EXPECT_EQ(budget.score, 0.0f);
    EXPECT_EQ(budget.violations, 0u);
}

TEST(MovementGuard, AllowancesNeverExceedTheirCaps) {
    MovementBudget budget;
    budget.reset(1000, 0);
    const PlayerMovementPacket still = snapshot(origin);
    // Six seconds have passed but five are credited: 240 + 7500 and 400 + 17500. The player stands
    // still, so nothing is charged.
    check_movement_budget(budget, &still, still, 7000);
    // A limit on each refill alone would now give 15240 horizontally; the total has to be capped
    // as well.
    check_movement_budget(budget, &still, still, 20000);
    EXPECT_EQ(budget.horizontal_allowance, 7740.0);
    EXPECT_EQ(budget.vertical_allowance, 17900.0);
}

TEST(MovementGuard, ResetSaturatesTheGraceEnd) {
    MovementBudget budget;
    // Plain addition would wrap round to 1989, and the grace would be over before it began.
    budget.reset(std::numeric_limits<std::uint64_t>::max() - 10, 2000);
    EXPECT_EQ(budget.grace_end_ms, std::numeric_limits<std::uint64_t>::max());
    budget.reset(5000, 750);
    EXPECT_EQ(budget.grace_end_ms, 5750u);
    EXPECT_EQ(budget.refill_ms, 5000u);
}

TEST(MovementGuard, SequenceOrderWrapsAround) {
    // Judged by the forward distance modulo 2^32, which is 1 here and 2 in the next line.
    EXPECT_TRUE(sequence_is_newer(0, 0xFFFFFFFFu));
    EXPECT_TRUE(sequence_is_newer(1, 0xFFFFFFFFu));
    // Exactly half the range ahead, where the direction is ambiguous; this counts as not newer.
    EXPECT_FALSE(sequence_is_newer(0x80000000u, 0));
    EXPECT_FALSE(sequence_is_newer(7, 7));
    EXPECT_FALSE(sequence_is_newer(6, 7));
}

TEST(MovementGuard, ClampLimitsVelocityAndSpeed) {
    // The horizontal length is 1500, so both components are scaled by 1200 / 1500 = 0.8 and the
    // direction is kept. The vertical component has its own limit of 2500.
    PlayerMovementPacket p = snapshot(moving(900, 1200, 3000, 1500));
    clamp_movement_velocity(p);
    EXPECT_FLOAT_EQ(p.get(PlayerMovementPacket::velocity_x), 720.0f);
    EXPECT_FLOAT_EQ(p.get(PlayerMovementPacket::velocity_y), 960.0f);
    EXPECT_FLOAT_EQ(p.get(PlayerMovementPacket::velocity_z), 2500.0f);
    EXPECT_FLOAT_EQ(p.get(PlayerMovementPacket::speed), 1200.0f);

    // One infinite horizontal component clears both, so the valid 3 becomes 0 too. The vertical
    // limit keeps the sign, and a negative speed becomes 0.
    PlayerMovementPacket q = snapshot(moving(std::numeric_limits<float>::infinity(), 3, -4000, -2));
    clamp_movement_velocity(q);
    EXPECT_EQ(q.get(PlayerMovementPacket::velocity_x), 0.0f);
    EXPECT_EQ(q.get(PlayerMovementPacket::velocity_y), 0.0f);
    EXPECT_EQ(q.get(PlayerMovementPacket::velocity_z), -2500.0f);
    EXPECT_EQ(q.get(PlayerMovementPacket::speed), 0.0f);
}

}  // namespace
