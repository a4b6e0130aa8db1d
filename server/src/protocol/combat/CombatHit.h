#pragma once
// The side of the target that a combat hit (CombatHitPacket, type 12) strikes, as monster
// attacks and melee hits fill it.
#include <cstdint>

namespace QELMP::Server::CombatHit {

// The side of a target facing `target_yaw` (degrees, forward = (cos yaw, sin yaw)) that a push in
// direction (dx, dy) strikes: with w0 along the facing and w1 across it (toward its left), the
// across part decides when it is at least as large (1 when w1 < 0, else 0), the along part
// otherwise (3 when w0 >= 0, else 2).
std::uint8_t hit_side(double dx, double dy, double target_yaw);

}  // namespace QELMP::Server::CombatHit
