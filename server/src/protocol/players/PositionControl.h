#pragma once
// Server position commands: the scripts queue a command (spawn, set position), the server sends it
// as the client event "qel:playerControl:v1", and the client must acknowledge it (type 62, on
// channel 1 only) before its movement snapshots are taken again. A command that is neither sent
// nor acknowledged within 30000 ms (MovementContext::position_control_timeout_ms) ends the session.
// Main thread only.
#include <cstdint>
#include <string_view>

#include "protocol/movement/MovementIntake.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

inline constexpr std::uint64_t kPositionAckGraceMs = 2000;
inline constexpr const char* kPlayerControlEvent = "qel:playerControl:v1";

// Result codes of check_position_ack.
inline constexpr std::uint8_t kPositionAckAccepted = 0;
inline constexpr std::uint8_t kPositionAckCommandMismatch = 1;
inline constexpr std::uint8_t kPositionAckNonFinite = 2;
inline constexpr std::uint8_t kPositionAckPositionMismatch = 3;
inline constexpr std::uint8_t kPositionAckYawMismatch = 4;
inline constexpr std::uint8_t kPositionAckSequenceBarrierInvalid = 5;

struct PositionAckCheck {
    std::uint8_t code = kPositionAckAccepted;
    std::uint32_t sequence = 0;  // the movement sequence to keep when accepted
};

// Judges an acknowledgement against the head command's id and target and the last movement
// sequence: within 10 units and 2 degrees, and a sequence barrier at most 4096 ahead.
PositionAckCheck check_position_ack(const Net::PositionControlAckPacket& ack, std::uint32_t expected_command,
                                    std::uint32_t last_sequence, float x, float y, float z, float yaw);

// The detail text of a result code.
std::string_view position_ack_detail(std::uint8_t code);

// Sends the queue head unless it is already awaiting its acknowledgement. True when it awaits
// it now; false without a snapshot, with an empty queue, or when the event was not delivered.
bool send_position_command(const MovementContext& context, PlayerSession& session, std::uint64_t now);

// Logs the refused acknowledgement and queues the player's disconnection.
void reject_position_ack(const MovementContext& context, const PlayerSession& session,
                         const Net::PositionControlAckPacket& ack, std::string_view detail);

void pop_position_command(PlayerSession& session);

// The type 62 handler; `channel` is the ENet channel the packet arrived on.
void handle_position_ack(const MovementContext& context, PlayerSession& session,
                         const Net::PositionControlAckPacket& ack, std::uint8_t channel, std::uint64_t now);

// The position-control time-out of a joined player whose disconnection is not queued: true when
// the head command timed out and the disconnection was asked for.
bool position_control_timed_out(const MovementContext& context, PlayerSession& session, std::uint64_t now);

}  // namespace QELMP::Server
