/*
 * Decides whether a capsule can move from one point to another among other capsules. Each pair is
 * reduced to a point moving past one thicker, longer capsule, so every test becomes a squared
 * distance to a vertical axis compared with a squared radius. The sweep checks the query once,
 * then takes the capsules in order and stops at the first that blocks or is invalid. A mover that
 * already overlaps a capsule may still leave it, and the scan carries that as egress into the
 * result.
 */
#include "world/collision/ActorCapsule.h"

#include <algorithm>
#include <cmath>

namespace QELMP::Server {

namespace {

// Below this the combined axis of two capsules is a point.
constexpr double kPointAxisSquared = 2.220446049250313e-16;
// A segment this short (squared) is a point in the segment distance.
constexpr double kPointSegmentSquared = 1e-12;
// Squared length, so a move of 0.001 units or less does not count as moving out.
constexpr double kMinMoveSquared = 0.000001;

struct Vec {
    double x, y, z;
};

Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(Vec a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

double horizontal_squared(Vec a, double cx, double cy) {
    const double dx = a.x - cx, dy = a.y - cy;
    return dx * dx + dy * dy;
}

// Squared distance between segments p1-q1 and p2-q2, both parameters clamped to [0, 1].
double segment_distance_squared(Vec p1, Vec q1, Vec p2, Vec q2) {
    const Vec d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
    const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
    double s = 0.0, t = 0.0;
    if (a <= kPointSegmentSquared && e <= kPointSegmentSquared) return dot(r, r);
    if (a <= kPointSegmentSquared) {
        // The first segment is a point, so s stays 0 and the point is projected onto the second.
        t = clamp01(f / e);
    } else {
        const double c = dot(d1, r);
        if (e <= kPointSegmentSquared) {
            s = clamp01(-c / a);
        } else {
            const double b = dot(d1, d2);
            const double denom = a * e - b * b;
            // Parallel segments give a zero denominator; any s will do then, and 0 is taken.
            s = denom > 0.0 ? clamp01((b * f - c * e) / denom) : 0.0;
            t = (b * s + f) / e;
            // When t falls outside its segment it is pinned to the nearer end, and s has to be
            // solved again for that end point.
            if (t < 0.0) {
                t = 0.0;
                s = clamp01(-c / a);
            } else if (t > 1.0) {
                t = 1.0;
                s = clamp01((b - c) / a);
            }
        }
    }
    const Vec gap = (p1 + d1 * s) - (p2 + d2 * t);
    return dot(gap, gap);
}

// One capsule against the query, with the query's own axis folded into the capsule's.
struct Combined {
    double cx, cy, cz;
    double half_length;     // J
    double radius_squared;  // C
    double tolerance;       // T

    // Axis lengths and radii add up. A capsule of radius 30 and half height 90 against a query of
    // 20 and 80 gives J = 60 + 60 = 120 and C = 50 * 50 = 2500. The tolerance grows with C but
    // stays at least 1e-8.
    Combined(const ActorCapsule& p, double rq, double hq)
        : cx(p.x),
          cy(p.y),
          cz(p.z),
          half_length((static_cast<double>(p.half_height) - p.radius) + (hq - rq)),
          radius_squared((p.radius + rq) * (p.radius + rq)),
          tolerance(std::max(radius_squared * 1e-10, 1e-8)) {}

    // Squared distance from `q` to the combined axis.
    double axis_distance_squared(Vec q) const {
        const double dz = q.z - cz;
        double vertical = dz;
        if ((2.0 * half_length) * (2.0 * half_length) > kPointAxisSquared) {
            // Beside the axis the vertical part is 0; beyond an end it is the distance past that
            // end.
            vertical = std::max(std::fabs(dz) - half_length, 0.0);
        }
        return horizontal_squared(q, cx, cy) + vertical * vertical;
    }

    // The axis distance, or C when the point lies outside the combined radius horizontally.
    double depth(Vec q) const {
        // Smaller values mean deeper. Capping at C makes all points outside the radius
        // horizontally compare as equally free.
        return horizontal_squared(q, cx, cy) < radius_squared ? axis_distance_squared(q) : radius_squared;
    }

    bool overlaps(Vec q, double d) const {
        // The tolerance lets capsules that merely touch pass as not overlapping.
        return horizontal_squared(q, cx, cy) < radius_squared && d < radius_squared - tolerance;
    }

    double depth_slack() const { return std::max(radius_squared * 1e-8, 0.000001); }

    // Closest horizontal approach of the centre's path S -> E to the axis.
    double closest_horizontal_squared(Vec s, Vec e) const {
        const double mx = e.x - s.x, my = e.y - s.y;
        const double move = mx * mx + my * my;
        // A purely vertical move has no horizontal direction to project on and would divide by
        // zero below.
        if (move <= kPointAxisSquared) return horizontal_squared(s, cx, cy);
        const double t = clamp01(((cx - s.x) * mx + (cy - s.y) * my) / move);
        return horizontal_squared(Vec{s.x + mx * t, s.y + my * t, 0.0}, cx, cy);
    }

    double path_distance_squared(Vec s, Vec e) const {
        return segment_distance_squared(s, e, Vec{cx, cy, cz - half_length}, Vec{cx, cy, cz + half_length});
    }
};

bool finite_all(std::initializer_list<float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

CapsuleSweepResult make_result(CapsuleSweepStatus status, const ActorCapsule* capsule, std::int64_t index,
                               std::uint8_t egress) {
    CapsuleSweepResult result;
    result.status = status;
    result.egress = egress;
    if (capsule != nullptr) {
        result.collider_id = capsule->id;
        result.collider_index = index;
        result.collider_kind = static_cast<std::uint8_t>(capsule->kind & 0xFFu);
    }
    return result;
}

}  // namespace

bool sweep_query_is_valid(const CapsuleSweepQuery& q) {
    // A radius equal to the half height is allowed and makes the query a sphere.
    return finite_all({q.start_x, q.start_y, q.start_z, q.end_x, q.end_y, q.end_z, q.radius, q.half_height}) &&
           q.radius > 0.0f && q.radius <= q.half_height;
}

namespace detail {

// Returns true when the scan must stop, with the reason in out. False means this capsule lets the
// move through, possibly after setting scan.egress.
bool sweep_one_capsule(SweepScan& scan, const ActorCapsule& capsule, std::int64_t index, CapsuleSweepResult& out) {
    const CapsuleSweepQuery& q = scan.query;
    // Checked before validity, so a malformed capsule in another dimension does not end the sweep.
    if (capsule.dimension != q.dimension) return false;
    if (!capsule_is_valid(capsule)) {
        out = make_result(CapsuleSweepStatus::invalid_collider, &capsule, index, scan.egress);
        return true;
    }
    const Combined p(capsule, q.radius, q.half_height);
    const Vec s{q.start_x, q.start_y, q.start_z};
    const Vec e{q.end_x, q.end_y, q.end_z};
    const double d_start = p.depth(s);
    const double d_end = p.depth(e);
    const bool start_overlaps = p.overlaps(s, d_start);
    const bool end_overlaps = p.overlaps(e, d_end);
    const Vec move = e - s;
    // Moving out means starting inside and ending no deeper, within a small slack for rounding.
    const bool moving_out = start_overlaps && dot(move, move) > kMinMoveSquared && d_start <= d_end + p.depth_slack();

    if (end_overlaps && !moving_out) {
        out = make_result(CapsuleSweepStatus::blocked_at_end, &capsule, index, scan.egress);
        return true;
    }
    // In this mode the path between the two points is not tested, only the end.
    if (q.mode == kSweepEndOnly) {
        if (end_overlaps) scan.egress = 1;
        return false;
    }
    // A cheap early exit: a path that stays outside the radius seen from above cannot touch at any
    // height.
    if (p.closest_horizontal_squared(s, e) >= p.radius_squared) return false;
    const double path = p.path_distance_squared(s, e);
    if (path >= p.radius_squared - p.tolerance) return false;
    // The path must also stay no deeper than the start. With C = 2500, a level move from 40 units
    // on one side to 45 on the other counts as moving out, since 1600 <= 2025, but it crosses the
    // axis at distance 0 and is blocked.
    if (moving_out && d_start <= path + p.depth_slack()) {
        scan.egress = 1;
        return false;
    }
    out = make_result(CapsuleSweepStatus::blocked_on_path, &capsule, index, scan.egress);
    return true;
}

}  // namespace detail

CapsuleSweepResult sweep_capsule_against_colliders(const CapsuleSweepQuery& query,
                                                   std::span<const ActorCapsule> capsules) {
    if (!sweep_query_is_valid(query)) return make_result(CapsuleSweepStatus::invalid_query, nullptr, -1, 0);
    detail::SweepScan scan{query};
    CapsuleSweepResult result;
    for (std::size_t i = 0; i < capsules.size(); ++i) {
        // The result names the first stopping capsule in span order, which need not be the nearest
        // along the path.
        if (detail::sweep_one_capsule(scan, capsules[i], static_cast<std::int64_t>(i), result)) return result;
    }
    return make_result(CapsuleSweepStatus::clear, nullptr, -1, scan.egress);
}

bool capsules_overlap(const ActorCapsule& a, const ActorCapsule& b) {
    if (!capsule_is_valid(a) || !capsule_is_valid(b) || a.dimension != b.dimension) return false;
    // Capsule a takes the part of the query here, so the sweep's radius and tolerance rules apply
    // to a standing pair too.
    const Combined p(b, a.radius, a.half_height);
    const Vec centre{a.x, a.y, a.z};
    if (horizontal_squared(centre, p.cx, p.cy) >= p.radius_squared) return false;
    return p.axis_distance_squared(centre) < p.radius_squared - p.tolerance;
}

}  // namespace QELMP::Server
