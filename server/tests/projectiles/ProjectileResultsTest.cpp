// The hits on monsters that the projectile steps hand back: applied with the scripts told, only a
// flinch, or dropped.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/combat/ProjectileHits.h"
#include "protocol/players/LifeState.h"
#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"
#include "world/navigation/MonsterNavigation.h"

namespace QELMP::Server {
namespace {

// The same number as the wolf's kind below, but a separate id space: this one goes into the hit as
// its attacker.
constexpr std::uint32_t kShooter = 3;
constexpr std::uint16_t kWolf = 3;

// One wolf and the services a hit needs. Members are initialised in declaration order, so
// sessions, progression and revives must stay above life, which is built from them.
struct MonsterWorld {
    MonsterSystem monsters{std::make_shared<MonsterNavigation>(MonsterNavigation::make_test_navigation({}, {}))};
    PlayerSessionMap sessions;
    MonsterNameplateTable nameplates;
    std::uint32_t progression = 0;
    ReviveSchedule revives;
    LifeStateServices life{sessions, {}, [] { return std::uint64_t{1000}; }, progression, revives};
    std::vector<std::string> events;
    // What the dimension lookup answers for whatever id it is asked; nullopt plays a shooter that
    // has left.
    std::optional<std::uint32_t> shooter_dimension = 0;
    std::uint64_t wolf = 0;

    MonsterWorld() { wolf = MonsterImage::id(*monsters.spawn({kWolf, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0, 0, 0}, 1)); }
    // The callbacks capture this, so the result must not outlive the world. Each event is recorded
    // as its name and its last argument, which gives "onMonsterDamage server:magic" for a spell.
    ProjectileHitServices services() {
        return {monsters,
                nullptr,
                MonsterAudience{sessions, nameplates, 5000.0},
                [this](const std::string& event, const ScriptValueList& arguments) {
                    events.push_back(event + " " + arguments.back().as_string());
                },
                [this](Dimensions::Kind, std::uint64_t) { return shooter_dimension; },
                {},
                life,
                [] { return std::uint64_t{1000}; }};
    }
    float health() const { return monsters.find_state_packet(wolf)->get(Net::MonsterStatePacket::health); }
};

TEST(ProjectileMonsterHits, AppliedDroppedOrOnlyAFlinch) {
    struct Case {
        const char* what;
        std::uint8_t source;
        float damage;
        std::uint8_t reaction_only;
        std::optional<std::uint32_t> shooter_dimension;
        std::uint32_t hit_dimension;
        // Whether the wolf's health must fall; a flinch counts as not landing.
        bool lands;
        std::vector<std::string> events;
    };
    // The rows that drop a hit each break one condition. Shooter in 1 and hit in 0 disagree; with
    // both in 2 they agree, so it is the wolf's own dimension that rejects the hit. The lethal row
    // also fixes the order, damage before death.
    const Case cases[] = {
        {"a bolt hit damages and tells the scripts",
         kProjectileHitSourceRanged,
         10.0f,
         0,
         0,
         0,
         true,
         {"onMonsterDamage server:ranged"}},
        {"a spell hit names magic", kProjectileHitSourceMagic, 10.0f, 0, 0, 0, true, {"onMonsterDamage server:magic"}},
        {"a lethal hit also raises the death",
         kProjectileHitSourceMagic,
         100000.0f,
         0,
         0,
         0,
         true,
         {"onMonsterDamage server:magic", "onMonsterDeath server:magic"}},
        {"a knock-back without damage only flinches", kProjectileHitSourceMagic, 0.0f, 1, 0, 0, false, {}},
        {"a shooter in another dimension is dropped", kProjectileHitSourceRanged, 10.0f, 0, 1, 0, false, {}},
        {"a shooter that is gone is dropped", kProjectileHitSourceRanged, 10.0f, 0, std::nullopt, 0, false, {}},
        {"a hit in another dimension than the monster's is dropped",
         kProjectileHitSourceRanged,
         10.0f,
         0,
         2,
         2,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new world for each row, or the lethal row would hand a dead wolf and its two events to
        // the rows after it.
        MonsterWorld world;
        world.shooter_dimension = c.shooter_dimension;
        const float before = world.health();
        MonsterProjectileHit hit;
        hit.target_id = world.wolf;
        hit.attacker_id = kShooter;
        hit.source_kind = c.source;
        hit.damage = c.damage;
        hit.reaction_only = c.reaction_only;
        hit.dimension = c.hit_dimension;
        apply_player_hits_on_monsters(world.services(), {hit}, 1000);
        EXPECT_EQ(world.health() < before, c.lands);
        // Compares the whole list, so an extra event or a swapped order fails as well.
        EXPECT_EQ(world.events, c.events);
    }
}

}  // namespace
}  // namespace QELMP::Server
