// The NPC simulation step over an open navigation with an injected clock: how far a step moves,
// route arrivals and their events, waiting for and stepping round actors, move goals blocked by
// a monster, melee swings that land or come too late, targets that leave, heartbeats of dead
// NPCs, and the lower id winning a spot two NPCs step into.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {
namespace {

// Drives NpcSystem::update with a clock moved by hand and checks what comes back: records, route
// events, melee attacks, interaction images and blocked-move events. World holds the whole state
// of a scenario, namely the NPC system, the poses and capsules given to each update, and the time
// that its helpers share. A case spawns its NPCs, gives them orders, then steps and reads either
// the returned results or the current record. The table cases each start from a fresh World, so
// ids, time and actors never carry over.
constexpr std::uint64_t kMonster = (std::uint64_t{1} << 33) + 1;

struct World {
    // Both lists are empty, so in these cases only players, monsters and other NPCs can stand in
    // the way.
    NpcSystem npcs{std::make_shared<MonsterNavigation>(MonsterNavigation::make_test_navigation({}, {}))};
    // Handed to every update as they stand, so a case moves or removes a player simply by editing
    // this list between two steps.
    std::vector<NpcPlayerPose> players;
    std::vector<ActorCapsule> monsters;
    // Spawns and orders are stamped with this time, and only step moves it forward.
    std::uint64_t now = 1000;

    // A refused spawn fails the test and returns 0, but the case runs on. Height and yaw stay at
    // the request's defaults; the cases rely on a new NPC looking along +x.
    std::uint32_t spawn(float x, float y, std::uint32_t dimension = 0) {
        NpcSpawnRequest request;
        request.ownerResource = "demo";
        request.name = "Guard";
        request.skin = "default";
        request.x = x;
        request.y = y;
        request.dimension = dimension;
        const auto record = npcs.spawn(request, now);
        EXPECT_TRUE(record);
        return record ? record->id : 0;
    }
    // Behavior 0 waits behind an actor in the way and 1 steps round it; speed is in units a
    // second. The ASSERT returns from this helper only, so after a refused route the case still
    // runs on.
    void route(std::uint32_t id, std::vector<NpcRoutePoint> points, bool loop, std::uint8_t behavior = 0,
               float speed = 100) {
        ASSERT_TRUE(npcs.set_route(id, points, loop, behavior, speed, now));
    }
    // Fills every field whatever the kind is, and the kind decides which of them counts. A health
    // request with the default value of 0 therefore kills.
    void control(std::uint32_t id, std::uint32_t kind, std::int32_t mode = 0, std::uint32_t target = 0,
                 float value = 0) {
        NpcControlRequest request;
        request.kind = kind;
        request.weaponMode = mode;
        request.target = target;
        request.value = value;
        ASSERT_TRUE(npcs.apply_control_request(id, request, now));
    }
    // The capsule is 45 in radius and 90 in half height. The half height must not fall below the
    // radius, or the NPC cannot see the player.
    void player(std::uint32_t id, float x, float y, std::uint32_t dimension = 0) {
        players.push_back({id, x, y, 0, 1, 45, 90, 1, dimension});
    }
    // The clock moves before the update, so step(0) runs in the same millisecond as the orders
    // given just before it.
    NpcUpdateResult step(std::uint64_t ms) {
        now += ms;
        return npcs.update(now, players, monsters);
    }
    // Steps of `ms` until `done`, at most `limit`; every result is kept.
    std::vector<NpcUpdateResult> run(
        std::uint64_t ms, int limit, const std::function<bool()>& done = [] { return false; }) {
        std::vector<NpcUpdateResult> results;
        // The condition is tested before each step, so one that already holds gives no results.
        // With the default it never holds and exactly limit steps run.
        for (int i = 0; i < limit && !done(); ++i) results.push_back(step(ms));
        return results;
    }
    // Returns a copy, so a record read earlier keeps its old values for comparison. The id must
    // exist, because the result of find is dereferenced unchecked.
    NpcRecord npc(std::uint32_t id) const { return *npcs.find(id); }
};

// The wait is in milliseconds and is spent at the point after arriving there.
NpcRoutePoint point(float x, float y, std::uint32_t wait = 0) { return {x, y, 0, 0, 0, wait}; }

// Counts over all steps: completed 1 marks the arrival that ends the route, 0 an arrival after
// which it goes on.
std::size_t route_events(const std::vector<NpcUpdateResult>& results, std::uint8_t completed) {
    std::size_t n = 0;
    for (const NpcUpdateResult& r : results) {
        for (const NpcRouteEvent& e : r.routeEvents) n += e.completed == completed ? 1 : 0;
    }
    return n;
}

// A fist fighter at (x, 0) with a target 100 units away that it sees.
std::uint32_t fist_fighter(World& w, float x = 0, std::uint32_t player = 7) {
    const std::uint32_t id = w.spawn(x, 0);
    w.player(player, x + 100, 0);
    // The weapon mode has to come first, because a combat target is refused while the NPC has
    // none.
    w.control(id, NpcControlRequest::kWeaponMode, 1);
    w.control(id, NpcControlRequest::kCombatTarget, 0, player);
    return id;
}

// The checks are lambdas, so a failing ASSERT leaves only its own case and the table goes on with
// the next one.
TEST(NpcStep, EdgeCasesOfTheStep) {
    const struct {
        const char* name;
        std::function<void(World&)> check;
    } cases[] = {
        {"a step in the NPC's own millisecond moves nothing",
         [](World& w) {
             const std::uint32_t id = w.spawn(0, 0);
             w.route(id, {point(1000, 0)}, false);
             // No time has passed since the spawn, so there is no distance to cover. The new route
             // alone does not make the update report the NPC either.
             const NpcUpdateResult r = w.step(0);
             EXPECT_EQ(w.npc(id).x, 0.0f);
             EXPECT_TRUE(r.records.empty());
         }},
        {"a 500 ms gap moves at most 0.1 s worth",
         [](World& w) {
             const std::uint32_t id = w.spawn(0, 0);
             w.route(id, {point(1000, 0)}, false);
             // 16 ms at 100 units a second is 1.6 units.
             w.step(16);
             const float before = w.npc(id).x;
             EXPECT_NEAR(before, 1.6f, 0.01f);
             // Only 100 ms of the gap count, so the NPC moves 10 units and not 50.
             const NpcUpdateResult r = w.step(500);
             EXPECT_NEAR(w.npc(id).x - before, 10.0f, 0.01f);
             ASSERT_EQ(r.records.size(), 1u);
             // Plain movement is reported with changed 0; 1 is for changes to the record itself,
             // such as a new or dropped target.
             EXPECT_EQ(r.records[0].changed, 0);
             // The velocity is the walking speed, not the distance over the real gap, which would
             // be 10 / 0.5 = 20.
             EXPECT_NEAR(r.records[0].record.velocity[0], 100.0f, 0.01f);
             EXPECT_EQ(r.records[0].record.yaw, 0.0f);
         }},
        {"one point without loop completes once and ends the route",
         [](World& w) {
             const std::uint32_t id = w.spawn(0, 0);
             // One step could cover 100 units but the point is 50 away, so the NPC must stop on it
             // exactly instead of running past.
             w.route(id, {point(50, 0)}, false, 0, 1000);
             // The first step already arrives; the other 19 show that a finished route raises no
             // second event.
             const auto results = w.run(100, 20);
             EXPECT_EQ(route_events(results, 1), 1u);
             EXPECT_EQ(route_events(results, 0), 0u);
             EXPECT_EQ(w.npc(id).routeActive, 0);
             EXPECT_EQ(w.npc(id).x, 50.0f);
             EXPECT_EQ(w.npc(id).speed, 0.0f);
         }},
        {"one point with loop arrives again after each wait",
         [](World& w) {
             const std::uint32_t id = w.spawn(0, 0);
             w.route(id, {point(50, 0, 300)}, true, 0, 1000);
             const auto results = w.run(100, 20);
             EXPECT_EQ(route_events(results, 1), 0u);
             // 2 s of steps, arrivals 300 ms apart.
             EXPECT_GE(route_events(results, 0), 5u);
             // Arrivals at 100, 400 and so on up to 1900 ms make seven. If each round took one
             // step more, they would come at 100, 500, 900, 1300 and 1700 ms and make five.
             EXPECT_LE(route_events(results, 0), 7u);
             for (const auto& r : results) {
                 for (const auto& e : r.routeEvents) EXPECT_EQ(e.pointIndex, 0u);
             }
             EXPECT_EQ(w.npc(id).routeActive, 1);
         }},
        {"waiting behind a player stands still and beats once a second",
         [](World& w) {
             const std::uint32_t id = w.spawn(0, 0);
             // A first step of 10 units would end 71 from the player, inside the two capsules, so
             // the NPC may not even start.
             w.player(7, 81, 0);
             w.route(id, {point(1000, 0)}, false, 0);
             std::size_t beats = 0;
             for (const auto& r : w.run(100, 30)) {
                 for (const auto& u : r.records) beats += u.changed == 0 ? 1 : 0;
             }
             EXPECT_EQ(w.npc(id).x, 0.0f);
             EXPECT_EQ(w.npc(id).speed, 0.0f);
             // Thirty steps of 100 ms are three seconds, one beat for each.
             EXPECT_EQ(beats, 3u);
         }},
        {"avoiding turns 45 degrees left for an even id and right for an odd one",
         [](World& w) {
             const std::uint32_t even = w.spawn(0, 0, 0);
             // The same spot is free because the overlap rule looks only at NPCs of one dimension.
             // Two spawns in a row also give one even and one odd id.
             const std::uint32_t odd = w.spawn(0, 0, 1);
             ASSERT_EQ(even % 2, 0u);
             // Each NPC gets its own player in its own dimension. A straight step of 1.6 units
             // would end 79.9 from that player.
             w.player(7, 81.5f, 0, 0);
             w.player(8, 81.5f, 0, 1);
             w.route(even, {point(1000, 0)}, false, 1);
             w.route(odd, {point(1000, 0)}, false, 1);
             w.step(16);
             // Facing +x, left is +y, so the even id gains y and the odd one loses it.
             EXPECT_GT(w.npc(even).y, 0.0f);
             EXPECT_LT(w.npc(odd).y, 0.0f);
             EXPECT_NEAR(w.npc(even).yaw, 45.0f, 0.01f);
             EXPECT_NEAR(w.npc(odd).yaw, -45.0f, 0.01f);
         }},
        {"a goal blocked by a monster is told once",
         [](World& w) {
             const std::uint32_t id = w.spawn(0, 0);
             w.monsters.push_back({kMonster, 100, 0, 0, 40, 80, kColliderKindMonster, 0});
             // A move goal is refused in the builtin mode, so the mode has to be switched first.
             ASSERT_TRUE(w.npcs.set_navigation_mode(id, 1, w.now));
             ASSERT_TRUE(w.npcs.set_move_goal(id, 500, 0, 0, 200, 10, w.now));
             w.run(100, 10);
             // Move events are not part of the step results; they gather in the system until they
             // are taken. Ten steps against the same monster must leave just one.
             const std::vector<NpcMoveEvent> events = w.npcs.take_events();
             ASSERT_EQ(events.size(), 1u);
             EXPECT_EQ(events[0].blocked, 1);
             EXPECT_EQ(events[0].reason, 5);
             // The monster's id needs more than 32 bits, so this also shows that it is not cut
             // short on the way.
             EXPECT_EQ(events[0].blockerId, kMonster);
             EXPECT_EQ(events[0].blockerKind, 3);
             // At 30 the centres would still be 70 apart, so the NPC has stopped short of the
             // monster and not inside it.
             EXPECT_LT(w.npc(id).x, 30.0f);
         }},
        {"a swing lands within 250 ms of its hit time and not 251 ms late",
         [](World& w) {
             const std::uint32_t id = fist_fighter(w);
             // The first step only starts the swing and announces it with hit 0; the hit itself
             // falls due 600 ms later.
             const NpcUpdateResult start = w.step(16);
             ASSERT_EQ(start.meleeAttacks.size(), 1u);
             EXPECT_EQ(start.meleeAttacks[0].hit, 0);
             EXPECT_EQ(start.meleeAttacks[0].interaction.get(Net::InteractionStatePacket::animation_id), 0x8C8C7415u);
             EXPECT_EQ(start.records.at(0).changed, 1);
             // This step ends 851 ms after the start, 251 ms past the hit time, so the swing is
             // dropped without a word.
             const NpcUpdateResult late = w.step(600 + 251);
             EXPECT_TRUE(late.meleeAttacks.empty());
             // The next swing is 1400 ms after the first; this one lands 250 ms late.
             w.step(1400 - 851);
             // Ends 850 ms after the second swing began, exactly 250 ms late, which still counts.
             // The third swing is not due yet, so the landed hit is the only attack.
             const NpcUpdateResult landed = w.step(600 + 250);
             ASSERT_EQ(landed.meleeAttacks.size(), 1u);
             EXPECT_EQ(landed.meleeAttacks[0].hit, 1);
             EXPECT_EQ(landed.meleeAttacks[0].damage, 10.0f);
             // The first swing used up a number although it never landed.
             EXPECT_EQ(landed.meleeAttacks[0].attackSequence, 2);
             EXPECT_EQ(w.npc(id).combatTarget, 7u);
         }},
        {"a swing whose target stepped out of reach deals nothing",
         [](World& w) {
             fist_fighter(w);
             ASSERT_EQ(w.step(16).meleeAttacks.size(), 1u);
             // The target leaves after the swing has started, so this shows that reach is measured
             // again at the hit time.
             w.players[0].x = 400;
             EXPECT_TRUE(w.step(600).meleeAttacks.empty());
         }},
        {"a finished swing's image is closed with state 6",
         [](World& w) {
             fist_fighter(w);
             w.step(16);
             // The 1400 ms end just as the next swing is due, so only the first swing can have
             // been closed by then.
             const auto results = w.run(100, 14);
             std::size_t closed = 0;
             for (const auto& r : results) {
                 for (const auto& image : r.interactions)
                     closed += (image.get(Net::InteractionStatePacket::state)) == 6 ? 1 : 0;
             }
             EXPECT_EQ(closed, 1u);
         }},
        {"a target that leaves or changes dimension is dropped",
         [](World& w) {
             const std::uint32_t id = fist_fighter(w);
             // The player stays in the same place, so nothing but the dimension can cause the
             // drop.
             w.players[0].dimension = 1;
             const NpcUpdateResult r = w.step(16);
             EXPECT_EQ(w.npc(id).combatTarget, 0u);
             ASSERT_EQ(r.records.size(), 1u);
             EXPECT_EQ(r.records[0].changed, 1);
             const std::uint32_t other = fist_fighter(w, 1000, 8);
             // Removes both players; the second fighter's target is now missing from the list
             // altogether.
             w.players.clear();
             w.step(16);
             EXPECT_EQ(w.npc(other).combatTarget, 0u);
         }},
        {"a chaser closes in on a target out of reach",
         [](World& w) {
             const std::uint32_t id = w.spawn(0, 0);
             w.player(7, 1000, 0);
             w.control(id, NpcControlRequest::kWeaponMode, 1);
             w.control(id, NpcControlRequest::kCombatTarget, 0, 7);
             w.step(16);
             // 100 ms is the most a step may count, so nothing is cut off and the two steps add up
             // to 116 ms, or 20.88 units.
             w.step(100);
             EXPECT_NEAR(w.npc(id).x, 180.0f * 0.116f, 0.01f);  // 1.8 script units a second
             EXPECT_GT(w.npc(id).speed, 0.0f);
         }},
        {"a dead NPC only beats once a second",
         [](World& w) {
             const std::uint32_t id = w.spawn(0, 0);
             // The route is set while the NPC still lives, so the case shows that death stops a
             // walk under way.
             w.route(id, {point(1000, 0)}, false);
             w.control(id, NpcControlRequest::kHealth, 0, 0, 0);
             std::size_t beats = 0;
             // 3.5 seconds give three beats; the last half second adds none.
             for (const auto& r : w.run(100, 35)) {
                 for (const auto& u : r.records) beats += u.changed == 0 ? 1 : 0;
                 EXPECT_TRUE(r.routeEvents.empty());
             }
             EXPECT_EQ(beats, 3u);
             EXPECT_EQ(w.npc(id).x, 0.0f);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        c.check(w);
    }
}

TEST(NpcStep, OfTwoNpcsSteppingIntoOneSpotTheLowerIdWins) {
    World w;
    const std::uint32_t low = w.spawn(0, 0);
    // Each NPC covers 100 units in the step. The low one reaches 100 and the high one would reach
    // 150, only 50 apart, so one of them has to give way.
    const std::uint32_t high = w.spawn(250, 0);
    ASSERT_LT(low, high);
    w.route(low, {point(1000, 0)}, false, 0, 1000);
    w.route(high, {point(-1000, 0)}, false, 0, 1000);
    w.step(100);
    EXPECT_NEAR(w.npc(low).x, 100.0f, 0.01f);
    // The lower id has already moved when the higher one is tested, and behavior 0 makes that one
    // wait where it stands.
    EXPECT_EQ(w.npc(high).x, 250.0f);
}

// A result handed back is filled again: each step reports only its own NPCs, with their current
// records (names included), however many the step before reported.
TEST(NpcStep, ARecycledResultReportsOnlyThisStepsRecords) {
    World w;
    std::vector<std::uint32_t> ids;
    const std::vector<std::string> names{"Archibald-Long", "Bo-the-Second", "Cyrilla-Walker"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        ids.push_back(w.spawn(float(i) * 300.0f, 0));
        ASSERT_TRUE(w.npcs.set_name(ids[i], names[i], w.now));
        // The routes run side by side along +y, 300 units apart, so the NPCs never block each
        // other.
        w.route(ids[i], {point(float(i) * 300.0f, 5000)}, false);
    }
    // Compares each reported record with the system's current one, so an entry left from an
    // earlier step shows up as a wrong name, revision or position. The ids are sorted because
    // their order is not under test.
    const auto reported = [&](const NpcUpdateResult& r) {
        std::vector<std::uint32_t> out;
        for (const NpcRecordUpdate& u : r.records) {
            const NpcRecord now = w.npc(u.record.id);
            EXPECT_EQ(u.record.name, now.name);
            EXPECT_EQ(u.record.revision, now.revision);
            EXPECT_EQ(u.record.y, now.y);
            out.push_back(u.record.id);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    NpcUpdateResult r = w.step(50);
    EXPECT_EQ(reported(r), ids);
    // The result is moved away here; r may be used again only because a new result is assigned to
    // it first.
    w.npcs.recycle(std::move(r));
    ASSERT_TRUE(w.npcs.clear_route(ids[0], w.now));
    ASSERT_TRUE(w.npcs.clear_route(ids[1], w.now));
    // Lets the two stopped NPCs settle before the next check. The whole test spans nine steps of
    // 50 ms, 450 ms in all, too short for the once-a-second beat of a standing NPC to appear.
    for (int i = 0; i < 3; ++i) {
        r = w.step(50);
        w.npcs.recycle(std::move(r));
    }
    r = w.step(50);
    EXPECT_EQ(reported(r), std::vector<std::uint32_t>{ids[2]});
    w.npcs.recycle(std::move(r));
    ASSERT_TRUE(w.npcs.clear_route(ids[2], w.now));
    // The reported NPC changes from the third to the first, and with a new name, so a reused entry
    // that kept an old name would be noticed.
    ASSERT_TRUE(w.npcs.set_name(ids[0], "Dora-Renamed", w.now));
    w.route(ids[0], {point(0, -5000)}, false);
    for (int i = 0; i < 3; ++i) {
        r = w.step(50);
        w.npcs.recycle(std::move(r));
    }
    r = w.step(50);
    EXPECT_EQ(reported(r), std::vector<std::uint32_t>{ids[0]});
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].record.name, "Dora-Renamed");
}

TEST(NpcStep, AThreePointRouteReportsEachPointAndCompletes) {
    World w;
    const std::uint32_t id = w.spawn(0, 0);
    w.route(id, {point(100, 0), point(100, 100), point(0, 100)}, false, 0, 1000);
    std::vector<NpcRouteEvent> events;
    // The three legs of 100 units take 0.3 s of the 2 s, so the remaining steps would bring out a
    // surplus event.
    for (const auto& r : w.run(50, 40)) events.insert(events.end(), r.routeEvents.begin(), r.routeEvents.end());
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].pointIndex, i);
        EXPECT_EQ(events[i].completed, i == 2 ? 1 : 0);
    }
    // The comparison is exact because an arrival places the NPC on the point itself.
    EXPECT_EQ(w.npc(id).x, 0.0f);
    EXPECT_EQ(w.npc(id).y, 100.0f);
}

}  // namespace
}  // namespace QELMP::Server
