#pragma once
// The fields of a monster's state image (type 51) that the monster code and its senders read.
#include <cstddef>
#include <cstdint>

#include "protocol/packets/Packets.h"

namespace QELMP::Server::MonsterImage {

inline constexpr std::size_t kId = 7;
inline constexpr std::size_t kRevision = 15;
inline constexpr std::size_t kChangeTime = 19;
inline constexpr std::size_t kType = 27;
inline constexpr std::size_t kState = 29;
inline constexpr std::size_t kActionKind = 30;
inline constexpr std::size_t kFlags = 31;
inline constexpr std::size_t kTarget = 33;
inline constexpr std::size_t kActionSequence = 37;
inline constexpr std::size_t kLastAttacker = 41;
inline constexpr std::size_t kX = 45;
inline constexpr std::size_t kY = 49;
inline constexpr std::size_t kZ = 53;
inline constexpr std::size_t kVelocityX = 57;
inline constexpr std::size_t kVelocityY = 61;
inline constexpr std::size_t kVelocityZ = 65;
inline constexpr std::size_t kYaw = 69;
inline constexpr std::size_t kHealth = 73;
inline constexpr std::size_t kMaxHealth = 77;

inline constexpr std::uint16_t kFlagPresent = 0x0001;
inline constexpr std::uint16_t kFlagSpawned = 0x0002;
inline constexpr std::uint16_t kFlagAggressive = 0x0004;
inline constexpr std::uint16_t kFlagEvent = 0x0008;
inline constexpr std::uint16_t kFlagDead = 0x0010;

inline constexpr std::uint8_t kStateIdle = 0;
inline constexpr std::uint8_t kStateChasing = 1;
inline constexpr std::uint8_t kStateAttacking = 2;
inline constexpr std::uint8_t kStateHitReact = 3;
inline constexpr std::uint8_t kStateDead = 4;

inline std::uint64_t id(const Net::MonsterStatePacket& image) { return image.read<std::uint64_t, kId>(); }
inline std::uint16_t flags(const Net::MonsterStatePacket& image) { return image.read<std::uint16_t, kFlags>(); }
inline bool present(const Net::MonsterStatePacket& image) { return (flags(image) & kFlagPresent) != 0; }
inline std::uint8_t state(const Net::MonsterStatePacket& image) { return image.read<std::uint8_t, kState>(); }
inline float x(const Net::MonsterStatePacket& image) { return image.read<float, kX>(); }
inline float y(const Net::MonsterStatePacket& image) { return image.read<float, kY>(); }
inline float z(const Net::MonsterStatePacket& image) { return image.read<float, kZ>(); }

}  // namespace QELMP::Server::MonsterImage
