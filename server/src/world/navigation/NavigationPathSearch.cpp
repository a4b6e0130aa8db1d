// Path finding: the quick answers first (no move, a straight move), then an A* search over a
// grid of cells anchored at the start, bounded twice by the cell budget (the grid never holds
// more cells, no more are expanded), and the found chain of cells smoothed into the fewest
// straight moves. Walkability is tested lazily and kept in one byte per cell.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "world/navigation/MonsterNavigation.h"
#include "world/navigation/NavigationQuerySupport.h"

namespace QELMP::Server {

using namespace NavigationQuery;

namespace {

constexpr double kDiagonal = 1.4142135623730951;
constexpr double kVerticalRequest = 1.0000000000000002e-10;
// Goal cells lie within this block of the cell nearest to the goal and within this many cells
// of the goal itself.
constexpr std::int64_t kGoalBlockReach = 3;
constexpr double kGoalCellReach = 3.75;
// A search area with more navigation cells than this is tested through the grids directly.
constexpr std::uint64_t kMaxCachedCells = 1u << 16;

NavigationPathResult status(NavigationPathStatus value) { return {value, {}}; }

// An open entry ordered by f, then h, then g, then cell, then push sequence. f, h and g are
// never negative, so their bit patterns order as their values do; with the cell above bit 40 of
// the last word (cells stay below 2^24, pushes below 2^40) the whole order is two unsigned
// 128-bit comparisons.
__extension__ typedef unsigned __int128 OrderWord;

struct OpenEntry {
    OrderWord f_h;
    OrderWord g_cell_sequence;

    static OpenEntry make(double f, double h, double g, std::uint64_t cell, std::uint64_t sequence) {
        return {(OrderWord{std::bit_cast<std::uint64_t>(f)} << 64) | std::bit_cast<std::uint64_t>(h),
                (OrderWord{std::bit_cast<std::uint64_t>(g)} << 64) | (cell << 40) | sequence};
    }
    double g() const { return std::bit_cast<double>(static_cast<std::uint64_t>(g_cell_sequence >> 64)); }
    std::uint64_t cell() const { return static_cast<std::uint64_t>(g_cell_sequence) >> 40; }
    // Without short-circuit branches: the heap's choices between children are unpredictable.
    bool before(const OpenEntry& o) const {
        return (f_h < o.f_h) | ((f_h == o.f_h) & (g_cell_sequence < o.g_cell_sequence));
    }
};

// A binary min-heap whose pop walks the hole down to a leaf along the lesser children (one
// comparison a level) and lets the last entry rise from there: the last entry mostly belongs
// near the bottom, so this takes about half the comparisons of the usual sift-down. The order
// is total (no two entries are equal), so any correct heap pops the same sequence.
class OpenList {
public:
    bool empty() const { return entries_.empty(); }
    void push(const OpenEntry& entry) {
        entries_.push_back(entry);
        rise(entries_.size() - 1, entry);
    }
    OpenEntry pop() {
        const OpenEntry least = entries_.front();
        const OpenEntry last = entries_.back();
        entries_.pop_back();
        const std::size_t size = entries_.size();
        if (size == 0) return least;
        std::size_t hole = 0;
        for (std::size_t child = 1; child < size; child = hole * 2 + 1) {
            if (child + 1 < size) child += static_cast<std::size_t>(entries_[child + 1].before(entries_[child]));
            entries_[hole] = entries_[child];
            hole = child;
        }
        rise(hole, last);
        return least;
    }

private:
    void rise(std::size_t hole, const OpenEntry& entry) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!entry.before(entries_[parent])) break;
            entries_[hole] = entries_[parent];
            hole = parent;
        }
        entries_[hole] = entry;
    }

    std::vector<OpenEntry> entries_;
};

// Neighbours in the order they are looked at: four straight ones, then four diagonal ones.
struct Step {
    int di, dj;
};
constexpr Step kSteps[8] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 1}, {-1, 1}, {-1, -1}, {1, -1}};

int straight_index(int di, int dj) {
    if (di > 0) return 0;
    if (dj > 0) return 1;
    if (di < 0) return 2;
    return 3;
}

enum CellFlag : std::uint8_t { kWalkKnown = 1, kWalkable = 2, kClosed = 4, kGoal = 8 };

}  // namespace

std::optional<NavigationSearchCache> NavigationSearchCache::build(const MonsterNavigation& navigation,
                                                                  NavigationCollisionMode mode, double min_x,
                                                                  double min_y, double max_x, double max_y) {
    const bool with_static = uses_static(mode), with_script = uses_script(mode);
    if ((with_static && navigation.static_linear_scan_) || (with_script && navigation.script_linear_scan_))
        return std::nullopt;
    const std::optional<NavigationCellRange> range = navigation_cell_range(min_x, min_y, max_x, max_y);
    if (!range || range->max_x < range->min_x || range->max_y < range->min_y) return std::nullopt;
    const auto width = static_cast<std::uint64_t>(range->max_x - range->min_x) + 1;
    const auto height = static_cast<std::uint64_t>(range->max_y - range->min_y) + 1;
    if (width > kMaxCachedCells || height > kMaxCachedCells / width) return std::nullopt;
    NavigationSearchCache cache;
    cache.cells_ = *range;
    cache.low_x_ = static_cast<double>(range->min_x);
    cache.low_y_ = static_cast<double>(range->min_y);
    cache.high_x_ = static_cast<double>(range->max_x);
    cache.high_y_ = static_cast<double>(range->max_y);
    cache.width_ = static_cast<std::int64_t>(width);
    cache.blockers_.resize(width * height);
    for (std::int64_t y = range->min_y; y <= range->max_y; ++y) {
        for (std::int64_t x = range->min_x; x <= range->max_x; ++x) {
            std::vector<CachedBlocker>& list = cache.blockers_[cache.index(x, y)];
            const std::uint64_t key = navigation_cell_key(x, y);
            if (with_static) {
                for (const std::uint64_t i : navigation.static_oversized_)
                    cache.add(list, navigation.static_blockers_[i]);
                if (const auto cell = navigation.static_cells_.find(key); cell != navigation.static_cells_.end()) {
                    for (const std::uint64_t i : cell->second) cache.add(list, navigation.static_blockers_[i]);
                }
            }
            if (with_script) {
                if (const auto cell = navigation.script_cells_.find(key); cell != navigation.script_cells_.end()) {
                    for (const std::uint64_t id : cell->second) {
                        const auto entry = navigation.script_blockers_.find(id);
                        if (entry != navigation.script_blockers_.end() && entry->second.record.enabled)
                            cache.add(list, entry->second.shape);
                    }
                }
            }
        }
    }
    return cache;
}

void NavigationSearchCache::add(std::vector<CachedBlocker>& list, const NavigationBlocker& blocker) {
    const NavigationBounds bounds = polygon_bounds(blocker.polygon);
    list.push_back({&blocker, bounds.min_x, bounds.min_y, bounds.max_x, bounds.max_y});
}

NavigationPathResult MonsterNavigation::find_path(const NavigationPosition& start, const NavigationPosition& goal,
                                                  NavigationCollisionMode mode, float radius, float half_height,
                                                  float step_height) const {
    using Status = NavigationPathStatus;
    if (mode > NavigationCollisionMode::custom) return status(Status::invalid_input);
    if (uses_static(mode) && !loaded_) return status(Status::not_loaded);
    if (!navigation_settings_valid(settings_) || !valid_position(start) || !valid_position(goal) ||
        !valid_radius(radius) || !valid_half_height(half_height) || !valid_step_height(step_height))
        return status(Status::invalid_input);
    if (distance_3d(start, goal) > settings_.max_path_distance) return status(Status::too_far);
    const NavigationBody body = NavigationBody::of(radius, half_height, step_height);
    if (!placement_clear(start, mode, body, nullptr)) return status(Status::start_blocked);
    if (!placement_clear(goal, mode, body, nullptr)) return status(Status::goal_blocked);
    if (!slope_allows(start, goal, step_height)) return status(Status::no_path);
    if (distance_3d(start, goal) <= kEpsilon) return {Status::found, {start}};
    if (straight_move_clear(start, goal, mode, body, nullptr)) return {Status::found, {start, goal}};
    const double dx = static_cast<double>(goal.x) - start.x;
    const double dy = static_cast<double>(goal.y) - start.y;
    if (dx * dx + dy * dy <= kVerticalRequest) return status(Status::no_path);
    return search_path(start, goal, mode, body);
}

NavigationPathResult MonsterNavigation::search_path(const NavigationPosition& start, const NavigationPosition& goal,
                                                    NavigationCollisionMode mode, const NavigationBody& body) const {
    using Status = NavigationPathStatus;
    SearchGrid grid;
    bool fits = false;
    if (!plan_search_grid(start, goal, static_cast<float>(body.radius), grid, fits))
        return status(Status::invalid_input);
    if (!fits) return status(Status::search_limit);
    const double cell = grid.cell;
    const double dx = static_cast<double>(goal.x) - start.x;
    const double dy = static_cast<double>(goal.y) - start.y;
    const double length_sq = dx * dx + dy * dy;
    const std::uint64_t count = grid.nx * grid.ny;

    const double reach = cell + body.reach + 3.0;
    const std::optional<NavigationSearchCache> cache =
        NavigationSearchCache::build(*this, mode, start.x + grid.i0 * cell - reach, start.y + grid.j0 * cell - reach,
                                     start.x + grid.i1 * cell + reach, start.y + grid.j1 * cell + reach);
    const NavigationSearchCache* cached = cache ? &*cache : nullptr;

    const auto cell_i = [&](std::uint64_t n) { return static_cast<std::int64_t>(n % grid.nx) + grid.i0; };
    const auto cell_j = [&](std::uint64_t n) { return static_cast<std::int64_t>(n / grid.nx) + grid.j0; };
    const auto number = [&](std::int64_t i, std::int64_t j) {
        return static_cast<std::uint64_t>(j - grid.j0) * grid.nx + static_cast<std::uint64_t>(i - grid.i0);
    };
    const auto inside = [&](std::int64_t i, std::int64_t j) {
        return i >= grid.i0 && i <= grid.i1 && j >= grid.j0 && j <= grid.j1;
    };
    const auto centre = [&](std::int64_t i, std::int64_t j) {
        const double ox = static_cast<double>(i) * cell, oy = static_cast<double>(j) * cell;
        const double t = std::clamp((ox * dx + oy * dy) / length_sq, 0.0, 1.0);
        return NavigationPosition{static_cast<float>(start.x + ox), static_cast<float>(start.y + oy),
                                  static_cast<float>(start.z + (static_cast<double>(goal.z) - start.z) * t)};
    };
    // When the grid's corners are valid positions every centre is (Z lies between the start's
    // and the goal's), and the per-move checks can be skipped.
    const bool centres_valid = valid_position(centre(grid.i0, grid.j0)) && valid_position(centre(grid.i1, grid.j1)) &&
                               valid_position(centre(grid.i0, grid.j1)) && valid_position(centre(grid.i1, grid.j0));
    const auto moves = [&](const NavigationPosition& a, const NavigationPosition& b) {
        return (centres_valid || (valid_position(a) && valid_position(b))) &&
               straight_move_clear(a, b, mode, body, cached);
    };
    const auto to_goal = [&](const NavigationPosition& p) {
        const double gx = static_cast<double>(goal.x) - p.x, gy = static_cast<double>(goal.y) - p.y;
        return std::sqrt(gx * gx + gy * gy);
    };

    // What the search keeps of a cell, together so that a visit touches one place.
    struct CellState {
        double g = std::numeric_limits<double>::infinity();
        std::int64_t parent = -1;
        std::uint8_t flags = 0;
    };
    std::vector<CellState> cells(count);
    // nothing_near: no blocker comes near the cell, so only the position itself is checked.
    const auto walkable = [&](std::uint64_t n, const NavigationPosition& at, bool nothing_near = false) {
        std::uint8_t& f = cells[n].flags;
        if (!(f & kWalkKnown)) {
            f |= kWalkKnown;
            if ((centres_valid || valid_position(at)) && (nothing_near || placement_clear(at, mode, body, cached)))
                f |= kWalkable;
        }
        return (f & kWalkable) != 0;
    };

    const std::uint64_t start_cell = number(0, 0);
    if (!walkable(start_cell, start)) return status(Status::start_blocked);

    bool any_goal = false;
    const auto goal_i = static_cast<std::int64_t>(std::round(dx / cell));
    const auto goal_j = static_cast<std::int64_t>(std::round(dy / cell));
    for (std::int64_t oj = -kGoalBlockReach; oj <= kGoalBlockReach; ++oj) {
        for (std::int64_t oi = -kGoalBlockReach; oi <= kGoalBlockReach; ++oi) {
            const std::int64_t i = goal_i + oi, j = goal_j + oj;
            if (!inside(i, j)) continue;
            const NavigationPosition at = centre(i, j);
            const std::uint64_t n = number(i, j);
            if (to_goal(at) <= kGoalCellReach * cell && walkable(n, at) && moves(at, goal)) {
                cells[n].flags |= kGoal;
                any_goal = true;
            }
        }
    }
    if (!any_goal) return status(Status::no_path);

    OpenList open;
    std::uint64_t sequence = 0;
    cells[start_cell].g = 0.0;
    const double start_h = to_goal(start);
    open.push(OpenEntry::make(start_h, start_h, 0.0, start_cell, sequence++));
    std::uint64_t expanded = 0;
    std::int64_t reached = -1;
    while (!open.empty()) {
        const OpenEntry entry = open.pop();
        const std::uint64_t current = entry.cell();
        const double entry_g = entry.g();
        if ((cells[current].flags & kClosed) || entry_g != cells[current].g) continue;
        if (expanded >= settings_.search_cell_budget) return status(Status::search_limit);
        cells[current].flags |= kClosed;
        if (cells[current].flags & kGoal) {
            reached = static_cast<std::int64_t>(current);
            break;
        }
        ++expanded;
        const std::int64_t i = cell_i(current), j = cell_j(current);
        const NavigationPosition here = centre(i, j);
        // Most cells have no blocker anywhere near their neighbours: one look at the cache then
        // settles every placement and blocker test of this expansion (the box holds every move
        // to a neighbour, with room for the rounding of the centres: under a unit even 10000000
        // units out).
        const double around = cell + body.reach + 2.0;
        const bool nothing_near = cached != nullptr &&
                                  cached->any(here.x - around, here.y - around, here.x + around, here.y + around,
                                              [](const NavigationBlocker&) { return true; }) == std::optional(false);
        const auto step_moves = [&](const NavigationPosition& to) {
            return nothing_near ? move_shape_allows(here, to, body) : moves(here, to);
        };
        // The moves to the four straight neighbours, tested once each: the diagonals reuse them.
        std::int8_t straight[4] = {-1, -1, -1, -1};
        const auto straight_move = [&](int di, int dj) {
            std::int8_t& known = straight[straight_index(di, dj)];
            if (known < 0) known = step_moves(centre(i + di, j + dj)) ? 1 : 0;
            return known == 1;
        };
        for (const Step& step : kSteps) {
            const std::int64_t ni = i + step.di, nj = j + step.dj;
            if (!inside(ni, nj)) continue;
            const std::uint64_t n = number(ni, nj);
            if (cells[n].flags & kClosed) continue;
            const NavigationPosition there = centre(ni, nj);
            if (!walkable(n, there, nothing_near)) continue;
            const bool diagonal = step.di != 0 && step.dj != 0;
            if (diagonal) {
                if (!walkable(number(ni, j), centre(ni, j), nothing_near) ||
                    !walkable(number(i, nj), centre(i, nj), nothing_near) || !straight_move(step.di, 0) ||
                    !straight_move(0, step.dj) || !step_moves(there))
                    continue;
            } else if (!straight_move(step.di, step.dj)) {
                continue;
            }
            const double next_g = entry_g + (diagonal ? cell * kDiagonal : cell);
            if (cells[n].g <= next_g + kEpsilon) continue;
            cells[n].g = next_g;
            cells[n].parent = static_cast<std::int64_t>(current);
            const double h = to_goal(there);
            open.push(OpenEntry::make(next_g + h, h, next_g, n, sequence++));
        }
    }
    if (reached < 0) return status(Status::no_path);

    std::vector<std::uint64_t> chain;
    for (std::int64_t n = reached; n != static_cast<std::int64_t>(start_cell);
         n = cells[static_cast<std::size_t>(n)].parent) {
        if (n < 0 || chain.size() > count) return status(Status::no_path);
        chain.push_back(static_cast<std::uint64_t>(n));
    }
    std::reverse(chain.begin(), chain.end());
    std::vector<NavigationPosition> raw{start};
    const auto add_raw = [&](const NavigationPosition& p) {
        if (distance_3d(raw.back(), p) > kEpsilon) raw.push_back(p);
    };
    for (const std::uint64_t n : chain) add_raw(centre(cell_i(n), cell_j(n)));
    add_raw(goal);

    std::vector<NavigationPosition> path{start};
    for (std::size_t anchor = 0; anchor + 1 < raw.size();) {
        std::size_t next = anchor + 1;
        for (std::size_t k = raw.size() - 1; k >= anchor + 2; --k) {
            if (moves(raw[anchor], raw[k])) {
                next = k;
                break;
            }
        }
        if (next == anchor + 1 && !moves(raw[anchor], raw[next])) return status(Status::no_path);
        path.push_back(raw[next]);
        anchor = next;
    }
    double length = 0.0;
    for (std::size_t k = 1; k < path.size(); ++k) length += distance_3d(path[k - 1], path[k]);
    if (length > settings_.max_path_distance + kEpsilon) return status(Status::too_far);
    return {Status::found, std::move(path)};
}

}  // namespace QELMP::Server
