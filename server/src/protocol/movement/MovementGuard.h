#pragma once
// The movement guard: whether a client's movement snapshot may be taken over. It refuses
// non-finite and absurd values and keeps a per-player movement allowance that refills with time,
// so that a snapshot jumping away from a position the server just imposed is held, not accepted.
// Main thread only; the budget belongs to its session.
#include <cstdint>

#include "protocol/packets/Sequence.h"
#include "protocol/packets/records/MovementRecords.h"

namespace QELMP::Server {

// Verdicts of a check.
inline constexpr std::uint8_t kMovementAccept = 0;
inline constexpr std::uint8_t kMovementHold = 1;  // drop this snapshot
inline constexpr std::uint8_t kMovementDisconnect = 2;

// Reasons of a check.
inline constexpr std::uint8_t kMovementReasonNone = 0;
inline constexpr std::uint8_t kMovementReasonNonFinite = 1;
inline constexpr std::uint8_t kMovementReasonOutOfWorld = 2;  // a coordinate beyond 100000000
inline constexpr std::uint8_t kMovementReasonVelocity = 3;    // speed or velocity above 5000
inline constexpr std::uint8_t kMovementReasonDistance = 4;    // moved beyond the allowance

// Allowances of a new session and after every reset.
inline constexpr double kBaseHorizontalAllowance = 240.0;
inline constexpr double kBaseVerticalAllowance = 400.0;

struct MovementBudget {
    float score = 0.0f;  // suspicion, 0..100
    std::uint64_t last_check_ms = 0;
    std::uint64_t refill_ms = 0;
    double horizontal_allowance = kBaseHorizontalAllowance;
    double vertical_allowance = kBaseVerticalAllowance;
    std::uint64_t grace_end_ms = 0;
    std::uint64_t violation_window_start_ms = 0;
    std::uint32_t violations = 0;
    std::uint64_t last_held_log_ms = 0;  // kept by the caller that prints the "held" line
    std::uint8_t escalated = 0;          // a disconnect verdict was given; never cleared

    // Base allowances and a grace window of `grace_ms` from `now`, after the server moved the
    // player by authority.
    void reset(std::uint64_t now, std::uint64_t grace_ms);
};

struct MovementCheck {
    std::uint8_t verdict = kMovementAccept;
    std::uint8_t reason = kMovementReasonNone;
    float score = 0.0f;
    double horizontal_distance = 0.0;
    double vertical_distance = 0.0;
    double horizontal_allowance = 0.0;
    double vertical_allowance = 0.0;
    std::uint8_t within_grace = 0;  // held because the check fell inside the grace window
};

// Horizontal velocity to a length of 1200, vertical to -2500..2500, speed to 0..1200. A NaN in the
// vertical velocity or the speed stays (the check refuses such snapshots first).
void clamp_movement_velocity(Net::PlayerMovementPacket& snapshot);

// Judges `snapshot` against the previous accepted one (none: nullptr) at `now`, refilling and
// charging the budget.
MovementCheck check_movement_budget(MovementBudget& budget, const Net::PlayerMovementPacket* previous,
                                    const Net::PlayerMovementPacket& snapshot, std::uint64_t now);

}  // namespace QELMP::Server
