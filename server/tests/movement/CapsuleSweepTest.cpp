// Capsule sweeps against a brute-force reference that walks the move in small steps and measures
// the gap between the two capsules' axes at each step, and the collider grid against the plain
// list sweep it must agree with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "world/collision/ActorCapsule.h"
#include "world/collision/ColliderGrid.h"

namespace {

using namespace QELMP::Server;

// With the defaults the axis reaches 50 up and down from the centre, which is the half height less
// the radius.
ActorCapsule capsule(std::uint64_t id, float x, float y, float z, float radius = 40.0f, float half = 90.0f,
                     std::uint32_t dimension = 0, std::uint32_t kind = kColliderKindNpc) {
    return ActorCapsule{id, x, y, z, radius, half, kind, dimension};
}

// The default mover has radius 45, so it touches a default capsule when the axes are 85 apart. The
// named cases below are built on that distance.
CapsuleSweepQuery move(float sx, float sy, float sz, float ex, float ey, float ez, std::uint8_t mode = kSweepWholeMove,
                       float radius = 45.0f, float half = 90.0f, std::uint32_t dimension = 0) {
    return CapsuleSweepQuery{7, sx, sy, sz, ex, ey, ez, radius, half, mode, dimension};
}

// ---- The reference ---------------------------------------------------------------------------

struct Reference {
    bool ambiguous = false;  // too close to a boundary for the sampled reference to decide
    CapsuleSweepStatus status = CapsuleSweepStatus::clear;
    bool egress = false;
};

// Squared gap between the two vertical axes with the query's centre at (x, y, z).
double axis_gap_squared(const ActorCapsule& c, const CapsuleSweepQuery& q, double x, double y, double z) {
    // An axis is shorter than its capsule by the radius at each end. For the default pair the
    // reach is 50 + 45 = 95, so centres up to 95 apart in height have no vertical gap, and only
    // the horizontal distance counts.
    const double reach = (c.half_height - c.radius) + (q.half_height - q.radius);
    const double dx = x - c.x, dy = y - c.y;
    const double vertical = std::max(std::fabs(z - c.z) - reach, 0.0);
    return dx * dx + dy * dy + vertical * vertical;
}

// Decides the outcome from three squared gaps: at the start, at the end, and the smallest one
// found after the start. It shares no formula for the closest point with the sweep under test,
// since it only samples.
Reference reference_sweep(const CapsuleSweepQuery& q, const ActorCapsule& c) {
    // The longest move in the single capsule test is about 768 units, so the samples lie at most
    // about 0.2 apart.
    constexpr int kSteps = 4000;
    // Squared, like the gaps it is compared with, which saves a root for each sample. The radii
    // are widened to double before they are added.
    const double touch = (static_cast<double>(c.radius) + q.radius) * (static_cast<double>(c.radius) + q.radius);
    // Two percent of the square is about one percent of the distance: for a touch distance of 85
    // the band is some 0.85 wide on either side.
    const double margin = 0.02 * touch;
    const double start = axis_gap_squared(c, q, q.start_x, q.start_y, q.start_z);
    const double end = axis_gap_squared(c, q, q.end_x, q.end_y, q.end_z);
    // The deepest point after the start: a move that leaves at once never comes below the start.
    double deepest = end;
    // Starts at 1 to leave out the start itself. With the start included, deepest could not be
    // above start, and the test for leaving at once would lose its meaning.
    for (int i = 1; i < kSteps; ++i) {
        const double t = static_cast<double>(i) / kSteps;
        deepest = std::min(deepest, axis_gap_squared(c, q, q.start_x + (q.end_x - q.start_x) * t,
                                                     q.start_y + (q.end_y - q.start_y) * t,
                                                     q.start_z + (q.end_z - q.start_z) * t));
    }
    Reference r;
    const auto near = [margin](double a, double b) { return std::fabs(a - b) < margin; };
    const bool start_in = start < touch;
    const bool end_in = end < touch;
    // A case is given up when the start, the end or the deepest point is nearly touching. For a
    // start inside there are two more doubts: an end about as deep as the start, and a path that
    // dips only slightly below it.
    r.ambiguous = near(start, touch) || near(end, touch) || near(std::min(deepest, start), touch) ||
                  (start_in && (near(end, start) || (deepest < start && deepest > start - margin)));
    // Leaving a capsule is allowed as long as the move never goes deeper than where it began.
    const bool moving_out = start_in && end >= start;
    // The end is judged first and in both modes, so a move that both crosses the capsule and ends
    // in it is reported as blocked at its end.
    if (end_in && !moving_out) {
        r.status = CapsuleSweepStatus::blocked_at_end;
    } else if (q.mode == kSweepEndOnly) {
        // In this mode the path is not looked at, and egress means that the end still overlaps but
        // was allowed because the move leads out.
        r.egress = end_in;
    } else if (std::min(deepest, start) < touch && !(moving_out && deepest >= start)) {
        // A start inside is itself below touch, so such a move passes only if it leads out and no
        // later point is deeper than the start.
        r.status = CapsuleSweepStatus::blocked_on_path;
    } else {
        // For a whole move egress tells that the mover began inside, even if it has left the
        // capsule by the end.
        r.egress = start_in;
    }
    return r;
}

struct World {
    std::mt19937 random;
    // A fixed seed makes a failing case number repeatable within one build. Another compiler or
    // standard library may draw different cases from it.
    explicit World(unsigned seed) : random(seed) {}

    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); }

    // Makes valid capsules only, since the half height is the radius plus 0 to 100. With the
    // default of one dimension the draw is always 0; with two it is 0 or 1. The kind follows the
    // parity of the id, so a result with the wrong kind can be noticed.
    ActorCapsule any_capsule(std::uint64_t id, float extent, std::uint32_t dimensions = 1) {
        const float radius = uniform(10.0f, 60.0f);
        const auto dimension =
            static_cast<std::uint32_t>(std::uniform_int_distribution<int>(0, dimensions - 1)(random));
        return capsule(id, uniform(-extent, extent), uniform(-extent, extent), uniform(-150, 150), radius,
                       radius + uniform(0.0f, 100.0f), dimension,
                       id % 2 == 0 ? kColliderKindNpc : kColliderKindMonster);
    }

    // The query stays in dimension 0 by default; a test that wants another one sets it afterwards.
    CapsuleSweepQuery any_query(float extent, std::uint8_t mode) {
        const float radius = uniform(10.0f, 60.0f);
        return move(uniform(-extent, extent), uniform(-extent, extent), uniform(-150, 150), uniform(-extent, extent),
                    uniform(-extent, extent), uniform(-150, 150), mode, radius, radius + uniform(0.0f, 100.0f));
    }
};

// ---- Against the reference -------------------------------------------------------------------

TEST(CapsuleSweep, OneCapsuleAgreesWithTheSampledReference) {
    World world(20240611);
    int compared = 0;
    int blocked = 0;
    int egress = 0;
    for (int i = 0; i < 6000; ++i) {
        // The capsules keep to a smaller square than the moves, 150 against 250, so that many
        // moves cross one and many start outside.
        const ActorCapsule c = world.any_capsule(1, 150.0f);
        const CapsuleSweepQuery q = world.any_query(250.0f, i % 4 == 0 ? kSweepEndOnly : kSweepWholeMove);
        const Reference expected = reference_sweep(q, c);
        // Near a boundary the samples and the exact sweep may rightly differ, so these cases are
        // skipped. The count below makes sure that enough remain.
        if (expected.ambiguous) continue;
        ++compared;
        const CapsuleSweepResult result = sweep_capsule_against_colliders(q, std::span(&c, 1));
        ASSERT_EQ(result.status, expected.status) << "case " << i;
        ASSERT_EQ(result.egress != 0, expected.egress) << "case " << i;
        if (result.status != CapsuleSweepStatus::clear) {
            ++blocked;
            EXPECT_EQ(result.collider_id, 1u);
            EXPECT_EQ(result.collider_index, 0);
        } else {
            // Without a blocker the index is -1, because 0 is a real position in the list.
            EXPECT_EQ(result.collider_index, -1);
        }
        // Egress is 0 or 1, so the sum counts the cases.
        egress += result.egress;
    }
    // The random cases must exercise every outcome, not just clear moves.
    EXPECT_GT(compared, 4000);
    EXPECT_GT(blocked, 500);
    EXPECT_GT(egress, 50);
}

TEST(CapsuleSweep, ListReportsTheFirstBlockerInArrayOrder) {
    World world(77);
    int compared = 0;
    for (int i = 0; i < 1500; ++i) {
        std::vector<ActorCapsule> list;
        // Capsules are spread over two dimensions and the query is in dimension 0, so the sweep
        // has to skip some and still report positions in the full list.
        for (std::uint64_t id = 1; id <= 8; ++id) list.push_back(world.any_capsule(id, 300.0f, 2));
        const CapsuleSweepQuery q = world.any_query(300.0f, kSweepWholeMove);
        Reference expected;
        std::int64_t expected_index = -1;
        bool ambiguous = false;
        bool egress = false;
        // Stops at the first blocker, as the sweep does. Doubtful capsules after it do not matter
        // and do not discard the case.
        for (std::size_t k = 0; k < list.size() && expected_index < 0; ++k) {
            if (list[k].dimension != q.dimension) continue;
            const Reference r = reference_sweep(q, list[k]);
            ambiguous = ambiguous || r.ambiguous;
            if (r.status != CapsuleSweepStatus::clear) {
                expected = r;
                expected_index = static_cast<std::int64_t>(k);
            }
            // Egress gathers over the capsules passed so far. A blocked result can therefore still
            // have it set, from an earlier capsule the mover was leaving.
            egress = egress || r.egress;
        }
        if (ambiguous) continue;
        ++compared;
        const CapsuleSweepResult result = sweep_capsule_against_colliders(q, list);
        ASSERT_EQ(result.status, expected.status) << "case " << i;
        ASSERT_EQ(result.collider_index, expected_index) << "case " << i;
        ASSERT_EQ(result.egress != 0, egress) << "case " << i;
        if (expected_index >= 0) {
            EXPECT_EQ(result.collider_id, list[expected_index].id);
            EXPECT_EQ(result.collider_kind, list[expected_index].kind);
        }
    }
    EXPECT_GT(compared, 800);
}

// ---- Named cases ------------------------------------------------------------------------------

TEST(CapsuleSweep, InvalidQueriesAndColliders) {
    const ActorCapsule c = capsule(1, 500, 0, 0);
    // Two bad shapes: a radius of 0, and a radius of 100 that is larger than the half height of
    // 90.
    EXPECT_EQ(sweep_capsule_against_colliders(move(0, 0, 0, 10, 0, 0, 0, 0.0f, 90.0f), std::span(&c, 1)).status,
              CapsuleSweepStatus::invalid_query);
    EXPECT_EQ(sweep_capsule_against_colliders(move(0, 0, 0, 10, 0, 0, 0, 100.0f, 90.0f), std::span(&c, 1)).status,
              CapsuleSweepStatus::invalid_query);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(sweep_capsule_against_colliders(move(0, nan, 0, 10, 0, 0), std::span(&c, 1)).status,
              CapsuleSweepStatus::invalid_query);
    // An empty list is a valid input and blocks nothing.
    EXPECT_EQ(sweep_capsule_against_colliders(move(0, 0, 0, 10, 0, 0), {}).status, CapsuleSweepStatus::clear);

    // A broken capsule of the query's dimension is reported; one of another dimension is not.
    const std::vector<ActorCapsule> list{capsule(1, 500, 0, 0), capsule(2, 900, 0, 0, 50.0f, 40.0f),
                                         capsule(3, 900, 0, 0, nan, 90.0f, 1)};
    // The move covers only 10 units and the broken capsule is 900 away, so it is reported for
    // being broken, not for being in the way.
    const CapsuleSweepResult broken = sweep_capsule_against_colliders(move(0, 0, 0, 10, 0, 0), list);
    EXPECT_EQ(broken.status, CapsuleSweepStatus::invalid_collider);
    EXPECT_EQ(broken.collider_id, 2u);
    EXPECT_EQ(broken.collider_index, 1);
    EXPECT_EQ(sweep_capsule_against_colliders(move(0, 0, 0, 10, 0, 0, 0, 45, 90, 1), std::span(&list[0], 1)).status,
              CapsuleSweepStatus::clear);
}

TEST(CapsuleSweep, EgressAndItsLimits) {
    const ActorCapsule c = capsule(1, 0, 0, 0);
    // Starting inside and going straight away is let through; going deeper is not.
    const CapsuleSweepResult out = sweep_capsule_against_colliders(move(50, 0, 0, 200, 0, 0), std::span(&c, 1));
    EXPECT_EQ(out.status, CapsuleSweepStatus::clear);
    EXPECT_EQ(out.egress, 1);
    // The end at 20 is deeper than the start at 50, so this is no way out.
    EXPECT_EQ(sweep_capsule_against_colliders(move(50, 0, 0, 20, 0, 0), std::span(&c, 1)).status,
              CapsuleSweepStatus::blocked_at_end);
    // Through the middle and out the other side: deeper on the way.
    EXPECT_EQ(sweep_capsule_against_colliders(move(60, 0, 0, -200, 0, 0), std::span(&c, 1)).status,
              CapsuleSweepStatus::blocked_on_path);
}

TEST(CapsuleSweep, EndOnlyModeIgnoresThePath) {
    const ActorCapsule c = capsule(1, 0, 0, 0);
    // Both ends lie 300 from the centre, far outside 85, so only the path can block; the next
    // check makes the same move without looking at the path.
    EXPECT_EQ(sweep_capsule_against_colliders(move(-300, 0, 0, 300, 0, 0), std::span(&c, 1)).status,
              CapsuleSweepStatus::blocked_on_path);
    EXPECT_EQ(sweep_capsule_against_colliders(move(-300, 0, 0, 300, 0, 0, kSweepEndOnly), std::span(&c, 1)).status,
              CapsuleSweepStatus::clear);
    // The end at 30 is inside, which blocks in this mode as well.
    EXPECT_EQ(sweep_capsule_against_colliders(move(-300, 0, 0, 30, 0, 0, kSweepEndOnly), std::span(&c, 1)).status,
              CapsuleSweepStatus::blocked_at_end);
}

TEST(CapsuleSweep, EarlierCapsuleWinsOverTheOneMetFirst) {
    // The mover meets capsule 2 first on its way, but capsule 1 comes first in the list.
    const std::vector<ActorCapsule> list{capsule(1, 400, 0, 0), capsule(2, 150, 0, 0)};
    // The mover would touch capsule 2 at x = 65 and capsule 1 only at x = 315. The answer goes by
    // list order, not by distance.
    const CapsuleSweepResult result = sweep_capsule_against_colliders(move(0, 0, 0, 600, 0, 0), list);
    EXPECT_EQ(result.status, CapsuleSweepStatus::blocked_on_path);
    EXPECT_EQ(result.collider_id, 1u);
}

TEST(CapsuleSweep, OtherDimensionDoesNotBlock) {
    const ActorCapsule c = capsule(1, 100, 0, 0, 40.0f, 90.0f, 3);
    // The move ends on the capsule's very centre, so nothing but the dimension can let it through.
    // The second query differs only in being in dimension 3.
    EXPECT_EQ(sweep_capsule_against_colliders(move(0, 0, 0, 100, 0, 0), std::span(&c, 1)).status,
              CapsuleSweepStatus::clear);
    EXPECT_EQ(sweep_capsule_against_colliders(move(0, 0, 0, 100, 0, 0, 0, 45, 90, 3), std::span(&c, 1)).status,
              CapsuleSweepStatus::blocked_at_end);
}

TEST(CapsuleSweep, OverlapOfTwoCapsules) {
    // Two radii of 40 make 80. The comparison is strict, so 79 overlaps and 80 only touches.
    EXPECT_TRUE(capsules_overlap(capsule(1, 0, 0, 0), capsule(2, 79, 0, 0)));
    EXPECT_FALSE(capsules_overlap(capsule(1, 0, 0, 0), capsule(2, 80, 0, 0)));  // touching
    // Stacked: the axes reach 50 up and down each, so centres 180 apart just touch.
    EXPECT_TRUE(capsules_overlap(capsule(1, 0, 0, 0), capsule(2, 0, 0, 179)));
    // At 181 the axis ends are 81 apart, just over the 80 of the two radii.
    EXPECT_FALSE(capsules_overlap(capsule(1, 0, 0, 0), capsule(2, 0, 0, 181)));
    EXPECT_FALSE(capsules_overlap(capsule(1, 0, 0, 0), capsule(2, 10, 0, 0, 40, 90, 1)));
    // The second capsule has a radius above its half height, so it is invalid and overlaps
    // nothing, although the centres are 10 apart.
    EXPECT_FALSE(capsules_overlap(capsule(1, 0, 0, 0), capsule(2, 10, 0, 0, 50, 40)));
}

// ---- The grid ---------------------------------------------------------------------------------

void expect_same(const CapsuleSweepResult& grid, const CapsuleSweepResult& list, int i) {
    ASSERT_EQ(grid.status, list.status) << "case " << i;
    ASSERT_EQ(grid.collider_index, list.collider_index) << "case " << i;
    ASSERT_EQ(grid.collider_id, list.collider_id) << "case " << i;
    ASSERT_EQ(grid.egress, list.egress) << "case " << i;
    ASSERT_EQ(grid.collider_kind, list.collider_kind) << "case " << i;
}

TEST(ColliderGrid, AgreesWithTheListSweep) {
    World world(4105);
    // Runs with the smallest cell size that is accepted and with the default, so capsules and
    // moves span several cells in one run and few in the other.
    for (const float cell : {64.0f, 512.0f}) {
        ColliderGrid grid;
        grid.init(cell);
        for (int round = 0; round < 20; ++round) {
            std::vector<ActorCapsule> list;
            for (std::uint64_t id = 1; id <= 300; ++id) list.push_back(world.any_capsule(id, 3000.0f, 2));
            // Queries answer for the list of the last rebuild, so each new list has to be filed
            // before it is asked about.
            grid.rebuild(list);
            for (int i = 0; i < 200; ++i) {
                CapsuleSweepQuery q = world.any_query(3000.0f, i % 3 == 0 ? kSweepEndOnly : kSweepWholeMove);
                if (i % 2 == 0) {  // mostly short moves, as players make them
                    // Only x and y are replaced; the height at the end stays random, so short
                    // moves can still be steep.
                    q.end_x = q.start_x + world.uniform(-200, 200);
                    q.end_y = q.start_y + world.uniform(-200, 200);
                }
                q.dimension = i % 5 == 0 ? 1 : 0;
                expect_same(grid.query_capsule(q), sweep_capsule_against_colliders(q, list), i);
                // There are 200 queries for 300 capsules, so the remainder is simply i and each
                // query leaves out a different capsule.
                const auto excluded = static_cast<std::uint64_t>(i % list.size());
                std::vector<ActorCapsule> without = list;
                // The expected answer comes from a plain sweep over a list that really lacks the
                // capsule.
                without.erase(without.begin() + static_cast<std::ptrdiff_t>(excluded));
                CapsuleSweepResult expected = sweep_capsule_against_colliders(q, without);
                // Positions from the removed one on have moved down by one and are put back: with
                // 3 removed, capsule 5 is found at 4 and becomes 5 again. The cast to signed keeps
                // -1, for no blocker, below every position.
                if (expected.collider_index >= static_cast<std::int64_t>(excluded)) ++expected.collider_index;
                expect_same(grid.sweep_capsule_excluding(q, excluded), expected, i);
            }
        }
    }
}

TEST(ColliderGrid, FilesEachCapsuleUnderItsCentreCell) {
    ColliderGrid grid;
    grid.init(10.0f);  // below 64: the default
    EXPECT_EQ(grid.cell_size(), 512.0f);
    // A size that is not finite falls back to the default as well.
    grid.init(std::numeric_limits<float>::infinity());
    EXPECT_EQ(grid.cell_size(), 512.0f);
    grid.init(512.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Capsules 1 and 4 share the cell from 0 to 512. Capsule 2 is just across the axis, and
    // capsules 3 and 5 are invalid, one by a NaN radius and one by a radius above its half height.
    const std::vector<ActorCapsule> list{capsule(1, 10, 10, 0, 30), capsule(2, -10, 10, 0, 55),
                                         capsule(3, 600, -1, 0, nan), capsule(4, 511, 511, 0, 20),
                                         capsule(5, 0, 0, 0, 50, 40)};
    grid.rebuild(list);
    EXPECT_EQ(grid.max_collider_radius(), 55.0f);
    // Index 4 is invalid too, but the first one in the list is what is kept.
    EXPECT_EQ(grid.first_invalid_index(), 2);
    // Cells hold positions in the list, not ids. Position 4 also lies in this cell but is missing,
    // because an invalid capsule is not filed.
    EXPECT_EQ(grid.cell_indices(collider_cell_key(0, 0)), (std::vector<std::uint64_t>{0, 3}));
    // At -10 the cell is -1, so the division rounds down; rounding toward zero would put both
    // sides of the axis into cell 0.
    EXPECT_EQ(grid.cell_indices(collider_cell_key(-1, 0)), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(grid.cell_count(), 2u);
    // The x cell fills the upper 32 bits and the y cell the lower 32: -1 gives FFFFFFFF and -2
    // gives FFFFFFFE.
    EXPECT_EQ(collider_cell_key(-1, -2), 0xFFFFFFFFFFFFFFFEull);
    // Coordinates too large for a cell number are held at the ends of the 32-bit range.
    EXPECT_EQ(grid.cell_of(1e30), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(grid.cell_of(-1e30), std::numeric_limits<std::int32_t>::min());

    // The broken capsule is reported to any query in its dimension, however far away.
    const CapsuleSweepResult far = grid.query_capsule(move(90000, 90000, 0, 90010, 90000, 0));
    EXPECT_EQ(far.status, CapsuleSweepStatus::invalid_collider);
    EXPECT_EQ(far.collider_id, 3u);
    EXPECT_EQ(far.collider_index, 2);
    // No capsule of this list is in dimension 1, so the broken ones do not concern this query.
    EXPECT_EQ(grid.query_capsule(move(0, 0, 0, 1, 0, 0, 0, 45, 90, 1)).status, CapsuleSweepStatus::clear);
}

TEST(ColliderGrid, ExclusionAndBadIndex) {
    ColliderGrid grid;
    grid.init(512.0f);
    const std::vector<ActorCapsule> list{capsule(10, 0, 0, 0), capsule(11, 300, 0, 0)};
    grid.rebuild(list);
    // The mover's own capsule is left out; the next one still blocks.
    const CapsuleSweepResult result = grid.sweep_capsule_excluding(move(0, 0, 0, 400, 0, 0), 0);
    EXPECT_EQ(result.status, CapsuleSweepStatus::blocked_on_path);
    EXPECT_EQ(result.collider_id, 11u);
    // The position counts in the full list; leaving out the first capsule does not shift it to 0.
    EXPECT_EQ(result.collider_index, 1);
    // The mover starts right in the middle of its own capsule, and this is clear only because that
    // one is left out.
    EXPECT_EQ(grid.sweep_capsule_excluding(move(0, 0, 0, 10, 0, 0), 0).status, CapsuleSweepStatus::clear);
    // The list has positions 0 and 1, so excluding position 2 is refused as a bad query.
    EXPECT_EQ(grid.sweep_capsule_excluding(move(0, 0, 0, 10, 0, 0), 2).status, CapsuleSweepStatus::invalid_query);
}

TEST(ColliderGrid, HugeMoveFallsBackToScanningEverything) {
    ColliderGrid grid;
    grid.init(64.0f);
    // The nearer capsule comes second in the list, so the full scan must also report by list order
    // and not by distance.
    const std::vector<ActorCapsule> list{capsule(1, 150000, 0, 0), capsule(2, 100000, 0, 0)};
    grid.rebuild(list);
    // 300000 units cross far more than 4096 cells of 64.
    const CapsuleSweepResult result = grid.query_capsule(move(0, 0, 0, 300000, 0, 0));
    EXPECT_EQ(result.status, CapsuleSweepStatus::blocked_on_path);
    EXPECT_EQ(result.collider_id, 1u);
}

TEST(ColliderGrid, MoveColliderRefilesAcrossCells) {
    ColliderGrid grid;
    grid.init(512.0f);
    grid.rebuild(
        std::vector<ActorCapsule>{capsule(1, 10, 10, 0), capsule(2, 20, 20, 0), capsule(3, 0, 0, 0, 50, 40, 1)});
    const std::uint64_t home = collider_cell_key(0, 0);
    // Both 10 and 400 lie in the cell from 0 to 512, so the capsule keeps its place there and only
    // its stored position changes.
    ASSERT_TRUE(grid.move_collider(0, 400, 400, 5));
    EXPECT_EQ(grid.cell_indices(home), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(grid.capsules()[0].z, 5.0f);

    // 2000 / 512 is about 3.9, so the capsule moves to cell 3.
    ASSERT_TRUE(grid.move_collider(1, 2000, 10, 0));
    EXPECT_EQ(grid.cell_indices(home), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(grid.cell_indices(collider_cell_key(3, 0)), (std::vector<std::uint64_t>{1}));
    // -600 / 512 rounds down to -2. This was the last capsule in the home cell, which leaves the
    // cells 3 and -2.
    ASSERT_TRUE(grid.move_collider(0, -600, 10, 0));
    EXPECT_EQ(grid.cell_count(), 2u);  // the emptied cell is gone
    // Capsule 2 now stands at (2000, 10), only 30 from the end of this move. A grid still
    // answering from the old position would find nothing here.
    EXPECT_EQ(grid.query_capsule(move(2000, 300, 0, 2000, 40, 0)).collider_id, 2u);

    EXPECT_FALSE(grid.move_collider(2, 1, 1, 1));  // not valid, never filed
    // The list has three capsules, so position 3 does not exist.
    EXPECT_FALSE(grid.move_collider(3, 1, 1, 1));
    // A position that is not finite is refused, as it belongs to no cell.
    EXPECT_FALSE(grid.move_collider(0, std::numeric_limits<float>::infinity(), 0, 0));
}

// A grid rebuilt step after step (the same actors, some moved a little, some far, some made
// invalid or valid again, some moved inside the grid between rebuilds, the list's length changed
// now and then) files every capsule where a grid built afresh from the same list does, in the
// same order, and answers the same.
TEST(ColliderGrid, RebuildAfterMovesFilesAsAFreshGrid) {
    World world(77);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // This grid lives through the whole test, so what it carries over from earlier steps is what
    // gets tested.
    ColliderGrid kept;
    kept.init(512.0f);
    std::vector<ActorCapsule> list;
    for (std::uint64_t id = 1; id <= 200; ++id) list.push_back(world.any_capsule(id, 3000.0f));
    for (int step = 0; step < 60; ++step) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            ActorCapsule& c = list[i];
            const float roll = world.uniform(0.0f, 1.0f);
            // Of 100 capsules about 60 walk, 5 teleport, 1 changes its validity and 34 stay where
            // they are.
            if (roll < 0.6f) {  // a step's walk
                c.x += world.uniform(-40.0f, 40.0f);
                c.y += world.uniform(-40.0f, 40.0f);
            } else if (roll < 0.65f) {  // a teleport
                c.x = world.uniform(-3000.0f, 3000.0f);
                c.y = world.uniform(-3000.0f, 3000.0f);
            } else if (roll < 0.66f) {
                // Turns a good radius into NaN and NaN into 40. A capsule with a half height under
                // 40 remains invalid even then, because its radius is too large for it.
                c.radius = std::isnan(c.radius) ? 40.0f : nan;
            }
        }
        // Happens at steps 14, 29, 44 and 59, so the list grows by one capsule four times.
        if (step % 15 == 14) list.push_back(world.any_capsule(1000 + step, 3000.0f));
        if (step % 7 == 3) {  // a mover re-filed between two rebuilds, as a step does
            // Only the grid is changed here, not the list, so the next rebuild must bring the
            // capsule back to where the list has it. The result is ignored because the chosen
            // capsule may be invalid, and then the move is refused.
            kept.move_collider(static_cast<std::uint64_t>(step) % kept.capsules().size(), world.uniform(-3000, 3000),
                               world.uniform(-3000, 3000), 0.0f);
        }
        kept.rebuild(list);
        ColliderGrid fresh;
        fresh.init(512.0f);
        fresh.rebuild(list);
        ASSERT_EQ(kept.cell_count(), fresh.cell_count()) << "step " << step;
        ASSERT_EQ(kept.max_collider_radius(), fresh.max_collider_radius()) << "step " << step;
        ASSERT_EQ(kept.first_invalid_index(), fresh.first_invalid_index()) << "step " << step;
        for (const ActorCapsule& c : list) {
            // Both grids have the same cell size, so a key worked out with one serves for the
            // other.
            const std::uint64_t key = collider_cell_key(fresh.cell_of(c.x), fresh.cell_of(c.y));
            // Compares the order within the cell as well as its contents.
            ASSERT_EQ(kept.cell_indices(key), fresh.cell_indices(key)) << "step " << step;
        }
        for (int i = 0; i < 20; ++i) {
            const CapsuleSweepQuery q = world.any_query(3000.0f, kSweepWholeMove);
            // Equal cells are not enough: the answers must match too, including the report of a
            // broken capsule.
            expect_same(kept.query_capsule(q), fresh.query_capsule(q), i);
        }
    }
}

}  // namespace
