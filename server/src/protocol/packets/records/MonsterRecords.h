/*
 * Lays out a monster's state, a hit on it and its nameplate, tied together by a 64-bit monster_id.
 * That id is at byte 7 in the state and nameplate records but at 23 in the hit, which starts with
 * the attacker, so code cannot fetch it from one fixed offset.
 */
#pragma once
// Game packet records of monster states, the hits players land on monsters and monster nameplates.
#include <cstdint>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

// Monster ids are u64, but target_id and last_attacker_id are u32, so the two kinds must not be
// mixed. Position and velocity are set component by component, as no PacketVec3 is declared.
struct MonsterStatePacket : PacketRecord<51, 81> {
    static constexpr Field<std::uint64_t, 7> monster_id{};
    static constexpr Field<std::uint32_t, 15> revision{};
    static constexpr Field<std::uint64_t, 19> change_time_ms{};
    static constexpr Field<std::uint16_t, 27> type_id{};
    static constexpr Field<std::uint8_t, 29> state{};
    static constexpr Field<std::uint8_t, 30> action_kind{};
    static constexpr Field<std::uint16_t, 31> flags{};
    static constexpr Field<std::uint32_t, 33> target_id{};
    static constexpr Field<std::uint32_t, 37> action_sequence{};
    static constexpr Field<std::uint32_t, 41> last_attacker_id{};
    static constexpr Field<float, 45> position_x{};
    static constexpr Field<float, 49> position_y{};
    static constexpr Field<float, 53> position_z{};
    static constexpr Field<float, 57> velocity_x{};
    static constexpr Field<float, 61> velocity_y{};
    static constexpr Field<float, 65> velocity_z{};
    static constexpr Field<float, 69> yaw{};
    static constexpr Field<float, 73> health{};
    static constexpr Field<float, 77> max_health{};
    static_assert(fields_disjoint(monster_id, revision, change_time_ms, type_id, state, action_kind, flags, target_id,
                                  action_sequence, last_attacker_id, position_x, position_y, position_z, velocity_x,
                                  velocity_y, velocity_z, yaw, health, max_health));
};
// The named fields end at byte 39 of 51, and the remaining 12 bytes stay zero in a built record.
struct MonsterHitPacket : PacketRecord<52, 51> {
    static constexpr Field<std::uint32_t, 7> attacker_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> client_value{};
    static constexpr Field<std::uint64_t, 23> monster_id{};
    static constexpr Field<std::uint32_t, 31> swing_sequence{};
    static constexpr Field<std::uint8_t, 35> hit_kind{};
    static constexpr Field<std::uint8_t, 36> weapon_kind{};
    static constexpr Field<std::uint16_t, 37> reserved{};
    static_assert(fields_disjoint(attacker_id, sequence, client_value, monster_id, swing_sequence, hit_kind,
                                  weapon_kind, reserved));
};
struct MonsterNameplatePacket : PacketRecord<60, 122> {
    static constexpr Field<std::uint64_t, 7> monster_id{};
    static constexpr Field<std::uint32_t, 15> revision{};
    static constexpr Field<std::uint16_t, 19> flags{};
    static constexpr Field<std::uint32_t, 21> reserved_id{};
    // No length is sent. A shorter name is followed by zeros from the preset body, but 97 filled
    // bytes leave no terminator, so a reader must stop at the end of the span.
    static constexpr Bytes<25, 97> name{};
    static_assert(fields_disjoint(monster_id, revision, flags, reserved_id, name));
};

}  // namespace QELMP::Net
