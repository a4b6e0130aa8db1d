// The script events that ranged results raise, for players and for NPCs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/combat/RangedResults.h"
#include "ranged/RangedBench.h"

namespace QELMP::RangedTest {
namespace {

using Server::ScriptValueList;

// Builds ranged results by hand, passes them one at a time to dispatch_ranged_results and checks
// which script events come out, in what order and with what arguments. result_of wraps a packet,
// impact fills one for a projectile that struck something, and raise_for dispatches the result
// with a trigger that records the calls. names then reduces the record to the event names, so that
// a case can compare plain lists.
struct Raised {
    std::string name;
    ScriptValueList arguments;
};

std::vector<Raised> raise_for(const RangedResult& result) {
    std::vector<Raised> raised;
    const Server::ServerEventTrigger trigger = [&](const std::string& name, const ScriptValueList& arguments) {
        raised.push_back({name, arguments});
    };
    // With no sessions no packet has a recipient, so the recorded events are the one effect the
    // test looks at.
    Server::PlayerSessionMap nobody;
    Server::dispatch_ranged_results(nobody, {result}, &trigger);
    return raised;
}

std::vector<std::string> names(const std::vector<Raised>& raised) {
    std::vector<std::string> out;
    for (const Raised& r : raised) out.push_back(r.name);
    return out;
}

RangedResult result_of(std::uint32_t actor, Server::RangedPacket packet) {
    RangedResult result;
    result.audience = 2;
    result.actor_id = actor;
    result.packet = std::move(packet);
    return result;
}

// A hit id of 0 stands for the world, and mode 8 is what the hit event reports as "crossbow".
RangedResult impact(std::uint32_t owner, std::uint32_t hit, float damage) {
    Net::RangedProjectileImpactPacket p;
    p.set(Net::RangedProjectileImpactPacket::projectile_id, 11);
    p.set(Net::RangedProjectileImpactPacket::owner_id, owner);
    p.set(Net::RangedProjectileImpactPacket::hit_actor_id, hit);
    p.set(Net::RangedProjectileImpactPacket::shot_id, 3);
    p.set(Net::RangedProjectileImpactPacket::weapon_mode, 8);
    p.set(Net::RangedProjectileImpactPacket::damage, damage);
    p.set(Net::RangedProjectileImpactPacket::health, 40.0f);
    return result_of(owner, p);
}

TEST(RangedResultEvents, ImpactsRaiseHitAndDamageOnlyWhenAPlayerLostHealth) {
    struct Case {
        const char* what;
        RangedResult result;
        std::vector<std::string> events;
    };
    // The top bit of this id is set. In the cases below such an actor raises onNpc events or none,
    // where actor 5 raises the onPlayer ones.
    const std::uint32_t npc = 0x80000001u;
    Net::RangedActorStatePacket npc_state;
    npc_state.set(Net::RangedActorStatePacket::draw_state, 12);
    npc_state.set(Net::RangedActorStatePacket::status, 1);
    // Hit and damage events need both a hit player and a loss above 0: impact(5, 0, 5.0f) carries
    // 5 damage but names nobody, so it raises the impact event alone.
    const Case cases[] = {
        {"player hit for 5", impact(5, 6, 5.0f), {"onPlayerRangedImpact", "onPlayerHit", "onPlayerDamage"}},
        {"player hit for 0", impact(5, 6, 0.0f), {"onPlayerRangedImpact"}},
        {"world impact", impact(5, 0, 5.0f), {"onPlayerRangedImpact"}},
        {"NPC hits a player for 0", impact(npc, 6, 0.0f), {"onNpcAttack"}},
        {"NPC world impact", impact(npc, 0, 5.0f), {}},
        {"NPC draw state", result_of(npc, npc_state), {"onNpcProjectileState"}},
        {"NPC weapon state", result_of(npc, Net::RangedWeaponStatePacket{}), {}},
        {"player weapon state", result_of(5, Net::RangedWeaponStatePacket{}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names(raise_for(c.result)), c.events);
    }

    const std::vector<Raised> hit = raise_for(impact(5, 6, 5.0f));
    // Stops the test before the indexing below, since hit[2] would read past the end of a shorter
    // vector.
    ASSERT_EQ(hit.size(), 3u);
    EXPECT_EQ(hit[1].arguments[3].as_string(), "crossbow");
    EXPECT_EQ(hit[2].arguments[0].as_integer(), 6);  // the hit player
    EXPECT_EQ(hit[2].arguments[3].as_integer(), 5);  // the shooter
    const std::vector<Raised> state = raise_for(result_of(npc, npc_state));
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0].arguments[1].as_string(), "ranged");
    EXPECT_EQ(state[0].arguments[2].as_integer(), 12);
}

TEST(RangedResultEvents, WithoutATriggerNothingIsRaised) {
    // A null pointer and a trigger that holds no function must both be tolerated. There is nothing
    // to compare, so the test passes when neither call fails.
    Server::PlayerSessionMap nobody;
    Server::dispatch_ranged_results(nobody, {impact(5, 6, 5.0f)}, nullptr);
    const Server::ServerEventTrigger unset;
    Server::dispatch_ranged_results(nobody, {impact(5, 6, 5.0f)}, &unset);
}

}  // namespace
}  // namespace QELMP::RangedTest
