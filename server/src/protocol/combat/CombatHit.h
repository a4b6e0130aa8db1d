#pragma once
// The combat hit notification (type 12) as monster attacks and melee hits fill it: field offsets
// and the side of the target that a hit strikes.
#include <cstddef>
#include <cstdint>

namespace QELMP::Server::CombatHit {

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

// The side of a target facing `target_yaw` (degrees, forward = (cos yaw, sin yaw)) that a push in
// direction (dx, dy) strikes: with w0 along the facing and w1 across it (toward its left), the
// across part decides when it is at least as large (1 when w1 < 0, else 0), the along part
// otherwise (3 when w0 >= 0, else 2).
std::uint8_t hit_side(double dx, double dy, double target_yaw);

}  // namespace QELMP::Server::CombatHit
