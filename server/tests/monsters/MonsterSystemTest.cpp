// The monster operations over an empty navigation: refusals change nothing, ids count up and
// are never reused, the table limit counts the dead, and movement and spawn tests against other
// monsters report the lowest blocking id and ignore the dead.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"
#include "world/monsters/MonsterTypeCatalogue.h"

namespace QELMP::Server {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint16_t kWolf = 3, kBloodfly = 4, kRat = 25;

// Spawns an aggressive monster at height 0 and time 0. A result of 0 means refused, which no real
// id can be mistaken for, since ids start far above it.
std::uint64_t spawn_at(MonsterSystem& monsters, std::uint16_t type, float x, float y, std::uint32_t dimension = 0) {
    const auto image = monsters.spawn({type, 0, x, y, 0.0f, 0.0f, 1, 0, dimension}, 0);
    return image ? MonsterImage::id(*image) : 0;
}

TEST(MonsterSystem, RefusedOperationsChangeNothing) {
    MonsterSystem monsters(nullptr);
    // The three stand 5000 apart, so none of them can be the reason another one's operation is
    // refused.
    const std::uint64_t wolf = spawn_at(monsters, kWolf, 0, 0);
    const std::uint64_t scripted = spawn_at(monsters, kWolf, 5000, 0);
    const std::uint64_t fly = spawn_at(monsters, kBloodfly, -5000, 0);
    ASSERT_TRUE(monsters.set_navigation_mode(scripted, 1, 1));
    // Code 3 is the refusal the cases below look for; they read a different code as accepted.
    const auto damage_code = [&](std::uint32_t attacker, std::uint8_t kind, float amount) {
        return monsters.damage(wolf, attacker, kind, 1, amount).code;
    };
    // Reports only whether the goal was taken. The goal lies on the x axis, so its distance is the
    // difference in x from the monster.
    const auto goal = [&](std::uint64_t id, float x, float factor, float radius) {
        return monsters.set_move_goal(id, 1, x, 0, 0, factor, radius).has_value();
    };
    const struct {
        const char* name;
        // Wrapped in a function so that the calls run in the loop below, after the snapshots are
        // taken, and not while the table is built. Several values sit just past a limit: 35001 is
        // 30001 away from the monster at 5000.
        std::function<bool()> accepted;
        bool expected;
    } cases[] = {
        {"damage 0", [&] { return damage_code(7, 1, 0.0f) != 3; }, false},
        {"damage NaN", [&] { return damage_code(7, 1, kNaN) != 3; }, false},
        {"damage inf", [&] { return damage_code(7, 1, kInf) != 3; }, false},
        {"damage negative", [&] { return damage_code(7, 1, -1.0f) != 3; }, false},
        {"damage kind 0", [&] { return damage_code(7, 0, 1.0f) != 3; }, false},
        {"attacker 0 melee", [&] { return damage_code(0, 1, 1.0f) != 3; }, false},
        {"max health 1000000.1", [&] { return monsters.set_max_health(wolf, 0, 1, 1000000.1f).has_value(); }, false},
        {"goal radius 1000.5", [&] { return goal(scripted, 5100, 1.0f, 1000.5f); }, false},
        {"goal speed factor 0", [&] { return goal(scripted, 5100, 0.0f, 10.0f); }, false},
        {"goal 30001 away", [&] { return goal(scripted, 35001, 1.0f, 10.0f); }, false},
        {"goal in mode 0", [&] { return goal(wolf, 100, 1.0f, 10.0f); }, false},
        {"goal for a flyer", [&] { return goal(fly, -5100, 1.0f, 10.0f); }, false},
        {"walk in mode 1", [&] { return monsters.walk_to(scripted, 1, 5300, 0, 0).has_value(); }, false},
        {"health above maximum", [&] { return monsters.set_health(wolf, 0, 1, 100.5f).has_value(); }, false},
        {"attack damage negative", [&] { return monsters.set_attack_damage(wolf, -1.0f); }, false},
        {"collision mode 3", [&] { return monsters.set_navigation_collision_mode(wolf, 3); }, false},
        {"mode 1 for a flyer", [&] { return monsters.set_navigation_mode(fly, 1, 1).has_value(); }, false},
        {"spawn unknown type", [&] { return spawn_at(monsters, 36, 9000, 0) != 0; }, false},
        {"spawn yaw NaN",
         [&] {
             // The spot at 9000 is free and the type is known, which leaves the yaw as the one
             // reason to refuse.
             return monsters.spawn({kWolf, 0, 9000, 0, 0, kNaN, 0, 0, 0}, 0).has_value();
         },
         false},
        {"spawn onto a monster", [&] { return spawn_at(monsters, kRat, 30, 0) != 0; }, false},
    };
    // Whole packets are compared byte for byte, so a refusal that only raised the revision would
    // show up too.
    const auto before = monsters.find_state_packet(wolf)->bytes;
    const auto scripted_before = monsters.find_state_packet(scripted)->bytes;
    for (const auto& c : cases) EXPECT_EQ(c.accepted(), c.expected) << c.name;
    EXPECT_EQ(monsters.find_state_packet(wolf)->bytes, before);
    EXPECT_EQ(monsters.find_state_packet(scripted)->bytes, scripted_before);
    // The refused spawns must not have added anything to the three.
    EXPECT_EQ(monsters.present_count(), 3u);

    // The accepted neighbours of the refusals.
    EXPECT_EQ(monsters.damage(wolf, 0, 4, 2, 1.0f).code, 0);
    EXPECT_TRUE(monsters.set_max_health(wolf, 0, 2, 1000000.0f));
    // Both ends of the radius range, 1000 and 0, are allowed.
    EXPECT_TRUE(goal(scripted, 5100, 1.0f, 1000.0f));
    EXPECT_TRUE(goal(scripted, 5100, 1.0f, 0.0f));

    // The rows also fix the order of the checks: for the unknown id 999 a NaN goal is reported as
    // invalid_goal, so the goal is looked at before the id.
    const struct {
        std::uint64_t id;
        float x;
        MonsterMoveCode code;
    } moves[] = {
        {fly, -5100, MonsterMoveCode::unsupported_movement},
        {999, kNaN, MonsterMoveCode::invalid_goal},
        {999, 0, MonsterMoveCode::unknown_monster},
        {scripted, 35001, MonsterMoveCode::distance_limit},
        {scripted, 5200, MonsterMoveCode::clear},
    };
    for (const auto& m : moves) {
        EXPECT_EQ(monsters.test_move(m.id, {}, m.x, 0, 0).code, m.code) << monster_move_code_name(m.code);
    }
}

TEST(MonsterSystem, IdsCountUpFromTwoToTheThirtyThirdAndAreNotReused) {
    MonsterSystem monsters(nullptr);
    const std::uint64_t first = spawn_at(monsters, kWolf, 0, 0);
    // This is 2 to the power of 33, plus 1.
    EXPECT_EQ(first, 8589934593ull);
    const auto last = monsters.destroy(first, 5);
    ASSERT_TRUE(last);
    // The last image keeps the spawned flag alone; the present flag is gone, which tells a
    // receiver that the monster left.
    EXPECT_EQ(MonsterImage::flags(*last), MonsterImage::kFlagSpawned);
    EXPECT_FALSE(monsters.find_state_packet(first));
    // The same place is free again, but the new monster gets the next number, not the old one.
    EXPECT_EQ(spawn_at(monsters, kWolf, 0, 0), 8589934594ull);
    EXPECT_FALSE(monsters.destroy(first, 6));
}

TEST(MonsterSystem, TheTableHolds4096CountingTheDead) {
    MonsterSystem monsters(nullptr);
    std::uint64_t first = 0;
    for (int i = 0; i < 4096; ++i) {
        // Lays out 64 rows of 64, 100 apart, so that no spawn fails by overlap: number 65 goes to
        // (100, 100).
        const std::uint64_t id = spawn_at(monsters, kRat, float(i % 64) * 100.0f, float(i / 64) * 100.0f);
        ASSERT_NE(id, 0u) << i;
        if (i == 0) first = id;
    }
    const auto killed = monsters.damage(first, 0, 4, 1, 1000.0f);
    ASSERT_TRUE(killed.killed);
    EXPECT_EQ(monsters.present_count(), 4096u);
    // This spot is clear of the grid, so only the full table can refuse the spawn.
    EXPECT_EQ(spawn_at(monsters, kRat, -1000, -1000), 0u);
    // The dead monster still fills its place in the table but gives no capsule to collide with.
    EXPECT_EQ(monsters.collect_capsules().size(), 4095u);
    // Destroying the dead monster frees its place at once.
    ASSERT_TRUE(monsters.destroy(first, 2));
    EXPECT_NE(spawn_at(monsters, kRat, -1000, -1000), 0u);
}

TEST(MonsterSystem, OtherMonstersBlockByLowestIdAndTheDeadDoNot) {
    MonsterSystem monsters(nullptr);
    // Spawned first to get the lower id, although it stands farther from the mover.
    const std::uint64_t far = spawn_at(monsters, kWolf, 1000, 0);
    const std::uint64_t near = spawn_at(monsters, kWolf, 500, 0);
    const std::uint64_t mover = spawn_at(monsters, kWolf, 0, 0);
    ASSERT_LT(far, near);
    // The way to 1500 crosses the monsters at 500 and at 1000. The one at 500 is met first, but
    // the one at 1000 has the lower id and is reported.
    const MonsterMoveTest past = monsters.test_move(mover, {}, 1500, 0, 0);
    EXPECT_EQ(past.code, MonsterMoveCode::dynamic_collision);
    EXPECT_EQ(past.collider_id, far);
    EXPECT_EQ(past.collider_kind, kColliderKindMonster);

    // A player capsule is asked only when no monster blocks.
    const ActorCapsule player{77, 250, 0, 0, 40, 90, kColliderKindPlayer, 0};
    // Ending at 300 keeps the mover well short of the monster at 500, so the player at 250 is what
    // blocks.
    const MonsterMoveTest short_move = monsters.test_move(mover, std::span(&player, 1), 300, 0, 0);
    EXPECT_EQ(short_move.collider_id, 77u);
    EXPECT_EQ(short_move.collider_kind, kColliderKindPlayer);

    // Another dimension does not block; a dead monster does not either.
    EXPECT_NE(spawn_at(monsters, kWolf, 500, 0, 1), 0u);
    // Only 10 away from the living monster at 500, so this is refused; the same call succeeds
    // below once that monster is dead.
    EXPECT_EQ(spawn_at(monsters, kWolf, 510, 0), 0u);
    ASSERT_TRUE(monsters.set_health(near, 0, 1, 0.0f));
    EXPECT_NE(spawn_at(monsters, kWolf, 510, 0), 0u);
}

TEST(MonsterSystem, ImagesKeepSpawnValuesAndEventCopies) {
    MonsterSystem monsters(nullptr);
    const auto meatbug = monsters.spawn({5, 0, 0, 0, 0, 540.0f, 1, 0, 0}, 10);
    ASSERT_TRUE(meatbug);
    EXPECT_EQ(MonsterImage::flags(*meatbug), 3);  // never aggressive
    // 540 wraps to half a turn, which may come out as 180 or -180, hence the absolute value.
    EXPECT_EQ(std::fabs(meatbug->get(Net::MonsterStatePacket::yaw)), 180.0f);
    const std::uint64_t id = MonsterImage::id(*meatbug);
    // The event bit is set only in the returned copy. The stored state stays without it, so
    // reading the state later does not repeat the event.
    const MonsterDamageResult hit = monsters.damage(id, 9, 1, 20, 4.0f);
    EXPECT_EQ(MonsterImage::flags(*hit.image) & MonsterImage::kFlagEvent, MonsterImage::kFlagEvent);
    EXPECT_EQ(MonsterImage::flags(*monsters.find_state_packet(id)) & MonsterImage::kFlagEvent, 0);
    EXPECT_EQ(MonsterImage::state(*hit.image), MonsterImage::kStateHitReact);
    const MonsterDamageResult kill = monsters.damage(id, 9, 1, 30, 50.0f);
    // The first hit of 4 left 6 health, so of the 50 asked for only 6 count as applied.
    EXPECT_EQ(kill.damage_applied, 6.0f);
    EXPECT_TRUE(kill.killed);
    // A hit on a dead monster has its own code, 2, apart from the refusal code 3.
    EXPECT_EQ(monsters.damage(id, 9, 1, 40, 1.0f).code, 2);
    // Aggression off keeps a dead monster dead; health above 0 revives it.
    EXPECT_EQ(MonsterImage::state(*monsters.set_aggressive(id, false, 50)), MonsterImage::kStateDead);
    EXPECT_EQ(MonsterImage::state(*monsters.set_health(id, 0, 60, 5.0f)), MonsterImage::kStateIdle);
    const std::uint32_t revision = monsters.find_state_packet(id)->get(Net::MonsterStatePacket::revision);
    const auto revision_of = [](const std::optional<Net::MonsterStatePacket>& image) {
        return image->get(Net::MonsterStatePacket::revision);
    };
    // Setting the dimension it already has is no change and keeps the revision; a real change
    // raises it by exactly one.
    EXPECT_EQ(revision_of(monsters.set_dimension(id, 0, 70)), revision);
    EXPECT_EQ(revision_of(monsters.set_dimension(id, 2, 80)), revision + 1);
}

TEST(MonsterSystem, WalkToPlansAPathAtOnce) {
    MonsterSystem monsters(nullptr);
    const std::uint64_t wolf = spawn_at(monsters, kWolf, 0, 0);
    const auto walking = monsters.walk_to(wolf, 1, 2000, 0, 0);
    ASSERT_TRUE(walking);
    EXPECT_EQ(MonsterImage::state(*walking), MonsterImage::kStateChasing);
    // No update has run, so the path must come from walk_to itself.
    const std::vector<MonsterPoint> path = monsters.planned_path(wolf);
    ASSERT_GE(path.size(), 2u);
    // The last point is the goal exactly, not a rounded cell centre.
    EXPECT_EQ(path.back().x, 2000.0f);
}

}  // namespace
}  // namespace QELMP::Server
