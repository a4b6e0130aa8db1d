/*
 * Gives the monster code one vocabulary for the state packet: field descriptors for its get and
 * set calls, the flag bits, the state values, and small readers for code that holds a bare packet
 * instead of a MonsterRecord. The readers and constants keep no state of their own.
 */
#pragma once
// The fields of a monster's state image (type 51) that the monster code and its senders read,
// by the short names the monster code uses.
#include <cstddef>
#include <cstdint>

#include "protocol/packets/records/MonsterRecords.h"

namespace QELMP::Server::MonsterImage {

// These name fields, not values: a record passes them to get and put, so the value's type follows
// from the field.
inline constexpr auto kId = Net::MonsterStatePacket::monster_id;
inline constexpr auto kRevision = Net::MonsterStatePacket::revision;
inline constexpr auto kChangeTime = Net::MonsterStatePacket::change_time_ms;
inline constexpr auto kType = Net::MonsterStatePacket::type_id;
inline constexpr auto kState = Net::MonsterStatePacket::state;
inline constexpr auto kActionKind = Net::MonsterStatePacket::action_kind;
inline constexpr auto kFlags = Net::MonsterStatePacket::flags;
inline constexpr auto kTarget = Net::MonsterStatePacket::target_id;
inline constexpr auto kActionSequence = Net::MonsterStatePacket::action_sequence;
inline constexpr auto kLastAttacker = Net::MonsterStatePacket::last_attacker_id;
inline constexpr auto kX = Net::MonsterStatePacket::position_x;
inline constexpr auto kY = Net::MonsterStatePacket::position_y;
inline constexpr auto kZ = Net::MonsterStatePacket::position_z;
inline constexpr auto kVelocityX = Net::MonsterStatePacket::velocity_x;
inline constexpr auto kVelocityY = Net::MonsterStatePacket::velocity_y;
inline constexpr auto kVelocityZ = Net::MonsterStatePacket::velocity_z;
inline constexpr auto kYaw = Net::MonsterStatePacket::yaw;
inline constexpr auto kHealth = Net::MonsterStatePacket::health;
inline constexpr auto kMaxHealth = Net::MonsterStatePacket::max_health;

// Single bits, combined in one 16-bit field and tested with a mask. The step adds kFlagEvent to an
// outgoing copy and leaves the stored flags as they are.
inline constexpr std::uint16_t kFlagPresent = 0x0001;
inline constexpr std::uint16_t kFlagSpawned = 0x0002;
inline constexpr std::uint16_t kFlagAggressive = 0x0004;
inline constexpr std::uint16_t kFlagEvent = 0x0008;
inline constexpr std::uint16_t kFlagDead = 0x0010;

// Exclusive values, unlike the flags. The target check writes 1 and 0 as plain numbers for chasing
// and idle, so renumbering these two must change that place as well. MonsterRecord::dead() accepts
// either kStateDead or kFlagDead.
inline constexpr std::uint8_t kStateIdle = 0;
inline constexpr std::uint8_t kStateChasing = 1;
inline constexpr std::uint8_t kStateAttacking = 2;
inline constexpr std::uint8_t kStateHitReact = 3;
inline constexpr std::uint8_t kStateDead = 4;

inline std::uint64_t id(const Net::MonsterStatePacket& image) { return image.get(Net::MonsterStatePacket::monster_id); }
inline std::uint16_t flags(const Net::MonsterStatePacket& image) { return image.get(Net::MonsterStatePacket::flags); }
inline bool present(const Net::MonsterStatePacket& image) { return (flags(image) & kFlagPresent) != 0; }
inline std::uint8_t state(const Net::MonsterStatePacket& image) { return image.get(Net::MonsterStatePacket::state); }
inline float x(const Net::MonsterStatePacket& image) { return image.get(Net::MonsterStatePacket::position_x); }
inline float y(const Net::MonsterStatePacket& image) { return image.get(Net::MonsterStatePacket::position_y); }
inline float z(const Net::MonsterStatePacket& image) { return image.get(Net::MonsterStatePacket::position_z); }

}  // namespace QELMP::Server::MonsterImage
