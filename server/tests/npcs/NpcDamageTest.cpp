// A hit on an NPC told to a real viewer on a loopback client and to the scripts: the viewer that
// has the NPC gets its movement and life state, one that did not gets it streamed in first; the
// killing hit adds the equipment and ranged state and raises the death after the damage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/combat/NpcDamage.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "support/ReceivePathHost.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Test {
namespace {

using Server::NpcControlRequest;

struct Fixture {
    Fixture()
        : npcs(std::make_shared<Server::MonsterNavigation>(Server::MonsterNavigation::make_test_navigation({}, {}))),
          client(game.port()) {
        viewer = &game.join(client);
        viewer->has_snapshot = true;
    }

    std::vector<std::uint8_t> received() { return game.packet_types_since(client, seen); }

    void publish(std::uint32_t npc, float damage, std::uint32_t attacker, const char* source) {
        const auto hit = npcs.apply_projectile_hit(npc, attacker, ++clock, damage);
        ASSERT_TRUE(hit);
        Server::publish_npc_damage(audience, raise, *hit, attacker, source, clock);
    }

    TestNet::ReceivePathHost game;
    Server::NpcSystem npcs;
    TestNet::RawClient client;
    Server::PlayerSession* viewer = nullptr;
    Server::NpcAudience audience{game.sessions, npcs, 15000.0};
    std::vector<std::string> events;
    std::vector<Server::ScriptValueList> raised;
    Server::NpcEventRaise raise = [this](const std::string& event, const Server::ScriptValueList& arguments) {
        events.push_back(event);
        raised.push_back(arguments);
    };
    std::uint64_t clock = 1000;
    std::size_t seen = 0;
};

TEST(NpcDamage, ViewersSeeTheHitBeforeTheScriptsAndDeathFollowsDamage) {
    Fixture f;
    Server::NpcSpawnRequest spawn;
    spawn.ownerResource = "demo";
    spawn.name = "Guard";
    spawn.skin = "default";
    spawn.weapon = "1h_axe_01";
    spawn.x = 100;
    const auto npc = f.npcs.spawn(spawn, f.clock);
    ASSERT_TRUE(npc);
    NpcControlRequest vulnerable;
    vulnerable.kind = NpcControlRequest::kInvulnerable;
    ASSERT_TRUE(f.npcs.apply_control_request(npc->id, vulnerable, ++f.clock));

    // Not yet streamed in: the viewer is introduced first, then gets movement and life state.
    f.publish(npc->id, 30, 7, "melee");
    const std::vector<std::uint8_t> first = f.received();
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first.front(), 4);
    EXPECT_EQ((std::vector<std::uint8_t>(first.end() - 2, first.end())), (std::vector<std::uint8_t>{3, 36}));
    EXPECT_TRUE(f.viewer->streamed_npc_ids.contains(npc->id));
    ASSERT_EQ(f.events, std::vector<std::string>{"onNpcDamage"});
    const Server::ScriptValueList& damage = f.raised[0];
    ASSERT_EQ(damage.size(), 5u);
    EXPECT_EQ(*damage[0].if_integer(), npc->id);
    EXPECT_EQ(*damage[1].if_integer(), 7);
    EXPECT_DOUBLE_EQ(*damage[2].if_double(), 30.0);
    EXPECT_EQ(*damage[3].if_string(), "melee");
    EXPECT_DOUBLE_EQ(*damage[4].if_double(), 70.0);

    // The killing hit: no new stream-in, the equipment and ranged state follow the life state.
    f.publish(npc->id, 500, 9, "ranged");
    EXPECT_EQ(f.received(), (std::vector<std::uint8_t>{3, 36, 9, 48}));
    ASSERT_EQ(f.events, (std::vector<std::string>{"onNpcDamage", "onNpcDamage", "onNpcDeath"}));
    EXPECT_DOUBLE_EQ(*f.raised[1][2].if_double(), 70.0);  // the health actually lost
    EXPECT_DOUBLE_EQ(*f.raised[1][4].if_double(), 0.0);
    EXPECT_EQ(*f.raised[2][1].if_integer(), 9);
}

}  // namespace
}  // namespace QELMP::Test
