// A landed monster attack on a real session: the damage formula's floor and its guards, a lethal
// hit that kills once with cause "monster", players it skips, and the side of the body it strikes.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "admission/join/PlayerAdmission.h"
#include "playeractions/PlayerActionFixture.h"
#include "protocol/combat/CombatHit.h"
#include "protocol/monsters/MonsterStepPass.h"
#include "protocol/players/LifeState.h"
#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"

namespace QELMP::Server::Testing {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One script event. The life state services and the monster step both append to the same list, so
// it shows the order of events across the two.
struct Raised {
    std::string name;
    ScriptValueList arguments;
};

// Applies attacks directly, without the monster's own decision to strike. The members are
// initialised in the order they are declared, so `life` comes before `step`, which refers to it,
// and `monsters` before the monster spawned in it.
class MonsterAttackOnPlayer : public PlayerActionFixture {
protected:
    // Makes a player that an attack can land on: joined, alive, with a current snapshot and valid
    // combat figures. The events are cleared last, because the steps before may raise some of
    // their own.
    PlayerSession& character(std::uint32_t id, float health, float protection) {
        PlayerSession& session = add_player(id, true, 100.0f, 0.0f, 0.0f);
        reset_fresh_character(session, now);
        if (health != 100.0f) {
            EXPECT_TRUE(write_health(life, id, health));
        }
        session.combat_figures.valid = true;
        session.combat_figures.resistance_blunt = protection;
        session.combat_figures.damage_multiplier = 1.0f;
        session.snapshot_ms = now;
        raised.clear();
        return session;
    }
    void attack(std::uint32_t player, float damage) {
        // The 3 is the value that comes back as the last argument of onMonsterAttack.
        apply_monster_attack(step, MonsterAttack{monster, player, 3, damage, 0.0f, 0.0f, 0.0f}, now);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Raised& event : raised) out.push_back(event.name);
        return out;
    }

    std::vector<Raised> raised;
    std::uint32_t counter = 0;
    ReviveSchedule schedule;
    LifeStateServices life{sessions,
                           [this](const std::string& name, const ScriptValueList& arguments) {
                               raised.push_back({name, arguments});
                           },
                           [this] { return now; }, counter, schedule};
    MonsterSystem monsters{nullptr};
    std::uint64_t monster = MonsterImage::id(*monsters.spawn({1, 0, 0.0f, 0.0f, 0.0f, 0.0f, 1, 0, 0}, 0));
    MonsterNameplateTable nameplates;
    MonsterOwnerTable owners;
    MonsterStepServices step{sessions,
                             monsters,
                             nameplates,
                             owners,
                             500.0,
                             life,
                             nullptr,
                             [this](const std::string& name, const ScriptValueList& arguments) {
                                 raised.push_back({name, arguments}); },
                             {},
                             {}};
};

// Damage is the attack minus the protection, but at least 1: 12 - 4 = 8 leaves 92, while 5 - 10 is
// raised to 1. NaN needs a guard of its own, since every ordering comparison with it is false. The
// reported damage is not capped by the health left, so 10 against 3 health reports 10 and leaves
// 0.
TEST_F(MonsterAttackOnPlayer, DamageFollowsTheFloorAndGuardsOfTheFormula) {
    const struct {
        const char* name;
        float health, protection, damage;
        double applied, left;
    } cases[] = {
        {"5 against protection 10 still takes 1", 100, 10, 5, 1, 99},
        {"NaN takes exactly 1", 100, 0, kNaN, 1, 99},
        {"protection is taken off", 100, 4, 12, 8, 92},
        {"3 health hit for 10 reports 10", 3, 0, 10, 10, 0},
    };
    // Each case gets a new player, 11 to 14, in the same world. The lethal case must stay last,
    // because the checks after the loop read its id and its events.
    std::uint32_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerSession& pia = character(++id, c.health, c.protection);
        attack(id, c.damage);
        EXPECT_EQ(pia.health, static_cast<float>(c.left));
        // The attack is reported before the damage, and both events must exist before they are
        // indexed.
        ASSERT_GE(raised.size(), 2u);
        EXPECT_EQ(raised[0].name, "onMonsterAttack");
        EXPECT_EQ(raised[0].arguments,
                  (ScriptValueList{text(std::to_string(monster).c_str()), integer(id), number(c.applied), integer(3)}));
        EXPECT_EQ(raised[1].arguments,
                  (ScriptValueList{integer(id), number(c.applied), number(c.left), integer(0), text("monster")}));
    }
    // The lethal one died once, by no attacker, for "monster".
    EXPECT_EQ(names(), (std::vector<std::string>{"onMonsterAttack", "onPlayerDamage", "onPlayerDeath", "onPlayerDead",
                                                 "onPlayerLifeStateChange"}));
    EXPECT_EQ(raised[2].arguments, (ScriptValueList{integer(id), integer(0), text("monster")}));
    EXPECT_EQ(sessions.find_by_player_id(id)->life_state(), kLifeDead);
}

// The floor of 1 does not apply to an attack of 0: the scripts hear of it, but health and hit-stun
// stay as they were. A skipped player does not even cause the attack event.
TEST_F(MonsterAttackOnPlayer, ZeroDamageOnlyReportsTheAttackAndSkippedPlayersGetNothing) {
    PlayerSession& pia = character(1, 100, 0);
    attack(1, 0.0f);
    EXPECT_EQ(names(), std::vector<std::string>{"onMonsterAttack"});
    EXPECT_EQ(raised[0].arguments[2], number(0));
    EXPECT_EQ(pia.health, 100.0f);
    EXPECT_EQ(pia.interaction_state.hit_stun_until_ms, 0u);

    // Each function spoils one condition of a player that is otherwise a valid target, so that
    // condition alone explains why nothing happens.
    const struct {
        const char* name;
        void (*spoil)(PlayerSession&);
    } skipped[] = {
        {"no combat figures", [](PlayerSession& s) { s.combat_figures.valid = false; }},
        {"other dimension", [](PlayerSession& s) { s.dimension = 1; }},
        {"no snapshot", [](PlayerSession& s) { s.has_snapshot = false; }},
        {"not joined", [](PlayerSession& s) { s.joined = false; }},
    };
    std::uint32_t id = 1;
    for (const auto& c : skipped) {
        SCOPED_TRACE(c.name);
        PlayerSession& target = character(++id, 100, 0);
        c.spoil(target);
        attack(id, 12.0f);
        EXPECT_TRUE(raised.empty());
        EXPECT_EQ(target.health, 100.0f);
    }
}

// The hit-stun and the movement pin both end 500 ms after the hit. A mounted player loses the same
// health, 100 - 12 = 88, but gets neither of them.
TEST_F(MonsterAttackOnPlayer, AHitStaggersAndPinsAnUnmountedPlayerOnly) {
    PlayerSession& pia = character(1, 100, 0);
    attack(1, 12.0f);
    EXPECT_EQ(pia.interaction_state.hit_stun_until_ms, now + 500);
    EXPECT_EQ(pia.movement_pin_until_ms, now + 500);
    // Set after the first attack, because it answers true for every player.
    step.player_is_mounted = [](std::uint32_t, std::uint64_t) { return true; };
    PlayerSession& rider = character(2, 100, 0);
    attack(2, 12.0f);
    EXPECT_EQ(rider.health, 88.0f);
    EXPECT_EQ(rider.interaction_state.hit_stun_until_ms, 0u);
    EXPECT_EQ(rider.movement_pin_until_ms, 0u);
}

// The direction is split along and across the target's facing. Along gives 3 when positive and 2
// when negative; across gives 0 or 1. At yaw 0 the direction (1, 1) has equal parts and yields 0,
// so across wins the tie. At yaw 90 the same rules turn with the target: (0, 1) is now along and
// gives 3, and (-1, 0) is across and gives 0.
TEST(CombatHitSide, AcrossDecidesWhenAtLeastAsLargeAsAlong) {
    // A target facing +x (yaw 0) and one facing +y (yaw 90).
    const struct {
        double dx, dy, yaw;
        int side;
    } cases[] = {
        {1, 0, 0, 3}, {-1, 0, 0, 2}, {0, 1, 0, 0},  {0, -1, 0, 1},
        {1, 1, 0, 0}, {0, 1, 90, 3}, {1, 0, 90, 1}, {-1, 0, 90, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CombatHit::hit_side(c.dx, c.dy, c.yaw), c.side) << c.dx << "," << c.dy << " yaw " << c.yaw;
    }
}

}  // namespace
}  // namespace QELMP::Server::Testing
