/*
 * Rotates a push direction into the target's own frame and picks the struck side from the larger
 * component.
 */
#include "protocol/combat/CombatHit.h"

#include <cmath>
#include <numbers>

namespace QELMP::Server::CombatHit {

std::uint8_t hit_side(double dx, double dy, double target_yaw) {
    const double yaw = target_yaw * std::numbers::pi / 180.0;
    const double w0 = dx * std::cos(yaw) + dy * std::sin(yaw);
    const double w1 = -dx * std::sin(yaw) + dy * std::cos(yaw);
    // At yaw 90 a push of (1, 0) gives w0 near 0 and w1 = -1, so side 1.
    if (std::fabs(w1) >= std::fabs(w0)) return w1 < 0.0 ? 1 : 0;
    return w0 >= 0.0 ? 3 : 2;
}

}  // namespace QELMP::Server::CombatHit
