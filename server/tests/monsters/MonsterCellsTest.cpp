// The monsters' position cells (512 units) and the step's cells of extra colliders: a blocker is
// found wherever a cell border falls, the cells follow every move, teleport and removal, and the
// extra colliders keep the order of their list.
#include <gtest/gtest.h>

#include <vector>

#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"

namespace QELMP::Server {
namespace {

namespace F = MonsterImage;
constexpr std::uint16_t kScavenger = 1;
// Two scavengers overlap below 35 + 35 + 15 (the widening of the other's capsule) apart.
constexpr float kApartOverlapping = 60.0f;
constexpr float kApartClear = 120.0f;

std::uint64_t spawn(MonsterSystem& monsters, float x, float y, std::uint64_t now = 1) {
    const auto image = monsters.spawn({kScavenger, 0, x, y, 0.0f, 0.0f, 0, 0, 0}, now);
    return image ? F::id(*image) : 0;
}

TEST(MonsterCells, NeighboursAcrossEveryKindOfCellBorderAreFound) {
    struct Case {
        const char* name;
        float x, y;    // a point on the border
        float dx, dy;  // the direction across it
    };
    const Case cases[] = {
        {"vertical border", 512, 100, 1, 0},    {"horizontal border", 100, 512, 0, 1},
        {"corner", 512, 512, 0.7071f, 0.7071f}, {"the origin", 0, 0, 0.7071f, -0.7071f},
        {"negative border", -512, -1024, 1, 0}, {"far out", 1.0e6f, -1.0e6f, 0, 1},
    };
    for (const Case& c : cases) {
        MonsterSystem monsters(nullptr);
        const float h = kApartOverlapping / 2;
        ASSERT_NE(spawn(monsters, c.x - c.dx * h, c.y - c.dy * h), 0u) << c.name;
        EXPECT_EQ(spawn(monsters, c.x + c.dx * h, c.y + c.dy * h), 0u) << c.name << ": overlap across the border";
        const float far = kApartClear - h;
        EXPECT_NE(spawn(monsters, c.x + c.dx * far, c.y + c.dy * far), 0u) << c.name;
    }
}

TEST(MonsterCells, TheCellsFollowTeleportsStepsAndRemovals) {
    MonsterSystem monsters(nullptr);
    const std::uint64_t walker = spawn(monsters, 100, 100);
    ASSERT_NE(walker, 0u);
    // A teleport three cells on frees the old place and fills the new one.
    ASSERT_TRUE(monsters.set_position(walker, 2, 1700, 100, 0, 0));
    const std::uint64_t second = spawn(monsters, 100, 100);
    EXPECT_NE(second, 0u);
    EXPECT_EQ(spawn(monsters, 1700 + kApartOverlapping, 100), 0u);

    // Walked by the step across the border at 2048: the new place blocks, the old one is free.
    ASSERT_TRUE(monsters.walk_to(walker, 2, 2300, 100, 0));
    std::uint64_t now = 2;
    for (int i = 0; i < 400 && F::x(*monsters.find_state_packet(walker)) < 2299.0f; ++i) {
        monsters.update({}, now += 16, {});
    }
    ASSERT_NEAR(F::x(*monsters.find_state_packet(walker)), 2300.0f, 1.0f);
    const MonsterMoveTest into = monsters.test_move(second, {}, 2300 - kApartOverlapping, 100, 0);
    EXPECT_EQ(into.code, MonsterMoveCode::dynamic_collision);
    EXPECT_EQ(into.collider_id, walker);
    EXPECT_EQ(into.collider_kind, kColliderKindMonster);
    EXPECT_EQ(monsters.test_move(second, {}, 1700, 100, 0).code, MonsterMoveCode::clear);

    // Removed, it blocks nothing.
    ASSERT_TRUE(monsters.destroy(walker, now));
    EXPECT_EQ(monsters.test_move(second, {}, 2300, 100, 0).code, MonsterMoveCode::clear);
    EXPECT_NE(spawn(monsters, 2300, 100, now), 0u);
}

// A move goal straight along y = 0 from x = 0 to 800, blocked by the step's extra colliders.
std::vector<MonsterMoveEvent> blocked_walk(std::vector<ActorCapsule> extra) {
    MonsterSystem monsters(nullptr);
    const std::uint64_t id = spawn(monsters, 0, 0);
    EXPECT_TRUE(monsters.set_navigation_mode(id, 1, 1));
    EXPECT_TRUE(monsters.set_move_goal(id, 1, 800, 0, 0, 1.0f, 20.0f));
    std::uint64_t now = 1;
    for (int i = 0; i < 1000 && monsters.pending_events().empty(); ++i) monsters.update({}, now += 16, extra);
    return monsters.take_events();
}

TEST(MonsterCells, ExtraCollidersBlockAcrossBordersInTheOrderOfTheirList) {
    struct Case {
        const char* name;
        std::vector<ActorCapsule> extra;
        std::uint8_t blocked;
        std::uint64_t collider;
        std::uint8_t kind;
    };
    const Case cases[] = {
        {"a player whose centre is in the next cell", {{7, 560, 0, 0, 40, 90, 1, 0}}, 1, 7, 1},
        // Both block the same move; their cells (either side of y = 0) are read the other way round.
        {"the first listed of two at once",
         {{20, 560, 40, 0, 40, 90, 2, 0}, {21, 560, -40, 0, 40, 90, 1, 0}},
         1,
         20,
         2},
        {"the same listed the other way", {{21, 560, -40, 0, 40, 90, 1, 0}, {20, 560, 40, 0, 40, 90, 2, 0}}, 1, 21, 1},
        {"an invalid capsule far off in the same dimension", {{11, -90000, 0, 0, 90, 40, 2, 0}}, 1, 11, 2},
        {"an invalid capsule of another dimension", {{12, 300, 0, 0, 90, 40, 2, 1}}, 0, 0, 0},
        {"a capsule of another dimension", {{13, 300, 0, 0, 40, 90, 2, 1}}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::vector<MonsterMoveEvent> events = blocked_walk(c.extra);
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].blocked, c.blocked) << c.name;
        EXPECT_EQ(events[0].collider_id, c.collider) << c.name;
        EXPECT_EQ(events[0].collider_kind, c.kind) << c.name;
    }
}

}  // namespace
}  // namespace QELMP::Server
