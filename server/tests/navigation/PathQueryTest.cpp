// The placement, movement, sight and path queries: a table of path requests with their answers,
// the search order pinned where a symmetric wall leaves a tie, the corner rule of diagonal
// steps, sight lines, and the grids' answers against a plain scan over every blocker.
#include "world/navigation/MonsterNavigation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace QELMP::Server;

namespace {

using Mode = NavigationCollisionMode;
using Status = NavigationPathStatus;

// Corners run counter-clockwise as long as x0 < x1 and y0 < y1. The default heights, -100 to 300,
// enclose a body standing at z = 0 with half height 90, so such a box is a full obstacle unless a
// test gives other heights.
NavigationBlocker box(double x0, double y0, double x1, double y1, double z0 = -100, double z1 = 300) {
    return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, z0, z1};
}

// Same corner order as box, in the point type the script blocker calls take, so one set of numbers
// can describe a blocker to both sides of a comparison.
std::vector<ScriptAiNavigationPoint> script_box(double x0, double y0, double x1, double y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Four walls around (x, y), leaving no way in.
std::vector<NavigationBlocker> pen(double x, double y, double half, double thick) {
    // half is measured to the outer faces and thick goes inward; the walls overlap at the corners
    // so no gap is left. pen(3000, 0, 300, 60) keeps x from 2760 to 3240 free, which leaves 240
    // units around a goal in the middle: it can stand there but not be reached.
    return {box(x - half, y - half, x + half, y - half + thick), box(x - half, y + half - thick, x + half, y + half),
            box(x - half, y - half, x - half + thick, y + half), box(x + half - thick, y - half, x + half, y + half)};
}

// The result counts as loaded even with an empty list, unlike a MonsterNavigation built from
// settings alone, which answers not_loaded when a query needs the static blockers.
MonsterNavigation navigation_with(std::vector<NavigationBlocker> blockers) {
    return MonsterNavigation::make_test_navigation(std::move(blockers), MonsterNavigationSettings{});
}

// The body of these tests: 30 wide to each side, reaching 90 above and below its position, and
// able to climb 45 in one step.
constexpr float kRadius = 30.0f;
constexpr float kHalfHeight = 90.0f;
constexpr float kStep = 45.0f;

// Fills in the standard body so that a test names only what it varies; the half height is the same
// for every call.
NavigationPathResult path(const MonsterNavigation& navigation, NavigationPosition start, NavigationPosition goal,
                          Mode mode = Mode::combined, float radius = kRadius, float step = kStep) {
    return navigation.find_path(start, goal, mode, radius, kHalfHeight, step);
}

TEST(PathQueries, RequestsGiveTheirStatusAndWaypoints) {
    const MonsterNavigation open = navigation_with({});
    const MonsterNavigation wall = navigation_with({box(450, -300, 550, 300)});
    // The start inside a blocker: too_far is decided before any placement test.
    const MonsterNavigation covered = navigation_with({box(-50, -50, 50, 50)});
    // Nothing between, but a roof over the start that a vertical move would go through.
    const MonsterNavigation roof = navigation_with({box(-50, -50, 50, 50, 200, 300)});
    // The start at the origin is well outside this pen, so neither end is blocked and the search
    // itself has to report the failure.
    const MonsterNavigation penned = navigation_with(pen(3000, 0, 300, 60));
    // Holds a script blocker but no static data. Custom mode needs only the former and goes around
    // it, while combined mode on the same object has to answer not_loaded.
    MonsterNavigation unloaded{MonsterNavigationSettings{}};
    ASSERT_TRUE(unloaded.create_script_blocker("demo", script_box(450, -300, 550, 300), -100, 300, true));
    // The table holds references, so the navigation objects above must outlive it. waypoints
    // counts both ends: 1 when start and goal coincide, 2 for a straight move. For a status other
    // than found the field is not read.
    const struct {
        const char* name;
        const MonsterNavigation& navigation;
        NavigationPosition start, goal;
        Mode mode;
        Status status;
        std::size_t waypoints;  // 0: more than two
    } cases[] = {
        {"goal at the start", open, {10, 20, 0}, {10, 20, 0}, Mode::combined, Status::found, 1},
        {"clear straight move", open, {0, 0, 0}, {4000, 0, 0}, Mode::combined, Status::found, 2},
        {"30001 away", covered, {0, 0, 0}, {30001, 0, 0}, Mode::combined, Status::too_far, 0},
        {"start in a blocker", covered, {0, 0, 0}, {1000, 0, 0}, Mode::combined, Status::start_blocked, 0},
        {"goal in a blocker", covered, {1000, 0, 0}, {0, 0, 0}, Mode::combined, Status::goal_blocked, 0},
        {"vertical, too steep", open, {0, 0, 0}, {0, 0, 500}, Mode::combined, Status::no_path, 0},
        {"walled-in goal", penned, {0, 0, 0}, {3000, 0, 0}, Mode::combined, Status::no_path, 0},
        {"around a wall", wall, {0, 0, 0}, {1000, 0, 0}, Mode::combined, Status::found, 0},
        {"static wall ignored by mode 2", wall, {0, 0, 0}, {1000, 0, 0}, Mode::custom, Status::found, 2},
        {"mode 2 unloaded", unloaded, {0, 0, 0}, {1000, 0, 0}, Mode::custom, Status::found, 0},
        {"mode 0 unloaded", unloaded, {0, 0, 0}, {1000, 0, 0}, Mode::combined, Status::not_loaded, 0},
        {"mode 3", open, {0, 0, 0}, {1000, 0, 0}, static_cast<Mode>(3), Status::invalid_input, 0},
        {"not finite", open, {0, 0, 0}, {NAN, 0, 0}, Mode::combined, Status::invalid_input, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Radius and step stay at their defaults, which is why the rise of 500 in the steep case
        // fails against a step of 45.
        const NavigationPathResult result = path(c.navigation, c.start, c.goal, c.mode);
        EXPECT_EQ(result.status, c.status);
        // A failed request must not hand back part of a path.
        if (c.status != Status::found) {
            EXPECT_TRUE(result.waypoints.empty());
            continue;
        }
        // An assertion, because front and back on an empty vector would be undefined behaviour.
        ASSERT_FALSE(result.waypoints.empty());
        EXPECT_EQ(result.waypoints.front().x, c.start.x);
        EXPECT_EQ(result.waypoints.back().x, c.goal.x);
        if (c.waypoints > 0) EXPECT_EQ(result.waypoints.size(), c.waypoints);
        else EXPECT_GT(result.waypoints.size(), 2u);
    }
    // A step high enough: the vertical move is itself the path, unless a roof is in its way.
    EXPECT_EQ(path(open, {0, 0, 0}, {0, 0, 400}, Mode::combined, kRadius, 450).waypoints.size(), 2u);
    // The body fits at both ends: it reaches up to 90 at the start, under the roof at 200, and
    // down to 310 at the goal, above its top at 300. Only the space swept in between, -90 to 490,
    // meets the roof.
    EXPECT_EQ(path(roof, {0, 0, 0}, {0, 0, 400}, Mode::combined, kRadius, 450).status, Status::no_path);
}

TEST(PathQueries, DetourOfASymmetricWallIsPinnedAndEveryLegIsClear) {
    // The wall is symmetric about y = 0, and start and goal lie on that axis, so the detours on
    // either side cost the same.
    const MonsterNavigation wall = navigation_with({box(450, -300, 550, 300)});
    // Two turns are needed: a direct line from the start to (600, -350) would cut the corner at
    // (450, -300). The first leg as expected passes that corner about 39 units off, enough for the
    // radius of 30.
    const NavigationPathResult result = path(wall, {0, 0, 0}, {1000, 0, 0});
    ASSERT_EQ(result.status, Status::found);
    // Equal f, h and g on both sides: the lower cell number, the side of negative y, wins.
    const std::vector<NavigationPosition> expected{{0, 0, 0}, {450, -350, 0}, {600, -350, 0}, {1000, 0, 0}};
    ASSERT_EQ(result.waypoints.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Exact comparison works since these coordinates are whole numbers that a float holds
        // without rounding. A change in tie-breaking would show here as positive y values.
        EXPECT_EQ(result.waypoints[i].x, expected[i].x) << i;
        EXPECT_EQ(result.waypoints[i].y, expected[i].y) << i;
    }
    for (std::size_t i = 1; i < result.waypoints.size(); ++i) {
        // Asks the public move query about each leg with the body used for the search, so the path
        // must also hold outside the search that made it.
        EXPECT_TRUE(wall.test_straight_move(result.waypoints[i - 1], result.waypoints[i], Mode::combined, kRadius,
                                            kHalfHeight, kStep));
    }
}

TEST(PathQueries, NoDiagonalStepPastABlockedSideCell) {
    // A point-sized body; posts on the four straight neighbours of the start cell leave only the
    // diagonal steps, whose segments pass the posts 35 units off.
    const auto posts = [](bool all_four) {
        // The posts are centred 50 units from the start at (50, 0), (-50, 0) and (0, -50); the
        // optional fourth stands at (0, 50).
        std::vector<NavigationBlocker> blockers{box(45, -5, 55, 5), box(-55, -5, -45, 5), box(-5, -55, 5, -45)};
        if (all_four) blockers.push_back(box(-5, 45, 5, 55));
        return navigation_with(std::move(blockers));
    };
    const MonsterNavigation closed = posts(true);
    // Shows that the diagonal itself is clear: its line passes the nearest post corner, (45, 5),
    // about 28 units off and the radius is 0. The no_path that follows must then come from the
    // rule about side cells.
    ASSERT_TRUE(closed.test_straight_move({0, 0, 0}, {50, 50, 0}, Mode::combined, 0, kHalfHeight, kStep));
    EXPECT_EQ(path(closed, {0, 0, 0}, {1000, 0, 0}, Mode::combined, 0).status, Status::no_path);
    // With the post at (0, 50) gone one straight step is open, and the search gets out through it.
    // The direct line to the goal is still closed by the post at (50, 0).
    EXPECT_EQ(path(posts(false), {0, 0, 0}, {1000, 0, 0}, Mode::combined, 0).status, Status::found);
}

TEST(PathQueries, SightStopsOnlyAtEnabledSightBlockingScriptBlockers) {
    // This static box lies across the sight line for the whole test, so each true below also shows
    // that it is left out.
    MonsterNavigation navigation = navigation_with({box(400, -50, 500, 50)});
    const NavigationPosition from{0, 0, 100}, to{1000, 0, 100};
    EXPECT_TRUE(navigation.test_line_of_sight(from, to, 0));  // a static blocker never blocks sight
    // A new script blocker stops sight without a further call; the flag is only ever cleared or
    // restored afterwards.
    const std::uint64_t id = *navigation.create_script_blocker("demo", script_box(600, -50, 700, 50), 0, 200, true);
    EXPECT_FALSE(navigation.test_line_of_sight(from, to, 0));
    EXPECT_TRUE(navigation.test_line_of_sight({0, 0, 300}, {1000, 0, 300}, 0));        // above it
    // The line runs 100 above the blocker's top at 200, so a radius of 100.5 just reaches it.
    EXPECT_FALSE(navigation.test_line_of_sight({0, 0, 300}, {1000, 0, 300}, 100.5f));  // widened into it
    // The height falls from 300 to -100 over 1000 units: 60 at x = 600 and 20 at x = 700, both
    // within 0 to 200.
    EXPECT_FALSE(navigation.test_line_of_sight({0, 0, 300}, {1000, 0, -100}, 0));      // slanting through it
    ASSERT_TRUE(navigation.set_script_blocker_blocks_sight("demo", id, false));
    EXPECT_TRUE(navigation.test_line_of_sight(from, to, 0));
    ASSERT_TRUE(navigation.set_script_blocker_blocks_sight("demo", id, true));
    // Sight was switched back on just before, so this shows that disabling alone is enough to open
    // the view.
    ASSERT_TRUE(navigation.set_script_blocker_enabled("demo", id, false));
    EXPECT_TRUE(navigation.test_line_of_sight(from, to, 0));
    // The same view was clear a line earlier; a refused input also answers false, not just a
    // blocked one.
    EXPECT_FALSE(navigation.test_line_of_sight(from, to, -1));
    EXPECT_FALSE(navigation.test_line_of_sight(from, {INFINITY, 0, 0}, 0));
}

TEST(PathQueries, QueriesRefuseBadInputAndUnloadedStaticModes) {
    const MonsterNavigation open = navigation_with({});
    const MonsterNavigation unloaded{MonsterNavigationSettings{}};
    const NavigationPosition a{0, 0, 0}, b{100, 0, 0};
    // Negative zero compares equal to zero and is taken as a point-sized body. The next calls each
    // break one argument: radius, half height, then a coordinate.
    EXPECT_TRUE(open.test_placement(a, Mode::combined, -0.0f, kHalfHeight));
    EXPECT_FALSE(open.test_placement(a, Mode::combined, 5000.5f, kHalfHeight));
    EXPECT_FALSE(open.test_placement(a, Mode::combined, kRadius, 0));
    EXPECT_FALSE(open.test_placement({2e7f, 0, 0}, Mode::combined, kRadius, kHalfHeight));
    EXPECT_FALSE(open.test_straight_move(a, b, Mode::combined, kRadius, kHalfHeight, -1));
    EXPECT_FALSE(open.test_straight_move(a, {30001, 0, 0}, Mode::combined, kRadius, kHalfHeight, kStep));
    // Builtin mode depends on the static data and is refused without it; custom mode looks only at
    // script blockers, so an empty object allows the placement.
    EXPECT_FALSE(unloaded.test_placement(a, Mode::builtin, kRadius, kHalfHeight));
    EXPECT_TRUE(unloaded.test_placement(a, Mode::custom, kRadius, kHalfHeight));
    EXPECT_TRUE(open.slope_allows(a, {100, 0, 100}, 0));  // 45 degrees
    EXPECT_FALSE(open.slope_allows(a, {100, 0, 101}, 0));
    // The 45 degree limit would allow a rise of only 0.5 here, yet 10 passes because it does not
    // exceed the step.
    EXPECT_TRUE(open.slope_allows(a, {0.5f, 0, 10}, 10));  // within a unit: the step alone
}

// Every query over the grids answers as a scan over every blocker does.
TEST(PathQueries, GridAnswersEqualAPlainScan) {
    // The fixed seed makes a failing query number repeatable with the same build. Other compilers
    // may draw other boxes, which does no harm since both sides of the comparison use the same
    // ones.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> where(-6000, 6000), size(10, 400), height(0, 300);
    std::vector<NavigationBlocker> statics;
    for (int i = 0; i < 300; ++i) {
        const double x = where(rng), y = where(rng), z = height(rng) - 150;
        statics.push_back(box(x, y, x + size(rng), y + size(rng), z, z + height(rng)));
    }
    // Oversized (its box spans more than 4096 cells): a candidate of every query.
    statics.push_back({{{-20000, -20010}, {20000, 19990}, {20000, 20010}, {-20000, -19990}}, -100, 300});
    // Passed by value, so statics stays intact for the scan.
    MonsterNavigation navigation = navigation_with(statics);
    std::vector<NavigationBlocker> scripts;
    std::vector<bool> sight;
    for (int i = 0; i < 300; ++i) {
        // The sizes are drawn into variables first because the same box is built twice, once for
        // the navigation and once for the scan's own list.
        const double x = where(rng), y = where(rng), z = height(rng) - 150, w = size(rng), d = size(rng);
        const double top = z + height(rng);
        // Every fifth blocker is disabled, 60 of 300, and must have no effect, so the scan leaves
        // it out. Of the other 240, the 60 whose i divides by 4 do not block sight.
        const bool enabled = i % 5 != 0;
        const std::uint64_t id = *navigation.create_script_blocker("r" + std::to_string(i % 3),
                                                                   script_box(x, y, x + w, y + d), z, top, enabled);
        if (i % 4 == 0) navigation.set_script_blocker_blocks_sight("r" + std::to_string(i % 3), id, false);
        if (enabled) {
            scripts.push_back(box(x, y, x + w, y + d, z, top));
            // Runs parallel to scripts: entry k tells whether scripts[k] blocks sight, so both are
            // appended together.
            sight.push_back(i % 4 != 0);
        }
    }
    // Points reach beyond the boxes' origins at 6000, so queries at and past the edge of the
    // filled area occur too.
    std::uniform_real_distribution<float> point(-6500, 6500), lift(-200, 200), reach(-800, 800);
    int blocked_moves = 0, blocked_sight = 0;
    for (int q = 0; q < 2000; ++q) {
        const NavigationPosition a{point(rng), point(rng), lift(rng)};
        const NavigationPosition b{a.x + reach(rng), a.y + reach(rng), a.z + lift(rng) * 0.1f};
        const double r = 30, r_sq = r * r, bottom_a = a.z - 90.0, top_a = a.z + 90.0;
        // The swept body covers the heights of both ends at once: for z = 100 and 110 that is 10
        // to 200.
        const double bottom = std::min(a.z, b.z) - 90.0, top = std::max(a.z, b.z) + 90.0;
        bool place = true, move = true, see = true;
        for (const auto* list : {&statics, &scripts}) {
            for (const NavigationBlocker& blocker : *list) {
                place = place && !disc_hits_blocker({a.x, a.y}, bottom_a, top_a, r_sq, blocker);
                move = move && !swept_disc_hits_blocker({a.x, a.y}, {b.x, b.y}, bottom, top, r_sq, blocker);
            }
        }
        // Static blockers are missing from this loop because they do not affect sight.
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            if (!sight[i] || !see) continue;
            NavigationBlocker slab = scripts[i];
            // A level sight line: the slab test reduces to the height lying within the blocker.
            if (a.z < slab.min_z || a.z > slab.max_z) continue;
            // With radius 0 the line must still miss the polygon by a tiny margin; touching counts
            // as blocked.
            see = segment_polygon_distance_sq({a.x, a.y}, {b.x, b.y}, slab.polygon) > 0.00001;
        }
        ASSERT_EQ(navigation.test_placement(a, Mode::combined, 30, 90), place) << q;
        // The rise is at most 20 and the step is 1000, so slope cannot refuse the move and only
        // blockers decide.
        ASSERT_EQ(navigation.test_straight_move(a, b, Mode::combined, 30, 90, 1000), move) << q;
        // The target is put at a.z to make the line level, as the scan's height test assumes.
        ASSERT_EQ(navigation.test_line_of_sight(a, {b.x, b.y, a.z}, 0), see) << q;
        blocked_moves += move ? 0 : 1;
        blocked_sight += see ? 0 : 1;
    }
    // The scan found both outcomes, so the comparison meant something.
    EXPECT_GT(blocked_moves, 100);
    EXPECT_GT(blocked_sight, 20);
}

}  // namespace
