/*
 * Checks the plane geometry under the navigation queries in two groups. The first feeds polygons
 * to validate_blocker_polygon and compares the exact message, which also fixes the order of the
 * rules, since a shape that breaks several must report the earliest. The second checks segment
 * intersection, squared distances to a polygon, and the standing and swept disc tests that combine
 * such a distance with a height range. Touching counts as contact throughout, so many cases sit
 * right on a limit with a near miss beside them.
 */
#include "world/navigation/NavigationGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace QELMP::Server;

namespace {

using Polygon = std::vector<NavigationPoint>;

// Counter-clockwise, as the rules demand; the distance tests use it with side 10 at the origin.
Polygon square(double x, double y, double side) { return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}}; }

// Vertices lie on a circle, counter-clockwise from (radius, 0), so the shape is convex and only
// the number of sides can make it invalid. Used with 16, the most allowed, and 17.
Polygon regular(std::size_t sides, double radius) {
    Polygon p;
    for (std::size_t k = 0; k < sides; ++k) {
        const double a = 2 * M_PI * static_cast<double>(k) / static_cast<double>(sides);
        p.push_back({radius * std::cos(a), radius * std::sin(a)});
    }
    return p;
}

// Turns an accepted polygon into an empty string, so the table can state success and failure in
// one column.
std::string rule_message(const Polygon& polygon, double min_z = 0, double max_z = 10) {
    std::string error;
    return validate_blocker_polygon(polygon, min_z, max_z, error) ? "" : error;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(PolygonRules, EachRuleGivesItsMessage) {
    const std::string z = "blocker has invalid Z bounds";
    const std::string count = "blocker polygon vertex count is outside 3..16";
    const std::string bad_point = "blocker polygon contains a non-finite or out-of-bounds point";
    const std::string adjacent = "blocker polygon contains duplicate adjacent points";
    const std::string area = "blocker polygon must have positive counter-clockwise area";
    Polygon nan17 = regular(17, 100);
    nan17[3].x = kNaN;  // the count is refused before any point is looked at
    // An empty message means that the polygon must be accepted.
    struct Case {
        Polygon polygon;
        double min_z, max_z;
        std::string message;
    };
    // Several rows break more than one rule and so pin the order. The empty polygon with infinite
    // height reports Z before the count. The bow tie has a signed area of 0 yet reports the
    // self-intersection, so that rule runs before the area rule. The sliver has positive area,
    // twice it being 10000, and gets as far as the backtracking rule. A square that repeats its
    // first point at the end fails as adjacent because last and first are neighbours.
    const Case cases[] = {
        {{{0, 0}, {10, 0}, {0, 10}}, 0, 10, ""},
        {{{0, 0}, {0, 10}, {10, 0}}, 0, 10, area},
        {square(0, 0, 10), 5, 5, ""},
        {square(0, 0, 10), 10000001, 10000001, z},
        {square(0, 0, 10), -10000000, 10000000, ""},
        {square(0, 0, 10), 6, 5, z},
        {square(0, 0, 10), kNaN, 5, z},
        {{}, 0, std::numeric_limits<double>::infinity(), z},
        {{{0, 0}, {10, 0}}, 0, 10, count},
        {nan17, 0, 10, count},
        {regular(16, 100), 0, 10, ""},
        {{{0, 0}, {kNaN, 0}, {0, 10}}, 0, 10, bad_point},
        {{{0, 0}, {10000001, 0}, {0, 10}}, 0, 10, bad_point},
        {{{-10000000, -10000000}, {10000000, -10000000}, {0, 10000000}}, 0, 10, ""},
        // collinear points that go on forward are allowed
        {{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, 0, 10, ""},
        {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 0, 10, adjacent},
        {{{0, 0}, {10, 0}, {10, 0.000001}, {0, 10}}, 0, 10, adjacent},
        {{{0, 0}, {10, 0}, {0, 0}, {0, 10}}, 0, 10, "blocker polygon contains duplicate points"},
        {{{0, 0}, {10, 10}, {10, 0}, {0, 10}}, 0, 10, "blocker polygon must not self-intersect"},
        {{{0, 0}, {10, 0}, {5, 0}, {5, 5}}, 0, 10, "blocker polygon must not self-intersect"},
        {{{0, 0}, {10, 0}, {20, 0.000001}}, 0, 10, area},  // twice the area is exactly 0.00001
        {{{0, 0}, {10, 0}, {5, 2}, {10, 10}, {0, 10}}, 0, 10, "blocker polygon must be convex and counter-clockwise"},
        // A sliver whose far point turns back along the first edge.
        {{{0, 0}, {1000000, 0}, {-1000000, 0.01}}, 0, 10, "blocker polygon must not backtrack along an edge"},
    };
    for (const Case& c : cases) {
        // The expected text is streamed as well, since an empty one would be hard to spot in the
        // failure output.
        EXPECT_EQ(rule_message(c.polygon, c.min_z, c.max_z), c.message) << "expected: " << c.message;
    }
}

TEST(PolygonGeometry, SegmentsTouchingCountAsIntersecting) {
    struct Case {
        NavigationPoint a, b, c, d;
        bool intersect;
    };
    const Case cases[] = {
        {{0, 0}, {10, 10}, {0, 10}, {10, 0}, true},        // crossing
        {{0, 0}, {10, 0}, {10, 0}, {10, 5}, true},         // shared end point
        {{0, 0}, {10, 0}, {5, 0}, {5, 5}, true},           // end point on the other segment
        {{0, 0}, {10, 0}, {5, 0}, {15, 0}, true},          // collinear overlap
        {{0, 0}, {10, 0}, {10.000005, 0}, {15, 0}, true},  // within the tolerance
        {{0, 0}, {10, 0}, {11, 0}, {15, 0}, false},        // collinear, apart
        {{0, 0}, {10, 0}, {0, 1}, {10, 1}, false},         // parallel
        {{0, 0}, {10, 0}, {5, 1}, {5, 5}, false},          // would meet only if extended
    };
    for (const Case& c : cases) {
        // The coordinates are printed because the rows have no names.
        EXPECT_EQ(segments_intersect(c.a, c.b, c.c, c.d), c.intersect)
            << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y << " / " << c.c.x << "," << c.c.y << " " << c.d.x
            << "," << c.d.y;
        // Swapping the two segments must not change the answer; this catches an end point test
        // made for one of them only.
        EXPECT_EQ(segments_intersect(c.c, c.d, c.a, c.b), c.intersect);
    }
}

TEST(PolygonGeometry, PointAndSegmentDistances) {
    // The corners are (0,0) to (10,10), and a point inside or on the outline has distance exactly
    // 0, hence the plain equality below.
    const Polygon sq = square(0, 0, 10);
    EXPECT_EQ(point_polygon_distance_sq({5, 5}, sq), 0.0);
    EXPECT_EQ(point_polygon_distance_sq({10, 5}, sq), 0.0);  // on an edge: inside
    EXPECT_EQ(point_polygon_distance_sq({0, 0}, sq), 0.0);
    // Results are squared: 5 units beside the edge give 25. The two corner cases reach the same 25
    // from offsets of 3 and 4, as 9 + 16.
    EXPECT_DOUBLE_EQ(point_polygon_distance_sq({15, 5}, sq), 25.0);
    EXPECT_DOUBLE_EQ(point_polygon_distance_sq({13, 14}, sq), 25.0);  // nearest is the corner
    EXPECT_DOUBLE_EQ(point_polygon_distance_sq({-3, -4}, sq), 25.0);

    // Neither end is inside, so looking at the ends alone would give 25; the crossing itself has
    // to be found.
    EXPECT_EQ(segment_polygon_distance_sq({-5, 5}, {15, 5}, sq), 0.0);           // passes through, both ends outside
    EXPECT_EQ(segment_polygon_distance_sq({5, 5}, {50, 50}, sq), 0.0);           // starts inside
    EXPECT_DOUBLE_EQ(segment_polygon_distance_sq({-5, 13}, {15, 13}, sq), 9.0);  // passes above
    // Start and end coincide, so the length is 0 and the result must be the plain point distance,
    // 10 squared.
    EXPECT_DOUBLE_EQ(segment_polygon_distance_sq({20, 5}, {20, 5}, sq), 100.0);  // a point segment
    // The nearest spot lies in the middle of the segment, 3 units right of the edge, while both
    // ends are farther off.
    EXPECT_DOUBLE_EQ(segment_polygon_distance_sq({13, -10}, {13, 20}, sq), 9.0);
}

TEST(PolygonGeometry, DiscTestsNeedBothTheFootprintAndTheZRange) {
    // The footprint is 0 to 10 on both axes and the heights 100 to 200. The disc tests take the
    // squared radius, so 4.0 below means a radius of 2.
    const NavigationBlocker blocker{square(0, 0, 10), 100, 200};
    // r = 2 beside the east edge at distance 2: touching counts.
    EXPECT_TRUE(disc_hits_blocker({12, 5}, 150, 160, 4.0, blocker));
    // 2.1 units from the edge gives 4.41, just over 4.0.
    EXPECT_FALSE(disc_hits_blocker({12.1, 5}, 150, 160, 4.0, blocker));
    EXPECT_TRUE(disc_hits_blocker({5, 5}, 0, 100, 0.0, blocker));       // top meets min_z
    EXPECT_FALSE(disc_hits_blocker({5, 5}, 0, 99.9, 0.0, blocker));     // entirely below
    EXPECT_TRUE(disc_hits_blocker({5, 5}, 200, 300, 0.0, blocker));     // bottom meets max_z
    EXPECT_FALSE(disc_hits_blocker({5, 5}, 200.1, 300, 0.0, blocker));  // entirely above

    // Both ends are 20 units clear of the square; only the swept middle hits it.
    EXPECT_TRUE(swept_disc_hits_blocker({-20, 5}, {30, 5}, 150, 160, 1.0, blocker));
    EXPECT_TRUE(swept_disc_hits_blocker({-20, 13}, {30, 13}, 150, 160, 9.0, blocker));
    // The sweep passes 3 units above the top edge, a squared distance of 9: a squared radius of 9
    // touches and 8 does not.
    EXPECT_FALSE(swept_disc_hits_blocker({-20, 13}, {30, 13}, 150, 160, 8.0, blocker));
    // The footprint is crossed, but the body's bottom at 201 is above the top at 200.
    EXPECT_FALSE(swept_disc_hits_blocker({-20, 5}, {30, 5}, 201, 260, 1.0, blocker));
}
