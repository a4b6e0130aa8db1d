/*
 * Measures how near two segments come and tells whether a round target meets a slice of a cone,
 * the two contact questions of spells in flight. Vectors too short to divide by are first replaced
 * by a point or a fixed axis.
 */
#include "world/magic/SpellGeometry.h"

#include <algorithm>
#include <numbers>

namespace QELMP::Server {

namespace {

constexpr float kDegenerate = 1e-6f;

Vec3 along(const Vec3& from, const Vec3& d, float t) { return {from.x + d.x * t, from.y + d.y * t, from.z + d.z * t}; }

float squared(const Vec3& v) { return dot(v, v); }

// The squared distance of `point` from segment a + d t, t in 0..1.
float point_segment(const Vec3& point, const Vec3& a, const Vec3& d) {
    const float length = squared(d);
    const float t = length <= kDegenerate ? 0.0f : std::clamp(dot(minus(point, a), d) / length, 0.0f, 1.0f);
    return squared(minus(point, along(a, d, t)));
}

}  // namespace

Vec3 normalised_or_x(const Vec3& v) {
    const float length = std::sqrt(squared(v));
    if (!(length > 0.0001f)) return {1.0f, 0.0f, 0.0f};
    return {v.x / length, v.y / length, v.z / length};
}

float segment_capsule_distance(const Vec3& p0, const Vec3& p1, const Vec3& q0, const Vec3& q1) {
    const Vec3 d1 = minus(p1, p0);
    const Vec3 d2 = minus(q1, q0);
    const float a = squared(d1);
    const float e = squared(d2);
    if (a <= kDegenerate) return point_segment(p0, q0, d2);
    if (e <= kDegenerate) return point_segment(q0, p0, d1);
    const Vec3 r = minus(p0, q0);
    const float b = dot(d1, d2);
    const float c = dot(d1, r);
    const float f = dot(d2, r);
    const float denominator = a * e - b * b;
    // Parallel segments bring the denominator near 0, so s starts at 0 and t alone looks for the
    // nearest pair.
    float s = denominator > kDegenerate ? std::clamp((b * f - c * e) / denominator, 0.0f, 1.0f) : 0.0f;
    float t = (b * s + f) / e;
    // With t held at an end of the second segment, s has to be solved again for that end point, or
    // the pair would not be the nearest.
    if (t < 0.0f) {
        t = 0.0f;
        s = std::clamp(-c / a, 0.0f, 1.0f);
    } else if (t > 1.0f) {
        t = 1.0f;
        s = std::clamp((b - c) / a, 0.0f, 1.0f);
    }
    return squared(minus(along(p0, d1, s), along(q0, d2, t)));
}

bool cone_touches(const Vec3& apex, const Vec3& axis, float half_angle_degrees, const Vec3& point, float radius,
                  float s0, float s1) {
    const Vec3 offset = minus(point, apex);
    const float a = dot(offset, axis);
    if (a < -radius || a + radius < s0 || a - radius > s1) return false;
    const float from_axis = std::sqrt(squared(minus(offset, along({}, axis, a))));
    // At 45 degrees and a = 100 the cone is 100 wide, so a target of radius 30 touches up to 130
    // from the axis.
    const float widening = std::max(a, 0.0f) * std::tan(half_angle_degrees * std::numbers::pi_v<float> / 180.0f);
    return from_axis <= radius + widening;
}

}  // namespace QELMP::Server
