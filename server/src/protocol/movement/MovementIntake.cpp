/*
 * Takes a player's movement snapshot from arrival to storage in the session.
 * handle_player_movement drops old sequences and anything sent while a position command awaits its
 * acknowledgement, overwrites the motion of frozen or pinned players, then runs the guard, the
 * sanitising and the collision hold in that order before storing. Each step may drop the snapshot
 * or rewrite it, and each compares it with the last stored one, so the session's snapshot, budget,
 * collision hold and derived velocity must stay in step. Storing also passes the pose to the
 * combat systems and sends a waiting position command.
 */
#include "protocol/movement/MovementIntake.h"

#include <algorithm>
#include <cmath>

#include "core/foundation/Log.h"
#include "protocol/movement/MovementColliders.h"
#include "protocol/movement/MovementGuard.h"
#include "protocol/packets/Sequence.h"
#include "protocol/packets/records/SessionRecords.h"
#include "protocol/players/PositionControl.h"
#include "world/collision/ActorCapsule.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kLogIntervalMs = 1000;
constexpr std::uint64_t kCollisionReleaseMs = 1000;
constexpr std::uint64_t kHeldVelocityMs = 120;
constexpr std::uint8_t kModeStanding = 1;
constexpr std::uint8_t kFirstUnknownMode = 13;
constexpr std::uint32_t kAirborneModes = 6780;  // modes 2, 3, 4, 5, 6, 9, 11 and 12
constexpr float kMaxVerticalVelocity = 2500.0f;
constexpr double kMaxSpeed = 1200.0;

constexpr std::string_view kRepeatedInvalidMovement = "Connection closed after repeated invalid movement states.";
constexpr std::string_view kCommandUndeliverable = "The server position command could not be delivered.";

// Offsets of the movement snapshot.
using Snapshot = Net::PlayerMovementPacket;

float px(const Snapshot& s) { return s.get(Net::PlayerMovementPacket::x); }
float py(const Snapshot& s) { return s.get(Net::PlayerMovementPacket::y); }
float pz(const Snapshot& s) { return s.get(Net::PlayerMovementPacket::z); }
std::uint8_t mode_of(const Snapshot& s) { return s.get(Net::PlayerMovementPacket::movement_mode); }
std::uint16_t flags_of(const Snapshot& s) { return s.get(Net::PlayerMovementPacket::flags); }

void set_velocity(Snapshot& s, float vx, float vy, float vz) {
    s.set(Net::PlayerMovementPacket::velocity_x, vx);
    s.set(Net::PlayerMovementPacket::velocity_y, vy);
    s.set(Net::PlayerMovementPacket::velocity_z, vz);
}

void copy_angles(Snapshot& to, const Snapshot& from) {
    to.set(Net::PlayerMovementPacket::pitch, from.get(Net::PlayerMovementPacket::pitch));
    to.set(Net::PlayerMovementPacket::yaw, from.get(Net::PlayerMovementPacket::yaw));
    to.set(Net::PlayerMovementPacket::roll, from.get(Net::PlayerMovementPacket::roll));
}

void copy_position(Snapshot& to, const Snapshot& from) {
    to.set(Net::PlayerMovementPacket::x, px(from));
    to.set(Net::PlayerMovementPacket::y, py(from));
    to.set(Net::PlayerMovementPacket::z, pz(from));
}

// At rest where the stored snapshot is: no velocity, speed, extra state or flags.
void settle(Snapshot& s) {
    set_velocity(s, 0.0f, 0.0f, 0.0f);
    s.set(Net::PlayerMovementPacket::speed, 0.0f);
    s.set(Net::PlayerMovementPacket::movement_mode, kModeStanding);
    s.set(Net::PlayerMovementPacket::extra_state, 0);
    s.set(Net::PlayerMovementPacket::flags, 0);
}

// Stamps the caller's time when it returns true, so ask only where the line is then printed. A
// stamp of 0 means nothing was logged yet and lets the first line through.
bool due_for_log(std::uint64_t& last_log_ms, std::uint64_t now) {
    if (last_log_ms != 0 && now - last_log_ms < kLogIntervalMs) return false;
    last_log_ms = now;
    return true;
}

// Only the head of the queue matters: a command that has been dispatched but is still queued has
// not been acknowledged.
bool awaiting_acknowledgement(const PlayerSession& session) {
    return !session.position_commands.empty() && session.position_commands.front().dispatched;
}

// The deadlines are exclusive: one equal to `now` no longer pins.
bool pinned(const PlayerSession& session, std::uint64_t now) {
    // Monster attacks set the pin deadline, other hits the combat movement hold.
    return session.life_state() != kLifeAlive || session.movement_pin_until_ms > now ||
           session.combat_timers.movement_hold_until_ms > now;
}

void log_guard_hold(const PlayerSession& session, const MovementCheck& check) {
    log_to_stdout("[security] movement snapshot held player=%u violation=%u score=%.2f horizontal=%.1f/%.1f "
                  "vertical=%.1f/%.1f authorityGrace=%u\n",
                  session.player_id, static_cast<unsigned>(check.reason), static_cast<double>(check.score),
                  check.horizontal_distance, check.horizontal_allowance, check.vertical_distance,
                  check.vertical_allowance, static_cast<unsigned>(check.within_grace));
}

// False when the snapshot is dropped.
bool pass_movement_guard(const MovementContext& context, PlayerSession& session, const Snapshot& packet,
                         std::uint64_t now) {
    // The check refills and charges the session's budget, so it must run once per snapshot.
    // Without a stored snapshot, only the packet's own values are judged.
    const MovementCheck check =
        check_movement_budget(session.movement_budget, session.has_snapshot ? &session.snapshot : nullptr, packet, now);
    if (check.verdict == kMovementAccept) return true;
    if (check.verdict == kMovementDisconnect) {
        log_guard_hold(session, check);
        // The disconnect line ignores the log interval but still stamps it, so held snapshots that
        // arrive afterwards do not log at once.
        session.movement_budget.last_held_log_ms = now;
        context.disconnect(session.player_id, kRepeatedInvalidMovement);
    } else if (due_for_log(session.movement_budget.last_held_log_ms, now)) {
        log_guard_hold(session, check);
    }
    return false;
}

CapsuleSweepQuery collision_query(const PlayerSession& session, const Snapshot& packet, const PlayerCapsule& capsule) {
    CapsuleSweepQuery query;
    query.actor_id = session.player_id;
    // Without a stored snapshot the sweep starts and ends at the packet's own position.
    const Snapshot& from = session.has_snapshot ? session.snapshot : packet;
    query.start_x = px(from);
    query.start_y = py(from);
    query.start_z = pz(from);
    query.end_x = px(packet);
    query.end_y = py(packet);
    query.end_z = pz(packet);
    query.radius = capsule.radius;
    query.half_height = std::max(capsule.half_height, capsule.radius);
    // Without a stored position, or while held, only the end position counts, so a player who
    // stands inside another actor can walk out.
    query.mode = !session.has_snapshot || session.collision_hold.active ? kSweepEndOnly : kSweepWholeMove;
    query.dimension = session.dimension;
    return query;
}

// False when the snapshot is dropped; otherwise the snapshot may have been corrected.
bool pass_collision_hold(const MovementContext& context, PlayerSession& session, Snapshot& packet,
                         const MovementBudget& budget_before, std::uint64_t now) {
    if (context.colliders == nullptr) return true;
    // Build the query before `active` is cleared below: it reads the flag left by the previous
    // snapshot to choose between an end-only and a whole-move sweep.
    const CapsuleSweepQuery query = collision_query(session, packet, context.colliders->player_capsule());
    CollisionHold& hold = session.collision_hold;
    hold.active = false;
    const CapsuleSweepResult result = context.colliders->refresh_collision_grid().query_capsule(query);
    // A clear sweep ends the hold and forgets its blocker, so meeting the same actor again starts
    // a full new hold.
    if (result.status == CapsuleSweepStatus::clear) {
        hold.start_ms = 0;
        hold.blocker_id = 0;
        return true;
    }
    hold.active = true;
    const bool same_hold = hold.start_ms != 0 && hold.blocker_id == result.collider_id;
    // A hold by the same blocker lasts at most a second: one begun at 5000 is released by the
    // first blocked snapshot at 6000 or later, which keeps its own position. The cleared start
    // time means that a sweep still blocked afterwards begins a new hold.
    if (same_hold && now >= hold.start_ms + kCollisionReleaseMs) {
        log_to_stdout("[world] character collision hold released player=%u blocker=%llu heldMs=%llu\n",
                      session.player_id, static_cast<unsigned long long>(hold.blocker_id),
                      static_cast<unsigned long long>(now - hold.start_ms));
        hold.active = false;
        hold.start_ms = 0;
        hold.blocker_id = 0;
        return true;
    }
    // A different blocker restarts the time, so being passed from one actor to another does not
    // add up to a release.
    if (!same_hold) {
        hold.start_ms = now;
        hold.blocker_id = result.collider_id;
    }
    // A held move costs no allowance.
    session.movement_budget = budget_before;
    if (session.has_snapshot) {
        // The player stays at the stored position, at rest, but the packet's angles are kept, so
        // turning still works during a hold.
        copy_position(packet, session.snapshot);
        settle(packet);
        // Otherwise the next slow snapshot could be given the velocity from before the collision.
        session.derived_velocity = DerivedVelocity{};
    }
    if (due_for_log(hold.last_log_ms, now)) {
        log_to_stdout("[world] character collision held player=%u blocker=%llu status=%u mode=%u egress=%u\n",
                      session.player_id, static_cast<unsigned long long>(result.collider_id),
                      static_cast<unsigned>(result.status), static_cast<unsigned>(query.mode),
                      static_cast<unsigned>(result.egress));
    }
    // A corrected snapshot goes on to be stored. With no stored position to fall back on, the
    // snapshot is dropped.
    return session.has_snapshot;
}

// The last step of every accepted snapshot, including those of frozen players.
void store_snapshot(const MovementContext& context, PlayerSession& session, const Snapshot& packet, std::uint64_t now) {
    session.snapshot = packet;
    session.snapshot_ms = now;
    session.has_snapshot = true;
    session.mark_pose();
    // Must follow has_snapshot, since the update does nothing while that is false.
    context.update_combat_positions(session);
    // A waiting command that was not yet dispatched goes out now that the session has a snapshot.
    // If it cannot be sent, the player is disconnected.
    if (session.position_commands.empty() || session.position_commands.front().dispatched) return;
    if (!send_position_command(context, session, now)) context.disconnect(session.player_id, kCommandUndeliverable);
}

}  // namespace

// Returns false when no disconnect callback is set; the calls in the movement path ignore the
// result.
bool MovementContext::disconnect(std::uint32_t player_id, std::string_view message) const {
    if (!disconnect_player) return false;
    return disconnect_player(player_id, static_cast<std::uint8_t>(Net::RejectReason::Kicked), message);
}

// Without a callback, nobody counts as disconnecting.
bool MovementContext::disconnecting(std::uint32_t player_id) const {
    return is_disconnecting && is_disconnecting(player_id);
}

// Each combat system is optional and is skipped when its callback is unset.
void MovementContext::update_combat_positions(PlayerSession& session) const {
    if (!session.has_snapshot) return;
    if (update_magic_position) update_magic_position(session);
    if (update_ranged_position) update_ranged_position(session);
}

void handle_player_movement(const MovementContext& context, PlayerSession& session, const Snapshot& received,
                            std::uint64_t now) {
    Snapshot packet = received;
    const std::uint32_t sequence = packet.get(Net::PlayerMovementPacket::sequence);
    if (!sequence_is_newer(sequence, session.movement_sequence)) return;
    // Recorded before the holds below, so a snapshot that is dropped later still uses up its
    // sequence number and cannot be taken on a second arrival.
    session.movement_sequence = sequence;
    // The id comes from the session, whatever the client wrote.
    packet.set(Net::PlayerMovementPacket::player_id, session.player_id);

    // Until the client confirms the command, its snapshots may still describe the place it was
    // moved from, and storing one would undo the move.
    if (awaiting_acknowledgement(session)) {
        if (due_for_log(session.last_command_hold_log_ms, now)) {
            const PositionCommand& head = session.position_commands.front();
            log_to_stdout("[authority] movement snapshot held awaiting position acknowledgement player=%u command=%u "
                          "action=%s sequence=%u\n",
                          session.player_id, head.command_id, head.action.c_str(), sequence);
        }
        return;
    }

    // Position, angles and velocity are all replaced, so guard and collision have nothing to
    // judge. The result is still stored, which keeps the snapshot time current. A frozen player
    // without a snapshot takes the normal path.
    if (session.frozen && session.has_snapshot) {
        copy_position(packet, session.snapshot);
        copy_angles(packet, session.snapshot);
        settle(packet);
        return store_snapshot(context, session, packet, now);
    }

    // Only horizontal movement and turning are locked. Height, vertical velocity and mode stay the
    // packet's, so a pinned or dead player can still fall, and the guard then measures a
    // horizontal distance of zero.
    if (session.has_snapshot && pinned(session, now)) {
        packet.set(Net::PlayerMovementPacket::x, px(session.snapshot));
        packet.set(Net::PlayerMovementPacket::y, py(session.snapshot));
        copy_angles(packet, session.snapshot);
        packet.set(Net::PlayerMovementPacket::velocity_x, 0.0f);
        packet.set(Net::PlayerMovementPacket::velocity_y, 0.0f);
        packet.set(Net::PlayerMovementPacket::speed, 0.0f);
        packet.set(Net::PlayerMovementPacket::extra_state, 0);
    }

    // Copied before the guard refills and charges it. A collision hold puts back the whole budget,
    // time stamps included, so the next check still refills for the full time.
    const MovementBudget budget_before = session.movement_budget;
    if (!pass_movement_guard(context, session, packet, now)) return;
    // Must come after the guard, because the clamp turns non-finite horizontal velocity into zero
    // and cuts high speeds, which would hide them from the check.
    sanitize_movement_snapshot(session, packet, now);
    if (!pass_collision_hold(context, session, packet, budget_before, now)) return;
    store_snapshot(context, session, packet, now);
}

// Brings flags, mode and velocity into range, then chooses the velocity to store: zero at rest,
// the measured or reported one in clear motion, a recent one for a short gap, otherwise the
// packet's own.
void sanitize_movement_snapshot(PlayerSession& session, Snapshot& snapshot, std::uint64_t now) {
    std::uint16_t flags = flags_of(snapshot) & 0x3fffu;
    snapshot.set(Net::PlayerMovementPacket::flags, flags);
    clamp_movement_velocity(snapshot);
    std::uint8_t mode = mode_of(snapshot);
    // This also keeps the shift of kAirborneModes below within its 32 bits.
    if (mode >= kFirstUnknownMode) {
        mode = kModeStanding;
        snapshot.set(Net::PlayerMovementPacket::movement_mode, mode);
    }
    // When bits 10, 11 and 12 are all set, they are cleared together with bit 9: 0x1e05 becomes
    // 0x0005. Any two of the three alone are left as they are.
    if ((flags & 0x1c00u) == 0x1c00u) {
        flags &= 0xe1ffu;
        snapshot.set(Net::PlayerMovementPacket::flags, flags);
    }

    const bool airborne = ((kAirborneModes >> mode) & 1u) != 0;
    // Standing mode alone is not enough: bits 0, 1 and 5 to 8 of the flags must be clear as well.
    const bool at_rest = mode == kModeStanding && (flags & 0x1e3u) == 0;
    DerivedVelocity& held = session.derived_velocity;
    bool held_cleared = false;
    // On entering a mode other than 1, 3 or 4, the held velocity belongs to the previous mode. The
    // local flag stops it from being reused further down.
    if (mode != 1 && mode != 3 && mode != 4 && !(session.has_snapshot && mode_of(session.snapshot) == mode)) {
        held.vx = held.vy = held.vz = held.speed = 0.0f;
        held_cleared = true;
    }

    double vx = snapshot.get(Net::PlayerMovementPacket::velocity_x);
    double vy = snapshot.get(Net::PlayerMovementPacket::velocity_y);
    double vz = snapshot.get(Net::PlayerMovementPacket::velocity_z);
    double g = std::hypot(vx, vy);

    if (session.has_snapshot && session.snapshot_ms != 0 && session.snapshot_ms < now) {
        const double dt = static_cast<double>(now - session.snapshot_ms) / 1000.0;
        // Shorter gaps would inflate the quotient and longer ones say little about the current
        // speed, so from a second on the reported velocity is used.
        if (dt > 0.001 && dt < 1.0) {
            const double dx = static_cast<double>(px(snapshot)) - px(session.snapshot);
            const double dy = static_cast<double>(py(snapshot)) - py(session.snapshot);
            const double dz = static_cast<double>(pz(snapshot)) - pz(session.snapshot);
            const double d = std::hypot(dx, dy);
            // The measured velocity replaces the reported one only when it is clearly faster: 30
            // units in 50 ms make 600 per second, which beats a reported 0 by more than 25. Moves
            // of one unit or less are ignored.
            if (d > 1.0 && d / dt > 25.0 + g) {
                vx = dx / dt;
                vy = dy / dt;
                vz = dz / dt;
                g = d / dt;
            }
            const double climb = dz / dt;
            // In the air the height change gives the vertical velocity even when the reported
            // horizontal one was kept.
            if (airborne && std::fabs(dz) > 0.25 && std::isfinite(climb) && std::fabs(climb) < 2500.0) vz = climb;
        }
    }

    // Tested first, so a player at rest gets zero velocity even if the position changed, and
    // nothing is held for later snapshots.
    if (at_rest) {
        set_velocity(snapshot, 0.0f, 0.0f, 0.0f);
        snapshot.set(Net::PlayerMovementPacket::speed, 0.0f);
        held = DerivedVelocity{};
    } else if (g > 20.0) {
        // The speed field becomes the horizontal length, whatever the packet said, and the time
        // stamp starts the 120 ms in which this velocity may be reused.
        held = DerivedVelocity{now, static_cast<float>(vx), static_cast<float>(vy), static_cast<float>(vz),
                               static_cast<float>(g)};
        set_velocity(snapshot, held.vx, held.vy, held.vz);
        snapshot.set(Net::PlayerMovementPacket::speed, held.speed);
    } else if (!held_cleared && held.time_ms != 0 && now < held.time_ms + kHeldVelocityMs) {
        set_velocity(snapshot, held.vx, held.vy, held.vz);
        snapshot.set(Net::PlayerMovementPacket::speed, held.speed);
    } else {
        // Slow movement with nothing to reuse: on the ground the packet's clamped velocity and
        // speed stay, and in the air the vertical velocity and horizontal speed worked out above
        // are written.
        if (airborne) {
            snapshot.set(Net::PlayerMovementPacket::velocity_z,
                         std::clamp(static_cast<float>(vz), -kMaxVerticalVelocity, kMaxVerticalVelocity));
            snapshot.set(Net::PlayerMovementPacket::speed, static_cast<float>(std::min(g, kMaxSpeed)));
        }
        held.vx = held.vy = held.vz = held.speed = 0.0f;
    }
}

}  // namespace QELMP::Server
