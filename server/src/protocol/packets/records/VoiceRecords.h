#pragma once
// Voice records: the voice tickets and players' voice states of the game connection (types 55
// and 56), and the voice relay's own records ("QLMV" version 2, on the relay's ENet host), which
// are records of the same kind under the relay's magic and version.
#include <cstddef>
#include <cstdint>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

struct VoiceTicketPacket : PacketRecord<55, 63> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint64_t, 11> ticket_id{};
    static constexpr Field<std::uint64_t, 19> expires_ms{};
    static constexpr Field<std::uint16_t, 27> relay_port{};
    static constexpr Field<std::uint16_t, 29> format{};
    static constexpr Bytes<31, 32> secret{};
    static_assert(fields_disjoint(player_id, ticket_id, expires_ms, relay_port, format, secret));
};
struct PlayerVoiceStatePacket : PacketRecord<56, 39> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint8_t, 23> mode{};
    static constexpr Field<std::uint8_t, 24> range_preset{};
    static constexpr Field<std::uint16_t, 25> flags{};
    static constexpr Field<std::uint32_t, 27> channel{};
    static constexpr Field<float, 31> range{};
    static constexpr Field<float, 35> gain{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, mode, range_preset, flags, channel, range,
                                  gain));
};

// ---------------------------------------------------------------- relay records

inline constexpr std::uint16_t kVoiceProtocolVersion = 2;

struct VoiceWire {
    static constexpr std::uint32_t kMagic = 0x564D4C51u;  // the bytes "QLMV"
    static constexpr std::uint16_t kVersion = kVoiceProtocolVersion;
};

// Kind 1, client to relay.
struct VoiceAuthRecord : PacketRecord<1, 51, VoiceWire> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint64_t, 11> ticket_id{};
    static constexpr Bytes<19, 32> secret{};
    static_assert(fields_disjoint(player_id, ticket_id, secret));
};
// Kind 2, relay to client.
struct VoiceAuthResultRecord : PacketRecord<2, 23, VoiceWire> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint64_t, 11> server_time_ms{};
    static constexpr Field<std::uint8_t, 19> result{};
    static constexpr Field<std::uint8_t, 20> reserved{};
    static constexpr Field<std::uint16_t, 21> heartbeat_interval_ms{};
    static_assert(fields_disjoint(player_id, server_time_ms, result, reserved, heartbeat_interval_ms));
};
// Kind 3, both ways: the head of an audio packet, followed by the frame.
struct VoiceAudioHeadRecord : PacketRecord<3, 25, VoiceWire> {
    static constexpr Field<std::uint32_t, 7> speaker_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint32_t, 15> timestamp{};
    static constexpr Field<std::uint16_t, 19> samples_per_frame{};
    static constexpr Field<std::uint16_t, 21> payload_size{};
    static constexpr Field<std::uint8_t, 23> frame_mode{};
    static constexpr Field<std::uint8_t, 24> frame_flags{};
    static_assert(fields_disjoint(speaker_id, sequence, timestamp, samples_per_frame, payload_size, frame_mode,
                                  frame_flags));
};
// Kind 4, relay to clients.
struct VoiceTalkingRecord : PacketRecord<4, 19, VoiceWire> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint8_t, 15> talking{};
    static_assert(fields_disjoint(player_id, sequence, talking));
};
// Kind 5, client to relay.
struct VoiceHeartbeatRecord : PacketRecord<5, 23, VoiceWire> {
    static constexpr Bytes<7, 16> echo{};
};
// Kind 6, relay to client.
struct VoiceHeartbeatReplyRecord : PacketRecord<6, 31, VoiceWire> {
    static constexpr Bytes<7, 16> echo{};
    static constexpr Field<std::uint64_t, 23> server_time_ms{};
    static_assert(fields_disjoint(echo, server_time_ms));
};
// Kind 7, client to relay.
struct VoiceTalkStateRecord : PacketRecord<7, 19, VoiceWire> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint8_t, 15> transmitting{};
    static constexpr Bytes<16, 3> padding{};
    static_assert(fields_disjoint(player_id, sequence, transmitting, padding));
};

}  // namespace QELMP::Net
