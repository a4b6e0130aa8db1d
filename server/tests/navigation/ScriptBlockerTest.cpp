// Script blockers: ownership and capacities, refusals that change nothing, the revision and the
// change log that stored paths are revalidated against.
#include "world/navigation/MonsterNavigation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace QELMP::Server;

namespace {

using Points = std::vector<ScriptAiNavigationPoint>;

// Counter-clockwise, which creation requires; the clockwise case further down is written out by
// hand.
Points square(double x, double y, double side) { return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}}; }

// Small enough to fill in a few calls. The limit per owner is below the total, so each can be
// reached without the other.
MonsterNavigationSettings small_capacity() {
    MonsterNavigationSettings settings;
    settings.script_blocker_capacity = 6;
    settings.script_blocker_capacity_per_resource = 4;
    return settings;
}

TEST(ScriptBlockers, CapacitiesHoldPerResourceAndInAll) {
    MonsterNavigation navigation(small_capacity());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(navigation.create_script_blocker("a", square(i * 100, 0, 10), 0, 10, true));
    // Owner a holds its 4 while the total still has room for 2, so this refusal comes from the
    // limit per owner.
    EXPECT_FALSE(navigation.create_script_blocker("a", square(900, 0, 10), 0, 10, true));
    EXPECT_TRUE(navigation.create_script_blocker("b", square(0, 500, 10), 0, 10, true));
    // Disabled, yet it takes the sixth place: capacity counts what exists, not what is active.
    EXPECT_TRUE(navigation.create_script_blocker("c", square(0, 900, 10), 0, 10, false));
    // Owner d has nothing so far, so only the total of 6 can refuse it.
    EXPECT_FALSE(navigation.create_script_blocker("d", square(0, 1300, 10), 0, 10, true));
    EXPECT_EQ(navigation.script_blocker_count(), 6u);
    // Destroying one makes room again, and ids are never reused while taken.
    ASSERT_TRUE(navigation.destroy_script_blocker("a", 2));
    const auto id = navigation.create_script_blocker("a", square(900, 0, 10), 0, 10, true);
    ASSERT_TRUE(id);
    // Ids run on from 6 although 2 is free again, and the two refused creates used none up.
    EXPECT_EQ(*id, 7u);
}

TEST(ScriptBlockers, BadOwnersForeignIdsAndBadShapesAreRefusedWithoutAChange) {
    MonsterNavigation navigation{MonsterNavigationSettings{}};
    const std::uint64_t id = *navigation.create_script_blocker("a", square(0, 0, 10), 0, 10, true);
    // Read after the one valid create; every call up to the comparison at the end must leave it
    // alone.
    const std::uint64_t revision = navigation.blocker_revision();
    const std::string long_name(129, 'x');
    // The length is given because the literal would otherwise end at the zero byte and become the
    // valid owner "a".
    const std::string with_nul("a\0b", 3);
    // Three bad owner names: empty, 129 characters long, and one with a zero byte inside. Each
    // operation must refuse them, and the read calls answer with nothing.
    for (const std::string& owner : {std::string(), long_name, with_nul}) {
        SCOPED_TRACE(owner.size());
        EXPECT_FALSE(navigation.create_script_blocker(owner, square(50, 0, 10), 0, 10, true));
        EXPECT_FALSE(navigation.update_script_blocker(owner, id, square(50, 0, 10), 0, 10, {}));
        EXPECT_FALSE(navigation.set_script_blocker_enabled(owner, id, false));
        EXPECT_FALSE(navigation.set_script_blocker_blocks_sight(owner, id, false));
        EXPECT_FALSE(navigation.destroy_script_blocker(owner, id));
        EXPECT_FALSE(navigation.find_script_blocker(owner, id));
        EXPECT_TRUE(navigation.list_script_blockers(owner).empty());
        EXPECT_EQ(navigation.remove_resource_script_blockers(owner), 0u);
    }
    // 0 is never handed out and id + 1 has not been yet, so both are unknown even to a valid
    // owner.
    for (const std::uint64_t other : {std::uint64_t{0}, id + 1}) {
        EXPECT_FALSE(navigation.update_script_blocker("a", other, square(50, 0, 10), 0, 10, {}));
        EXPECT_FALSE(navigation.find_script_blocker("a", other));
    }
    // The id exists but belongs to a; another owner can neither remove nor see it.
    EXPECT_FALSE(navigation.destroy_script_blocker("b", id));
    EXPECT_FALSE(navigation.find_script_blocker("b", id));
    // A clockwise square, a polygon over 4097 cells (even disabled), a reversed Z range.
    const Points clockwise{{0, 0}, {0, 10}, {10, 10}, {10, 0}};
    EXPECT_FALSE(navigation.create_script_blocker("a", clockwise, 0, 10, true));
    // The side is 2097664 units, still inside the coordinate bounds, so the number of 512-unit
    // cells is what refuses it.
    EXPECT_FALSE(navigation.create_script_blocker("a", square(0, 0, 4097 * 512.0), 0, 10, false));
    EXPECT_FALSE(navigation.update_script_blocker("a", id, square(0, 0, 10), 10, 0, {}));
    EXPECT_EQ(navigation.blocker_revision(), revision);
    EXPECT_EQ(navigation.script_blocker_count(), 1u);
    EXPECT_EQ(navigation.find_script_blocker("a", id)->polygon.size(), 4u);
    // The refused updates tried to move the first corner to x = 50.
    EXPECT_EQ(navigation.find_script_blocker("a", id)->polygon[0].x, 0.0);
}

// The revision must rise by one for each change to the area blocked for movement and stay put
// otherwise, as stored paths are checked against it.
TEST(ScriptBlockers, RevisionMovesExactlyWithARecordedChange) {
    MonsterNavigation navigation{MonsterNavigationSettings{}};
    const std::uint64_t start = navigation.blocker_revision();
    const std::uint64_t off = *navigation.create_script_blocker("a", square(0, 0, 10), 0, 10, false);
    EXPECT_EQ(navigation.blocker_revision(), start);  // disabled create
    // These four calls succeed without changing what blocks movement, so success alone says
    // nothing about the revision. The empty flag in the second update means that the current one
    // is kept.
    EXPECT_TRUE(navigation.update_script_blocker("a", off, square(0, 0, 10), 0, 10, false));
    EXPECT_TRUE(navigation.update_script_blocker("a", off, square(0, 0, 10), 0, 10, {}));
    EXPECT_TRUE(navigation.set_script_blocker_blocks_sight("a", off, false));
    EXPECT_TRUE(navigation.set_script_blocker_enabled("a", off, false));
    EXPECT_EQ(navigation.blocker_revision(), start);  // same values, sight flag, same enabled flag
    EXPECT_FALSE(navigation.find_script_blocker("a", off)->blocks_sight);
    // Enabling turns a blocker without effect into an active one, so the record has a new area but
    // no old one.
    EXPECT_TRUE(navigation.set_script_blocker_enabled("a", off, true));
    EXPECT_EQ(navigation.blocker_revision(), start + 1);
    ASSERT_EQ(navigation.script_blocker_changes().size(), 1u);
    EXPECT_FALSE(navigation.script_blocker_changes().back().old_area.present);
    EXPECT_TRUE(navigation.script_blocker_changes().back().new_area.present);
    // An update without a flag keeps it; a disabled blocker is moved without a record.
    EXPECT_TRUE(navigation.set_script_blocker_enabled("a", off, false));
    EXPECT_TRUE(navigation.update_script_blocker("a", off, square(500, 0, 10), 0, 10, {}));
    EXPECT_FALSE(navigation.find_script_blocker("a", off)->enabled);
    // Enabling and disabling made the two steps; the move to x = 500 between disabled states added
    // none.
    EXPECT_EQ(navigation.blocker_revision(), start + 2);
    // Removing a resource records one joined old area for its enabled blockers.
    navigation.create_script_blocker("b", square(0, 0, 10), 0, 10, true);
    navigation.create_script_blocker("b", square(1000, 2000, 10), -5, 30, true);
    navigation.create_script_blocker("b", square(9000, 9000, 10), 0, 10, false);
    // Taken after the creates, since the two enabled ones raised the revision themselves.
    const std::uint64_t before = navigation.blocker_revision();
    // The disabled blocker is counted among the 3 removed but is left out of the recorded area.
    EXPECT_EQ(navigation.remove_resource_script_blockers("b"), 3u);
    EXPECT_EQ(navigation.blocker_revision(), before + 1);
    // The union of 0 to 10 and 1000 to 1010 in x, with the lowest and highest z of both. The
    // disabled blocker at 9000 would have pushed max_x to 9010.
    const ScriptBlockerArea joined = navigation.script_blocker_changes().back().old_area;
    EXPECT_EQ(joined.min_x, 0);
    EXPECT_EQ(joined.max_x, 1010);
    EXPECT_EQ(joined.max_y, 2010);
    EXPECT_EQ(joined.min_z, -5);
    EXPECT_EQ(joined.max_z, 30);
    // Nothing is left to remove, so no empty record may be logged.
    EXPECT_EQ(navigation.remove_resource_script_blockers("b"), 0u);
    EXPECT_EQ(navigation.blocker_revision(), before + 1);
}

TEST(ScriptBlockers, ChangeLogKeepsTheNewest8192Records) {
    MonsterNavigation navigation{MonsterNavigationSettings{}};
    const std::uint64_t first = navigation.blocker_revision();
    const std::uint64_t id = *navigation.create_script_blocker("a", square(5000, 5000, 10), 0, 10, true);
    // The blocker starts enabled and i = 0 disables it, so every call flips the flag and each one
    // is recorded.
    for (int i = 0; i < 8192; ++i) ASSERT_TRUE(navigation.set_script_blocker_enabled("a", id, i % 2 == 1));
    // 8193 records: the one made by the create (revision first + 1) was dropped.
    ASSERT_EQ(navigation.script_blocker_changes().size(), MonsterNavigation::kChangeLogCapacity);
    EXPECT_EQ(navigation.last_dropped_revision(), first + 1);
    const NavigationPosition here{0, 0, 0};
    const NavigationPosition far{100, 0, 0};
    // A path planned at first + 1 needs the records from first + 2 on, and these are all still
    // there. The path is passed as a pointer and a count, here a single waypoint.
    const PathRevalidation kept = navigation.revalidate_path(first + 1, here, &far, 1, 30, 90);
    EXPECT_TRUE(kept.history_available);
    EXPECT_FALSE(kept.touched_by_added);  // every change was far from the path
    EXPECT_FALSE(kept.touched_by_removed);
    // One revision earlier, the dropped record is needed. With the history incomplete both flags
    // are reported as set, so a change that can no longer be looked up is not taken for none.
    const PathRevalidation lost = navigation.revalidate_path(first, here, &far, 1, 30, 90);
    EXPECT_FALSE(lost.history_available);
    EXPECT_TRUE(lost.touched_by_added);
    EXPECT_TRUE(lost.touched_by_removed);
    // At the current revision there is nothing newer to look through.
    const PathRevalidation current = navigation.revalidate_path(navigation.blocker_revision(), here, &far, 1, 30, 90);
    EXPECT_TRUE(current.history_available);
    EXPECT_FALSE(current.touched_by_added);
}

TEST(ScriptBlockers, RevalidationSeesOnlyChangesNearThePathOrArea) {
    MonsterNavigation navigation{MonsterNavigationSettings{}};
    const std::uint64_t planned = navigation.blocker_revision();
    // Covers x 480 to 520 and y -20 to 20. At x = 480 the leg itself is at y = 288, so only its
    // bounding box comes near the blocker.
    const std::uint64_t near = *navigation.create_script_blocker("a", square(480, -20, 40), 0, 100, true);
    const std::vector<NavigationPosition> path{{500, 300, 50}, {1000, 300, 50}};
    const NavigationPosition here{0, 0, 50};
    // The first leg runs from (0,0) to (500,300): its box holds the new blocker.
    const PathRevalidation added = navigation.revalidate_path(planned, here, path.data(), path.size(), 30, 90);
    EXPECT_TRUE(added.history_available);
    EXPECT_TRUE(added.touched_by_added);
    EXPECT_FALSE(added.touched_by_removed);
    // A new starting point, so that the create is no longer among the changes looked at and only
    // the removal counts.
    const std::uint64_t after_add = navigation.blocker_revision();
    navigation.destroy_script_blocker("a", near);
    const PathRevalidation removed = navigation.revalidate_path(after_add, here, path.data(), path.size(), 30, 90);
    EXPECT_FALSE(removed.touched_by_added);
    // Destroying leaves an old area without a new one, which is what sets this flag and not the
    // other.
    EXPECT_TRUE(removed.touched_by_removed);
    // Far from the path, but inside the search area of a request from (0,0) to (1000,300).
    navigation.create_script_blocker("a", square(-1250, 0, 20), 0, 100, true);
    // One revision back, so that only the create just made is considered.
    const std::uint64_t last = navigation.blocker_revision() - 1;
    EXPECT_FALSE(navigation.revalidate_path(last, here, path.data(), path.size(), 30, 90).touched_by_added);
    // A search may wander well outside the straight legs, so its area is wider than the path's:
    // this blocker lies over 1200 units left of the start.
    EXPECT_TRUE(navigation.revalidate_search_area(last, here, {1000, 300, 50}, 30, 90).touched_by_added);
    // Bad input, here a negative radius and below a coordinate that is not a number, is reported
    // as missing history, not as an unchanged path.
    EXPECT_FALSE(navigation.revalidate_search_area(last, here, {1000, 300, 50}, -1, 90).history_available);
    const NavigationPosition bad{NAN, 0, 0};
    EXPECT_FALSE(navigation.revalidate_path(last, here, &bad, 1, 30, 90).history_available);
}

}  // namespace
