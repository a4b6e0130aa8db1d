/*
 * Finds when a moving point first meets a capsule, and how much of a step the world leaves clear.
 * The capsule sweep takes the earliest of three contacts, two end spheres and the cylinder between
 * them, each a fraction of the step or infinity for a miss. The world clip has only a yes or no
 * segment test to work with, so it bisects.
 */
#include "world/ProjectileContact.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QELMP::Server {

namespace {

// Each step halves the interval, so 14 of them narrow it to 1/16384 of the step.
constexpr int kClipSteps = 14;
constexpr double kNever = std::numeric_limits<double>::infinity();
// A squared step length up to this counts as no movement, which also keeps it from being a
// divisor.
constexpr double kFlat = 1e-12;

// The earliest t in [0, 1] with |from + d t - centre| <= radius.
double sphere_contact(const SweepPoint& from, const SweepPoint& d, const SweepPoint& centre, double radius) {
    const double mx = from.x - centre.x, my = from.y - centre.y, mz = from.z - centre.z;
    const double c = mx * mx + my * my + mz * mz - radius * radius;
    if (c <= 0.0) return 0.0;
    const double a = d.x * d.x + d.y * d.y + d.z * d.z;
    const double b = mx * d.x + my * d.y + mz * d.z;
    // With b at or above zero the point is not approaching the centre, so from outside it cannot
    // make contact.
    if (a <= kFlat || b >= 0.0) return kNever;
    const double discriminant = b * b - a * c;
    if (discriminant < 0.0) return kNever;
    // The smaller root is the entry. Moving from x 0 to 10 at a sphere of radius 1 around x 5
    // gives a = 100, b = -50, c = 24, so t = (50 - 10) / 100 = 0.4, which is x = 4.
    const double t = (-b - std::sqrt(discriminant)) / a;
    return t >= 0.0 && t <= 1.0 ? t : kNever;
}

// The earliest t in [0, 1] inside the infinite vertical cylinder whose height is then within the
// axis slab.
double cylinder_contact(const SweepPoint& from, const SweepPoint& d, const SweepPoint& centre, double half_extent,
                        double radius) {
    const double mx = from.x - centre.x, my = from.y - centre.y;
    const double c = mx * mx + my * my - radius * radius;
    const auto in_slab = [&](double t) { return std::fabs(from.z + d.z * t - centre.z) <= half_extent; };
    // A start inside the infinite cylinder but above or below the slab can only enter the capsule
    // through an end sphere, so that case is left to sphere_contact.
    if (c <= 0.0) return in_slab(0.0) ? 0.0 : kNever;
    const double a = d.x * d.x + d.y * d.y;
    const double b = mx * d.x + my * d.y;
    if (a <= kFlat || b >= 0.0) return kNever;
    const double discriminant = b * b - a * c;
    if (discriminant < 0.0) return kNever;
    const double t = (-b - std::sqrt(discriminant)) / a;
    return t >= 0.0 && t <= 1.0 && in_slab(t) ? t : kNever;
}

}  // namespace

double sweep_capsule_hit(const SweepPoint& from, const SweepPoint& to, const SweepPoint& centre, double half_extent,
                         double radius) {
    // The negated comparisons also reject NaN sizes.
    if (!(radius > 0.0) || !(half_extent >= 0.0)) return kNever;
    const SweepPoint d{to.x - from.x, to.y - from.y, to.z - from.z};
    const SweepPoint top{centre.x, centre.y, centre.z + half_extent};
    const SweepPoint bottom{centre.x, centre.y, centre.z - half_extent};
    const double t = std::min({sphere_contact(from, d, top, radius), sphere_contact(from, d, bottom, radius),
                               cylinder_contact(from, d, centre, half_extent, radius)});
    return std::isnan(t) ? kNever : t;
}

bool projectile_capsule_counts(const ActorCapsule& c) {
    return c.id != 0 && std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z) && std::isfinite(c.radius) &&
           std::isfinite(c.half_height) && c.radius > 0.0f && c.half_height > 0.0f;
}

float capsule_axis_half_extent(const ActorCapsule& c) { return std::max(c.half_height - c.radius, 0.0f); }

std::optional<float> world_clip_fraction(const ProjectileSegmentTest& test, const float from[3], const float to[3],
                                         float radius) {
    if (!test || test(from[0], from[1], from[2], to[0], to[1], to[2], radius)) return std::nullopt;
    // Between rounds, blocked is a fraction whose test failed and clear is one that passed, or 0.
    // For a wall at 0.3 the tries are 0.5 blocked, 0.25 clear, 0.375 blocked, and so on.
    float clear = 0.0f;
    float blocked = 1.0f;
    for (int i = 0; i < kClipSteps; ++i) {
        const float mid = (clear + blocked) / 2.0f;
        const float x = from[0] + (to[0] - from[0]) * mid;
        const float y = from[1] + (to[1] - from[1]) * mid;
        const float z = from[2] + (to[2] - from[2]) * mid;
        if (test(from[0], from[1], from[2], x, y, z, radius)) {
            clear = mid;
        } else {
            blocked = mid;
        }
    }
    // Returning the clear side keeps the result short of the obstacle; 0 means that no tried
    // fraction passed.
    return clear;
}

}  // namespace QELMP::Server
