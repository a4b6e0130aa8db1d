/*
 * Lays out an attack message of type 11 and a hit message of type 12. Both begin with the same
 * four ids and sequences at bytes 7 to 23, so a hit can be matched to the attack it answers. The
 * hit then adds its time, outcome, health and reaction values.
 */
#pragma once
// Game packet records of melee attacks and the combat hits they and monster attacks deal.
#include <cstdint>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

// The named fields end at byte 23 of 31; the last 8 bytes go out as zero from the preset body. The
// length still has to count them, because record_from copies by kLength.
struct MeleeAttackPacket : PacketRecord<11, 31> {
    static constexpr Field<std::uint32_t, 7> attacker_id{};
    static constexpr Field<std::uint32_t, 11> target_id{};
    static constexpr Field<std::uint32_t, 15> attack_sequence{};
    static constexpr Field<std::uint32_t, 19> swing_sequence{};
    static_assert(fields_disjoint(attacker_id, target_id, attack_sequence, swing_sequence));
};
struct CombatHitPacket : PacketRecord<12, 78> {
    static constexpr Field<std::uint32_t, 7> attacker_id{};
    static constexpr Field<std::uint32_t, 11> target_id{};
    static constexpr Field<std::uint32_t, 15> attack_sequence{};
    static constexpr Field<std::uint32_t, 19> swing_sequence{};
    static constexpr Field<std::uint64_t, 23> server_time_ms{};
    static constexpr Field<std::uint8_t, 31> result{};
    static constexpr Field<float, 32> damage{};
    static constexpr Field<float, 36> health{};
    static constexpr Field<float, 40> max_health{};
    static constexpr Field<std::uint16_t, 44> flags{};
    static constexpr Field<std::uint8_t, 46> reaction{};
    static constexpr Field<std::uint8_t, 47> hit_side{};
    static constexpr Field<std::uint8_t, 48> impact{};
    static constexpr Field<std::uint8_t, 49> variant{};
    static constexpr Field<std::uint32_t, 50> stagger_ms{};
    static constexpr Field<float, 54> position_x{};
    static constexpr Field<float, 58> position_y{};
    // Follows position_x and position_y in a row, but the three are not grouped in a PacketVec3,
    // so each is read and set on its own.
    static constexpr Field<float, 62> height{};
    static constexpr Field<float, 66> direction_x{};
    static constexpr Field<float, 70> direction_y{};
    static constexpr Field<float, 74> knockback{};
    static_assert(fields_disjoint(attacker_id, target_id, attack_sequence, swing_sequence, server_time_ms, result,
                                  damage, health, max_health, flags, reaction, hit_side, impact, variant, stagger_ms,
                                  position_x, position_y, height, direction_x, direction_y, knockback));
};

}  // namespace QELMP::Net
