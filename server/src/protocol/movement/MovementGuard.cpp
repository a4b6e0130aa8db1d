/*
 * Judges one movement snapshot against the player's budget and limits the velocities a snapshot
 * may carry. check_movement_budget first ages the budget to the current time, then tests in a
 * fixed order: finite and in-world values, plausible velocity, presence of a previous snapshot,
 * and distance against the allowance. Only the first of these tests feeds the score and violation
 * count that can end in a disconnect verdict. The budget carries all state between calls, so the
 * check changes it even when it holds a snapshot.
 */
#include "protocol/movement/MovementGuard.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QELMP::Server {

namespace {

constexpr double kMaxHorizontalVelocity = 1200.0;
constexpr float kMaxVerticalVelocity = 2500.0f;
constexpr float kMaxSpeed = 1200.0f;

constexpr double kScoreDecayPerSecond = 0.5;
constexpr float kScorePerViolation = 5.0f;
constexpr float kMaxScore = 100.0f;
constexpr float kEscalationScore = 16.0f;
constexpr std::uint32_t kEscalationViolations = 4;
constexpr std::uint64_t kViolationWindowMs = 12001;

constexpr double kRefillSecondsCap = 5.0;
constexpr double kHorizontalRefillPerSecond = 1500.0;
constexpr double kVerticalRefillPerSecond = 3500.0;
// The base allowance plus five seconds of refill: 240 + 1500 * 5 = 7740, and vertically 400 + 3500
// * 5 = 17900.
constexpr double kMaxHorizontalAllowance = 7740.0;
constexpr double kMaxVerticalAllowance = 17900.0;

constexpr double kMaxCoordinate = 100000000.0;
constexpr double kMaxPlausibleSpeed = 5000.0;
// The square of kMaxPlausibleSpeed, so the velocity length is compared without a square root; both
// must change together.
constexpr double kMaxPlausibleVelocitySquared = 25000000.0;

struct Motion {
    float x, y, z;
    float angles[3];
    float vx, vy, vz;
    float speed;
};

Motion read_motion(const Net::PlayerMovementPacket& p) {
    return Motion{p.get(Net::PlayerMovementPacket::x),
                  p.get(Net::PlayerMovementPacket::y),
                  p.get(Net::PlayerMovementPacket::z),
                  {p.get(Net::PlayerMovementPacket::pitch), p.get(Net::PlayerMovementPacket::yaw),
                   p.get(Net::PlayerMovementPacket::roll)},
                  p.get(Net::PlayerMovementPacket::velocity_x),
                  p.get(Net::PlayerMovementPacket::velocity_y),
                  p.get(Net::PlayerMovementPacket::velocity_z),
                  p.get(Net::PlayerMovementPacket::speed)};
}

bool all_finite(const Motion& m) {
    const float fields[] = {m.x, m.y, m.z, m.angles[0], m.angles[1], m.angles[2], m.vx, m.vy, m.vz, m.speed};
    return std::all_of(std::begin(fields), std::end(fields), [](float v) { return std::isfinite(v); });
}

bool within_world(const Motion& m) {
    return std::fabs(m.x) <= kMaxCoordinate && std::fabs(m.y) <= kMaxCoordinate && std::fabs(m.z) <= kMaxCoordinate;
}

bool implausible_velocity(const Motion& m) {
    const double vx = m.vx, vy = m.vy, vz = m.vz;
    return m.speed < 0.0f || m.speed > kMaxPlausibleSpeed || vx * vx + vy * vy + vz * vz > kMaxPlausibleVelocitySquared;
}

void set_base_allowances(MovementBudget& budget) {
    budget.horizontal_allowance = kBaseHorizontalAllowance;
    budget.vertical_allowance = kBaseVerticalAllowance;
}

// Brings score, violation window and allowances forward to `now`. A stamp of 0 means not started,
// and a clock that has not advanced changes no amounts.
void age_budget(MovementBudget& budget, std::uint64_t now) {
    if (budget.last_check_ms != 0 && now > budget.last_check_ms) {
        // One violation adds 5 points and 0.5 leave per second, so it takes ten seconds to fade.
        const double decay = kScoreDecayPerSecond * static_cast<double>(now - budget.last_check_ms) / 1000.0;
        budget.score = static_cast<float>(std::max(static_cast<double>(budget.score) - decay, 0.0));
    }
    budget.last_check_ms = now;

    if (budget.violation_window_start_ms != 0 && now > budget.violation_window_start_ms &&
        now - budget.violation_window_start_ms >= kViolationWindowMs) {
        budget.violation_window_start_ms = 0;
        budget.violations = 0;
    }

    if (budget.refill_ms != 0 && now > budget.refill_ms) {
        // With 100 ms since the last refill, a horizontal allowance of 240 grows by 150 to 390.
        const double dt = std::min(static_cast<double>(now - budget.refill_ms) / 1000.0, kRefillSecondsCap);
        budget.horizontal_allowance =
            std::min(budget.horizontal_allowance + kHorizontalRefillPerSecond * dt, kMaxHorizontalAllowance);
        budget.vertical_allowance =
            std::min(budget.vertical_allowance + kVerticalRefillPerSecond * dt, kMaxVerticalAllowance);
    }
    budget.refill_ms = now;
}

// A malformed snapshot (reasons 1 and 2).
void count_violation(MovementBudget& budget, std::uint64_t now, MovementCheck& check) {
    check.verdict = kMovementHold;
    // Inside the grace window the snapshot is still held, but neither score nor count rises.
    if (now < budget.grace_end_ms) {
        check.within_grace = 1;
        return;
    }
    budget.score = std::min(budget.score + kScorePerViolation, kMaxScore);
    const std::uint64_t start = budget.violation_window_start_ms;
    // A window that is unset, lies in the future or has run out starts afresh with this violation
    // as its first.
    if (start == 0 || start > now || now - start >= kViolationWindowMs) {
        budget.violation_window_start_ms = now;
        budget.violations = 1;
    } else {
        ++budget.violations;
    }
    // Both limits must be met. Four violations at once reach 20 points and disconnect; four spread
    // evenly over 12 seconds reach only 14 because of the decay and do not. Once `escalated` is
    // set, later violations are merely held.
    if (budget.escalated == 0 && budget.violations >= kEscalationViolations && budget.score >= kEscalationScore) {
        budget.escalated = 1;
        check.verdict = kMovementDisconnect;
    }
}

}  // namespace

// Score, violation count and `escalated` survive a reset; only allowances, refill time and grace
// end change.
void MovementBudget::reset(std::uint64_t now, std::uint64_t grace_ms) {
    set_base_allowances(*this);
    refill_ms = now;
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    // The end time stops at the largest value instead of wrapping round, which would put the grace
    // window in the past.
    grace_end_ms = grace_ms > largest - now ? largest : now + grace_ms;
}

void clamp_movement_velocity(Net::PlayerMovementPacket& snapshot) {
    float vx = snapshot.get(Net::PlayerMovementPacket::velocity_x);
    float vy = snapshot.get(Net::PlayerMovementPacket::velocity_y);
    const double h = std::hypot(static_cast<double>(vx), static_cast<double>(vy));
    // One infinite or NaN component makes the length unusable for scaling, so both are zeroed.
    if (!std::isfinite(h)) {
        vx = 0.0f;
        vy = 0.0f;
    } else if (h > kMaxHorizontalVelocity) {
        // Scaling both components keeps the direction: (3000, 4000) has length 5000, the scale is
        // 0.24 and the result is (720, 960).
        const double scale = kMaxHorizontalVelocity / h;
        vx = static_cast<float>(vx * scale);
        vy = static_cast<float>(vy * scale);
    }
    snapshot.set(Net::PlayerMovementPacket::velocity_x, vx);
    snapshot.set(Net::PlayerMovementPacket::velocity_y, vy);

    const float vz = snapshot.get(Net::PlayerMovementPacket::velocity_z);
    if (vz < -kMaxVerticalVelocity) snapshot.set(Net::PlayerMovementPacket::velocity_z, -kMaxVerticalVelocity);
    if (vz > kMaxVerticalVelocity) snapshot.set(Net::PlayerMovementPacket::velocity_z, kMaxVerticalVelocity);

    const float speed = snapshot.get(Net::PlayerMovementPacket::speed);
    if (speed < 0.0f) snapshot.set(Net::PlayerMovementPacket::speed, 0.0f);
    if (speed > kMaxSpeed) snapshot.set(Net::PlayerMovementPacket::speed, kMaxSpeed);
}

MovementCheck check_movement_budget(MovementBudget& budget, const Net::PlayerMovementPacket* previous,
                                    const Net::PlayerMovementPacket& snapshot, std::uint64_t now) {
    age_budget(budget, now);
    MovementCheck check;
    // These are the allowances after the refill and before this move is charged, so a log line can
    // show distance against what was available.
    check.horizontal_allowance = budget.horizontal_allowance;
    check.vertical_allowance = budget.vertical_allowance;
    const Motion motion = read_motion(snapshot);

    const bool finite = all_finite(motion);
    if (!finite || !within_world(motion)) {
        check.reason = finite ? kMovementReasonOutOfWorld : kMovementReasonNonFinite;
        count_violation(budget, now, check);
        // Copied after count_violation so that the reported score includes this violation.
        check.score = budget.score;
        return check;
    }
    check.score = budget.score;

    // Held, not accepted: a speed the clamp would cut to 1200 must not carry a move past the
    // allowance, and so past a position the server just imposed.
    if (implausible_velocity(motion)) {
        check.verdict = kMovementHold;
        check.reason = kMovementReasonVelocity;
        return check;
    }

    // With nothing to measure from, a first snapshot passes at any in-world position and costs
    // nothing.
    if (previous == nullptr) {
        set_base_allowances(budget);
        check.horizontal_allowance = budget.horizontal_allowance;
        check.vertical_allowance = budget.vertical_allowance;
        return check;
    }

    const Motion before = read_motion(*previous);
    check.horizontal_distance =
        std::hypot(static_cast<double>(motion.x) - before.x, static_cast<double>(motion.y) - before.y);
    check.vertical_distance = std::fabs(static_cast<double>(motion.z) - before.z);
    // Both axes must fit, and only then are both charged: from 240 and 400, a move of 100 across
    // and 50 up leaves 140 and 350.
    if (check.horizontal_distance <= budget.horizontal_allowance &&
        check.vertical_distance <= budget.vertical_allowance) {
        budget.horizontal_allowance = std::max(budget.horizontal_allowance - check.horizontal_distance, 0.0);
        budget.vertical_allowance = std::max(budget.vertical_allowance - check.vertical_distance, 0.0);
        return check;
    }
    check.reason = kMovementReasonDistance;
    // Nothing is charged for this hold, and the refill goes on with later checks.
    if (now < budget.grace_end_ms) {
        check.verdict = kMovementHold;
        check.within_grace = 1;
        return check;
    }
    // Outside the grace window the verdict stays at its default, accept, with the distance reason
    // set. The saved allowance is lost, so the next move starts from the base values.
    set_base_allowances(budget);
    budget.refill_ms = now;
    return check;
}

}  // namespace QELMP::Server
