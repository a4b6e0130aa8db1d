/*
 * Checks the grid index behind MonsterNavigation::gather_static_candidates, along with the rules
 * for settings and for blockers handed in directly. Blockers are filed under the 512-unit cells
 * their bounding boxes cover, and a query returns, in ascending order, the numbers of those
 * sharing a cell with it plus those too large to file. When scan_all is set the list is no answer
 * and the caller has to look at every blocker. Random sets are compared with a brute-force model
 * built from the helpers, and fixed cases probe the limits. Navigators come from
 * make_test_navigation, which needs no artifact file.
 */
#include "world/navigation/MonsterNavigation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace QELMP::Server;

namespace {

// Must equal the cell size of the index, or the model below computes other cells and the
// comparison fails.
constexpr double kCell = 512.0;

// Corners run counter-clockwise as long as x0 < x1 and y0 < y1. Swapped arguments on one axis
// would reverse them, and the blocker would be refused.
NavigationBlocker box_blocker(double x0, double y0, double x1, double y1) {
    return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, 0, 100};
}

// A blocker covering exactly cols x rows cells from the cell at the origin.
NavigationBlocker cell_block(int cols, int rows) { return box_blocker(1, 1, cols * kCell - 1, rows * kCell - 1); }

// Puts the points on a circle at rising angles, which makes the polygon convex and
// counter-clockwise. With 3 to 16 sides and a radius of at least 5, it meets the rules for vertex
// count and positive area.
NavigationBlocker random_blocker(std::mt19937_64& rng, double spread, double max_radius) {
    std::uniform_real_distribution<double> centre(-spread, spread);
    std::uniform_real_distribution<double> radius(5.0, max_radius);
    std::uniform_real_distribution<double> phase(0.0, 2 * M_PI);
    std::uniform_int_distribution<int> sides(3, 16);
    const double cx = centre(rng), cy = centre(rng), r = radius(rng), a0 = phase(rng);
    const int n = sides(rng);
    NavigationBlocker b;
    for (int k = 0; k < n; ++k)
        b.polygon.push_back({cx + r * std::cos(a0 + 2 * M_PI * k / n), cy + r * std::sin(a0 + 2 * M_PI * k / n)});
    b.min_z = -100;
    b.max_z = 300;
    return b;
}

struct Box {
    double min_x, min_y, max_x, max_y;
};

Box bounds_of(const NavigationBlocker& b) {
    // Starts inverted, so the first point sets all four sides.
    Box box{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const NavigationPoint& p : b.polygon) {
        box.min_x = std::min(box.min_x, p.x);
        box.min_y = std::min(box.min_y, p.y);
        box.max_x = std::max(box.max_x, p.x);
        box.max_y = std::max(box.max_y, p.y);
    }
    return box;
}

// Floor, not a plain cast: -5 / 512 must land in cell -1, while truncation would give 0 and merge
// the cells on both sides of the origin. The value has to be finite.
std::int64_t cell_of(double v) { return static_cast<std::int64_t>(std::floor(v / kCell)); }

// Both end cells count, hence the + 1. A box from -600 to -10 on each axis covers cells -2 to -1,
// so 2 * 2 = 4.
std::int64_t cells_of(const Box& b) {
    return (cell_of(b.max_x) - cell_of(b.min_x) + 1) * (cell_of(b.max_y) - cell_of(b.min_y) + 1);
}

// What the index must answer, found by looking at every blocker: those sharing a cell
// with the query, plus those too large to index, which every query gets.
std::vector<std::uint64_t> brute_force(const std::vector<NavigationBlocker>& blockers, const Box& q) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < blockers.size(); ++i) {
        const Box b = bounds_of(blockers[i]);
        // 4096 cells is the largest blocker the index still files, so the comparison is strict.
        const bool oversized = cells_of(b) > 4096;
        // Overlap is judged by cells, not coordinates. A blocker at 10..20 and a query at 400..410
        // do not touch, but both lie in cell 0, so the blocker is a candidate.
        const bool shares_cell = cell_of(b.min_x) <= cell_of(q.max_x) && cell_of(q.min_x) <= cell_of(b.max_x) &&
                                 cell_of(b.min_y) <= cell_of(q.max_y) && cell_of(q.min_y) <= cell_of(b.max_y);
        // Walking by number gives an ascending list without repeats, so the index must also merge
        // a blocker it finds in several cells.
        if (oversized || shares_cell) out.push_back(i);
    }
    return out;
}

BlockerCandidates query(const MonsterNavigation& nav, const Box& q) {
    return nav.gather_static_candidates(q.min_x, q.min_y, q.max_x, q.max_y);
}

}  // namespace

TEST(BlockerIndex, CandidatesEqualABruteForceScan) {
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937_64 rng(seed);
        std::vector<NavigationBlocker> blockers;
        // A radius up to 2500 gives a box at most 5000 wide, so no more than 11 cells per side or
        // 121 in all, and these blockers are always filed in the grid.
        for (int i = 0; i < 400; ++i) blockers.push_back(random_blocker(rng, 30000, 2500));
        for (int i = 0; i < 4; ++i) blockers.push_back(random_blocker(rng, 30000, 40000));  // oversized
        const MonsterNavigation nav = MonsterNavigation::make_test_navigation(blockers, MonsterNavigationSettings{});

        std::uniform_real_distribution<double> pos(-40000, 40000);
        std::uniform_real_distribution<double> size(0, 6000);
        std::uniform_real_distribution<double> radius(0, 300);
        for (int i = 0; i < 400; ++i) {
            const double x = pos(rng), y = pos(rng);
            // Sides up to 6000 touch at most 13 cells, 169 per query, so scan_all must stay false.
            // The random draws inside braces run from left to right, which keeps a seed
            // repeatable.
            const Box q{x, y, x + size(rng), y + size(rng)};
            const BlockerCandidates got = query(nav, q);
            ASSERT_FALSE(got.scan_all);
            ASSERT_EQ(got.candidates, brute_force(blockers, q)) << "seed " << seed << " query " << i;

            // Every blocker a disc in the area touches is among the candidates.
            const double r = radius(rng);
            const BlockerCandidates near = query(nav, {x - r, y - r, x + r, y + r});
            for (std::uint64_t b = 0; b < blockers.size(); ++b) {
                // The radius is passed squared. The height range -1000..1000 encloses the
                // blockers' -100..300, so the outcome depends on the ground plan alone.
                if (disc_hits_blocker({x, y}, -1000, 1000, r * r, blockers[b])) {
                    // The search needs an ascending list. Extra candidates are fine here, a
                    // missing one is not.
                    EXPECT_TRUE(std::binary_search(near.candidates.begin(), near.candidates.end(), b));
                }
            }
        }
    }
}

TEST(BlockerIndex, LargeBlockersAndLargeQueries) {
    // Spans 1 to 32767, which is cells 0 to 63. Ending at 32768 exactly would open cell 64, which
    // is why cell_block stays one unit inside its edges.
    const NavigationBlocker indexed = cell_block(64, 64);  // 4096 cells: still indexed
    const NavigationBlocker oversized = cell_block(65, 64);
    const NavigationBlocker local = box_blocker(-600, -600, -10, -10);  // cells -2..-1
    // The list order gives the numbers expected below: 0 indexed, 1 oversized, 2 local. Number 1
    // appears in every list, even 102400 units away.
    const MonsterNavigation nav =
        MonsterNavigation::make_test_navigation({indexed, oversized, local}, MonsterNavigationSettings{});

    const double far = 200 * kCell;
    EXPECT_EQ(query(nav, {far, far, far + 10, far + 10}).candidates, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(query(nav, {-far, -far, -far, -far}).candidates, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(query(nav, {100, 100, 200, 200}).candidates, (std::vector<std::uint64_t>{0, 1}));
    // Touches no blocker's edge, but shares cell -1 with local, which ends at -10.
    EXPECT_EQ(query(nav, {-5, -5, -1, -1}).candidates, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(query(nav, {-5, -5, 1, 1}).candidates, (std::vector<std::uint64_t>{0, 1, 2}));

    // 64 x 64 cells is the largest area a query may cover; one cell more scans everything.
    const BlockerCandidates largest = query(nav, {far, far, far + 64 * kCell - 1, far + 64 * kCell - 1});
    EXPECT_FALSE(largest.scan_all);
    // The limit is on the product of columns and rows, not on either side: 4097 * 1 is refused,
    // 4096 * 1 passes, and 65 * 64 = 4160 is refused again.
    EXPECT_TRUE(query(nav, {far, far, far + 4097 * kCell - 1, far + 1}).scan_all);
    EXPECT_FALSE(query(nav, {far, far, far + 4096 * kCell - 1, far + 1}).scan_all);
    EXPECT_TRUE(query(nav, {far, far, far + 65 * kCell - 1, far + 64 * kCell - 1}).scan_all);
    EXPECT_TRUE(query(nav, {600, 600, 0, 0}).scan_all);  // reversed cell range
    EXPECT_FALSE(query(nav, {10, 10, 0, 0}).scan_all);   // reversed inside one cell: that cell
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN and infinity have no cell, and converting them to an integer is undefined, so they must
    // be caught before that and answered with a full scan.
    EXPECT_TRUE(query(nav, {nan, 0, 1, 1}).scan_all);
    EXPECT_TRUE(query(nav, {0, 0, INFINITY, 1}).scan_all);
}

TEST(BlockerIndex, TooManyCellEntriesFallBackToScanningEverything) {
    // 244 blockers of 4096 cells and one of 24 x 24 fill the 1000000 entries exactly.
    std::vector<NavigationBlocker> blockers(244, cell_block(64, 64));
    blockers.push_back(cell_block(24, 24));
    // 244 * 4096 + 24 * 24 = 999424 + 576 = 1000000. Identical blockers each take their own
    // entries, and all 245 cover the cell at the origin.
    const MonsterNavigation fits = MonsterNavigation::make_test_navigation(blockers, MonsterNavigationSettings{});
    EXPECT_FALSE(query(fits, {0, 0, 1, 1}).scan_all);
    EXPECT_EQ(query(fits, {0, 0, 1, 1}).candidates.size(), 245u);

    blockers.back() = cell_block(24, 25);  // 24 entries too many
    const MonsterNavigation full = MonsterNavigation::make_test_navigation(blockers, MonsterNavigationSettings{});
    // Far from every blocker, yet still a full scan: going over the limit gives up the whole
    // index, not just the last blocker. The navigator counts as loaded all the same.
    const BlockerCandidates got = query(full, {-1000000, -1000000, -999999, -999999});
    EXPECT_TRUE(got.scan_all);
    EXPECT_TRUE(got.candidates.empty());
    EXPECT_TRUE(full.is_loaded());
}

TEST(NavigationSettings, EveryRangeIsChecked) {
    using S = MonsterNavigationSettings;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        void (*change)(S&, float);
        float value;
        bool valid;
    };
    const auto cell = [](S& s, float v) { s.path_cell_size = v; };
    const auto margin = [](S& s, float v) { s.min_search_margin = v; };
    const auto slope = [](S& s, float v) { s.max_slope_degrees = v; };
    const auto distance = [](S& s, float v) { s.max_path_distance = v; };
    // Whole numbers up to 2^24 are exact in a float, so 1000000 and 1000001 stay distinct through
    // this cast.
    const auto budget = [](S& s, float v) { s.search_cell_budget = static_cast<std::uint64_t>(v); };
    const auto capacity = [](S& s, float v) { s.script_blocker_capacity = static_cast<std::uint64_t>(v); };
    const auto per_resource = [](S& s, float v) {
        s.script_blocker_capacity_per_resource = static_cast<std::uint64_t>(v);
    };
    // Mostly pairs on either side of a limit. NaN compares false with everything, so the check has
    // to ask whether a value is inside its range; asking whether it is too low or too high would
    // let NaN pass.
    const Case cases[] = {
        {cell, 5, true},
        {cell, 4.99f, false},
        {cell, 1000, true},
        {cell, 1000.1f, false},
        {cell, nan, false},
        {margin, 0, true},
        {margin, -0.1f, false},
        {margin, 50000, true},
        {margin, 50001, false},
        {margin, INFINITY, false},
        {slope, 0, true},
        {slope, 88.99f, true},
        {slope, 89, false},
        {slope, -1, false},
        {slope, nan, false},
        {distance, 50, true},
        {distance, 49.9f, false},
        {distance, 1000000, true},
        {distance, 1000001, false},
        {distance, INFINITY, false},
        {budget, 63, false},
        {budget, 64, true},
        {budget, 1000000, true},
        {budget, 1000001, false},
        {capacity, 0, false},
        {capacity, 4096, true},
        {capacity, 65536, true},
        {capacity, 65537, false},
        {per_resource, 0, false},
        {per_resource, 1, true},
        {per_resource, 16384, true},
        {per_resource, 16385, false},
    };
    // The cases below change one field of the defaults, so their results mean something only if
    // the defaults are valid.
    EXPECT_TRUE(navigation_settings_valid(S{}));
    for (const Case& c : cases) {
        S s;
        c.change(s, c.value);
        EXPECT_EQ(navigation_settings_valid(s), c.valid) << c.value;
    }
    S s;
    // Both values are within their own ranges, so what is refused is a path distance shorter than
    // one cell.
    s.path_cell_size = 100;
    s.max_path_distance = 99;  // below the cell size
    EXPECT_FALSE(navigation_settings_valid(s));
}

TEST(TestNavigation, BuildsOnlyFromValidInput) {
    // Being loaded is not the same as having blockers: an empty list gives a navigator that is
    // ready and answers with no candidates.
    const MonsterNavigation empty = MonsterNavigation::make_test_navigation({}, MonsterNavigationSettings{});
    EXPECT_TRUE(empty.is_loaded());
    EXPECT_EQ(empty.static_blocker_count(), 0u);
    EXPECT_TRUE(query(empty, {0, 0, 1, 1}).candidates.empty());

    MonsterNavigationSettings bad;
    bad.search_cell_budget = 1;
    const MonsterNavigation unchecked(bad);  // construction stores the settings as given
    EXPECT_EQ(unchecked.settings().search_cell_budget, 1u);
    EXPECT_FALSE(unchecked.is_loaded());

    // Input errors arrive here as std::invalid_argument, unlike the std::runtime_error of the
    // artifact parser; another type would escape and fail the test.
    const auto message = [](std::vector<NavigationBlocker> blockers, MonsterNavigationSettings settings) {
        try {
            MonsterNavigation::make_test_navigation(std::move(blockers), settings);
            return std::string();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(message({}, bad), "MonsterNavigation test settings are invalid");
    // Empty polygons would fail the rules, but the count is refused first.
    EXPECT_EQ(message(std::vector<NavigationBlocker>(200001), {}), "too many test navigation blockers");
    std::vector<NavigationBlocker> blockers{box_blocker(0, 0, 10, 10), box_blocker(20, 20, 30, 30),
                                            box_blocker(40, 40, 50, 50)};
    // Turns the corners into (40,40), (40,50), (50,50), (50,40), so the signed area is -100
    // instead of 100. The number in the message counts from zero.
    std::swap(blockers[2].polygon[1], blockers[2].polygon[3]);  // clockwise
    EXPECT_EQ(message(blockers, {}), "test blocker[2]: blocker polygon must have positive counter-clockwise area");
    // Two points have no area either, so this also fixes the order: the vertex count is checked
    // before the area.
    blockers[2].polygon.resize(2);
    EXPECT_EQ(message(blockers, {}), "test blocker[2]: blocker polygon vertex count is outside 3..16");
}
