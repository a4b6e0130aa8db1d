/*
 * Lays out a player's movement snapshot, two stream notices, a sequence report, a resync request
 * and a position acknowledgement. Apart from the acknowledgement, which has a command_id there,
 * the id of the player or entity is at byte 7.
 */
#pragma once
// Game packet records of movement snapshots, streaming players in and out and the position controls a client
// acknowledges.
#include <cstdint>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

struct PlayerMovementPacket : PacketRecord<3, 67> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> time_ms{};
    static constexpr Field<float, 23> x{};
    static constexpr Field<float, 27> y{};
    static constexpr Field<float, 31> z{};
    static constexpr Field<float, 35> pitch{};
    static constexpr Field<float, 39> yaw{};
    static constexpr Field<float, 43> roll{};
    static constexpr Field<float, 47> velocity_x{};
    static constexpr Field<float, 51> velocity_y{};
    static constexpr Field<float, 55> velocity_z{};
    static constexpr Field<float, 59> speed{};
    static constexpr Field<std::uint8_t, 63> movement_mode{};
    static constexpr Field<std::uint8_t, 64> extra_state{};
    static constexpr Field<std::uint16_t, 65> flags{};
    static constexpr PacketVec3 position{x, y, z};
    // The array order is pitch, yaw, roll: setting {0, 90, 0} writes 90 to yaw at byte 39. Swapped
    // values would still compile, since only the offsets are checked.
    static constexpr PacketVec3 rotation{pitch, yaw, roll};
    static constexpr PacketVec3 velocity{velocity_x, velocity_y, velocity_z};
    static_assert(fields_disjoint(player_id, sequence, time_ms, x, y, z, pitch, yaw, roll, velocity_x, velocity_y,
                                  velocity_z, speed, movement_mode, extra_state, flags));
};
struct PlayerStreamInPacket : PacketRecord<4, 19> {
    static constexpr Field<std::uint32_t, 7> entity_id{};
    static constexpr Field<std::uint64_t, 11> server_time_ms{};
    static_assert(fields_disjoint(entity_id, server_time_ms));
};
// Byte for byte the layout of PlayerStreamInPacket; only the type byte, 5 instead of 4, tells them
// apart. The fields of one still do not compile with the other.
struct PlayerStreamOutPacket : PacketRecord<5, 19> {
    static constexpr Field<std::uint32_t, 7> entity_id{};
    static constexpr Field<std::uint64_t, 11> server_time_ms{};
    static_assert(fields_disjoint(entity_id, server_time_ms));
};
// The named fields end at byte 35 of 55; the other 20 bytes stay zero in a built record.
struct ClientSequenceReportPacket : PacketRecord<13, 55> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<float, 23> health{};
    static constexpr Field<float, 27> max_health{};
    static constexpr Field<float, 31> damage_factor{};
    static_assert(fields_disjoint(player_id, sequence, server_time_ms, health, max_health, damage_factor));
};
// Only bytes 7 to 15 are named, and the last 8 of the 23 are sent as zero.
struct StreamResyncRequestPacket : PacketRecord<31, 23> {
    static constexpr Field<std::uint32_t, 7> player_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static_assert(fields_disjoint(player_id, sequence));
};
// command_id ties the acknowledgement to one control command. The coordinates sit in a row but are
// read one by one.
struct PositionControlAckPacket : PacketRecord<62, 31> {
    static constexpr Field<std::uint32_t, 7> command_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<float, 15> x{};
    static constexpr Field<float, 19> y{};
    static constexpr Field<float, 23> z{};
    static constexpr Field<float, 27> yaw{};
    static_assert(fields_disjoint(command_id, sequence, x, y, z, yaw));
};

}  // namespace QELMP::Net
