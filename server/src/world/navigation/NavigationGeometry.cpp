/*
 * Checks blocker prisms before they are accepted, answers distance and touch questions about one
 * prism, and maps coordinates to grid cells. The hit tests first compare Z ranges and then squared
 * horizontal distances, which are zero once a point is inside or a segment crosses. Those distance
 * functions check neither winding nor convexity themselves: they rely on a polygon that
 * validate_blocker_polygon has passed. The cell functions build on one another, from a bounding
 * box to a cell range to a bounded cell count. Nothing here keeps state between calls.
 */
#include "world/navigation/NavigationGeometry.h"

#include <algorithm>
#include <cmath>

namespace QELMP::Server {
namespace {

// Serves both as a length, in the box and Z tests, and as a bound on cross products, which are
// areas.
constexpr double kEpsilon = 0.00001;
// Two points this close (squared) are the same point.
constexpr double kSamePointDistanceSq = kEpsilon * kEpsilon;
// A power of two, so scaling by it is exact and a coordinate of exactly 512 lands in cell 1, not
// just below it.
constexpr double kCellScale = 1.0 / 512.0;
// Beyond this a coordinate has no cell that fits the arithmetic of the grid.
constexpr double kCellCoordinateLimit = 1.0e15;

// Twice the signed area of triangle o, a, b: positive when b lies left of the direction o to a.
// For (0,0), (1,0), (0,1) it is 1.
double cross(NavigationPoint o, NavigationPoint a, NavigationPoint b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

double distance_sq(NavigationPoint a, NavigationPoint b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    return dx * dx + dy * dy;
}

bool in_range(double v) { return std::isfinite(v) && std::fabs(v) <= kNavigationCoordinateLimit; }

// The tolerance bounds an area, so the distance at which r still counts as collinear shrinks as
// p-q grows: 0.00001 for a segment of length 1, a hundredth of that for length 100.
int orientation(NavigationPoint p, NavigationPoint q, NavigationPoint r) {
    const double c = cross(p, q, r);
    if (c > kEpsilon) return 1;
    if (c < -kEpsilon) return -1;
    return 0;
}

// Is r inside the bounding box of segment p-q, widened by the tolerance?
bool within_segment_box(NavigationPoint p, NavigationPoint q, NavigationPoint r) {
    return r.x >= std::min(p.x, q.x) - kEpsilon && r.x <= std::max(p.x, q.x) + kEpsilon &&
           r.y >= std::min(p.y, q.y) - kEpsilon && r.y <= std::max(p.y, q.y) + kEpsilon;
}

double point_segment_distance_sq(NavigationPoint q, NavigationPoint a, NavigationPoint b) {
    const double len_sq = distance_sq(a, b);
    // A segment shrunk to a point has no direction; returning here also keeps the division below
    // away from zero.
    if (len_sq <= kSamePointDistanceSq) return distance_sq(q, a);
    const double t = std::clamp(((q.x - a.x) * (b.x - a.x) + (q.y - a.y) * (b.y - a.y)) / len_sq, 0.0, 1.0);
    return distance_sq(q, {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)});
}

// Needs counter-clockwise order, where the inside is left of every edge. An empty polygon has no
// edge to fail and so counts as containing q.
bool inside_convex_polygon(NavigationPoint q, const std::vector<NavigationPoint>& polygon) {
    const std::size_t n = polygon.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (cross(polygon[i], polygon[(i + 1) % n], q) < -kEpsilon) return false;
    }
    return true;
}

bool z_overlaps(double bottom_z, double top_z, const NavigationBlocker& blocker) {
    return top_z >= blocker.min_z - kEpsilon && bottom_z - kEpsilon <= blocker.max_z;
}

bool fail(std::string& error, const char* message) {
    error = message;
    return false;
}

// Rules 3 to 5 of a polygon: point bounds, duplicates, self-intersection. The signed
// area (twice) comes back through area2.
bool check_points(const std::vector<NavigationPoint>& polygon, double& area2, std::string& error) {
    const std::size_t n = polygon.size();
    area2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const NavigationPoint p = polygon[i];
        const NavigationPoint next = polygon[(i + 1) % n];
        if (!in_range(p.x) || !in_range(p.y))
            return fail(error, "blocker polygon contains a non-finite or out-of-bounds point");
        if (distance_sq(p, next) <= kSamePointDistanceSq)
            return fail(error, "blocker polygon contains duplicate adjacent points");
        // Shoelace sum. The square (0,0), (2,0), (2,2), (0,2) adds 0, 4, 4 and 0, giving 8 for an
        // area of 4; clockwise order would give -8.
        area2 += p.x * next.y - p.y * next.x;
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (distance_sq(polygon[i], polygon[j]) <= kSamePointDistanceSq)
                return fail(error, "blocker polygon contains duplicate points");
        }
    }
    // Neighbouring edges share a point, and segments_intersect counts touching, so j starts two
    // edges on.
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 2; j < n; ++j) {
            if (i == 0 && j == n - 1) continue;  // shares point 0 with edge 0
            if (segments_intersect(polygon[i], polygon[(i + 1) % n], polygon[j], polygon[(j + 1) % n]))
                return fail(error, "blocker polygon must not self-intersect");
        }
    }
    return true;
}

// Left turns alone do not prove a simple outline, since a pentagram also turns left at each point;
// check_points must have ruled out crossings first.
bool check_convexity(const std::vector<NavigationPoint>& polygon, std::string& error) {
    const std::size_t n = polygon.size();
    for (std::size_t i = 0; i < n; ++i) {
        const NavigationPoint p = polygon[(i + n - 1) % n];
        const NavigationPoint c = polygon[i];
        const NavigationPoint nx = polygon[(i + 1) % n];
        const double turn = cross(p, c, nx);
        // Grows with the edge lengths to absorb rounding: two edges of 100 allow 0.0001, while two
        // of 10 fall back to kEpsilon.
        const double tolerance =
            std::max(std::sqrt(distance_sq(p, c)) * std::sqrt(distance_sq(c, nx)) * 0.00000001, kEpsilon);
        if (turn < -tolerance) return fail(error, "blocker polygon must be convex and counter-clockwise");
        // A collinear point is accepted while the outline keeps going forward; a negative dot
        // product means it doubles back on itself.
        const double forward = (c.x - p.x) * (nx.x - c.x) + (c.y - p.y) * (nx.y - c.y);
        if (std::fabs(turn) <= tolerance && forward <= 0.0)
            return fail(error, "blocker polygon must not backtrack along an edge");
    }
    return true;
}

}  // namespace

bool validate_blocker_polygon(const std::vector<NavigationPoint>& polygon, double min_z, double max_z,
                              std::string& error) {
    if (!in_range(min_z) || !in_range(max_z) || min_z > max_z) return fail(error, "blocker has invalid Z bounds");
    if (polygon.size() < kBlockerPolygonMinPoints || polygon.size() > kBlockerPolygonMaxPoints)
        return fail(error, "blocker polygon vertex count is outside 3..16");
    double area2 = 0.0;
    if (!check_points(polygon, area2, error)) return false;
    if (!(area2 > kEpsilon)) return fail(error, "blocker polygon must have positive counter-clockwise area");
    return check_convexity(polygon, error);
}

bool segments_intersect(NavigationPoint a, NavigationPoint b, NavigationPoint c, NavigationPoint d) {
    const int o1 = orientation(a, b, c);
    const int o2 = orientation(a, b, d);
    const int o3 = orientation(c, d, a);
    const int o4 = orientation(c, d, b);
    // Each segment's ends lie on different sides of the other. Collinear overlaps give four zeros
    // and are left to the box tests below.
    if (o1 != o2 && o3 != o4) return true;
    return (o1 == 0 && within_segment_box(a, b, c)) || (o2 == 0 && within_segment_box(a, b, d)) ||
           (o3 == 0 && within_segment_box(c, d, a)) || (o4 == 0 && within_segment_box(c, d, b));
}

double point_polygon_distance_sq(NavigationPoint q, const std::vector<NavigationPoint>& polygon) {
    if (inside_convex_polygon(q, polygon)) return 0.0;
    const std::size_t n = polygon.size();
    double best = INFINITY;
    for (std::size_t i = 0; i < n; ++i)
        best = std::min(best, point_segment_distance_sq(q, polygon[i], polygon[(i + 1) % n]));
    return best;
}

double segment_polygon_distance_sq(NavigationPoint a, NavigationPoint b, const std::vector<NavigationPoint>& polygon) {
    if (inside_convex_polygon(a, polygon) || inside_convex_polygon(b, polygon)) return 0.0;
    // Two segments that do not meet are closest at an end of one of them. This line covers a and b
    // against the edges; the loop covers the polygon's points against a-b.
    double best = std::min(point_polygon_distance_sq(a, polygon), point_polygon_distance_sq(b, polygon));
    const std::size_t n = polygon.size();
    for (std::size_t i = 0; i < n; ++i) {
        const NavigationPoint v = polygon[i];
        const NavigationPoint w = polygon[(i + 1) % n];
        if (segments_intersect(a, b, v, w)) return 0.0;
        best = std::min({best, point_segment_distance_sq(v, a, b), point_segment_distance_sq(w, a, b)});
    }
    return best;
}

bool disc_hits_blocker(NavigationPoint centre, double bottom_z, double top_z, double r_sq,
                       const NavigationBlocker& blocker) {
    // The tolerance is added to the squared radius, so a disc that just touches is a hit even with
    // a radius of zero.
    return z_overlaps(bottom_z, top_z, blocker) &&
           point_polygon_distance_sq(centre, blocker.polygon) <= r_sq + kEpsilon;
}

bool swept_disc_hits_blocker(NavigationPoint a, NavigationPoint b, double bottom_z, double top_z, double r_sq,
                             const NavigationBlocker& blocker) {
    return z_overlaps(bottom_z, top_z, blocker) &&
           segment_polygon_distance_sq(a, b, blocker.polygon) <= r_sq + kEpsilon;
}

// Floor, not truncation, keeps cells equally wide across zero: -1 falls in cell -1 and 511 in cell
// 0. The caller must pass a finite value whose cell fits 64 bits.
std::int64_t navigation_cell(double v) { return static_cast<std::int64_t>(std::floor(v * kCellScale)); }

std::uint64_t navigation_cell_key(std::int64_t cell_x, std::int64_t cell_y) {
    // Through u32 first: shifting a negative signed value is not what we mean here.
    const auto x = static_cast<std::uint32_t>(cell_x);
    const auto y = static_cast<std::uint32_t>(cell_y);
    // Cell (1, -1) becomes 0x1FFFFFFFF. Cells 2^32 apart would share a key, but coordinates within
    // kNavigationCoordinateLimit stay within 19532 cells of zero.
    return (static_cast<std::uint64_t>(x) << 32) + y;
}

std::optional<NavigationCellRange> navigation_cell_range(double min_x, double min_y, double max_x, double max_y) {
    for (double v : {min_x, min_y, max_x, max_y}) {
        // Keeps the cast in navigation_cell defined. A reversed box is not refused here;
        // navigation_cell_count does that.
        if (!std::isfinite(v) || std::fabs(v) > kCellCoordinateLimit) return std::nullopt;
    }
    return NavigationCellRange{navigation_cell(min_x), navigation_cell(min_y), navigation_cell(max_x),
                               navigation_cell(max_y)};
}

std::optional<std::uint64_t> navigation_cell_count(const NavigationCellRange& range) {
    if (range.max_x < range.min_x || range.max_y < range.min_y) return std::nullopt;
    const auto sx = static_cast<std::uint64_t>(range.max_x - range.min_x);
    const auto sy = static_cast<std::uint64_t>(range.max_y - range.min_y);
    if (sx >= kNavigationMaxCellsPerArea || sy >= kNavigationMaxCellsPerArea) return std::nullopt;
    // Compares by division instead of multiplying. With sy = 63 the quotient is 64, so sx = 63
    // passes with exactly 4096 cells and sx = 64 is refused.
    if (sx >= kNavigationMaxCellsPerArea / (sy + 1)) return std::nullopt;
    return (sx + 1) * (sy + 1);
}

NavigationBounds polygon_bounds(const std::vector<NavigationPoint>& polygon) {
    if (polygon.empty()) return {};
    // Starts from a real point; starting from zeros would stretch the box to the origin.
    NavigationBounds bounds{polygon.front().x, polygon.front().y, polygon.front().x, polygon.front().y};
    for (const NavigationPoint& p : polygon) {
        bounds.min_x = std::min(bounds.min_x, p.x);
        bounds.min_y = std::min(bounds.min_y, p.y);
        bounds.max_x = std::max(bounds.max_x, p.x);
        bounds.max_y = std::max(bounds.max_y, p.y);
    }
    return bounds;
}

std::optional<NavigationCellRange> polygon_cell_range(const std::vector<NavigationPoint>& polygon) {
    // Without this, the all-zero bounds of an empty polygon would claim cell (0, 0).
    if (polygon.empty()) return std::nullopt;
    const NavigationBounds bounds = polygon_bounds(polygon);
    return navigation_cell_range(bounds.min_x, bounds.min_y, bounds.max_x, bounds.max_y);
}

}  // namespace QELMP::Server
