/*
 * Defines two pairs of request and state layouts, one for simple world objects and one for
 * mechanisms. Within each pair the shared leading fields sit at equal offsets, while the type
 * number in the base arguments tells the records apart. Simple objects use 32-bit counters and
 * name a player, whereas mechanisms use 64-bit counters and start with a tag.
 */
#pragma once
// Game packet records of world object states and the mechanisms players operate.
#include <cstdint>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

struct WorldObjectStateRequestPacket : PacketRecord<34, 33> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint64_t, 23> object_id{};
    static constexpr Field<std::uint8_t, 31> object_type{};
    static constexpr Field<std::uint8_t, 32> state{};
    static_assert(fields_disjoint(player_id, sequence, client_value, object_id, object_type, state));
};
// Has the same length and offsets as the request, but two slots change meaning: bytes 11 to 14
// hold a revision instead of a sequence, and bytes 15 to 22 a server time instead of client_value.
// The record type must therefore be known before these bytes are interpreted.
struct WorldObjectStatePacket : PacketRecord<35, 33> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> revision{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint64_t, 23> object_id{};
    static constexpr Field<std::uint8_t, 31> object_type{};
    static constexpr Field<std::uint8_t, 32> state{};
    static_assert(fields_disjoint(player_id, revision, server_time_ms, object_id, object_type, state));
};
// States both ends of the change, from_state and to_state, along with seen_revision, so a receiver
// has what it needs to compare the sender's view with its own. There is no player id field here.
struct MechanismRequestPacket : PacketRecord<65, 52> {
    static constexpr Field<std::uint64_t, 7> mechanism_tag{};
    static constexpr Field<std::uint64_t, 15> sequence{};
    static constexpr Field<std::uint64_t, 23> object_id{};
    static constexpr Field<std::uint64_t, 31> seen_revision{};
    static constexpr Field<std::uint64_t, 39> linked_object_id{};
    static constexpr Field<std::uint8_t, 47> from_state{};
    static constexpr Field<std::uint8_t, 48> to_state{};
    static constexpr Field<std::uint8_t, 49> state_count{};
    static constexpr Field<std::uint8_t, 50> operation{};
    static constexpr Field<std::uint8_t, 51> mode{};
    static_assert(fields_disjoint(mechanism_tag, sequence, object_id, seen_revision, linked_object_id, from_state,
                                  to_state, state_count, operation, mode));
};
// The first five fields match the request byte for byte, with request_sequence in the place of
// sequence and revision in the place of seen_revision. The layouts part at byte 47.
struct MechanismStatePacket : PacketRecord<66, 86> {
    static constexpr Field<std::uint64_t, 7> mechanism_tag{};
    static constexpr Field<std::uint64_t, 15> request_sequence{};
    static constexpr Field<std::uint64_t, 23> object_id{};
    static constexpr Field<std::uint64_t, 31> revision{};
    static constexpr Field<std::uint64_t, 39> linked_object_id{};
    static constexpr Field<std::uint32_t, 47> requester_id{};
    static constexpr Field<std::uint32_t, 51> claimer_id{};
    static constexpr Field<std::uint8_t, 55> state{};
    static constexpr Field<std::uint8_t, 56> state_count{};
    static constexpr Field<std::uint8_t, 57> claim_in_progress{};
    static constexpr Field<std::uint8_t, 58> held{};
    static constexpr Field<std::uint64_t, 59> transition_revision{};
    // Sent together with server_time_ms, so the age of a transition comes from two values in one
    // packet: a start of 10000 and a server time of 10250 mean 250 ms have passed.
    static constexpr Field<std::uint64_t, 67> transition_start_ms{};
    static constexpr Field<std::uint64_t, 75> server_time_ms{};
    static constexpr Field<std::uint8_t, 83> transition_from_state{};
    static constexpr Field<std::uint8_t, 84> transition_mode{};
    static constexpr Field<std::uint8_t, 85> transition_recorded{};
    static_assert(fields_disjoint(mechanism_tag, request_sequence, object_id, revision, linked_object_id, requester_id,
                                  claimer_id, state, state_count, claim_in_progress, held, transition_revision,
                                  transition_start_ms, server_time_ms, transition_from_state, transition_mode,
                                  transition_recorded));
};

}  // namespace QELMP::Net
