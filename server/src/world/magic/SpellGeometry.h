#pragma once
// The vector arithmetic and contact tests of spell casting and flight, in engine units.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace QELMP::Server {

struct Vec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

inline Vec3 minus(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline float dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float distance(const Vec3& a, const Vec3& b) { return std::sqrt(dot(minus(a, b), minus(a, b))); }
inline bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A charge within 0..1; a non-finite one is 0.
inline float clamp01(float value) { return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f; }

// A vector field of a packet (three floats in a row) as a Vec3.
template <class Packet, class Field>
Vec3 read_vec(const Packet& packet, Field field) {
    const std::array<float, 3> v = packet.get(field);
    return {v[0], v[1], v[2]};
}
template <class Packet, class Field>
void write_vec(Packet& packet, Field field, const Vec3& v) {
    packet.set(field, {v.x, v.y, v.z});
}

// Divided by its length when that exceeds 0.0001, else (1, 0, 0).
Vec3 normalised_or_x(const Vec3& v);

// The squared distance between segment p0-p1 and segment q0-q1; a segment of squared length at
// most 1e-6 counts as its point.
float segment_capsule_distance(const Vec3& p0, const Vec3& p1, const Vec3& q0, const Vec3& q1);

// Whether a target of radius `radius` at `point` meets the cone from `apex` along the unit vector
// `axis` (half-angle in degrees) within the span s0..s1 along the axis.
bool cone_touches(const Vec3& apex, const Vec3& axis, float half_angle_degrees, const Vec3& point, float radius,
                  float s0, float s1);

}  // namespace QELMP::Server
