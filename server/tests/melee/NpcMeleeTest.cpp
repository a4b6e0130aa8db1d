// Melee attacks (type 11) on NPCs: the swing test, the reach and sight of the NPC, one hit per NPC
// per swing, the damage through the NPC's armor, and what the NPC's viewers and the scripts learn.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>

#include "melee/MeleeFixture.h"
#include "support/CombatHitOffsets.h"

namespace QELMP::Server::MeleeTest {
namespace {

namespace H = ::QELMP::Test::CombatHitOffsets;

// An arena with one NPC at (150, 40), about 155 from the attacker at the origin. The watcher has
// only the NPC streamed in, which separates what is sent for the NPC's sake from what is sent for
// the attacker's.
class NpcArena : public MeleeArena {
public:
    NpcArena() {
        NpcSpawnRequest request;
        request.ownerResource = "demo";
        request.name = "Diego";
        request.skin = "default";
        request.x = 150.0f;
        request.y = 40.0f;  // clear of the target player
        const std::optional<NpcRecord> spawned = npcs.spawn(request, kNow - 1000);
        // A constructor cannot use the fatal gtest assertions, because they return from the
        // function, so a refused spawn is reported by an exception instead.
        if (!spawned) throw std::logic_error("NPC spawn refused");
        npc = spawned->id;
        NpcControlRequest vulnerable;
        // Clears the NPC's invulnerability, since an invulnerable NPC takes no damage and the
        // cases need one that does. The "invulnerable NPC" case sets it again.
        vulnerable.kind = NpcControlRequest::kInvulnerable;
        vulnerable.invulnerable = 0;
        npcs.apply_control_request(npc, vulnerable, kNow - 1000);
        watcher.streamed_npc_ids.insert(npc);  // sees the NPC, not the attacker
        world.drain_all();
    }
    void set_npc_health(float value) {
        NpcControlRequest health;
        health.kind = NpcControlRequest::kHealth;
        health.value = value;
        ASSERT_TRUE(npcs.apply_control_request(npc, health, kNow - 1000));
    }
    void move_npc(float x, float y) { ASSERT_TRUE(npcs.set_position(npc, x, y, 0.0f, 0.0f, kNow - 1000)); }

    std::uint32_t npc = 0;
};

// Result 1 is a hit and 4 an attack that did no damage. Both are sent to the attacker, the
// attacker's viewer and the NPC's viewer, so a miss is seen by the same players as a hit. The
// stranger sees neither of the two and must get nothing.
TEST(NpcMelee, TheServerDecidesASwingAtAnNpc) {
    struct Case {
        const char* name;
        std::function<void(NpcArena&)> setup;
        std::uint8_t result;
        float damage;
        // Script events of the whole series in order, while result and damage describe its last
        // attack.
        std::vector<std::string> events;
        int swings = 1;
        bool same_swing = false;
    };
    const std::vector<std::string> damaged = {"onNpcDamage"};
    // Distances run from the origin: (-50, 30) is about 58 away and is hit even from behind,
    // (-100, 40) is about 108 and is not. The sword's 10 against the guard armor's 10 would leave
    // nothing, yet 1 still gets through. The killing hit reports 5 and not 10, because the damage
    // is capped at the health the NPC had left.
    const Case cases[] = {
        {"drawn sword 150 ahead", [](NpcArena&) {}, 1, 10.0f, damaged},
        {"58 behind", [](NpcArena& a) { a.move_npc(-50, 30); }, 1, 10.0f, damaged},
        {"100 behind", [](NpcArena& a) { a.move_npc(-100, 40); }, 4, 0.0f, {}},
        {"sword at 206", [](NpcArena& a) { a.move_npc(206, 40); }, 4, 0.0f, {}},
        {"through the guard armor's edge 10", [](NpcArena& a) { ASSERT_TRUE(a.npcs.set_armor(a.npc, "guard", kNow)); },
         1, 1.0f, damaged},
        {"same swing twice", [](NpcArena&) {}, 4, 0.0f, damaged, 2, true},
        {"a new swing hits again", [](NpcArena&) {}, 1, 10.0f, {"onNpcDamage", "onNpcDamage"}, 2},
        {"swing begun 2600 ms ago", [](NpcArena& a) { swing(a.attacker, kSwing, kNow - 2600, 1); }, 4, 0.0f, {}},
        {"attacker without combat figures", [](NpcArena& a) { a.attacker.combat_figures.valid = false; }, 4, 0.0f, {}},
        {"attacker in hit-stun",
         [](NpcArena& a) { a.attacker.interaction_state.hit_stun_until_ms = kNow + 1; },
         4,
         0.0f,
         {}},
        {"invulnerable NPC",
         [](NpcArena& a) {
             NpcControlRequest shield;
             shield.kind = NpcControlRequest::kInvulnerable;
             shield.invulnerable = 1;
             a.npcs.apply_control_request(a.npc, shield, kNow);
         },
         4,
         0.0f,
         {}},
        {"killing hit", [](NpcArena& a) { a.set_npc_health(5.0f); }, 1, 5.0f, {"onNpcDamage", "onNpcDeath"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NpcArena arena;
        c.setup(arena);
        // With two attacks on one swing the first lands and the second is refused, which gives one
        // damage event but a final result of 4. With a new swing for the second attack both land.
        arena.swing_series(arena.npc, c.swings, c.same_swing);
        // The attacker, the attacker's viewer and the NPC's viewer.
        for (PlayerSession* receiver : {&arena.attacker, &arena.viewer, &arena.watcher}) {
            const auto hits = of_type(RelayWorld::sent(*receiver), 12);
            // One packet is expected even after two attacks, so what is compared here is the
            // answer to the last one.
            ASSERT_EQ(hits.size(), 1u) << receiver->name;
            EXPECT_EQ(hits[0].at<std::uint8_t>(H::kResult), c.result);
            EXPECT_EQ(hits[0].at<float>(H::kDamage), c.damage);
            EXPECT_EQ(hits[0].at<std::uint32_t>(H::kTarget), arena.npc);
        }
        EXPECT_TRUE(of_type(RelayWorld::sent(arena.stranger), 12).empty());
        EXPECT_EQ(arena.names(), c.events);
    }
}

// Follows one sword hit into the three places that must agree on it: the packet, the NPC's record
// and the script event. The health goes from 100 to 90 in each of them.
TEST(NpcMelee, AHitReportsTheNpcsStateAndGeometry) {
    NpcArena arena;
    arena.attack(arena.npc);
    const auto hits = of_type(RelayWorld::sent(arena.watcher), 12);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].at<float>(H::kHealth), 90.0f);
    EXPECT_EQ(hits[0].at<float>(H::kMaxHealth), 100.0f);
    EXPECT_EQ(hits[0].at<std::uint16_t>(H::kFlags), 2u);
    EXPECT_EQ(hits[0].at<std::uint32_t>(H::kStagger), 1633u);
    EXPECT_EQ(hits[0].at<float>(H::kPositionX), 150.0f);
    EXPECT_EQ(hits[0].at<float>(H::kHeight), 25.0f);
    // The direction is the unit vector from the attacker to the NPC: 150 / 155.24 is about 0.966
    // for x. It travels as a float, hence the tolerance.
    EXPECT_NEAR(hits[0].at<float>(H::kDirectionX), 150.0 / std::hypot(150.0, 40.0), 1e-6);
    EXPECT_EQ(arena.npcs.find(arena.npc)->health, 90.0f);
    ASSERT_EQ(arena.raised.size(), 1u);
    // The scripts get the NPC, the attacker, the damage, its cause and the health left, in that
    // order.
    EXPECT_EQ(arena.raised[0].arguments,
              (ScriptValueList{ScriptValue::from_integer(arena.npc),
                               ScriptValue::from_integer(arena.attacker.player_id), ScriptValue::from_double(10.0),
                               ScriptValue::from_string("melee"), ScriptValue::from_double(90.0)}));
}

}  // namespace
}  // namespace QELMP::Server::MeleeTest
