// The NPC records and operations over an empty navigation: the limit, the overlap rule, the
// defaults, the name and route checks and the heading reduction, then the control requests as a
// table of (kind, NPC) -> record or refusal, and the hits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "protocol/items/ItemStatChange.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {
namespace {

// Calls the NPC operations one by one, with the time as an argument and without any simulation
// step, and checks the record each returns or that it is refused. Small builders fill spawn and
// control requests, and refused changes come back as empty results. Each test makes its own
// system. The two large tables share one system over all their rows: in the first, later rows
// build on what earlier ones left behind, while the second spawns a new NPC for each row.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every call builds a new navigation, so no two systems share one.
std::shared_ptr<MonsterNavigation> open_navigation() {
    return std::make_shared<MonsterNavigation>(MonsterNavigation::make_test_navigation({}, {}));
}

NpcSpawnRequest at(float x, float y, std::uint32_t dimension = 0, std::string name = "Guard") {
    NpcSpawnRequest request;
    request.ownerResource = "demo";
    request.name = std::move(name);
    request.skin = "default";
    request.x = x;
    request.y = y;
    request.dimension = dimension;
    return request;
}

// Returns 0 for a refusal, which cannot be mistaken for an NPC because real ids start at bit 31.
// The spawn time is fixed at 1, and later operations in the tests use higher times.
std::uint32_t spawn(NpcSystem& npcs, NpcSpawnRequest request) {
    const auto record = npcs.spawn(request, 1);
    return record ? record->id : 0;
}

// Everything but the kind stays at its default. Several rows lean on that: kind 7 without a target
// clears the target, and kind 6 without a value ends invulnerability.
NpcControlRequest request_of(std::uint32_t kind) {
    NpcControlRequest request;
    request.kind = kind;
    return request;
}

// For the kinds that carry one number, such as 4 for health, 5 for its maximum, 10 for mana, 12
// for arrows and 13 for bolts.
NpcControlRequest value_request(std::uint32_t kind, float value) {
    NpcControlRequest request = request_of(kind);
    request.value = value;
    return request;
}

TEST(NpcSystem, RefusesANavigationThatIsNotLoaded) {
    EXPECT_THROW(NpcSystem(nullptr), std::invalid_argument);
    // Settings alone load nothing, so this navigation is not null but still unusable, and the
    // constructor must refuse it as well.
    EXPECT_THROW(NpcSystem(std::make_shared<MonsterNavigation>(MonsterNavigationSettings{})), std::invalid_argument);
}

TEST(NpcSystem, TheLimitCountsEveryNpcAndIdsCountUpFromBit31) {
    NpcSystem npcs(open_navigation());
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < kMaxNpcs; ++i) {
        // Fills a grid of 128 columns, 100 units apart, and 64 rows, 200 apart, so that no spawn
        // is refused for overlapping. For example, i = 130 lands at x 200, y 200.
        last = spawn(npcs, at(float(i % 128) * 100.0f, float(i / 128) * 200.0f));
        ASSERT_EQ(last, kFirstNpcId + i);
    }
    EXPECT_EQ(npcs.count(), 8192u);
    // The spot lies well outside the grid, so only the limit can be the reason for the refusal.
    EXPECT_EQ(spawn(npcs, at(-1000, -1000)), 0u);
    // Destroying one NPC makes room for exactly one more.
    ASSERT_TRUE(npcs.destroy(kFirstNpcId, 2));
    EXPECT_EQ(spawn(npcs, at(-1000, -1000)), last + 1);  // ids in use are never handed out again
}

TEST(NpcSystem, RecordsAndOperationsFollowTheirRules) {
    NpcSystem npcs(open_navigation());
    const std::uint32_t guard = spawn(npcs, at(0, 0));
    // Each of the three has its own role in the rows below: one to change, one dead, one with a
    // route. They stand far enough apart not to disturb each other.
    const std::uint32_t dead = spawn(npcs, at(1000, 0));
    const std::uint32_t walker = spawn(npcs, at(3000, 0));
    ASSERT_TRUE(npcs.apply_control_request(dead, value_request(4, 0), 2));
    std::vector<NpcRoutePoint> route{{3500, 0, 0, 0, 0, 0}};
    ASSERT_TRUE(npcs.set_route(walker, route, false, 0, 100, 2));
    // A refusal must also leave the old route running, so the walker is checked for its single
    // point afterwards. This works only while that route exists, so these rows must come before
    // the teleport that clears it.
    const auto route_refused = [&](std::vector<NpcRoutePoint> points, float speed) {
        const bool refused = !npcs.set_route(walker, points, false, 0, speed, 3);
        const auto after = npcs.find(walker);
        return refused && after->routeActive == 1 && after->routeCount == 1;
    };
    // Teleports the guard onto the spot where it already stands, which its own capsule does not
    // block. The expected yaws follow from taking off the nearest number of full turns, and the
    // even one on a tie: 540 is 1.5 turns, minus 2 gives -180, while 900 is 2.5 turns, minus 2
    // gives 180.
    const auto yaw_after = [&](float yaw) { return npcs.set_position(guard, 0, 0, 0, yaw, 4)->yaw; };
    // Copied before the table runs, because later rows change the guard's weapon, name and
    // position.
    const NpcRecord fresh = *npcs.find(guard);
    const struct {
        const char* name;
        std::function<bool()> holds;
    } cases[] = {
        {"same spot, same dimension, live NPC: refused", [&] { return spawn(npcs, at(10, 0)) == 0; }},
        {"same spot, other dimension: spawns", [&] { return spawn(npcs, at(10, 0, 1)) != 0; }},
        {"next to a dead NPC: spawns", [&] { return spawn(npcs, at(1010, 0)) != 0; }},
        {"defaults",
         [&] {
             // Health starts full but mana starts at 0 of 100. New NPCs are invulnerable, so a
             // test that wants to hurt one must switch that off first.
             return fresh.invulnerable == 1 && fresh.health == 100 && fresh.maxHealth == 100 && fresh.mana == 0 &&
                    fresh.maxMana == 100 && fresh.combatState == "idle" && fresh.identity == "default" &&
                    fresh.nameplateIdVisible == 1 && fresh.revision == 1 &&
                    fresh.lifeState.get(Net::PlayerLifeStatePacket::player_id) == guard;
         }},
        {"name of 2 bytes refused", [&] { return !npcs.set_name(guard, "ab", 5); }},
        {"name of 17 bytes refused", [&] { return !npcs.set_name(guard, "abcdefghijklmnopq", 5); }},
        {"name with a tab refused", [&] { return !npcs.set_name(guard, "ab\tc", 5); }},
        {"name with 0x7F refused", [&] { return !npcs.set_name(guard, "abc\x7f", 5); }},
        {"UTF-8 name of 16 bytes accepted",
         [&] {
             // The literal is split because a hex escape takes in every hex digit that follows it:
             // without the break, the e after \x9f would be read as part of the number.
             return npcs
                 .set_name(guard,
                           "G\xc3\xbc"
                           "nther Gro\xc3\x9f"
                           "e",
                           5)
                 .has_value();
         }},
        {"same weapon keeps the revision",
         [&] {
             const auto armed = npcs.set_weapon(guard, "bow_small_01", 6);
             // Setting the weapon already held is accepted, but it is not a change, so the
             // revision stays.
             const auto again = npcs.set_weapon(guard, "bow_small_01", 7);
             return armed && again && again->revision == armed->revision;
         }},
        {"another weapon drops mode and target",
         [&] {
             NpcControlRequest mode = request_of(1);
             // Mode 3 needs a bow, and the guard holds the one the row before gave it, so these
             // two rows must stay in this order.
             mode.weaponMode = 3;
             NpcControlRequest target = request_of(7);
             target.target = 9;
             npcs.apply_control_request(guard, mode, 8);
             // The target comes after the mode because it is refused without one. Both orders must
             // have taken hold, or the check for 0 below would show nothing.
             npcs.apply_control_request(guard, target, 8);
             const auto changed = npcs.set_weapon(guard, "1h_axe_01", 9);
             return changed && changed->weaponMode == 0 && changed->combatTarget == 0;
         }},
        {"weapon that is an armor code refused", [&] { return !npcs.set_weapon(guard, "guard", 9); }},
        {"route of 1025 points refused",
         [&] { return route_refused(std::vector<NpcRoutePoint>(1025, route[0]), 100); }},
        {"route speed 9 refused", [&] { return route_refused(route, 9); }},
        {"route speed 1201 refused", [&] { return route_refused(route, 1201); }},
        {"route wait 3600001 refused",
         [&] {
             // One millisecond more than an hour.
             return route_refused({{3500, 0, 0, 0, 0, 3600001}}, 100);
         }},
        {"route leg beyond the path distance refused",
         [&] {
             // The second leg would be 36500 units long. The fields left out of the braces are
             // zero.
             return route_refused({{3500, 0, 0}, {40000, 0, 0}}, 100);
         }},
        {"move goal in builtin mode refused", [&] { return !npcs.set_move_goal(walker, 3100, 0, 0, 100, 10, 10); }},
        {"teleport with NaN refused", [&] { return !npcs.set_position(guard, kNaN, 0, 0, 0, 10); }},
        {"teleport onto a live NPC refused", [&] { return !npcs.set_position(guard, 3000, 0, 0, 0, 10); }},
        {"teleport clears the route",
         [&] {
             // From here on the walker has no route and stands at 5000, so rows that need its
             // route or its old place at 3000 belong above this one.
             const auto moved = npcs.set_position(walker, 5000, 0, 0, 0, 11);
             return moved && moved->routeActive == 0 && moved->routeCount == 0;
         }},
        {"yaw 540 is -180", [&] { return yaw_after(540) == -180.0f; }},
        {"yaw 900 is 180", [&] { return yaw_after(900) == 180.0f; }},
        {"yaw 180 is 180", [&] { return yaw_after(180) == 180.0f; }},
        {"yaw 190 is -170", [&] { return yaw_after(190) == -170.0f; }},
    };
    // EXPECT lets the remaining rows run after a failure, though a row that builds on the failed
    // one may then fail too.
    for (const auto& c : cases) EXPECT_TRUE(c.holds()) << c.name;
}

TEST(NpcSystem, DestroyReportsTheLastRecordAndForgetsTheNpc) {
    NpcSystem npcs(open_navigation());
    const std::uint32_t guard = spawn(npcs, at(0, 0));
    // Read before the destroy, because the removal itself must move the counter.
    const std::uint64_t counter = npcs.change_counter();
    const auto last = npcs.destroy(guard, 50);
    ASSERT_TRUE(last);
    // The last record carries the time of the destroy, but its revision does not go up.
    EXPECT_EQ(last->revision, 1u);
    EXPECT_EQ(last->updatedMs, 50u);
    EXPECT_GT(npcs.change_counter(), counter);
    EXPECT_FALSE(npcs.find(guard));
    // A second destroy finds nothing and returns empty.
    EXPECT_FALSE(npcs.destroy(guard, 51));
    EXPECT_TRUE(npcs.snapshot().empty());
}

TEST(NpcSystem, SightNeedsALivingNpcAFreshPoseInItsDimensionAndTheCone) {
    NpcSystem npcs(open_navigation());
    const std::uint32_t guard = spawn(npcs, at(0, 0));  // facing +x
    // The pose all others are copied from, each with one field changed so that a refusal has a
    // single cause. It stands 300 units ahead, which is 3 in the script units that the sight range
    // uses.
    const NpcPlayerPose ahead{7, 300, 0, 0, 1, 40, 90, 1, 0};
    NpcPlayerPose behind = ahead;
    behind.x = -300;
    NpcPlayerPose stale = ahead;
    stale.fresh = 0;
    NpcPlayerPose elsewhere = ahead;
    elsewhere.dimension = 1;
    NpcPlayerPose flat = ahead;
    flat.halfHeight = 10;  // below the radius
    EXPECT_TRUE(npcs.can_see_player(guard, ahead, 5, 90));
    // A cone of 360 degrees covers the back as well; the same pose is lost with 90 in the next
    // line.
    EXPECT_TRUE(npcs.can_see_player(guard, behind, 5, 360));
    EXPECT_FALSE(npcs.can_see_player(guard, behind, 5, 90));
    // 2.9 script units are 290 world units, 10 short of the player.
    EXPECT_FALSE(npcs.can_see_player(guard, ahead, 2.9f, 90));
    EXPECT_FALSE(npcs.can_see_player(guard, ahead, 0, 90));
    // Range and angle have upper bounds: 1001 and 361 are refused outright and not cut down to a
    // valid value.
    EXPECT_FALSE(npcs.can_see_player(guard, ahead, 1001, 90));
    EXPECT_FALSE(npcs.can_see_player(guard, ahead, 5, 361));
    EXPECT_FALSE(npcs.can_see_player(guard, stale, 5, 90));
    EXPECT_FALSE(npcs.can_see_player(guard, elsewhere, 5, 90));
    EXPECT_FALSE(npcs.can_see_player(guard, flat, 5, 90));
    // Repeats the first check that succeeded after killing the NPC, so death is the only
    // difference.
    npcs.apply_control_request(guard, value_request(4, 0), 2);
    EXPECT_FALSE(npcs.can_see_player(guard, ahead, 5, 90));
}

TEST(NpcSystem, MovementTestsNameTheBlockingActor) {
    NpcSystem npcs(open_navigation());
    const std::uint32_t guard = spawn(npcs, at(0, 0));
    const std::uint32_t other = spawn(npcs, at(500, 0));
    // The actors stand on three different sides of the guard, so each direction can meet only one
    // of them.
    const NpcPlayerPose player{7, 0, 500, 0, 1, 40, 90, 1, 0};
    const ActorCapsule monster{99, -500, 0, 0, 40, 80, kColliderKindMonster, 0};
    const std::vector<ActorCapsule> extra{monster};
    // The player is passed as a range of one pose. Nothing is moved by the test, so all the calls
    // start from the origin.
    const auto test = [&](float x, float y) { return npcs.test_move(guard, {&player, 1}, extra, 1, x, y, 0); };
    // The diagonal passes between the actors, and reason 0 means the way is free.
    EXPECT_EQ(test(200, 200).reason, 0);
    // The goal at 600 lies behind the NPC at 500, so the whole way is tested and not just its end.
    const NpcMoveTestResult by_npc = test(600, 0);
    EXPECT_EQ(by_npc.reason, 5);
    EXPECT_EQ(by_npc.blockerId, other);
    EXPECT_EQ(by_npc.blockerKind, kColliderKindNpc);
    EXPECT_EQ(test(0, 600).blockerKind, kColliderKindPlayer);
    EXPECT_EQ(test(-600, 0).blockerId, 99u);
    // Reasons other than 5 concern the request itself: 2 for a coordinate that is no number, 3 for
    // a goal too far away, 1 for an unknown NPC.
    EXPECT_EQ(test(kNaN, 0).reason, 2);
    EXPECT_EQ(test(40000, 0).reason, 3);
    EXPECT_EQ(npcs.test_move(12345, {}, {}, 1, 0, 0, 0).reason, 1);
}

// The NPC a control request case starts from.
enum class Start { alive, dead, bow, melee, playing, invulnerable_off };

// Holds the state to start from, the request, and a check that gets the record from before and
// after it, so that revisions can be compared as differences.
struct ControlCase {
    const char* name;
    Start start;
    NpcControlRequest request;
    // Empty: the request must be refused.
    std::function<bool(const NpcRecord& before, const NpcRecord& after)> expect;
};

// Fills in fields beyond the kind in place, which lets a table row state its whole request in one
// expression.
NpcControlRequest with(std::uint32_t kind, const std::function<void(NpcControlRequest&)>& fill) {
    NpcControlRequest request = request_of(kind);
    fill(request);
    return request;
}

// Spawns a new NPC at x and brings it to the start state through ordinary requests, each of which
// must be accepted. Everything happens before time 10, when the row's own request is applied.
std::uint32_t prepare(NpcSystem& npcs, Start start, float x) {
    NpcSpawnRequest request = at(x, 0);
    // The weapon goes into the spawn request because weapon modes 3 and 2 below are refused
    // without a fitting one.
    if (start == Start::bow) request.weapon = "bow_small_01";
    if (start == Start::melee) request.weapon = "1h_axe_01";
    const std::uint32_t id = spawn(npcs, request);
    const auto apply = [&](const NpcControlRequest& q) { EXPECT_TRUE(npcs.apply_control_request(id, q, 5)); };
    switch (start) {
        case Start::dead: apply(value_request(4, 0)); break;
        case Start::bow: apply(with(1, [](NpcControlRequest& q) { q.weaponMode = 3; })); break;
        case Start::melee: apply(with(1, [](NpcControlRequest& q) { q.weaponMode = 2; })); break;
        case Start::playing: apply(with(2, [](NpcControlRequest& q) { q.animation = 1; })); break;
        // Kind 6 with its value left at 0 switches invulnerability off.
        case Start::invulnerable_off: apply(request_of(6)); break;
        // An alive start needs nothing more, since a new NPC is already living.
        default: break;
    }
    return id;
}

TEST(NpcSystem, ControlRequestsChangeTheRecordOrAreRefused) {
    using R = const NpcRecord&;
    // The request is accepted, since the loop checks that first, but it must not count as a
    // change.
    const auto unchanged = [](R before, R after) { return after.revision == before.revision; };
    const ControlCase cases[] = {
        {"health 0 kills", Start::playing, value_request(4, 0),
         [](R b, R a) {
             // Death also ends what the NPC was doing: the playing bit, 1, goes out of the action
             // flags and the weapon mode falls back to 0. The life revision moves by exactly one.
             return a.lifeState.get(Net::PlayerLifeStatePacket::state) == 2 &&
                    a.lifeState.get(Net::PlayerLifeStatePacket::cause) == 5 &&
                    a.life_revision() == b.life_revision() + 1 && (a.action_flags() & 1) == 0 && a.weaponMode == 0;
         }},
        {"health 50 revives the dead", Start::dead, value_request(4, 50),
         [](R b, R a) {
             // Raising the health of a dead NPC is how it is revived; life state and health change
             // together, under one new life revision.
             return a.health == 50 && a.lifeState.get(Net::PlayerLifeStatePacket::state) == 0 &&
                    a.life_revision() == b.life_revision() + 1;
         }},
        {"health above the maximum stores the maximum", Start::alive, value_request(4, 250),
         [](R, R a) { return a.health == 100; }},
        {"same health changes nothing", Start::alive, value_request(4, 100), unchanged},
        {"maximum health 0.5 refused", Start::alive, value_request(5, 0.5f), {}},
        {"maximum health 1 cuts health", Start::alive, value_request(5, 1),
         [](R, R a) { return a.health == 1 && a.maxHealth == 1; }},
        {"rotation on the dead refused", Start::dead, with(0, [](NpcControlRequest& q) { q.yaw = 90; }), {}},
        {"rotation reduces the yaw", Start::alive, with(0, [](NpcControlRequest& q) { q.yaw = 540; }),
         [](R, R a) { return a.yaw == -180; }},
        {"animation with a bow drawn refused", Start::bow, with(2, [](NpcControlRequest& q) { q.animation = 1; }), {}},
        {"animation 0 has no duration", Start::alive, request_of(2), {}},
        {"animation 963 has no duration", Start::alive, with(2, [](NpcControlRequest& q) { q.animation = 963; }), {}},
        {"blend above 2000 refused",
         Start::alive,
         with(2,
              [](NpcControlRequest& q) {
                  // The animation itself is valid, so only the blend time can cause the refusal.
                  q.animation = 1;
                  q.blendMs = 2001;
              }),
         {}},
        {"animation 1 plays 236534 ms", Start::alive, with(2, [](NpcControlRequest& q) { q.animation = 1; }),
         [](R, R a) { return a.action_flags() == 5 && a.action_animation() == 1 && a.animationEndMs == 10 + 236534; }},
        {"looped animation has no end", Start::alive,
         with(2,
              [](NpcControlRequest& q) {
                  // Looping adds 2 to the flags of a plain play, so 5 becomes 7. An end time of 0
                  // means it never ends by itself, where a single play started at 10 gets 10 +
                  // 236534 = 236544.
                  q.animation = 28;
                  q.loop = 1;
              }),
         [](R, R a) { return a.action_flags() == 7 && a.animationEndMs == 0; }},
        {"stop on the dead accepted", Start::dead, request_of(3), [](R, R) { return true; }},
        {"stop of a stopped animation changes nothing", Start::dead, request_of(3), unchanged},
        {"stop ends the animation", Start::playing, request_of(3),
         [](R b, R a) {
             // The flags fall from 5 to 4, only the playing bit going out. The sequence still
             // moves on, so a stop counts as a new action.
             return a.action_flags() == 4 && a.action_sequence() == b.action_sequence() + 1 && a.animationEndMs == 0;
         }},
        {"attack order in melee refused", Start::melee, with(15, [](NpcControlRequest& q) { q.target = 7; }), {}},
        {"attack order with a bow sets target and attackOnce", Start::bow,
         with(15, [](NpcControlRequest& q) { q.target = 7; }),
         [](R, R a) { return a.combatTarget == 7 && a.attackOnce == 1; }},
        {"target without a weapon mode refused", Start::alive, with(7, [](NpcControlRequest& q) { q.target = 7; }), {}},
        {"target 0 on the dead accepted", Start::dead, request_of(7), [](R, R a) { return a.combatTarget == 0; }},
        {"crossbow mode with a bow refused", Start::bow, with(1, [](NpcControlRequest& q) { q.weaponMode = 4; }), {}},
        {"magic mode without a spell refused",
         Start::alive,
         with(1, [](NpcControlRequest& q) { q.weaponMode = 5; }),
         {}},
        {"weapon mode 6 refused", Start::alive, with(1, [](NpcControlRequest& q) { q.weaponMode = 6; }), {}},
        {"arrows 12.5 refused", Start::alive, value_request(12, 12.5f), {}},
        {"arrows 65535 accepted", Start::alive, value_request(12, 65535), [](R, R a) { return a.arrows == 65535; }},
        {"bolts 65536 refused", Start::alive, value_request(13, 65536), {}},
        {"mana is capped by the maximum", Start::alive, value_request(10, 500), [](R, R a) { return a.mana == 100; }},
        {"walk at 2.6 refused",
         Start::alive,
         with(16,
              [](NpcControlRequest& q) {
                  // The gait decides which speeds are allowed: 2.6 is refused for gait 0 here and
                  // accepted for gait 1 in the next row.
                  q.chaseGait = 0;
                  q.chaseSpeed = 2.6f;
              }),
         {}},
        {"run at 2.6 accepted", Start::alive,
         with(16,
              [](NpcControlRequest& q) {
                  q.chaseGait = 1;
                  q.chaseSpeed = 2.6f;
              }),
         [](R, R a) { return a.chaseGait == 1 && a.chaseSpeed == 2.6f; }},
        {"combat settings: aim 149 refused",
         Start::alive,
         with(14, [](NpcControlRequest& q) { q.aimTimeMs = 149; }),
         {}},
        {"combat settings: melee tier moves its revision", Start::alive,
         with(14,
              [](NpcControlRequest& q) {
                  // The tier comes with its own marker because 0 in the field could not tell an
                  // unset tier from a chosen one.
                  q.hasMeleeSkillTier = 1;
                  q.meleeSkillTier = 2;
              }),
         [](R b, R a) {
             // The skill tier has a revision of its own, and the one for combat sync must stay
             // where it was.
             return a.meleeSkillTier == 2 && a.meleeSkillRevision == b.meleeSkillRevision + 1 &&
                    a.combatSyncRevision == b.combatSyncRevision;
         }},
        {"identity default is explicit", Start::alive, with(17, [](NpcControlRequest& q) { q.text = "default"; }),
         [](R, R a) { return a.identity == "default" && a.identityExplicit == 1; }},
        {"identity without a head row refused",
         Start::alive,
         with(17, [](NpcControlRequest& q) { q.text = "male_79"; }),
         {}},
        {"head row without an identity refused",
         Start::alive,
         with(17, [](NpcControlRequest& q) { q.text = "head_01"; }),
         {}},
        {"identity on the dead accepted", Start::dead, with(17, [](NpcControlRequest& q) { q.text = "xardas"; }),
         [](R, R a) { return a.identity == "xardas"; }},
        {"skin colour 255.5 refused",
         Start::alive,
         with(18,
              [](NpcControlRequest& q) {
                  // The first two parts are valid, so a single bad one is enough to refuse the
                  // whole colour.
                  q.skinColor = {1, 2, 255.5};
              }),
         {}},
        {"reset of an unset colour changes nothing", Start::alive, request_of(19), unchanged},
        {"tattoo by name", Start::alive, with(20, [](NpcControlRequest& q) { q.text = "guru"; }),
         [](R, R a) { return a.tattooSet == 1 && a.tattoo == 9; }},
        {"unknown tattoo refused", Start::alive, with(20, [](NpcControlRequest& q) { q.text = "Guru"; }), {}},
        {"upgrades without armor refused",
         Start::alive,
         with(22,
              [](NpcControlRequest& q) {
                  // The start state has no armor, so there is nothing the slots could belong to.
                  q.armorUpgradeSlots = {1, 0, 0};
              }),
         {}},
        {"kind 23 refused", Start::alive, request_of(23), {}},
    };
    NpcSystem npcs(open_navigation());
    float x = 0;
    for (const ControlCase& c : cases) {
        // The position moves on before each use, so the NPCs stand at 200, 400, 600 and so on.
        // They all stay in the one system, and the gap keeps the overlap rule from refusing a
        // spawn.
        const std::uint32_t id = prepare(npcs, c.start, x += 200);
        // A copy, needed because the request changes the record in the system.
        const NpcRecord before = *npcs.find(id);
        const auto after = npcs.apply_control_request(id, c.request, 10);
        if (!c.expect) {
            EXPECT_FALSE(after) << c.name;
            // A refused request must leave no trace, and the unchanged revision shows that.
            EXPECT_EQ(npcs.find(id)->revision, before.revision) << c.name;
        } else {
            // ASSERT and not EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(after) << c.name;
            EXPECT_TRUE(c.expect(before, *after)) << c.name;
        }
    }
}

TEST(NpcSystem, HitsDamageOnlyVulnerableLivingNpcs) {
    NpcSystem npcs(open_navigation());
    const std::uint32_t guard = prepare(npcs, Start::alive, 0);
    // A new NPC is invulnerable, so a hit of 5 comes back empty.
    EXPECT_FALSE(npcs.apply_projectile_hit(guard, 7, 10, 5));
    const std::uint32_t target = prepare(npcs, Start::invulnerable_off, 500);
    // With 3 health left, the hit of 5 below deals only 3 and kills.
    ASSERT_TRUE(npcs.apply_control_request(target, value_request(4, 3), 10));
    // Neither 0 nor a damage that is no number counts as a hit, even on a vulnerable NPC.
    EXPECT_FALSE(npcs.apply_projectile_hit(target, 7, 10, 0));
    EXPECT_FALSE(npcs.apply_projectile_hit(target, 7, 10, kNaN));
    const auto hit = npcs.apply_projectile_hit(target, 7, 11, 5);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->damage, 3.0f);
    EXPECT_EQ(hit->killed, 1);
    // The death names player 7, who was passed in as the source of the hit.
    EXPECT_EQ(hit->record.lifeState.get(Net::PlayerLifeStatePacket::source_id), 7u);
    // The killing hit starts no hit reaction.
    EXPECT_EQ(hit->record.hitReactionUntilMs, 0u);
    EXPECT_FALSE(npcs.apply_projectile_hit(target, 7, 12, 5));  // already dead
}

// The projectile targets: every living NPC once, ascending id whatever the table's order, with
// the NPC's capsule, dimension and the asked kind; the list's earlier entries stay.
TEST(NpcSystem, TargetCapsulesListTheLivingInAscendingId) {
    NpcSystem npcs(open_navigation());
    std::vector<std::uint32_t> ids;
    // The NPCs take turns in dimensions 0, 1 and 2, so the list is shown to cover all of them and
    // to keep each one's own number.
    for (int i = 0; i < 40; ++i) ids.push_back(spawn(npcs, at(float(i) * 200.0f, 0, std::uint32_t(i % 3))));
    const std::uint32_t dead = ids[7];
    ASSERT_TRUE(npcs.apply_control_request(dead, value_request(4, 0), 5));
    // An entry from before the call, with values no NPC has, must still be first afterwards.
    std::vector<ActorCapsule> out{ActorCapsule{99, 1, 2, 3, 4, 5, 6, 7}};
    npcs.append_capsules_by_id(out, 9);
    // One old entry plus 39 living NPCs make 40, the same as the number spawned only because one
    // of them is dead.
    ASSERT_EQ(out.size(), ids.size());
    EXPECT_EQ(out[0].id, 99u);
    std::size_t k = 1;
    for (const std::uint32_t id : ids) {
        // The dead NPC is passed over without moving k, so the next living one must sit directly
        // behind the one before it.
        if (id == dead) continue;
        const NpcRecord r = *npcs.find(id);
        const ActorCapsule& c = out[k++];
        EXPECT_EQ(c.id, id);
        EXPECT_EQ(c.x, r.x);
        EXPECT_EQ(c.y, r.y);
        EXPECT_EQ(c.z, r.z);
        EXPECT_EQ(c.radius, kNpcRadius);
        EXPECT_EQ(c.half_height, kNpcHalfHeight);
        EXPECT_EQ(c.kind, 9u);
        EXPECT_EQ(c.dimension, r.dimension);
    }
}

TEST(NpcSystem, ArmorStatChangesRaiseTheMaximumButNeverTheHealth) {
    ItemTypeRegistry registry = ItemTypeRegistry::build(true);
    NpcSystem npcs(open_navigation());
    // Set before the spawns, so that the armor is resolved through this registry. The system gets
    // only a pointer; the registry is declared first and is therefore destroyed last.
    npcs.set_item_registry(&registry);
    NpcSpawnRequest guarded = at(0, 0);
    guarded.armor = "guard";
    const std::uint32_t guard = spawn(npcs, guarded);
    const std::uint32_t bare = spawn(npcs, at(500, 0));
    const NpcRecord before = *npcs.find(guard);
    const std::vector<ItemStatChange> more = {{"guard", 8, 50.0}};  // bonusHealth
    // The registry works out the change and the system then applies it to the NPCs it concerns,
    // returning only the records that changed.
    const std::vector<NpcRecord> raised = npcs.apply_item_stats(registry.apply_change("demo", more, std::nullopt), 20);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].id, guard);
    EXPECT_EQ(raised[0].maxHealth, before.maxHealth + 50);
    // The larger maximum does not heal: the NPC keeps the health it had and is now 50 further from
    // full.
    EXPECT_EQ(raised[0].health, before.health);
    EXPECT_EQ(raised[0].statsRevision, before.statsRevision + 1);
    // An NPC without the armor is not touched, so its revision is still the one from its spawn.
    EXPECT_EQ(npcs.find(bare)->revision, 1u);
    // Unchanged bonuses re-resolve to nothing.
    EXPECT_TRUE(npcs.apply_item_stats(registry.apply_change("demo", more, std::nullopt), 21).empty());
}

}  // namespace
}  // namespace QELMP::Server
