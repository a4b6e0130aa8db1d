/*
 * Fixes the byte layout of ten messages, types 19 to 28. The two arguments of the base are the
 * type byte and the total length, and each body starts at byte 7, straight after the header. A
 * sender constructs a record, which presets the header and zeroes the body, then sets fields by
 * name; a receiver copies the bytes in with record_from and reads them with get. The records refer
 * to one another by values such as cast_id and projectile_id, not by pointers. Fields fill each
 * body without a gap, so widening one moves those behind it, and both ends must change together.
 */
#pragma once
// Game packet records of spell equipment, casting, aiming and spell projectiles.
#include <cstdint>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

// The body takes 26 of the 33 bytes. The u64 time_ms starts at byte 15, which is no multiple of 8,
// so it has to go through get or read, which copy with memcpy; reading it through a cast uint64_t
// pointer would be misaligned.
struct SpellEquipPacket : PacketRecord<19, 33> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint64_t, 15> time_ms{};
    static constexpr Field<std::uint16_t, 23> spell_id{};
    // set converts its argument to the field's type, so a wider integer is narrowed without an
    // error: 300 would be stored here as 44. The caller has to check the range first.
    static constexpr Field<std::uint8_t, 25> level{};
    static constexpr Field<std::uint8_t, 26> extra{};
    static constexpr Field<std::uint16_t, 27> flags{};
    static constexpr Field<std::uint32_t, 29> catalog_hash{};
    // Ranges are compared half-open, so neighbours may touch: level covers [25, 26) and extra [26,
    // 27), which passes. Were level a u16, it would cover [25, 27), share byte 26 with extra and
    // stop the build.
    static_assert(fields_disjoint(actor_id, sequence, time_ms, spell_id, level, extra, flags, catalog_hash));
};
// The three vectors and charge form one run of 40 bytes, 42 to 82, in the same order as in
// SpellCastStatePacket, where it starts at 56. Values still have to be carried over field by
// field: a field's type includes its record's type byte and length, so the other record's get and
// set refuse it.
struct SpellCastRequestPacket : PacketRecord<20, 82> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> cast_id{};
    static constexpr Field<std::uint32_t, 15> sequence{};
    static constexpr Field<std::uint64_t, 19> client_value{};
    static constexpr Field<std::uint16_t, 27> spell_id{};
    static constexpr Field<std::uint8_t, 29> phase{};
    static constexpr Field<std::uint8_t, 30> target_kind{};
    static constexpr Field<std::uint8_t, 31> level{};
    static constexpr Field<std::uint16_t, 32> flags{};
    static constexpr Field<std::uint32_t, 34> catalog_hash{};
    static constexpr Field<std::uint32_t, 38> target_actor_id{};
    static constexpr Field<float, 42> origin_x{};
    static constexpr Field<float, 46> origin_y{};
    static constexpr Field<float, 50> origin_z{};
    static constexpr Field<float, 54> direction_x{};
    static constexpr Field<float, 58> direction_y{};
    static constexpr Field<float, 62> direction_z{};
    static constexpr Field<float, 66> aim_x{};
    static constexpr Field<float, 70> aim_y{};
    static constexpr Field<float, 74> aim_z{};
    static constexpr Field<float, 78> charge{};
    // A vector adds no bytes; it groups three declared fields. Setting it writes value[0] to byte
    // 42, value[1] to 46 and value[2] to 50. PacketVec3 compiles only when each offset is 4 above
    // the one before, so the three must move together. It has no offset or size of its own and so
    // cannot stand in the fields_disjoint list.
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static constexpr PacketVec3 aim{aim_x, aim_y, aim_z};
    static_assert(fields_disjoint(actor_id, cast_id, sequence, client_value, spell_id, phase, target_kind, level, flags,
                                  catalog_hash, target_actor_id, origin_x, origin_y, origin_z, direction_x, direction_y,
                                  direction_z, aim_x, aim_y, aim_z, charge));
};
struct SpellCastStatePacket : PacketRecord<21, 96> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> cast_id{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint64_t, 23> phase_start_ms{};
    // A length, not an end: a phase_start_ms of 10000 and a duration of 1500 give an end of 11500.
    // MagicStateSyncPacket stores the end itself, as the u64 phase_end_ms, so the two records'
    // timing bytes are not interchangeable.
    static constexpr Field<std::uint32_t, 31> phase_duration_ms{};
    static constexpr Field<std::uint16_t, 35> spell_id{};
    static constexpr Field<std::uint8_t, 37> phase{};
    static constexpr Field<std::uint8_t, 38> status{};
    static constexpr Field<std::uint8_t, 39> reason{};
    static constexpr Field<std::uint8_t, 40> target_kind{};
    static constexpr Field<std::uint8_t, 41> level{};
    static constexpr Field<std::uint16_t, 42> flags{};
    static constexpr Field<std::uint32_t, 44> target_actor_id{};
    static constexpr Field<float, 48> mana{};
    static constexpr Field<float, 52> max_mana{};
    static constexpr Field<float, 56> origin_x{};
    static constexpr Field<float, 60> origin_y{};
    static constexpr Field<float, 64> origin_z{};
    static constexpr Field<float, 68> direction_x{};
    static constexpr Field<float, 72> direction_y{};
    static constexpr Field<float, 76> direction_z{};
    static constexpr Field<float, 80> aim_x{};
    static constexpr Field<float, 84> aim_y{};
    static constexpr Field<float, 88> aim_z{};
    static constexpr Field<float, 92> charge{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static constexpr PacketVec3 aim{aim_x, aim_y, aim_z};
    static_assert(fields_disjoint(actor_id, cast_id, server_time_ms, phase_start_ms, phase_duration_ms, spell_id, phase,
                                  status, reason, target_kind, level, flags, target_actor_id, mana, max_mana, origin_x,
                                  origin_y, origin_z, direction_x, direction_y, direction_z, aim_x, aim_y, aim_z,
                                  charge));
};
// Names the cast by cast_id and has no spell_id, level or catalog_hash, so a reader must take
// those from what it already holds for that cast. The vector run is 36 bytes, 31 to 67, without a
// charge, and flags come after it instead of before it.
struct SpellAimPacket : PacketRecord<22, 69> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> cast_id{};
    static constexpr Field<std::uint32_t, 15> sequence{};
    static constexpr Field<std::uint64_t, 19> client_value{};
    static constexpr Field<std::uint32_t, 27> target_actor_id{};
    static constexpr Field<float, 31> origin_x{};
    static constexpr Field<float, 35> origin_y{};
    static constexpr Field<float, 39> origin_z{};
    static constexpr Field<float, 43> direction_x{};
    static constexpr Field<float, 47> direction_y{};
    static constexpr Field<float, 51> direction_z{};
    static constexpr Field<float, 55> aim_x{};
    static constexpr Field<float, 59> aim_y{};
    static constexpr Field<float, 63> aim_z{};
    static constexpr Field<std::uint16_t, 67> flags{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static constexpr PacketVec3 aim{aim_x, aim_y, aim_z};
    static_assert(fields_disjoint(actor_id, cast_id, sequence, client_value, target_actor_id, origin_x, origin_y,
                                  origin_z, direction_x, direction_y, direction_z, aim_x, aim_y, aim_z, flags));
};
// Holds the data that SpellProjectileUpdatePacket does not repeat: owner, cast, spell, level,
// damage type and radius. A receiver that needs them during updates has to keep them under
// projectile_id.
struct SpellProjectilePacket : PacketRecord<23, 65> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint32_t, 11> owner_id{};
    static constexpr Field<std::uint32_t, 15> cast_id{};
    static constexpr Field<std::uint64_t, 19> server_time_ms{};
    static constexpr Field<std::uint16_t, 27> spell_id{};
    static constexpr Field<std::uint8_t, 29> level{};
    static constexpr Field<std::uint8_t, 30> damage_type{};
    static constexpr Field<std::uint16_t, 31> flags{};
    static constexpr Field<float, 33> position_x{};
    static constexpr Field<float, 37> position_y{};
    static constexpr Field<float, 41> position_z{};
    static constexpr Field<float, 45> velocity_x{};
    static constexpr Field<float, 49> velocity_y{};
    static constexpr Field<float, 53> velocity_z{};
    static constexpr Field<float, 57> radius{};
    // Named in seconds and stored as a float, while server_time_ms counts in milliseconds: 1.5
    // here has to become 1500 before it is added to that time.
    static constexpr Field<float, 61> expires_in_s{};
    static constexpr PacketVec3 position{position_x, position_y, position_z};
    static constexpr PacketVec3 velocity{velocity_x, velocity_y, velocity_z};
    static_assert(fields_disjoint(projectile_id, owner_id, cast_id, server_time_ms, spell_id, level, damage_type, flags,
                                  position_x, position_y, position_z, velocity_x, velocity_y, velocity_z, radius,
                                  expires_in_s));
};
struct SpellProjectileUpdatePacket : PacketRecord<24, 47> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    // A 32-bit counter goes from 4294967295 back to 0, so a plain greater-than test would take the
    // first update after the wrap for an old one.
    static constexpr Field<std::uint32_t, 11> update_sequence{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<float, 23> position_x{};
    static constexpr Field<float, 27> position_y{};
    static constexpr Field<float, 31> position_z{};
    static constexpr Field<float, 35> velocity_x{};
    static constexpr Field<float, 39> velocity_y{};
    static constexpr Field<float, 43> velocity_z{};
    static constexpr PacketVec3 position{position_x, position_y, position_z};
    static constexpr PacketVec3 velocity{velocity_x, velocity_y, velocity_z};
    static_assert(fields_disjoint(projectile_id, update_sequence, server_time_ms, position_x, position_y, position_z,
                                  velocity_x, velocity_y, velocity_z));
};
// Check the received length before calling record_from: given 19 bytes instead of 20, it would
// leave reason at its preset 0, which looks the same as a 0 that was sent.
struct SpellProjectileRemovePacket : PacketRecord<25, 20> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint64_t, 11> server_time_ms{};
    static constexpr Field<std::uint8_t, 19> reason{};
    static_assert(fields_disjoint(projectile_id, server_time_ms, reason));
};
// Repeats owner, cast, spell and damage type beside the projectile id, so a reader can handle the
// hit without having kept the matching SpellProjectilePacket.
struct SpellProjectileImpactPacket : PacketRecord<26, 73> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint32_t, 11> owner_id{};
    // This id is 32 bits wide, whereas monster_id in MonsterStatePacket is 64, so storing such an
    // id here would cut off its upper half.
    static constexpr Field<std::uint32_t, 15> hit_actor_id{};
    static constexpr Field<std::uint32_t, 19> cast_id{};
    static constexpr Field<std::uint64_t, 23> server_time_ms{};
    static constexpr Field<std::uint16_t, 31> spell_id{};
    static constexpr Field<std::uint8_t, 33> damage_type{};
    static constexpr Field<std::uint8_t, 34> impact_kind{};
    static constexpr Field<std::uint16_t, 35> flags{};
    static constexpr Field<float, 37> position_x{};
    static constexpr Field<float, 41> position_y{};
    static constexpr Field<float, 45> position_z{};
    static constexpr Field<float, 49> vector_x{};
    static constexpr Field<float, 53> vector_y{};
    static constexpr Field<float, 57> vector_z{};
    static constexpr Field<float, 61> damage{};
    static constexpr Field<float, 65> health{};
    static constexpr Field<float, 69> max_health{};
    static constexpr PacketVec3 position{position_x, position_y, position_z};
    static constexpr PacketVec3 vector{vector_x, vector_y, vector_z};
    static_assert(fields_disjoint(projectile_id, owner_id, hit_actor_id, cast_id, server_time_ms, spell_id, damage_type,
                                  impact_kind, flags, position_x, position_y, position_z, vector_x, vector_y, vector_z,
                                  damage, health, max_health));
};
// The equipped spell and the spell being cast have separate ids, so the two may differ. In a
// freshly built record every body field is zero, so a sender that skips one transmits 0, not an
// "unknown" marker.
struct MagicStateSyncPacket : PacketRecord<27, 67> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> active_cast_id{};
    static constexpr Field<std::uint64_t, 15> server_time_ms{};
    static constexpr Field<std::uint64_t, 23> phase_start_ms{};
    static constexpr Field<std::uint64_t, 31> phase_end_ms{};
    static constexpr Field<std::uint64_t, 39> cooldown_end_ms{};
    static constexpr Field<std::uint16_t, 47> equipped_spell_id{};
    static constexpr Field<std::uint16_t, 49> cast_spell_id{};
    static constexpr Field<std::uint8_t, 51> cast_phase{};
    static constexpr Field<std::uint8_t, 52> equipped_level{};
    static constexpr Field<std::uint16_t, 53> flags{};
    static constexpr Field<std::uint32_t, 55> catalog_hash{};
    static constexpr Field<float, 59> mana{};
    static constexpr Field<float, 63> max_mana{};
    static_assert(fields_disjoint(actor_id, active_cast_id, server_time_ms, phase_start_ms, phase_end_ms,
                                  cooldown_end_ms, equipped_spell_id, cast_spell_id, cast_phase, equipped_level, flags,
                                  catalog_hash, mana, max_mana));
};
struct SpellProjectileInputPacket : PacketRecord<28, 55> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint32_t, 15> projectile_id{};
    static constexpr Field<std::uint32_t, 19> cast_id{};
    static constexpr Field<std::uint64_t, 23> client_value{};
    static constexpr Field<float, 31> impact_x{};
    static constexpr Field<float, 35> impact_y{};
    static constexpr Field<float, 39> impact_z{};
    static constexpr Field<float, 43> normal_x{};
    static constexpr Field<float, 47> normal_y{};
    static constexpr Field<float, 51> normal_z{};
    static constexpr PacketVec3 impact{impact_x, impact_y, impact_z};
    static constexpr PacketVec3 normal{normal_x, normal_y, normal_z};
    // Only overlaps are caught. A gap between fields compiles, and so does a field missing from
    // this list, so a new field must be added here by hand. The eleven fields make 55 pairs,
    // compared at compile time.
    static_assert(fields_disjoint(actor_id, sequence, projectile_id, cast_id, client_value, impact_x, impact_y,
                                  impact_z, normal_x, normal_y, normal_z));
};

}  // namespace QELMP::Net
