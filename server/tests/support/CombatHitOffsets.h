#pragma once
// The byte offsets of the combat hit packet (type 12) as the tests read it: written out here, apart
// from the record (CombatHitPacket), so a moved field of the record fails the tests that read
// these bytes.
#include <cstddef>

namespace QELMP::Test::CombatHitOffsets {

inline constexpr std::size_t kAttacker = 7;
inline constexpr std::size_t kTarget = 11;
inline constexpr std::size_t kAttackSequence = 15;
inline constexpr std::size_t kSwingSequence = 19;
inline constexpr std::size_t kServerTime = 23;
inline constexpr std::size_t kResult = 31;
inline constexpr std::size_t kDamage = 32;
inline constexpr std::size_t kHealth = 36;
inline constexpr std::size_t kMaxHealth = 40;
inline constexpr std::size_t kFlags = 44;
inline constexpr std::size_t kReaction = 46;
inline constexpr std::size_t kHitSide = 47;
inline constexpr std::size_t kImpact = 48;
inline constexpr std::size_t kVariant = 49;
inline constexpr std::size_t kStagger = 50;
inline constexpr std::size_t kPositionX = 54;
inline constexpr std::size_t kPositionY = 58;
inline constexpr std::size_t kHeight = 62;
inline constexpr std::size_t kDirectionX = 66;
inline constexpr std::size_t kDirectionY = 70;
inline constexpr std::size_t kKnockback = 74;

}  // namespace QELMP::Test::CombatHitOffsets
