/*
 * Runs a player's queue of server-issued placements with one command in flight at a time.
 * send_position_command delivers the front entry as a client event and marks it dispatched;
 * handle_position_ack checks the reply against that entry, pops it, stores the commanded place in
 * the session, raises the script event and sends the next entry. A refused reply, a follow-up that
 * cannot be delivered, or an entry that waits too long ends in a disconnect request. The
 * dispatched flag ties these steps together: a reply counts only after dispatch, and the time-out
 * runs from the dispatch time or, before it, from the queueing time.
 */
#include "protocol/players/PositionControl.h"

#include <cmath>
#include <cstdio>

#include "core/foundation/Log.h"
#include "protocol/movement/MovementGuard.h"
#include "protocol/packets/PacketHandler.h"

namespace QELMP::Server {

namespace {

constexpr double kMaxPositionErrorSquared = 100.0;  // 10 units horizontally
constexpr double kMaxHeightError = 10.0;
constexpr double kMaxYawError = 2.0;
// An accepted acknowledgement can move the session's movement sequence forward to a number the
// client chose; this bounds how far one acknowledgement can move it.
constexpr std::int32_t kMaxSequenceBarrierLead = 4096;
// Applied to the coordinates of the script events only: a command x of 250 reaches the script as
// 2.5. The client event carries the coordinates unscaled, and yaw is never scaled.
constexpr double kScriptUnitsPerEngineUnit = 0.01;

constexpr std::string_view kInvalidAck = "Invalid player position acknowledgement.";
constexpr std::string_view kNextCommandUndeliverable = "The next server position command could not be delivered.";
constexpr std::string_view kAckTimedOut = "Server position acknowledgement timed out.";
constexpr std::string_view kCommandNotStarted = "Server position command could not start before timeout.";

bool finite(double v) { return std::isfinite(v); }

// The stored snapshot at the commanded place, standing still.
Net::PlayerMovementPacket commanded_snapshot(const PlayerSession& session, const PositionCommand& command,
                                             std::uint32_t sequence, std::uint64_t now) {
    // Built from the command and not from the acknowledgement, so the error that the check
    // tolerates does not get into the stored position.
    Net::PlayerMovementPacket snapshot;
    snapshot.set(Net::PlayerMovementPacket::player_id, session.player_id);
    snapshot.set(Net::PlayerMovementPacket::sequence, sequence);
    snapshot.set(Net::PlayerMovementPacket::time_ms, now);
    snapshot.set(Net::PlayerMovementPacket::x, command.x);
    snapshot.set(Net::PlayerMovementPacket::y, command.y);
    snapshot.set(Net::PlayerMovementPacket::z, command.z);
    snapshot.set(Net::PlayerMovementPacket::yaw, command.yaw);
    snapshot.set(Net::PlayerMovementPacket::movement_mode, 1);
    return snapshot;
}

void arrive_at(PlayerSession& session, const PositionCommand& command, std::uint32_t sequence, std::uint64_t now) {
    // The velocity, the relay smoothing and the movement budget are restarted at the target,
    // because values kept from the old place would treat the jump as ordinary movement. The budget
    // also gets a grace period of 2000 ms.
    session.last_acknowledged_command = command.command_id;
    session.movement_sequence = sequence;
    session.snapshot = commanded_snapshot(session, command, sequence, now);
    session.snapshot_ms = now;
    session.has_snapshot = true;
    session.mark_pose();
    session.derived_velocity = DerivedVelocity{};
    session.relay_smoothing = RelaySmoothing{true, now, {command.x, command.y, command.z}, {0.0, command.yaw, 0.0}};
    session.stale = false;
    session.last_aged_relay_ms = 0;
    session.collision_hold.active = false;
    session.last_command_hold_log_ms = 0;
    session.movement_budget.reset(now, kPositionAckGraceMs);
}

void raise_arrival_event(const MovementContext& context, const PlayerSession& session, const PositionCommand& command) {
    // The event is optional: without a callback the arrival still stands. Any action other than
    // "spawn" is reported as a teleport.
    if (!context.trigger_server_event) return;
    const std::string event = command.action == "spawn" ? "onPlayerSpawn" : "onPlayerTeleport";
    context.trigger_server_event(event, ScriptValueList{ScriptValue::from_integer(session.player_id),
                                                        ScriptValue::from_double(command.x * kScriptUnitsPerEngineUnit),
                                                        ScriptValue::from_double(command.y * kScriptUnitsPerEngineUnit),
                                                        ScriptValue::from_double(command.z * kScriptUnitsPerEngineUnit),
                                                        ScriptValue::from_double(command.yaw)});
}

}  // namespace

PositionAckCheck check_position_ack(const Net::PositionControlAckPacket& ack, std::uint32_t expected_command,
                                    std::uint32_t last_sequence, float x, float y, float z, float yaw) {
    // The checks run in a fixed order and the first that fails decides the code; sequence then
    // stays 0 and must not be used.
    PositionAckCheck check;
    if (ack.get(Net::PositionControlAckPacket::command_id) != expected_command) {
        check.code = kPositionAckCommandMismatch;
        return check;
    }
    const double ax = ack.get(Net::PositionControlAckPacket::x), ay = ack.get(Net::PositionControlAckPacket::y),
                 az = ack.get(Net::PositionControlAckPacket::z);
    const double ayaw = ack.get(Net::PositionControlAckPacket::yaw);
    // Has to come before the distance tests: a comparison with NaN is false, so a NaN coordinate
    // would pass every "greater than the limit" test below.
    if (!finite(ax) || !finite(ay) || !finite(az) || !finite(x) || !finite(y) || !finite(z) || !finite(yaw) ||
        !finite(ayaw)) {
        check.code = kPositionAckNonFinite;
        return check;
    }
    const double dx = ax - x, dy = ay - y;
    // Squared distance against the squared limit. Offsets of 6 and 8 give 36 + 64 = 100, which
    // still passes because only a larger value is refused.
    if (dx * dx + dy * dy > kMaxPositionErrorSquared || std::fabs(az - z) > kMaxHeightError) {
        check.code = kPositionAckPositionMismatch;
        return check;
    }
    // The remainder takes the short way round the circle: 359 acknowledged against 1 commanded
    // differs by 358, which becomes -2 and is accepted.
    const double yaw_error = std::remainder(ayaw - yaw, 360.0);
    if (!finite(yaw_error) || std::fabs(yaw_error) > kMaxYawError) {
        check.code = kPositionAckYawMismatch;
        return check;
    }
    const std::uint32_t barrier = ack.get(Net::PositionControlAckPacket::sequence);
    // Unsigned subtraction read as signed survives the wrap of the counter: barrier 5 after last
    // sequence 4294967290 gives a lead of 11. A negative lead means that the barrier lies behind.
    const auto lead = static_cast<std::int32_t>(barrier - last_sequence);
    if (lead > kMaxSequenceBarrierLead) {
        check.code = kPositionAckSequenceBarrierInvalid;
        return check;
    }
    // A barrier behind the last report keeps the last one: reports already taken stay taken.
    check.sequence = lead > 0 ? barrier : last_sequence;
    return check;
}

std::string_view position_ack_detail(std::uint8_t code) {
    // An accepted code has no text of its own and would give "unknown"; the handler asks only
    // after a refusal.
    switch (code) {
        case kPositionAckCommandMismatch: return "command_mismatch";
        case kPositionAckNonFinite: return "non_finite";
        case kPositionAckPositionMismatch: return "position_mismatch";
        case kPositionAckYawMismatch: return "yaw_mismatch";
        case kPositionAckSequenceBarrierInvalid: return "sequence_barrier_invalid";
        default: return "unknown";
    }
}

bool send_position_command(const MovementContext& context, PlayerSession& session, std::uint64_t now) {
    if (!session.has_snapshot || session.position_commands.empty()) return false;
    PositionCommand& head = session.position_commands.front();
    // Makes repeated calls harmless: a command already in flight is not sent twice and its
    // dispatch time is not moved.
    if (head.dispatched) return true;
    if (!context.trigger_client_event) return false;
    const ScriptValueList arguments{ScriptValue::from_string(head.action), ScriptValue::from_integer(head.command_id),
                                    ScriptValue::from_double(head.x),      ScriptValue::from_double(head.y),
                                    ScriptValue::from_double(head.z),      ScriptValue::from_double(head.yaw)};
    // The head is marked only after delivery succeeded. After a failure it stays queued, a later
    // call can try again, and the time-out keeps counting from queued_ms.
    if (!context.trigger_client_event(head.resource, session.player_id, kPlayerControlEvent, arguments)) return false;
    head.dispatched = true;
    head.dispatch_ms = now;
    return true;
}

void reject_position_ack(const MovementContext& context, const PlayerSession& session,
                         const Net::PositionControlAckPacket& ack, std::string_view detail) {
    // The detail is a string_view, which need not end in a null character, so its length is passed
    // to the format.
    log_to_stream(stderr, "[authority] invalid position control acknowledgement player=%u command=%u detail=%.*s\n",
                  session.player_id, ack.get(Net::PositionControlAckPacket::command_id),
                  static_cast<int>(detail.size()), detail.data());
    context.disconnect(session.player_id, kInvalidAck);
}

void pop_position_command(PlayerSession& session) {
    if (!session.position_commands.empty()) session.position_commands.pop_front();
}

void handle_position_ack(const MovementContext& context, PlayerSession& session,
                         const Net::PositionControlAckPacket& ack, std::uint8_t channel, std::uint64_t now) {
    // Each guard below refuses the acknowledgement and returns before the queue or the session is
    // changed.
    if (channel != Net::kChannelReliable) return reject_position_ack(context, session, ack, "wrong ENet channel");
    if (session.position_commands.empty()) {
        return reject_position_ack(context, session, ack, "no command is awaiting acknowledgement");
    }
    // Checked apart from the id, so that guessing the id of a command still waiting to be sent
    // does not complete it.
    if (!session.position_commands.front().dispatched) {
        return reject_position_ack(context, session, ack, "the queue head was not dispatched");
    }
    const PositionCommand& head = session.position_commands.front();
    const PositionAckCheck check =
        check_position_ack(ack, head.command_id, session.movement_sequence, head.x, head.y, head.z, head.yaw);
    if (check.code != kPositionAckAccepted) {
        return reject_position_ack(context, session, ack, position_ack_detail(check.code));
    }

    // A copy, because head refers into the queue and the pop ends that element's life, while the
    // arrival and its event still need the values.
    const PositionCommand command = head;
    pop_position_command(session);
    // The session must hold the new place before the combat positions are updated from it and
    // before script code hears of the arrival.
    arrive_at(session, command, check.sequence, now);
    context.update_combat_positions(session);
    raise_arrival_event(context, session, command);
    // Looked at after the event, since its handlers may have asked for a disconnection or changed
    // the queue.
    if (context.disconnecting(session.player_id) || session.position_commands.empty()) return;
    if (!send_position_command(context, session, now)) context.disconnect(session.player_id, kNextCommandUndeliverable);
}

bool position_control_timed_out(const MovementContext& context, PlayerSession& session, std::uint64_t now) {
    if (!session.joined || session.position_commands.empty() || context.disconnecting(session.player_id)) return false;
    const PositionCommand& head = session.position_commands.front();
    const std::uint64_t since = head.dispatched ? head.dispatch_ms : head.queued_ms;
    // The first test keeps the unsigned subtraction from wrapping when the stored time is ahead of
    // now. Reaching the limit exactly counts as timed out: with a limit of 30000, a start at 1000
    // expires at 31000.
    if (now < since || now - since < context.position_control_timeout_ms) return false;
    log_to_stream(stderr, "[authority] position control timed out player=%u command=%u action=%s state=%s ageMs=%llu\n",
                  session.player_id, head.command_id, head.action.c_str(), head.dispatched ? "awaiting_ack" : "queued",
                  static_cast<unsigned long long>(now - since));
    // The head stays in the queue; the disconnecting check at the top is what stops later calls
    // from reporting it again.
    context.disconnect(session.player_id, head.dispatched ? kAckTimedOut : kCommandNotStarted);
    return true;
}

void install_movement_intake(PacketHandlerTable& path, const MovementContext& context) {
    // Both handlers keep a reference to the context, so it must outlive the handler table's use of
    // them.
    path.set_handler(Net::PlayerMovementPacket::kType,
                     typed_handler<Net::PlayerMovementPacket>(
                         [&context](const PacketContext& packet, const Net::PlayerMovementPacket& snapshot) {
                             handle_player_movement(context, packet.session, snapshot, packet.now_ms);
                         }));
    path.set_handler(Net::PositionControlAckPacket::kType,
                     typed_handler<Net::PositionControlAckPacket>(
                         [&context](const PacketContext& packet, const Net::PositionControlAckPacket& ack) {
                             handle_position_ack(context, packet.session, ack, packet.channel, packet.now_ms);
                         }));
}

}  // namespace QELMP::Server
