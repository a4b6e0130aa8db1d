/*
 * Checks the navigation settings, builds the grid index over the static blockers and turns a query
 * box into a list of blockers worth testing. Each blocker is entered in every cell its polygon's
 * range covers; one without a usable cell count goes to an oversized list, and too many entries in
 * all switch the index to a linear scan. Static and script queries share one gathering routine.
 * The index stores positions in static_blockers_, so it must be rebuilt whenever that vector
 * changes. Candidates are chosen by cell only, so a caller still has to run the exact geometric
 * test.
 */
#include "world/navigation/MonsterNavigation.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace QELMP::Server {
namespace {

// Both bounds are inclusive; NaN and infinities are refused.
bool finite_between(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

}  // namespace

bool navigation_settings_valid(const MonsterNavigationSettings& s) {
    // The cell size is checked first because it is then the lower bound of the path distance: with
    // cells of 50, distances from 50 to 1000000 pass. The slope stays below 89 degrees, which
    // keeps its tangent finite and moderate.
    return finite_between(s.path_cell_size, 5.0f, 1000.0f) && finite_between(s.min_search_margin, 0.0f, 50000.0f) &&
           std::isfinite(s.max_slope_degrees) && s.max_slope_degrees >= 0.0f && s.max_slope_degrees < 89.0f &&
           finite_between(s.max_path_distance, s.path_cell_size, 1000000.0f) && s.search_cell_budget >= 64 &&
           s.search_cell_budget <= 1000000 && s.script_blocker_capacity >= 1 && s.script_blocker_capacity <= 65536 &&
           s.script_blocker_capacity_per_resource >= 1 &&
           s.script_blocker_capacity_per_resource <= s.script_blocker_capacity;
}

// The tangent is climb per unit of horizontal distance, so 45 degrees gives about 1. It is worked
// out once here, so it would go stale if settings_ changed later.
MonsterNavigation::MonsterNavigation(MonsterNavigationSettings settings)
    : settings_(settings),
      slope_tangent_(std::tan(static_cast<double>(settings.max_slope_degrees) * std::numbers::pi / 180.0)) {}

MonsterNavigation MonsterNavigation::make_test_navigation(std::vector<NavigationBlocker> blockers,
                                                          MonsterNavigationSettings settings) {
    if (!navigation_settings_valid(settings))
        throw std::invalid_argument("MonsterNavigation test settings are invalid");
    if (blockers.size() > kMaxTestBlockers) throw std::invalid_argument("too many test navigation blockers");
    std::string rule;
    for (std::size_t i = 0; i < blockers.size(); ++i) {
        // Must come before the index is built, which dereferences each polygon's cell range
        // without a check.
        if (!validate_blocker_polygon(blockers[i].polygon, blockers[i].min_z, blockers[i].max_z, rule))
            throw std::invalid_argument("test blocker[" + std::to_string(i) + "]: " + rule);
    }
    MonsterNavigation navigation(settings);
    navigation.static_blockers_ = std::move(blockers);
    navigation.build_static_index();
    // Set for an empty blocker list too, so a world without blockers still counts as loaded.
    navigation.loaded_ = true;
    return navigation;
}

void MonsterNavigation::build_static_index() {
    // Starting from empty containers lets the build run again without leaving old positions
    // behind.
    static_cells_.clear();
    static_oversized_.clear();
    static_linear_scan_ = false;
    // Counts cell entries, not blockers: one that covers 3 by 4 cells adds 12.
    std::uint64_t entries = 0;
    for (std::uint64_t i = 0; i < static_blockers_.size(); ++i) {
        // Accepted polygons are finite and in bounds, so the range always exists.
        const NavigationCellRange range = *polygon_cell_range(static_blockers_[i].polygon);
        const std::optional<std::uint64_t> cells = navigation_cell_count(range);
        if (!cells) {
            // Queries that use the grid add this list to their candidates, so the blocker is still
            // tested although no cell names it.
            static_oversized_.push_back(i);
            continue;
        }
        // Subtracting from the limit avoids an overflowing sum; entries never exceeds the limit,
        // so the difference cannot wrap.
        if (*cells > kNavigationMaxCellEntries - entries) {
            // Too many entries in all: every static query tests every blocker instead.
            static_cells_.clear();
            static_oversized_.clear();
            static_linear_scan_ = true;
            // With no bits, may_hold answers true for every cell, so a stale bitmap cannot hide a
            // blocker.
            static_filled_ = {};
            return;
        }
        entries += *cells;
        for_each_navigation_cell(range, [&](std::uint64_t key) { static_cells_[key].push_back(i); });
    }
    build_static_bits();
}

void MonsterNavigation::build_static_bits() {
    // Caps the bitmap at 16777216 cells, which is 2 MiB.
    constexpr std::int64_t kMostBits = std::int64_t{1} << 24;
    static_filled_ = {};
    // Without cells the extremes below would keep their start values and the width would overflow.
    if (static_cells_.empty()) return;
    // A key holds the cell coordinates as 32-bit values.
    const auto cell_x = [](std::uint64_t key) { return std::int64_t{static_cast<std::int32_t>(key >> 32)}; };
    // The cast through 32 bits restores the sign: a low half of 0xFFFFFFFF is cell -1.
    const auto cell_y = [](std::uint64_t key) { return std::int64_t{static_cast<std::int32_t>(key & 0xFFFFFFFFu)}; };
    std::int64_t min_x = INT64_MAX, min_y = INT64_MAX, max_x = INT64_MIN, max_y = INT64_MIN;
    for (const auto& [key, list] : static_cells_) {
        min_x = std::min(min_x, cell_x(key));
        max_x = std::max(max_x, cell_x(key));
        min_y = std::min(min_y, cell_y(key));
        max_y = std::max(max_y, cell_y(key));
    }
    const std::int64_t width = max_x - min_x + 1, height = max_y - min_y + 1;
    // Dividing avoids overflowing the product. A width of 5000 allows heights up to 3355; beyond
    // that the bitmap stays empty.
    if (width > kMostBits || height > kMostBits / width) return;
    CellBits filled{min_x, min_y, width, height, {}};
    // Rounds up to whole words: 65 cells need two.
    filled.bits.assign(static_cast<std::size_t>((width * height + 63) / 64), 0);
    for (const auto& [key, list] : static_cells_) {
        // Row by row, in the same layout may_hold reads: width 10 and offsets x 5, y 7 give bit
        // 75, which is bit 11 of word 1. Oversized blockers set no bits, so a clear bit says
        // nothing about them.
        const auto bit = static_cast<std::uint64_t>((cell_y(key) - min_y) * width + (cell_x(key) - min_x));
        filled.bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    static_filled_ = std::move(filled);
}

namespace {

using CellMap = std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>;

BlockerCandidates gather_candidates(const CellMap& cells, const std::vector<std::uint64_t>& oversized, bool linear_scan,
                                    double min_x, double min_y, double max_x, double max_y) {
    BlockerCandidates result;
    const std::optional<NavigationCellRange> range = navigation_cell_range(min_x, min_y, max_x, max_y);
    // With scan_all set the candidate list is empty, and the caller must test every blocker rather
    // than none.
    if (linear_scan || !range || !navigation_cell_count(*range)) {
        result.scan_all = true;
        return result;
    }
    result.candidates = oversized;
    for_each_navigation_cell(*range, [&](std::uint64_t key) {
        const auto it = cells.find(key);
        if (it != cells.end()) result.candidates.insert(result.candidates.end(), it->second.begin(), it->second.end());
    });
    // A blocker spanning several cells was added once per cell. Sorting brings the copies
    // together, as unique removes only neighbours, and makes the order independent of the cells
    // visited.
    std::sort(result.candidates.begin(), result.candidates.end());
    result.candidates.erase(std::unique(result.candidates.begin(), result.candidates.end()), result.candidates.end());
    return result;
}

}  // namespace

BlockerCandidates MonsterNavigation::gather_static_candidates(double min_x, double min_y, double max_x,
                                                              double max_y) const {
    return gather_candidates(static_cells_, static_oversized_, static_linear_scan_, min_x, min_y, max_x, max_y);
}

BlockerCandidates MonsterNavigation::gather_script_candidates(double min_x, double min_y, double max_x,
                                                              double max_y) const {
    // Script blockers have no oversized list; the empty vector is static because the shared
    // routine takes a reference.
    static const std::vector<std::uint64_t> kNone;
    return gather_candidates(script_cells_, kNone, script_linear_scan_, min_x, min_y, max_x, max_y);
}

}  // namespace QELMP::Server
