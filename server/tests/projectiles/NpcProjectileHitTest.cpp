// A projectile hit handed to the NPC callback: who shot, the NPC's armor, the damage applied and
// the event the scripts hear; and the world segment test the replication objects use.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "protocol/npcs/NpcBroadcast.h"
#include "providers/world/ProjectileHitCallbacks.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {
namespace {

constexpr std::uint32_t kPlayer = 7;

// A script's sight blocker across x = 150, from y -500 to 500, up to 1000 high.
std::shared_ptr<MonsterNavigation> walled_navigation() {
    // An empty test mesh leaves the script blocker as the one obstacle, so a blocked line in these
    // tests can only come from the wall.
    auto navigation = std::make_shared<MonsterNavigation>(MonsterNavigation::make_test_navigation({}, {}));
    const std::vector<ScriptAiNavigationPoint> wall = {
        {140.0, -500.0}, {160.0, -500.0}, {160.0, 500.0}, {140.0, 500.0}};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns one.
    EXPECT_TRUE(navigation->create_script_blocker("demo", wall, -100.0, 1000.0, true));
    return navigation;
}

// Members are initialized in declaration order: the navigation has to come before the NPC system,
// and the sessions and NPCs before the audience built from them.
struct World {
    std::shared_ptr<MonsterNavigation> navigation = walled_navigation();
    NpcSystem npcs{navigation};
    PlayerSessionMap sessions;
    ENetPeer peer{};
    NpcAudience audience{sessions, npcs, 5000.0};
    std::vector<std::string> events;
    std::uint32_t target = 0;

    // Spawns the guard at x = 300, on the far side of the wall from x = 0, and clears its
    // invulnerability explicitly so that the expected damage does not depend on a spawn default.
    World() {
        NpcSpawnRequest guard;
        guard.ownerResource = "demo";
        guard.name = "Guard";
        guard.skin = "default";
        guard.armor = "medium_ore_armor";  // point 25, fire 25
        guard.x = 300.0f;
        target = npcs.spawn(guard, 1)->id;
        NpcControlRequest vulnerable;
        vulnerable.kind = NpcControlRequest::kInvulnerable;
        vulnerable.invulnerable = 0;
        npcs.apply_control_request(target, vulnerable, 1);
    }
    // The player shooting from (x, 0, 0) in `dimension`.
    void player_at(float x, std::uint32_t dimension = 0) {
        PlayerSession& s = sessions.find_or_create(&peer);
        s.player_id = kPlayer;
        s.joined = true;
        s.has_snapshot = true;
        s.dimension = dimension;
        s.snapshot.set(Net::PlayerMovementPacket::x, x);
    }
    // At y = 200 the archer is still behind the wall: its line to the guard crosses x = 150 at y =
    // 100, well within the wall's -500 to 500.
    std::uint32_t npc_at(float x, std::uint32_t dimension = 0) {
        NpcSpawnRequest archer;
        archer.ownerResource = "demo";
        archer.name = "Archer";
        archer.skin = "default";
        archer.x = x;
        archer.y = 200.0f;
        archer.dimension = dimension;
        return npcs.spawn(archer, 1)->id;
    }
    // The clock stands still at 1000 and scripts are replaced by a recorder. The recorder captures
    // this, so the services must not outlive the World.
    NpcProjectileHitServices services() {
        return {sessions,
                npcs,
                *navigation,
                nullptr,
                audience,
                [] { return std::uint64_t{1000}; },
                [this](const std::string& event, const ScriptValueList& arguments) {
                    // Argument 2 is the damage and argument 3 its source. std::to_string writes
                    // six decimals, so a loss of 15 is recorded as "onNpcDamage 15.000000 magic".
                    events.push_back(event + " " + std::to_string(arguments[2].as_double()) + " " +
                                     arguments[3].as_string());
                }};
    }
    // Dereferences the lookup unchecked, so the target must still exist; the hardest hit here
    // leaves it 85 health.
    float health() const { return npcs.find(target)->health; }
};

// Leaves the target id for the test loop to fill in and the dimension at its default, which the
// dimension cases rely on.
MonsterProjectileHit hit_of(std::uint32_t attacker, float damage, std::uint8_t kind) {
    MonsterProjectileHit hit;
    hit.attacker_id = attacker;
    hit.damage = damage;
    hit.damage_type = kind;
    hit.source_kind = kProjectileHitSourceMagic;
    hit.target_kind = 1;
    return hit;
}

TEST(NpcProjectileHit, ShooterArmorAndDamage) {
    struct Case {
        const char* what;
        std::function<MonsterProjectileHit(World&)> setup;
        // 100 also means that the hit was ignored: the loop then expects no event.
        float health_after;
    };
    const Case cases[] = {
        {"kind 0 meets the point resistance of 25 and still deals 1",
         [](World& w) {
             w.player_at(200.0f);
             return hit_of(kPlayer, 10.0f, 0);
         },
         99.0f},
        {"kind 1 ignores the armor",
         [](World& w) {
             w.player_at(200.0f);
             return hit_of(kPlayer, 10.0f, 1);
         },
         90.0f},
        {"kind 2 meets the fire resistance",
         [](World& w) {
             w.player_at(200.0f);
             return hit_of(kPlayer, 40.0f, 2);
         },
         85.0f},
        {"a typed hit sums what gets through each resistance",
         [](World& w) {
             w.player_at(200.0f);
             // The scalar 0.5 must not be added to the typed sum: 100 - 15 gives 85, not 84.5.
             MonsterProjectileHit hit = hit_of(kPlayer, 0.5f, 0);
             hit.typed = 1;
             hit.typed_damage = {100.0f, 0.0f, 30.0f, 0.0f, 0.0f, 0.0f, 0.0f};  // 10 + 5
             return hit;
         },
         85.0f},
        {"a player behind the wall is ignored",
         [](World& w) {
             w.player_at(0.0f);
             return hit_of(kPlayer, 10.0f, 1);
         },
         100.0f},
        {"an NPC behind the wall needs no line of sight", [](World& w) { return hit_of(w.npc_at(0.0f), 10.0f, 1); },
         90.0f},
        {"an NPC shooter in another dimension is ignored",
         [](World& w) {
             // The previous case shows that the wall does not stop an NPC's hit, so here the
             // dimension alone makes the difference.
             MonsterProjectileHit hit = hit_of(w.npc_at(0.0f, 2), 10.0f, 1);
             return hit;
         },
         100.0f},
        {"a player in another dimension than the hit is ignored",
         [](World& w) {
             w.player_at(200.0f, 3);
             return hit_of(kPlayer, 10.0f, 1);
         },
         100.0f},
        {"an unknown shooter is ignored", [](World&) { return hit_of(kPlayer, 10.0f, 1); }, 100.0f},
        {"a reaction-only hit is ignored",
         [](World& w) {
             w.player_at(200.0f);
             MonsterProjectileHit hit = hit_of(kPlayer, 10.0f, 1);
             hit.reaction_only = 1;
             return hit;
         },
         100.0f},
        {"no damage is ignored",
         [](World& w) {
             w.player_at(200.0f);
             // Zero is dropped before any minimum applies; it is not raised to 1 as the fully
             // absorbed hit in the first case is.
             return hit_of(kPlayer, 0.0f, 1);
         },
         100.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        MonsterProjectileHit hit = c.setup(world);
        // The target's id exists only once this case's World has spawned it, so it is filled in
        // after the setup.
        hit.target_id = world.target;
        monster_projectile_hit_callback(world.services(), hit);
        EXPECT_FLOAT_EQ(world.health(), c.health_after);
        if (c.health_after < 100.0f) {
            // ASSERT, since events[0] may only be read if an event was recorded.
            ASSERT_EQ(world.events.size(), 1u);
            // Scripts must hear the damage after armor: the first case deals 10 but reports
            // 1.000000.
            EXPECT_EQ(world.events[0], "onNpcDamage " + std::to_string(100.0 - c.health_after) + " magic");
        } else {
            EXPECT_TRUE(world.events.empty());
        }
    }
}

TEST(WorldSegment, FarOrBrokenSegmentsAreBlocked) {
    const std::shared_ptr<MonsterNavigation> navigation = walled_navigation();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    // Ends at x = 100, short of the wall's near face at 140, so the way is clear.
    EXPECT_TRUE(test_world_segment_callback(*navigation, 0, 0, 0, 100, 0, 0, 5));
    EXPECT_FALSE(test_world_segment_callback(*navigation, 0, 0, 0, 300, 0, 0, 0)) << "through the wall";
    EXPECT_FALSE(test_world_segment_callback(*navigation, 0, 0, 0, 10000001.0f, 0, 0, 0));
    // Comparisons with NaN are false, so a plain "too far" check would let this segment through.
    EXPECT_FALSE(test_world_segment_callback(*navigation, 0, kNaN, 0, 100, 0, 0, 0));
    // The same clear segment as in the first check; the negative last argument alone makes it
    // blocked.
    EXPECT_FALSE(test_world_segment_callback(*navigation, 0, 0, 0, 100, 0, 0, -1));
    // The function object handed to the replication objects must agree with the direct call.
    EXPECT_TRUE(make_world_segment_test(*navigation)(0, 0, 0, 100, 0, 0, 5));
}

}  // namespace
}  // namespace QELMP::Server
