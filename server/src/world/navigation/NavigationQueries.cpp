// The navigation's yes/no queries (placement, straight move, sight) and the revalidation of
// stored paths against the script blocker change log. All are read-only and never throw.
#include <algorithm>
#include <cmath>

#include "world/navigation/MonsterNavigation.h"
#include "world/navigation/NavigationQuerySupport.h"

namespace QELMP::Server {

using namespace NavigationQuery;

namespace {

// Two boxes overlap when no face is farther apart than the tolerance.
struct Box3 {
    // Edges are absolute world coordinates held as doubles, although the positions they are made
    // from are floats, so adding a radius or half height loses nothing to float rounding.
    double min_x, min_y, min_z, max_x, max_y, max_z;
};

bool overlaps(const Box3& a, const ScriptBlockerArea& b) {
    return a.min_x <= b.max_x + kEpsilon && b.min_x <= a.max_x + kEpsilon && a.min_y <= b.max_y + kEpsilon &&
           b.min_y <= a.max_y + kEpsilon && a.min_z <= b.max_z + kEpsilon && b.min_z <= a.max_z + kEpsilon;
}

// Box around a body moving from a to b. The position's z is the middle of the body, so the half
// height goes both ways. On a diagonal segment the box also takes in corners the body never
// enters. With a equal to b it is the box of a single placement.
Box3 segment_box(const NavigationPosition& a, const NavigationPosition& b, double radius, double half_height) {
    return {std::min<double>(a.x, b.x) - radius,      std::min<double>(a.y, b.y) - radius,
            std::min<double>(a.z, b.z) - half_height, std::max<double>(a.x, b.x) + radius,
            std::max<double>(a.y, b.y) + radius,      std::max<double>(a.z, b.z) + half_height};
}

// The answer whenever the log cannot tell, bad input included. Both touched flags are set, so a
// caller that reads only the flags still treats the path as affected.
constexpr PathRevalidation kNoHistory{false, true, true};
constexpr PathRevalidation kUntouched{true, false, false};

// Ceil of v / cell and floor, as the search grid counts its cells.
bool cell_span(double low, double high, double cell, std::int64_t& first, std::int64_t& last) {
    // Rounding goes outwards on both sides, so the span covers the whole range: -250 to 250 with a
    // cell of 100 gives -3 to 3.
    const double a = std::floor(low / cell);
    const double b = std::ceil(high / cell);
    // Just under 2^53, up to which a double holds every integer exactly; the casts below are then
    // exact and in range. The same check turns away NaN and infinity.
    constexpr double kLimit = 9.0e15;
    if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a) > kLimit || std::fabs(b) > kLimit) return false;
    first = static_cast<std::int64_t>(a);
    last = static_cast<std::int64_t>(b);
    return last >= first;
}

}  // namespace

// Decides by height difference alone whether a move is too steep. The absolute value is taken, so
// going down is bounded just like going up.
bool MonsterNavigation::slope_allows(const NavigationPosition& a, const NavigationPosition& b,
                                     float step_height) const {
    const double rise = std::fabs(static_cast<double>(b.z) - a.z);
    // The step alone may be enough; the climb over the distance only adds to it.
    if (static_cast<double>(step_height) + kEpsilon >= rise) return true;
    const double dx = static_cast<double>(b.x) - a.x;
    const double dy = static_cast<double>(b.y) - a.y;
    const double h = std::sqrt(dx * dx + dy * dy);
    double allowance = step_height;
    // Moves of one unit or less across the ground get the step height only. Beyond that the slope
    // adds to it: with a step of 40 and a tangent of 1, a rise of 100 over 80 units passes, since
    // 120 are allowed.
    if (h > 1.0) allowance += h * slope_tangent_;
    return allowance + kEpsilon >= rise;
}

template <typename Hit>
bool MonsterNavigation::any_blocker_hit(double min_x, double min_y, double max_x, double max_y,
                                        NavigationCollisionMode mode, const NavigationSearchCache* cache,
                                        Hit&& hit) const {
    // A cache answer is final, false included; only a box that leaves the cached area falls
    // through to the grids. The mode is not compared with the cache's and no enabled test is made
    // on this path, so the cache must have been built for this same mode and hold only blockers
    // that take part.
    if (cache != nullptr) {
        if (const std::optional<bool> found = cache->any(min_x, min_y, max_x, max_y, hit)) return *found;
    }
    if (uses_static(mode) && any_static_candidate(min_x, min_y, max_x, max_y, hit)) return true;
    // Script candidates arrive enabled or not, so the disabled ones are dropped here before hit
    // sees the bare shape.
    return uses_script(mode) && any_script_candidate(min_x, min_y, max_x, max_y, [&](const auto& entry) {
               return entry.record.enabled && hit(entry.shape);
           });
}

// Checks no input; callers must have validated the position and body.
bool MonsterNavigation::placement_clear(const NavigationPosition& position, NavigationCollisionMode mode,
                                        const NavigationBody& body, const NavigationSearchCache* cache) const {
    const NavigationPoint centre{position.x, position.y};
    const double bottom = static_cast<double>(position.z) - body.half_height;
    const double top = static_cast<double>(position.z) + body.half_height;
    // The box uses reach, not radius, because candidates outside it may be skipped unasked. With a
    // radius of 0 the reach is still about 0.003, which keeps blockers within the hit tolerance
    // among the candidates.
    const double min_x = centre.x - body.reach, min_y = centre.y - body.reach;
    const double max_x = centre.x + body.reach, max_y = centre.y + body.reach;
    const auto hits = [&](const NavigationBlocker& blocker) {
        return disc_hits_blocker(centre, bottom, top, body.radius_sq, blocker);
    };
    return !any_blocker_hit(min_x, min_y, max_x, max_y, mode, cache, hits);
}

bool MonsterNavigation::test_placement(const NavigationPosition& position, NavigationCollisionMode mode, float radius,
                                       float half_height) const {
    // Any mode using the static blockers needs them loaded, while custom works without. Bad input
    // gives the same false as a blocked spot.
    if (mode > NavigationCollisionMode::custom || (uses_static(mode) && !loaded_)) return false;
    if (!valid_position(position) || !valid_radius(radius) || !valid_half_height(half_height)) return false;
    return placement_clear(position, mode, NavigationBody::of(radius, half_height), nullptr);
}

bool MonsterNavigation::move_shape_allows(const NavigationPosition& from, const NavigationPosition& to,
                                          const NavigationBody& body) const {
    // The square root only where the squared length comes near the limit.
    const double limit = settings_.max_path_distance;
    const double dx = static_cast<double>(to.x) - from.x, dy = static_cast<double>(to.y) - from.y;
    const double dz = static_cast<double>(to.z) - from.z;
    const double length_sq = dx * dx + dy * dy + dz * dz;
    // The final comparison is on the length itself, so a move of exactly the limit passes. With a
    // limit of 1000, a squared length up to 999999 skips the root, and 1002001 gives 1001 and is
    // refused.
    if (length_sq > limit * limit * 0.999999 && std::sqrt(length_sq) > limit) return false;
    return slope_allows(from, to, static_cast<float>(body.step_height));
}

// The arithmetic on length and slope comes first, so a move refused by its shape never walks the
// blockers.
bool MonsterNavigation::straight_move_clear(const NavigationPosition& from, const NavigationPosition& to,
                                            NavigationCollisionMode mode, const NavigationBody& body,
                                            const NavigationSearchCache* cache) const {
    if (!move_shape_allows(from, to, body)) return false;
    const NavigationPoint a{from.x, from.y};
    const NavigationPoint b{to.x, to.y};
    // One height band serves the whole move. Going from z 0 to z 100 with a half height of 50
    // tests -50 to 150 everywhere, so a blocker at 120 to 140 beside the start refuses the move
    // although the body there only reaches 50.
    const double bottom = std::min<double>(from.z, to.z) - body.half_height;
    const double top = std::max<double>(from.z, to.z) + body.half_height;
    const double min_x = std::min(a.x, b.x) - body.reach, max_x = std::max(a.x, b.x) + body.reach;
    const double min_y = std::min(a.y, b.y) - body.reach, max_y = std::max(a.y, b.y) + body.reach;
    const auto hits = [&](const NavigationBlocker& blocker) {
        return swept_disc_hits_blocker(a, b, bottom, top, body.radius_sq, blocker);
    };
    return !any_blocker_hit(min_x, min_y, max_x, max_y, mode, cache, hits);
}

bool MonsterNavigation::test_straight_move(const NavigationPosition& from, const NavigationPosition& to,
                                           NavigationCollisionMode mode, float radius, float half_height,
                                           float step_height) const {
    if (mode > NavigationCollisionMode::custom || (uses_static(mode) && !loaded_)) return false;
    // Unlike a placement, a move reads the path distance limit and the slope, so the settings must
    // be valid too.
    if (!navigation_settings_valid(settings_) || !valid_position(from) || !valid_position(to) ||
        !valid_radius(radius) || !valid_half_height(half_height) || !valid_step_height(step_height))
        return false;
    return straight_move_clear(from, to, mode, NavigationBody::of(radius, half_height, step_height), nullptr);
}

// Sight is tested against script blockers only, so the static ones need not be loaded. A radius of
// 0 is a plain line, and bad input counts as no sight.
bool MonsterNavigation::test_line_of_sight(const NavigationPosition& from, const NavigationPosition& to,
                                           float radius) const {
    if (!valid_position(from) || !valid_position(to) || !std::isfinite(radius) || radius < 0.0f) return false;
    const double r = radius;
    const double limit = r * r + kEpsilon;
    const double fx = from.x, fy = from.y, fz = from.z;
    const double dx = static_cast<double>(to.x) - fx, dy = static_cast<double>(to.y) - fy;
    const double dz = static_cast<double>(to.z) - fz;
    const auto blocks = [&](const auto& entry) {
        if (!entry.record.enabled || !entry.record.blocks_sight) return false;
        const double low = entry.shape.min_z - r;
        const double high = entry.shape.max_z + r;
        double enter = 0.0, leave = 1.0;
        // A level line would divide by almost zero below. Its height never changes, so it is
        // either within the blocker's height range for its whole length or not at all.
        if (std::fabs(dz) < 0.000000001) {
            if (fz < low || fz > high) return false;
        } else {
            const double t0 = (low - fz) / dz;
            const double t1 = (high - fz) / dz;
            enter = std::clamp(std::min(t0, t1), 0.0, 1.0);
            leave = std::clamp(std::max(t0, t1), 0.0, 1.0);
            if (enter > leave) return false;
        }
        // Only the piece of the line between the two fractions is measured against the polygon.
        // Rising from z 0 to 200 past a blocker from 50 to 100 with radius 0, that is the piece
        // from 0.25 to 0.5 of the way.
        const NavigationPoint a{fx + dx * enter, fy + dy * enter};
        const NavigationPoint b{fx + dx * leave, fy + dy * leave};
        return segment_polygon_distance_sq(a, b, entry.shape.polygon) <= limit;
    };
    const double min_x = std::min<double>(from.x, to.x) - r, max_x = std::max<double>(from.x, to.x) + r;
    const double min_y = std::min<double>(from.y, to.y) - r, max_y = std::max<double>(from.y, to.y) + r;
    return !any_script_candidate(min_x, min_y, max_x, max_y, blocks);
}

// Lays the grid out relative to the start, which sits at 0,0. False means the cell numbers ran out
// of range; true with fits false means a usable layout that is still over the budget, so callers
// that need the budget kept must read both.
bool MonsterNavigation::plan_search_grid(const NavigationPosition& start, const NavigationPosition& goal, float radius,
                                         SearchGrid& grid, bool& fits) const {
    constexpr int kSizesTried = 8;
    const double dx = static_cast<double>(goal.x) - start.x;
    const double dy = static_cast<double>(goal.y) - start.y;
    grid.cell = settings_.path_cell_size;
    // Worked out once from the configured cell size; enlarging the cells later leaves the margin
    // as it is.
    grid.margin =
        std::max(static_cast<double>(radius) * 4.0 + grid.cell * 2.0, static_cast<double>(settings_.min_search_margin));
    const auto lay_out = [&] {
        if (!cell_span(std::min(0.0, dx) - grid.margin, std::max(0.0, dx) + grid.margin, grid.cell, grid.i0, grid.i1) ||
            !cell_span(std::min(0.0, dy) - grid.margin, std::max(0.0, dy) + grid.margin, grid.cell, grid.j0, grid.j1))
            return false;
        // Both end indices count, so -3 to 3 makes 7. The span check guarantees last >= first, so
        // the count is at least 1 and the division by nx below is sound.
        grid.nx = static_cast<std::uint64_t>(grid.i1 - grid.i0) + 1;
        grid.ny = static_cast<std::uint64_t>(grid.j1 - grid.j0) + 1;
        return true;
    };
    const auto enlarge = [&] {
        const double cells = static_cast<double>(grid.nx) * static_cast<double>(grid.ny);
        // The cell count falls with the square of the cell size, hence the root. 160000 cells
        // against a budget of 40000 scale the cell by 2.02; the extra 1% covers the rounding
        // outwards, and the 5% minimum keeps each try moving.
        grid.cell *= std::max(std::sqrt(cells / static_cast<double>(settings_.search_cell_budget)) * 1.01, 1.05);
    };
    const std::uint64_t budget = settings_.search_cell_budget;
    fits = false;
    for (int size = 0; size < kSizesTried; ++size) {
        if (!lay_out()) return false;
        // Dividing avoids overflow in nx * ny. With a budget of 100 and nx 7 the quotient is 14,
        // so ny 14 fits with 98 cells and ny 15 does not.
        if (!(budget / grid.nx < grid.ny)) {
            fits = true;
            return true;
        }
        if (size + 1 < kSizesTried) enlarge();
    }
    // None fitted: the size one enlargement further, for callers that bound an area by it.
    enlarge();
    return lay_out();
}

// Finds the first change made after the plan. If the log holds revisions 5, 6 and 7 and 4 was
// dropped last, a plan from 4 starts at 0, from 5 at 1, and from 7 at 3, which leaves nothing to
// scan. A plan from 3 has no known start. The index is set exactly when available is true.
std::optional<std::size_t> MonsterNavigation::change_log_start(std::uint64_t planned_revision, bool& available) const {
    available = true;
    if (planned_revision == last_dropped_revision_) return 0;
    // Searched from the newest end, where a recently planned path finds its revision soonest.
    for (std::size_t i = change_log_.size(); i-- > 0;) {
        if (change_log_[i].revision == planned_revision) return i + 1;
    }
    available = false;
    return std::nullopt;
}

namespace {

// Scans the changes from `first` on, setting a flag when an area passes `touches`.
template <typename Touches>
PathRevalidation scan_changes(const std::deque<ScriptBlockerChange>& log, std::size_t first, Touches&& touches) {
    PathRevalidation result = kUntouched;
    for (std::size_t i = first; i < log.size(); ++i) {
        const ScriptBlockerChange& change = log[i];
        // A change can carry both an old and a new area and then may set both flags. A flag
        // already set skips its test, since touches may walk a whole path.
        if (!result.touched_by_added && change.new_area.present && touches(change.new_area))
            result.touched_by_added = true;
        if (!result.touched_by_removed && change.old_area.present && touches(change.old_area))
            result.touched_by_removed = true;
        if (result.touched_by_added && result.touched_by_removed) break;
    }
    return result;
}

}  // namespace

PathRevalidation MonsterNavigation::revalidate_path(std::uint64_t planned_revision, const NavigationPosition& current,
                                                    const NavigationPosition* waypoints, std::size_t waypoint_count,
                                                    float radius, float half_height) const {
    // Comes before the input checks: with no change since the plan, the answer is untouched
    // whatever the other arguments are.
    if (planned_revision == blocker_revision_) return kUntouched;
    if (!valid_position(current) || !valid_radius(radius) || !valid_half_height(half_height)) return kNoHistory;
    if (waypoint_count > 0 && waypoints == nullptr) return kNoHistory;
    for (std::size_t i = 0; i < waypoint_count; ++i) {
        if (!valid_position(waypoints[i])) return kNoHistory;
    }
    // One box around the whole path, starting where the monster stands now, rejects far changes
    // before any leg is looked at.
    Box3 corridor = segment_box(current, current, radius, half_height);
    for (std::size_t i = 0; i < waypoint_count; ++i) {
        const Box3 point = segment_box(waypoints[i], waypoints[i], radius, half_height);
        corridor = {std::min(corridor.min_x, point.min_x), std::min(corridor.min_y, point.min_y),
                    std::min(corridor.min_z, point.min_z), std::max(corridor.max_x, point.max_x),
                    std::max(corridor.max_y, point.max_y), std::max(corridor.max_z, point.max_z)};
    }
    bool available = false;
    const std::optional<std::size_t> first = change_log_start(planned_revision, available);
    if (!available) return kNoHistory;
    return scan_changes(change_log_, *first, [&](const ScriptBlockerArea& area) {
        if (!overlaps(corridor, area)) return false;
        if (waypoint_count == 0) return true;
        // The big box alone would be too coarse. For a path 0,0 to 1000,0 to 1000,1000 it also
        // holds a small change near 200,800, which neither leg's box meets at a radius of 30.
        const NavigationPosition* from = &current;
        for (std::size_t i = 0; i < waypoint_count; ++i) {
            if (overlaps(segment_box(*from, waypoints[i], radius, half_height), area)) return true;
            from = &waypoints[i];
        }
        return false;
    });
}

// Asks whether a change touched the area a search between these points may cover, rather than a
// known path, so one box is enough.
PathRevalidation MonsterNavigation::revalidate_search_area(std::uint64_t planned_revision,
                                                           const NavigationPosition& start,
                                                           const NavigationPosition& goal, float radius,
                                                           float half_height) const {
    if (planned_revision == blocker_revision_) return kUntouched;
    if (!navigation_settings_valid(settings_) || !valid_position(start) || !valid_position(goal) ||
        !valid_radius(radius) || !valid_half_height(half_height))
        return kNoHistory;
    SearchGrid grid;
    bool fits = false;
    // fits is left unread: even a grid over the budget has a margin and cell size that bound the
    // area.
    if (!plan_search_grid(start, goal, radius, grid, fits)) return kNoHistory;
    // The grid's edges are rounded outwards by less than one cell past the margin, and a body on
    // the edge reaches a radius further.
    const double widen = grid.margin + grid.cell + radius;
    const Box3 area{std::min<double>(start.x, goal.x) - widen,       std::min<double>(start.y, goal.y) - widen,
                    std::min<double>(start.z, goal.z) - half_height, std::max<double>(start.x, goal.x) + widen,
                    std::max<double>(start.y, goal.y) + widen,       std::max<double>(start.z, goal.z) + half_height};
    bool available = false;
    const std::optional<std::size_t> first = change_log_start(planned_revision, available);
    if (!available) return kNoHistory;
    return scan_changes(change_log_, *first, [&](const ScriptBlockerArea& changed) { return overlaps(area, changed); });
}

}  // namespace QELMP::Server
