/*
 * Describes the byte layouts that follow a ranged shot from drawing and aiming to flight and
 * impact. The identifiers link the stages: the shot request, the actor and weapon states and the
 * projectile record carry both draw_id and shot_id, aiming carries only draw_id, and the impact
 * and input records carry projectile_id with shot_id. Update and removal carry projectile_id
 * alone, so a receiver needs the projectile record to tie them to a shot. The shot request, aim
 * and input records hold a client_value where the others hold server_time_ms.
 */
#pragma once
// Game packet records of ranged shots, aiming, weapon states and arrows and bolts in flight.
#include <cstdint>

#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Net {

// Two gaps are part of this layout: byte 34 before flags, and bytes 41 to 44 between
// weapon_item_id and aim_target_id. The last float starts at 73 and ends at 76, which gives the
// length of 77. A new field has to fit a gap or extend the record, and a longer record needs a new
// length in the base arguments too.
struct RangedShotRequestPacket : PacketRecord<40, 77> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> draw_id{};
    static constexpr Field<std::uint32_t, 15> shot_id{};
    static constexpr Field<std::uint32_t, 19> sequence{};
    static constexpr Field<std::uint64_t, 23> client_value{};
    static constexpr Field<std::uint8_t, 31> weapon_mode{};
    static constexpr Field<std::uint8_t, 32> request_kind{};
    static constexpr Field<std::uint8_t, 33> npc_tier{};  // not read from clients; NPC shots carry their tier
    static constexpr Field<std::uint16_t, 35> flags{};
    static constexpr Field<std::uint32_t, 37> weapon_item_id{};
    static constexpr Field<std::uint32_t, 45> aim_target_id{};
    static constexpr Field<float, 49> origin_x{};
    static constexpr Field<float, 53> origin_y{};
    static constexpr Field<float, 57> origin_z{};
    static constexpr Field<float, 61> direction_x{};
    static constexpr Field<float, 65> direction_y{};
    static constexpr Field<float, 69> direction_z{};
    static constexpr Field<float, 73> draw_strength{};
    // Groups three separately declared floats so that code can name the vector as one. The group
    // must stay below its components, because a static constexpr initializer can only use members
    // declared before it. It adds no bytes to the packet, and the overlap check below lists the
    // three floats instead of the group.
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    // The check runs at compile time and can only compare the fields passed to it, so a field
    // added to the record must be added to this list as well. Unassigned bytes between fields do
    // not make it fail.
    static_assert(fields_disjoint(actor_id, draw_id, shot_id, sequence, client_value, weapon_mode, request_kind,
                                  npc_tier, flags, weapon_item_id, aim_target_id, origin_x, origin_y, origin_z,
                                  direction_x, direction_y, direction_z, draw_strength));
};
// Timing is given as a start and a 32-bit duration, whereas the weapon state record gives a start
// and a 64-bit end: a state from 5000 to 6200 is sent here as 5000 and 1200. Byte 44 and bytes 61
// to 62 are unassigned, which keeps flags at 45 and the origin at 63.
struct RangedActorStatePacket : PacketRecord<41, 91> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> draw_id{};
    static constexpr Field<std::uint32_t, 15> shot_id{};
    static constexpr Field<std::uint64_t, 19> server_time_ms{};
    static constexpr Field<std::uint64_t, 27> state_start_ms{};
    static constexpr Field<std::uint32_t, 35> state_duration_ms{};
    static constexpr Field<std::uint8_t, 39> weapon_mode{};
    static constexpr Field<std::uint8_t, 40> draw_state{};
    static constexpr Field<std::uint8_t, 41> status{};
    static constexpr Field<std::uint8_t, 42> reason{};
    static constexpr Field<std::uint8_t, 43> talent_level{};
    static constexpr Field<std::uint16_t, 45> flags{};
    static constexpr Field<std::uint32_t, 47> weapon_item_id{};
    static constexpr Field<std::uint32_t, 51> ammunition_item_id{};
    static constexpr Field<std::uint32_t, 55> aim_target_id{};
    static constexpr Field<std::uint16_t, 59> ammunition_count{};
    static constexpr Field<float, 63> origin_x{};
    static constexpr Field<float, 67> origin_y{};
    static constexpr Field<float, 71> origin_z{};
    static constexpr Field<float, 75> direction_x{};
    static constexpr Field<float, 79> direction_y{};
    static constexpr Field<float, 83> direction_z{};
    static constexpr Field<float, 87> draw_strength{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static_assert(fields_disjoint(actor_id, draw_id, shot_id, server_time_ms, state_start_ms, state_duration_ms,
                                  weapon_mode, draw_state, status, reason, talent_level, flags, weapon_item_id,
                                  ammunition_item_id, aim_target_id, ammunition_count, origin_x, origin_y, origin_z,
                                  direction_x, direction_y, direction_z, draw_strength));
};
// Names draw_id but no shot_id, so a sample belongs to a draw and not to a particular shot. The
// last field, flags, ends at byte 60 while the length is 63, so bytes 61 and 62 are an unassigned
// tail that still counts towards the packet length.
struct RangedAimPacket : PacketRecord<42, 63> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> draw_id{};
    static constexpr Field<std::uint32_t, 15> sequence{};
    static constexpr Field<std::uint64_t, 19> client_value{};
    static constexpr Field<std::uint32_t, 27> aim_target_id{};
    static constexpr Field<float, 31> origin_x{};
    static constexpr Field<float, 35> origin_y{};
    static constexpr Field<float, 39> origin_z{};
    static constexpr Field<float, 43> direction_x{};
    static constexpr Field<float, 47> direction_y{};
    static constexpr Field<float, 51> direction_z{};
    static constexpr Field<float, 55> draw_strength{};
    static constexpr Field<std::uint16_t, 59> flags{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static_assert(fields_disjoint(actor_id, draw_id, sequence, client_value, aim_target_id, origin_x, origin_y,
                                  origin_z, direction_x, direction_y, direction_z, draw_strength, flags));
};
// Carries the full description of a projectile: its links to owner, draw and shot, its items, its
// motion and its damage. The update record repeats only position and velocity, so gravity, radius,
// lifetime and seed have to be kept from this packet. The fields fill bytes 7 to 86 without a gap,
// so any addition changes the length.
struct RangedProjectilePacket : PacketRecord<43, 87> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint32_t, 11> owner_id{};
    static constexpr Field<std::uint32_t, 15> draw_id{};
    static constexpr Field<std::uint32_t, 19> shot_id{};
    static constexpr Field<std::uint64_t, 23> server_time_ms{};
    static constexpr Field<std::uint8_t, 31> weapon_mode{};
    static constexpr Field<std::uint8_t, 32> talent_level{};
    static constexpr Field<std::uint16_t, 33> flags{};
    static constexpr Field<std::uint32_t, 35> weapon_item_id{};
    static constexpr Field<std::uint32_t, 39> ammunition_item_id{};
    static constexpr Field<float, 43> position_x{};
    static constexpr Field<float, 47> position_y{};
    static constexpr Field<float, 51> position_z{};
    static constexpr Field<float, 55> velocity_x{};
    static constexpr Field<float, 59> velocity_y{};
    static constexpr Field<float, 63> velocity_z{};
    static constexpr Field<float, 67> gravity{};
    static constexpr Field<float, 71> radius{};
    // A time span in seconds held as a float, unlike server_time_ms in the same record, which
    // counts milliseconds in 64 bits; the two need converting before they are combined. With a
    // time of 10000 and a span of 2.5, the end is at 12500.
    static constexpr Field<float, 75> expires_in_s{};
    static constexpr Field<float, 79> damage{};
    static constexpr Field<std::uint32_t, 83> seed{};
    static constexpr PacketVec3 position{position_x, position_y, position_z};
    static constexpr PacketVec3 velocity{velocity_x, velocity_y, velocity_z};
    static_assert(fields_disjoint(projectile_id, owner_id, draw_id, shot_id, server_time_ms, weapon_mode, talent_level,
                                  flags, weapon_item_id, ammunition_item_id, position_x, position_y, position_z,
                                  velocity_x, velocity_y, velocity_z, gravity, radius, expires_in_s, damage, seed));
};
// Position and velocity sit at 23 and 35 here but at 43 and 55 in the projectile record, so an
// offset from one record must not be used with the other. The separate update_sequence lets
// updates of one projectile be told apart and ordered even when they share a server time.
struct RangedProjectileUpdatePacket : PacketRecord<44, 47> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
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
// The reason is a single byte at 19, directly after the 64-bit time at 11 to 18, and is the last
// byte of the 20.
struct RangedProjectileRemovePacket : PacketRecord<45, 20> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint64_t, 11> server_time_ms{};
    static constexpr Field<std::uint8_t, 19> reason{};
    static_assert(fields_disjoint(projectile_id, server_time_ms, reason));
};
// The flags take one byte here, at 33, while the other ranged records with flags use 16 bits, so a
// value above 255 from one of those does not fit. Byte 34 stays unassigned, which keeps
// weapon_item_id at 35, the same place as in the projectile record. The offsets from
// server_time_ms to weapon_mode and from the item ids to position match that record too.
struct RangedProjectileImpactPacket : PacketRecord<46, 79> {
    static constexpr Field<std::uint32_t, 7> projectile_id{};
    static constexpr Field<std::uint32_t, 11> owner_id{};
    static constexpr Field<std::uint32_t, 15> hit_actor_id{};
    static constexpr Field<std::uint32_t, 19> shot_id{};
    static constexpr Field<std::uint64_t, 23> server_time_ms{};
    static constexpr Field<std::uint8_t, 31> weapon_mode{};
    static constexpr Field<std::uint8_t, 32> impact_kind{};
    static constexpr Field<std::uint8_t, 33> flags{};
    static constexpr Field<std::uint32_t, 35> weapon_item_id{};
    static constexpr Field<std::uint32_t, 39> ammunition_item_id{};
    static constexpr Field<float, 43> position_x{};
    static constexpr Field<float, 47> position_y{};
    static constexpr Field<float, 51> position_z{};
    static constexpr Field<float, 55> vector_x{};
    static constexpr Field<float, 59> vector_y{};
    static constexpr Field<float, 63> vector_z{};
    static constexpr Field<float, 67> damage{};
    static constexpr Field<float, 71> health{};
    static constexpr Field<float, 75> max_health{};
    static constexpr PacketVec3 position{position_x, position_y, position_z};
    static constexpr PacketVec3 vector{vector_x, vector_y, vector_z};
    static_assert(fields_disjoint(projectile_id, owner_id, hit_actor_id, shot_id, server_time_ms, weapon_mode,
                                  impact_kind, flags, weapon_item_id, ammunition_item_id, position_x, position_y,
                                  position_z, vector_x, vector_y, vector_z, damage, health, max_health));
};
// Refers to the projectile and the shot by id and adds an impact point and a normal, but has no
// field for damage or for the actor hit; those exist in the impact record.
struct RangedProjectileInputPacket : PacketRecord<47, 55> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> sequence{};
    static constexpr Field<std::uint32_t, 15> projectile_id{};
    static constexpr Field<std::uint32_t, 19> shot_id{};
    static constexpr Field<std::uint64_t, 23> client_value{};
    static constexpr Field<float, 31> impact_x{};
    static constexpr Field<float, 35> impact_y{};
    static constexpr Field<float, 39> impact_z{};
    static constexpr Field<float, 43> normal_x{};
    static constexpr Field<float, 47> normal_y{};
    static constexpr Field<float, 51> normal_z{};
    static constexpr PacketVec3 impact{impact_x, impact_y, impact_z};
    static constexpr PacketVec3 normal{normal_x, normal_y, normal_z};
    static_assert(fields_disjoint(actor_id, sequence, projectile_id, shot_id, client_value, impact_x, impact_y,
                                  impact_z, normal_x, normal_y, normal_z));
};
// Holds four 64-bit millisecond values in a row from byte 19 to 50. next_shot_ms is separate from
// state_end_ms, so the end of a state and the time of the next shot can differ. Byte 54 is
// unassigned before flags. Although it shares many names with the actor state record, the offsets
// diverge after state_start_ms, ammunition_count comes before the item ids, and there is no aim
// target, status or reason.
struct RangedWeaponStatePacket : PacketRecord<48, 95> {
    static constexpr Field<std::uint32_t, 7> actor_id{};
    static constexpr Field<std::uint32_t, 11> draw_id{};
    static constexpr Field<std::uint32_t, 15> shot_id{};
    static constexpr Field<std::uint64_t, 19> server_time_ms{};
    static constexpr Field<std::uint64_t, 27> state_start_ms{};
    static constexpr Field<std::uint64_t, 35> state_end_ms{};
    static constexpr Field<std::uint64_t, 43> next_shot_ms{};
    static constexpr Field<std::uint8_t, 51> weapon_mode{};
    static constexpr Field<std::uint8_t, 52> draw_state{};
    static constexpr Field<std::uint8_t, 53> talent_level{};
    static constexpr Field<std::uint16_t, 55> flags{};
    static constexpr Field<std::uint16_t, 57> ammunition_count{};
    static constexpr Field<std::uint32_t, 59> weapon_item_id{};
    static constexpr Field<std::uint32_t, 63> ammunition_item_id{};
    static constexpr Field<float, 67> origin_x{};
    static constexpr Field<float, 71> origin_y{};
    static constexpr Field<float, 75> origin_z{};
    static constexpr Field<float, 79> direction_x{};
    static constexpr Field<float, 83> direction_y{};
    static constexpr Field<float, 87> direction_z{};
    static constexpr Field<float, 91> draw_strength{};
    static constexpr PacketVec3 origin{origin_x, origin_y, origin_z};
    static constexpr PacketVec3 direction{direction_x, direction_y, direction_z};
    static_assert(fields_disjoint(actor_id, draw_id, shot_id, server_time_ms, state_start_ms, state_end_ms,
                                  next_shot_ms, weapon_mode, draw_state, talent_level, flags, ammunition_count,
                                  weapon_item_id, ammunition_item_id, origin_x, origin_y, origin_z, direction_x,
                                  direction_y, direction_z, draw_strength));
};

}  // namespace QELMP::Net
