// The monster simulation step over an open navigation with an injected clock.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"
#include "world/monsters/MonsterTypeCatalogue.h"

namespace QELMP::Server {
namespace {

namespace F = MonsterImage;
constexpr std::uint16_t kScavenger = 1;

// Drives a MonsterSystem by hand: tests edit players, colliders and now directly, and step passes
// them to update. The results of past steps stay in the list, so a test can look back over the
// whole run.
struct World {
    MonsterSystem monsters{nullptr};
    std::vector<MonsterPlayerView> players;
    std::vector<ActorCapsule> colliders;
    std::uint64_t now = 1000;
    std::vector<MonsterUpdateResult> results;

    // Returns the new monster's id, or 0 when the system refuses the spawn.
    std::uint64_t spawn(std::uint16_t type, float x, float y, float z = 0.0f, bool aggressive = true) {
        const auto image = monsters.spawn({type, 0, x, y, z, 0.0f, std::uint8_t(aggressive ? 1 : 0), 0, 0}, now);
        return image ? F::id(*image) : 0;
    }
    void player(std::uint32_t id, float x, float y, float z = 0.0f) { players.push_back({id, x, y, z, 1, 0}); }
    const MonsterUpdateResult& step(std::uint64_t ms = 16) {
        // The clock moves before the update, so a first step with the default runs at 1016. The
        // returned reference points into results and can dangle once a later step grows the
        // vector, so read it before stepping again.
        now += ms;
        results.push_back(monsters.update(players, now, colliders));
        return results.back();
    }
    // Steps until `done` or the time runs out; true when done.
    template <class Done>
    bool run_until(Done done, std::uint64_t limit_ms = 20000) {
        // Time is counted in steps of 16 ms, so a limit is rounded up: 1000 gives 63 steps, or
        // 1008 ms. A condition that returns false throughout turns this into a plain wait.
        for (std::uint64_t t = 0; t < limit_ms; t += 16) {
            step();
            if (done(results.back())) return true;
        }
        return false;
    }
    // Only for an id still in the system, since an empty optional must not be dereferenced.
    Net::MonsterStatePacket state(std::uint64_t id) const { return *monsters.find_state_packet(id); }
};

constexpr std::uint16_t kBloodfly = 4;
constexpr float kSurroundRadius = 365.0f;  // max(360, 170 + 35 + 160) for a scavenger

float distance_2d(const Net::MonsterStatePacket& image, float x, float y) {
    return std::hypot(F::x(image) - x, F::y(image) - y);
}

// Counts over the whole history of the world, not the last step, so a test that looks for new
// attacks must compare with an earlier count.
std::size_t attacks_by(const World& w, std::uint64_t id) {
    std::size_t n = 0;
    for (const MonsterUpdateResult& r : w.results) {
        for (const MonsterAttack& a : r.attacks) n += a.monster_id == id ? 1 : 0;
    }
    return n;
}

TEST(MonsterStep, NearestPlayerIsTargetedTiesGoToTheLowerIdAndTheAttackLands) {
    World w;
    // Both players stand 500 away and the higher id is listed first, so picking by list order
    // would give 8 instead of 5.
    w.player(8, 500, 0);
    w.player(5, -500, 0);
    const std::uint64_t scavenger = w.spawn(kScavenger, 0, 0);
    const MonsterUpdateResult& first = w.step();
    ASSERT_EQ(first.target_changes.size(), 1u);
    EXPECT_EQ(first.target_changes[0].previous, 0u);
    EXPECT_EQ(first.target_changes[0].next, 5u);
    ASSERT_TRUE(w.run_until([](const MonsterUpdateResult& r) { return !r.attacks.empty(); }));
    const MonsterAttack& hit = w.results.back().attacks[0];
    EXPECT_EQ(hit.player_id, 5u);
    EXPECT_EQ(hit.damage, 12.0f);
    EXPECT_EQ(hit.sequence, (w.state(scavenger).get(Net::MonsterStatePacket::action_sequence)));
    // The attack start went out once, reliably, with the event bit.
    std::size_t starts = 0;
    for (const MonsterUpdateResult& r : w.results) {
        for (const MonsterStateRecord& s : r.states) starts += (F::flags(s.image) == 0x0F && s.reliable) ? 1 : 0;
    }
    EXPECT_EQ(starts, 1u);
}

TEST(MonsterStep, LostLeashWaitsThenWalksHomeAndSnapsOntoIt) {
    World w;
    w.player(7, 1500, 0);
    const std::uint64_t scavenger = w.spawn(kScavenger, 0, 0);
    w.run_until([](const MonsterUpdateResult&) { return false; }, 1000);
    ASSERT_GT(F::x(w.state(scavenger)), 100.0f);
    w.players[0].x = 4000.0f;  // 4000 from home: beyond the leash of 3200
    const MonsterUpdateResult& lost = w.step();
    ASSERT_EQ(lost.target_changes.size(), 1u);
    EXPECT_EQ(lost.target_changes[0].next, 0u);
    const float stopped_at = F::x(w.state(scavenger));
    // 54 steps make 864 ms since the loss, just short of the 900 ms wait.
    w.run_until([](const MonsterUpdateResult&) { return false; }, 850);
    EXPECT_EQ(F::x(w.state(scavenger)), stopped_at) << "left before the 900 ms wait";
    // Exact comparison with 0 works only because arrival sets the position to home; a walk that
    // merely stopped close by would run into the time limit.
    ASSERT_TRUE(w.run_until([&](const MonsterUpdateResult&) { return F::x(w.state(scavenger)) == 0.0f; }));
    EXPECT_EQ(F::y(w.state(scavenger)), 0.0f);
    EXPECT_EQ(F::state(w.state(scavenger)), F::kStateIdle);
    EXPECT_TRUE(w.results.back().states.back().reliable);
}

TEST(MonsterStep, OneAttacksTheOtherCirclesOnItsSideAndTakesOverAfterTheAttackerIsStuck) {
    World w;
    w.player(7, 0, 0);
    const std::uint64_t near = w.spawn(kScavenger, 600, 0);
    const std::uint64_t far = w.spawn(kScavenger, 900, 0);
    w.run_until([](const MonsterUpdateResult&) { return false; }, 6000);
    EXPECT_GT(attacks_by(w, near), 0u);
    EXPECT_EQ(attacks_by(w, far), 0u);
    // Rank 0 circles 120 degrees to the left of the attacker, at the surround radius.
    EXPECT_NEAR(distance_2d(w.state(far), 0, 0), kSurroundRadius, 30.0f);
    // With the attacker near the positive x axis, 120 degrees further on at radius 365 is about
    // (-182, 316), so y over 200 tells the left side from the right.
    EXPECT_GT(F::y(w.state(far)), 200.0f);

    // The attacker, caged where it stands, cannot follow the player out of its reach.
    const float cx = F::x(w.state(near)), cy = F::y(w.state(near));
    // Eight capsules of radius 30 stand 45 degrees apart on a ring of 67. Neighbouring centres are
    // about 51 apart, less than 60, so the ring has no gap, and its inner edge is 37 from the
    // monster's centre.
    for (int i = 0; i < 8; ++i) {
        const double a = i * 3.14159265358979 / 4.0;
        w.colliders.push_back({900u + i, static_cast<float>(cx + 67.0 * std::cos(a)),
                               static_cast<float>(cy + 67.0 * std::sin(a)), 0.0f, 30.0f, 90.0f, 2, 0});
    }
    w.players[0].x = cx - 400.0f;
    w.players[0].y = cy;
    const std::uint64_t caged_at = w.now;
    const std::size_t before = attacks_by(w, far);
    ASSERT_TRUE(w.run_until([&](const MonsterUpdateResult&) { return attacks_by(w, far) > before; }));
    // The second monster must not step in at once: its first attack may come no sooner than 1250
    // ms after the cage closed.
    EXPECT_GE(w.now - caged_at, 1250u);
}

TEST(MonsterStep, APendingHitLandsOnlyUnhitAndWithinRangePlus35) {
    // The edge is range 170 plus 35, or 205, so a target at 200 is still hit and one at 210 is
    // not.
    const struct {
        const char* name;
        float player_x;  // where the target stands when the hit comes due
        bool hit_in_between;
        std::size_t attacks;
    } cases[] = {
        {"unhit, in range", 150, false, 1},
        {"stepped to range + 30", 200, false, 1},
        {"stepped to range + 40", 210, false, 0},
        {"hit before it lands", 150, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.player(7, 150, 0);
        const std::uint64_t scavenger = w.spawn(kScavenger, 0, 0);
        const MonsterUpdateResult& start = w.step();
        ASSERT_EQ(F::state(w.state(scavenger)), F::kStateAttacking);
        ASSERT_EQ(F::flags(start.states.back().image), 0x0F);
        if (c.hit_in_between) {
            // This damage arrives 100 ms into the swing and must cancel the pending hit; code 0
            // confirms that it was applied.
            ASSERT_EQ(w.monsters.damage(scavenger, 0, 4, w.now + 100, 1.0f).code, 0);
        }
        // The hit comes due 520 ms after the start. Stopping 1 ms short lets the target move at
        // the last moment; a hit landing early would find it still at 150 and break the case at
        // 210.
        w.step(519);
        w.players[0].x = c.player_x;
        w.step(1);
        EXPECT_EQ(attacks_by(w, scavenger), c.attacks);
    }
}

TEST(MonsterStep, TheDeadVanish30SecondsAfterDeath) {
    World w;
    const std::uint64_t scavenger = w.spawn(kScavenger, 0, 0);
    w.step();
    const std::uint64_t death = w.now;
    ASSERT_TRUE(w.monsters.damage(scavenger, 0, 4, death, 1000.0f).killed);
    // One long step is enough, because removal goes by the clock since death and not by the number
    // of steps.
    w.step(29999);
    EXPECT_TRUE(w.monsters.find_state_packet(scavenger));
    const MonsterUpdateResult& removed = w.step(1);
    EXPECT_FALSE(w.monsters.find_state_packet(scavenger));
    // The removal itself goes out as a state record: it still carries the id, but the present flag
    // is cleared.
    ASSERT_EQ(removed.states.size(), 1u);
    EXPECT_TRUE(removed.states[0].reliable);
    EXPECT_EQ(F::id(removed.states[0].image), scavenger);
    EXPECT_EQ(F::flags(removed.states[0].image) & F::kFlagPresent, 0);
}

TEST(MonsterStep, FlyersReachByDistanceWalkersNotAbove180) {
    const struct {
        std::uint16_t type;
        bool attacks;
    } cases[] = {{kBloodfly, true}, {kScavenger, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        World w;
        // 150 across and 200 up: in a walker's horizontal range, above its vertical reach. The
        // flyer stops at its attack range in f32 and must still strike from there.
        w.player(7, 0, 0, 200);
        const std::uint64_t id = w.spawn(c.type, 150, 0);
        // The flyer's run ends at its first attack, while the walker must go the full 8000 ms
        // without one.
        w.run_until([&](const MonsterUpdateResult&) { return attacks_by(w, id) > 0; }, 8000);
        EXPECT_EQ(attacks_by(w, id) > 0, c.attacks);
        if (c.type == kBloodfly) {
            EXPECT_GT(F::z(w.state(id)), 20.0f) << "a flyer rises toward its target";
        }
    }
}

TEST(MonsterStep, BlockedMoveGoalReportsOnceRetriesAndArrives) {
    World w;
    const std::uint64_t scavenger = w.spawn(kScavenger, 0, 0, 0, false);
    // A move goal is accepted only in navigation mode 1, so the mode has to be set first.
    ASSERT_TRUE(w.monsters.set_navigation_mode(scavenger, 1, w.now));
    ASSERT_TRUE(w.monsters.set_move_goal(scavenger, w.now, 400, 0, 0, 1.0f, 20.0f));
    w.colliders.push_back({9, 200, 0, 0, 45, 90, 1, 0});
    w.run_until([](const MonsterUpdateResult&) { return false; }, 1500);
    const float held_at = F::x(w.state(scavenger));
    std::vector<MonsterMoveEvent> events = w.monsters.take_events();
    // The monster stands blocked for many steps by now, yet one event is all that was queued.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].blocked, 1);
    EXPECT_EQ(events[0].reason, 7);
    EXPECT_EQ(events[0].collider_kind, 1);
    EXPECT_EQ(events[0].collider_id, 9u);
    // The centres can come no closer than 80, which is 45 for the collider and 35 for the monster,
    // so it stops by x = 120; the extra 1 is slack.
    EXPECT_LT(held_at, 200.0f - 80.0f + 1.0f);
    w.colliders.clear();
    // The earlier take_events emptied the queue, so the next pending event can only be a new one.
    ASSERT_TRUE(w.run_until([&](const MonsterUpdateResult&) { return !w.monsters.pending_events().empty(); }));
    events = w.monsters.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].blocked, 0);
    // The goal at 400 has a radius of 20, so arrival counts from 380 on.
    EXPECT_GE(F::x(w.state(scavenger)), 380.0f);
    EXPECT_EQ(F::state(w.state(scavenger)), F::kStateIdle);
}

TEST(MonsterStep, AvoidanceTurnsOneWayForEvenIdsAndTheOtherForOdd) {
    World w;
    const std::uint64_t odd = w.spawn(kScavenger, 0, 0, 0, false);
    // Ids count up by one, so the second spawn has the other parity. The 5000 between the two
    // keeps them out of each other's way.
    const std::uint64_t even = w.spawn(kScavenger, 0, 5000, 0, false);
    ASSERT_EQ(odd % 2, 1u);
    for (const std::uint64_t id : {odd, even}) {
        const float y = F::y(w.state(id));
        ASSERT_TRUE(w.monsters.walk_to(id, w.now, 300, y, 0));
        // The radii 35 and 40 leave a gap of only 2, while a step of 16 ms at 300 units/s covers
        // 4.8, so the very first step has to turn aside.
        w.colliders.push_back({id, 77, y, 0, 40, 90, 2, 0});  // right ahead
    }
    w.step();
    EXPECT_LT(F::y(w.state(odd)), 0.0f);
    EXPECT_GT(F::y(w.state(even)), 5000.0f);
}

TEST(MonsterStep, StepTimeIsZeroForAClockGoingBackAndCappedAt100Ms) {
    World w;
    const std::uint64_t scavenger = w.spawn(kScavenger, 0, 0, 0, false);
    ASSERT_TRUE(w.monsters.walk_to(scavenger, w.now, 1000, 0, 0));
    w.step(500);
    // Without the cap, 500 ms would have carried it to 150.
    EXPECT_NEAR(F::x(w.state(scavenger)), 30.0f, 0.01f);  // 300 units/s for 100 ms
    // Calls update directly because step can only move the world's clock forward.
    w.monsters.update(w.players, w.now - 50, w.colliders);
    EXPECT_NEAR(F::x(w.state(scavenger)), 30.0f, 0.01f);
}

}  // namespace
}  // namespace QELMP::Server
