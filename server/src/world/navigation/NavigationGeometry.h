#pragma once
// Navigation obstacles are upright prisms: a convex counter-clockwise polygon in the
// horizontal plane between a lower and an upper Z. This header holds the blocker record,
// the rules a polygon must pass before any blocker is accepted, the geometric tests the
// queries run against one blocker, and the 512-unit cells both blocker grids use.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QELMP::Server {

struct NavigationPoint {
    double x = 0.0;
    double y = 0.0;
};

// One static blocker; its identity is its index in the navigation's blocker vector.
struct NavigationBlocker {
    std::vector<NavigationPoint> polygon;
    double min_z = 0.0;
    double max_z = 0.0;
};

// The answer of a grid query: either "test every blocker of that kind" or the sorted,
// duplicate-free indices (static grid) or ids (script grid) near the area.
struct BlockerCandidates {
    bool scan_all = false;
    std::vector<std::uint64_t> candidates;
};

// Coordinates beyond this magnitude are refused everywhere in navigation.
inline constexpr double kNavigationCoordinateLimit = 10000000.0;
inline constexpr std::size_t kBlockerPolygonMinPoints = 3;
inline constexpr std::size_t kBlockerPolygonMaxPoints = 16;

// Checks the polygon and Z range of a blocker; on failure `error` holds the rule's message.
bool validate_blocker_polygon(const std::vector<NavigationPoint>& polygon, double min_z, double max_z,
                              std::string& error);

// Horizontal-plane geometry; touching counts as intersecting, points on or within
// 0.00001 of a polygon's boundary count as inside.
bool segments_intersect(NavigationPoint a, NavigationPoint b, NavigationPoint c, NavigationPoint d);
double point_polygon_distance_sq(NavigationPoint q, const std::vector<NavigationPoint>& polygon);
double segment_polygon_distance_sq(NavigationPoint a, NavigationPoint b, const std::vector<NavigationPoint>& polygon);

// Does an upright cylinder (disc of squared radius r_sq between bottom and top) touch the
// blocker, standing at centre or swept from a to b?
bool disc_hits_blocker(NavigationPoint centre, double bottom_z, double top_z, double r_sq,
                       const NavigationBlocker& blocker);
bool swept_disc_hits_blocker(NavigationPoint a, NavigationPoint b, double bottom_z, double top_z, double r_sq,
                             const NavigationBlocker& blocker);

// Grid cells: squares of 512 units.
struct NavigationCellRange {
    std::int64_t min_x = 0;
    std::int64_t min_y = 0;
    std::int64_t max_x = 0;
    std::int64_t max_y = 0;
};

// A blocker or query covering more cells than this is not indexed cell by cell.
inline constexpr std::uint64_t kNavigationMaxCellsPerArea = 4096;
// Cell entries the whole index may hold before it falls back to a linear scan.
inline constexpr std::uint64_t kNavigationMaxCellEntries = 1000000;

std::int64_t navigation_cell(double v);
std::uint64_t navigation_cell_key(std::int64_t cell_x, std::int64_t cell_y);
// The cells of a box, or none when a bound is not finite or too far out to have a cell.
std::optional<NavigationCellRange> navigation_cell_range(double min_x, double min_y, double max_x, double max_y);
// The number of cells of a range, or none when the range is reversed or covers more
// than kNavigationMaxCellsPerArea cells.
std::optional<std::uint64_t> navigation_cell_count(const NavigationCellRange& range);
// The bounding box of a polygon's points (of an empty polygon: all zero).
struct NavigationBounds {
    double min_x = 0.0;
    double min_y = 0.0;
    double max_x = 0.0;
    double max_y = 0.0;
};
NavigationBounds polygon_bounds(const std::vector<NavigationPoint>& polygon);

// The cells of a polygon's bounding box (none for an empty polygon or one without cells).
std::optional<NavigationCellRange> polygon_cell_range(const std::vector<NavigationPoint>& polygon);

// Every cell key of a range, rows by y, columns by x.
template <typename Visit>
void for_each_navigation_cell(const NavigationCellRange& range, Visit&& visit) {
    for (std::int64_t y = range.min_y; y <= range.max_y; ++y) {
        for (std::int64_t x = range.min_x; x <= range.max_x; ++x) visit(navigation_cell_key(x, y));
    }
}

}  // namespace QELMP::Server
