#pragma once
// What the navigation's query files share and nothing else includes: the input limits of the
// queries, the walk over the blockers near an area, and the per-search cache that resolves the
// cells of a path search's area once, so that the many small tests of one search do no hash
// lookups. A test over the cache tests the same blockers the grids would give it.
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "world/navigation/MonsterNavigation.h"

namespace QELMP::Server::NavigationQuery {

inline constexpr double kEpsilon = 0.00001;
inline constexpr double kMaxRadius = 5000.0;
inline constexpr double kMaxHalfHeight = 10000.0;
inline constexpr double kMaxStepHeight = 10000.0;

inline bool valid_position(const NavigationPosition& p) {
    for (const float v : {p.x, p.y, p.z}) {
        if (!std::isfinite(v) || std::fabs(static_cast<double>(v)) > kNavigationCoordinateLimit) return false;
    }
    return true;
}
// Negative zero counts as zero.
inline bool valid_radius(double r) { return std::isfinite(r) && r >= 0.0 && r <= kMaxRadius; }
inline bool valid_half_height(double h) { return std::isfinite(h) && h > 0.0 && h <= kMaxHalfHeight; }
inline bool valid_step_height(double s) { return std::isfinite(s) && s >= 0.0 && s <= kMaxStepHeight; }

inline bool uses_static(NavigationCollisionMode mode) { return mode != NavigationCollisionMode::custom; }
inline bool uses_script(NavigationCollisionMode mode) { return mode != NavigationCollisionMode::builtin; }

inline double distance_3d(const NavigationPosition& a, const NavigationPosition& b) {
    const double dx = static_cast<double>(b.x) - a.x;
    const double dy = static_cast<double>(b.y) - a.y;
    const double dz = static_cast<double>(b.z) - a.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace QELMP::Server::NavigationQuery

namespace QELMP::Server {

// A query's body with what every test of it needs worked out once.
struct NavigationBody {
    double radius = 0.0;
    double radius_sq = 0.0;
    double reach = 0.0;  // half side of the box around a point that holds every hit
    double half_height = 0.0;
    double step_height = 0.0;

    static NavigationBody of(double radius, double half_height, double step_height = 0.0) {
        const double radius_sq = radius * radius;
        return {radius, radius_sq, std::sqrt(radius_sq + NavigationQuery::kEpsilon), half_height, step_height};
    }
};

// The blockers of every navigation cell of one search's area, for one collision mode.
class NavigationSearchCache {
public:
    // None when an index it would read is a linear scan or the area has too many cells.
    static std::optional<NavigationSearchCache> build(const MonsterNavigation& navigation, NavigationCollisionMode mode,
                                                      double min_x, double min_y, double max_x, double max_y);

    // Whether any cached blocker near the box gives hit(blocker); none when the box leaves the
    // cached area. A blocker whose bounding box misses the query box cannot be hit by it (the
    // box is the query's shape widened past its tolerance), so it is passed over unasked.
    template <typename Hit>
    std::optional<bool> any(double min_x, double min_y, double max_x, double max_y, Hit&& hit) const {
        constexpr double kCellScale = 1.0 / 512.0;
        const double x0 = std::floor(min_x * kCellScale), x1 = std::floor(max_x * kCellScale);
        const double y0 = std::floor(min_y * kCellScale), y1 = std::floor(max_y * kCellScale);
        if (!(x0 >= low_x_ && x1 <= high_x_ && y0 >= low_y_ && y1 <= high_y_)) return std::nullopt;
        const auto cx0 = static_cast<std::int64_t>(x0), cx1 = static_cast<std::int64_t>(x1);
        const auto cy0 = static_cast<std::int64_t>(y0), cy1 = static_cast<std::int64_t>(y1);
        for (std::int64_t y = cy0; y <= cy1; ++y) {
            for (std::int64_t x = cx0; x <= cx1; ++x) {
                for (const CachedBlocker& cached : blockers_[index(x, y)]) {
                    if (cached.min_x > max_x || cached.max_x < min_x || cached.min_y > max_y || cached.max_y < min_y)
                        continue;
                    if (hit(*cached.blocker)) return true;
                }
            }
        }
        return false;
    }

private:
    std::size_t index(std::int64_t x, std::int64_t y) const {
        return static_cast<std::size_t>((y - cells_.min_y) * width_ + (x - cells_.min_x));
    }

    struct CachedBlocker {
        const NavigationBlocker* blocker;
        double min_x, min_y, max_x, max_y;
    };
    void add(std::vector<CachedBlocker>& list, const NavigationBlocker& blocker);

    NavigationCellRange cells_;
    double low_x_ = 0, low_y_ = 0, high_x_ = 0, high_y_ = 0;  // cells_ as doubles
    std::int64_t width_ = 0;
    std::vector<std::vector<CachedBlocker>> blockers_;
};

// Steps 8 and 9 of a path search: the cell size and the grid around start and goal.
struct MonsterNavigation::SearchGrid {
    double cell = 0.0;
    double margin = 0.0;
    std::int64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    std::uint64_t nx = 0, ny = 0;
};

template <typename Hit>
bool MonsterNavigation::any_static_candidate(double min_x, double min_y, double max_x, double max_y, Hit&& hit) const {
    const std::optional<NavigationCellRange> range = navigation_cell_range(min_x, min_y, max_x, max_y);
    if (static_linear_scan_ || !range || !navigation_cell_count(*range)) {
        for (const NavigationBlocker& blocker : static_blockers_) {
            if (hit(blocker)) return true;
        }
        return false;
    }
    for (const std::uint64_t i : static_oversized_) {
        if (hit(static_blockers_[i])) return true;
    }
    for (std::int64_t y = range->min_y; y <= range->max_y; ++y) {
        for (std::int64_t x = range->min_x; x <= range->max_x; ++x) {
            if (!static_filled_.may_hold(x, y)) continue;
            const auto cell = static_cells_.find(navigation_cell_key(x, y));
            if (cell == static_cells_.end()) continue;
            for (const std::uint64_t i : cell->second) {
                if (hit(static_blockers_[i])) return true;
            }
        }
    }
    return false;
}

// hit receives a ScriptEntry, enabled or not: the caller decides which take part.
template <typename Hit>
bool MonsterNavigation::any_script_candidate(double min_x, double min_y, double max_x, double max_y, Hit&& hit) const {
    if (script_blockers_.empty()) return false;
    const std::optional<NavigationCellRange> range = navigation_cell_range(min_x, min_y, max_x, max_y);
    if (script_linear_scan_ || !range || !navigation_cell_count(*range)) {
        for (const auto& [id, entry] : script_blockers_) {
            if (hit(entry)) return true;
        }
        return false;
    }
    for (std::int64_t y = range->min_y; y <= range->max_y; ++y) {
        for (std::int64_t x = range->min_x; x <= range->max_x; ++x) {
            const auto cell = script_cells_.find(navigation_cell_key(x, y));
            if (cell == script_cells_.end()) continue;
            for (const std::uint64_t id : cell->second) {
                const auto entry = script_blockers_.find(id);
                if (entry != script_blockers_.end() && hit(entry->second)) return true;
            }
        }
    }
    return false;
}

}  // namespace QELMP::Server
