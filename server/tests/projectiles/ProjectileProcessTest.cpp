// Spells and arrows in the running server: Pia's fire bolt flies into Vic, who loses health and
// may die of it; its updates, impacts and removals reach the right players on the right channels;
// her spells and arrows strike a monster and an NPC that a resource spawned (the scripts hear of
// both), unless a blocker stands between her and the NPC. An arrow after a bolt strikes the health
// the bolt left.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "admission/DemoResourcePair.h"
#include "magic/MagicClientPackets.h"
#include "ranged/RangedClientPackets.h"
#include "relay/RelayClients.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using RelayTest::read_at;

constexpr const char* kScript = R"(
local s = tostring
local monster, npc
addEventHandler("onPlayerDamage", root, function(victim, dealt, health, attacker, word)
    print("damage " .. s(victim) .. " " .. s(dealt) .. " " .. s(health) .. " " .. s(attacker) .. " " .. word)
end)
addEventHandler("onPlayerHit", root, function(attacker, victim, dealt, word)
    print("hit " .. s(attacker) .. " " .. s(victim) .. " " .. s(dealt) .. " " .. word)
end)
addEventHandler("onPlayerDeath", root, function(victim, killer, reason)
    print("death " .. s(victim) .. " " .. s(killer) .. " " .. reason)
end)
addEventHandler("onMonsterDamage", root, function(id, dealt, health, attacker, word, origin)
    print("monster damage " .. s(dealt) .. " " .. s(attacker) .. " " .. word .. " " .. origin)
end)
addEventHandler("onNpcDamage", root, function(id, attacker, dealt, word, health)
    print("npc damage " .. s(attacker) .. " " .. word .. " " .. s(dealt) .. " " .. s(health))
end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "weak" then
        print("weak " .. s(setPlayerStat(player, "health", 10)))
    -- Script units: a hundredth of the engine's.
    elseif step == "monster" then
        monster = spawnMonster("wolf", -3, 0, 0, 0, {aggressive = false})
        print("monster " .. s(monster ~= false))
    elseif step == "npc" then
        npc = spawnNpc("Guard", "default", -3, 0, 0)
        print("npc " .. s(setNpcInvulnerable(npc, false)) .. " " .. s(givePlayerItem(player, "arrow", 5)))
    elseif step == "wall" then
        print("wall " .. s(createAiNavigationBlocker({shape = "box", x = -1.5, y = 0, z = 0, width = 0.2, depth = 4,
                                                       height = 4}) ~= false))
    elseif step == "arrows" then
        print("arrows " .. s(givePlayerItem(player, "arrow", 5)))
    elseif step == "npc health" then
        print("npc health " .. s(getNpcHealth(npc)))
    end
end)
)";

constexpr const char* kConfig =
    "[magic]\nenabled = true\ngrantDevelopmentSpells = true\nmaxSnapshotAgeMs = 10000\n"
    "[ranged]\nmaxSnapshotAgeMs = 10000\n[server]\nsyncDistance = 500\n[testing]\nstartingItems = bow_long_01\n";

class ProjectileProcess : public DemoResourcePair {
protected:
    void SetUp() override { start(kScript, kConfig); }

    // Magic packets go reliably on channel 0 behind the movement reports, so the pose is in first.
    void send(TestClient& client, const std::vector<std::uint8_t>& bytes) { client.send(bytes, 0, true); }

    // Holds fire bolt ready, starts and (after its cast time) releases it from Pia's feet.
    void cast_fire_bolt(std::uint32_t cast, std::array<float, 3> direction) {
        pia_walk.report(*pia, 0.0f, 0.0f, 0.0f);
        send(*pia, spell_equip(cast, 2));
        send(*pia, cast_request(cast, cast * 2 - 1, 2, 2, {}, direction));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        send(*pia, cast_request(cast, cast * 2, 5, 2, {}, direction));
    }

    // The packets of `type` whose u32 at `offset` is `id`, from index `from` on.
    static std::vector<ReceivedPacket> with_id(const TestClient& client, std::uint8_t type, std::size_t offset,
                                               std::uint32_t id, std::size_t from = 0) {
        std::vector<ReceivedPacket> found;
        for (std::size_t i = from; i < client.packets.size(); ++i) {
            const ReceivedPacket& p = client.packets[i];
            if (p.type() == type && read_at<std::uint32_t>(p, offset) == id) found.push_back(p);
        }
        return found;
    }

    // The type of every packet about the projectile (types 23 to 26), in arrival order.
    static std::vector<std::uint8_t> spell_packets(const TestClient& client, std::uint32_t projectile) {
        std::vector<std::uint8_t> types;
        for (const ReceivedPacket& p : client.packets) {
            if (p.type() >= 23 && p.type() <= 26 && read_at<std::uint32_t>(p, 7) == projectile)
                types.push_back(p.type());
        }
        return types;
    }

    // The projectile id of Pia's last type 23 that `client` received.
    std::uint32_t last_projectile(const TestClient& client) {
        const auto created = with_id(client, 23, 11, pia_id);
        return created.empty() ? 0 : read_at<std::uint32_t>(created.back(), 7);
    }

    // Vic's health in the last progression snapshot (type 16) he got about himself.
    float health_seen_by(const TestClient& client, std::uint32_t player) {
        const auto snapshots = with_id(client, 16, 7, player);
        return snapshots.empty() ? -1.0f : read_at<float>(snapshots.back(), kHealthOffset);
    }

    static constexpr std::size_t kHealthOffset = 31 + 20 * 4;  // stat 20 of the snapshot
};

TEST_F(ProjectileProcess, AReleasedFireBoltHitsVicWhoLosesHealthAndScriptsHearOfIt) {
    cast_fire_bolt(1, {1.0f, 0.0f, 0.0f});
    std::uint32_t projectile = 0;
    ASSERT_TRUE(pump([&] {
        projectile = last_projectile(*vic);
        return projectile != 0 && !with_id(*vic, 25, 7, projectile).empty() &&
               !with_id(*pia, 25, 7, projectile).empty();
    })) << server->child->output();
    for (const TestClient* client : {pia.get(), vic.get()}) {
        const auto types = spell_packets(*client, projectile);
        ASSERT_GE(types.size(), 2u);
        EXPECT_EQ(types[types.size() - 2], 26);
        EXPECT_EQ(types.back(), 25);
        const ReceivedPacket impact = with_id(*client, 26, 7, projectile)[0];
        EXPECT_EQ(impact.channel, 1);
        EXPECT_EQ(read_at<std::uint32_t>(impact, 15), vic_id);
        EXPECT_FLOAT_EQ(read_at<float>(impact, 61), 20.0f);
        EXPECT_FLOAT_EQ(read_at<float>(impact, 65), 80.0f);
        EXPECT_EQ(with_id(*client, 25, 7, projectile)[0].bytes[19], 1);
    }
    EXPECT_TRUE(output_has("hit " + std::to_string(pia_id) + " " + std::to_string(vic_id) + " 20 spell\n"))
        << server->child->output();
    EXPECT_TRUE(output_has("damage " + std::to_string(vic_id) + " 20 80 " + std::to_string(pia_id) + " spell\n"))
        << server->child->output();
    ASSERT_TRUE(pump([&] { return health_seen_by(*vic, vic_id) == 80.0f; })) << "stat 20 fell";
}

TEST_F(ProjectileProcess, UpdatesGoUnreliablyToCasterAndViewerAndAFarVictimGetsItsImpact) {
    // Ada stands 800 units up the y axis: beyond the sync distance of 500, she does not see Pia.
    std::unique_ptr<TestClient> ada = server->join("Ada");
    bystanders.push_back(ada.get());
    const std::uint32_t ada_id = RunningServer::own_id(*ada);
    RelayTest::Walker ada_walk;
    ada_walk.report(*ada, 0.0f, 800.0f, 0.0f);

    cast_fire_bolt(1, {0.0f, 1.0f, 0.0f});
    std::uint32_t projectile = 0;
    ASSERT_TRUE(pump([&] {
        projectile = last_projectile(*vic);
        return projectile != 0 && !with_id(*ada, 26, 7, projectile).empty() &&
               !with_id(*pia, 25, 7, projectile).empty();
    })) << server->child->output();
    for (const TestClient* client : {pia.get(), vic.get()}) {
        const auto updates = with_id(*client, 24, 7, projectile);
        ASSERT_FALSE(updates.empty()) << "the bolt flew 800 units";
        EXPECT_EQ(updates[0].channel, 0);
        EXPECT_EQ(updates[0].flags & ENET_PACKET_FLAG_RELIABLE, 0u);
        // Unreliable: some may be dropped on the way, but they come in order of their sequence.
        for (std::size_t i = 1; i < updates.size(); ++i) {
            EXPECT_GT(read_at<std::uint32_t>(updates[i], 11), read_at<std::uint32_t>(updates[i - 1], 11));
        }
        EXPECT_EQ(with_id(*client, 23, 7, projectile)[0].channel, 1);
    }
    EXPECT_EQ(read_at<std::uint32_t>(with_id(*ada, 26, 7, projectile)[0], 15), ada_id);
    EXPECT_TRUE(with_id(*ada, 23, 7, projectile).empty()) << "Ada never saw the bolt fly";
    EXPECT_TRUE(with_id(*ada, 24, 7, projectile).empty());
    bystanders.clear();
}

// The bolt lowers Vic's health with no refresh of his ranged record at hand: the projectile step's
// pose refresh carries the change over, so Pia's arrow strikes the 80 the bolt left.
TEST_F(ProjectileProcess, AnArrowAfterAFireBoltStrikesTheHealthTheBoltLeft) {
    send_run_step(*pia, 1, "demo", "arrows");
    ASSERT_TRUE(output_has("arrows true\n")) << server->child->output();
    cast_fire_bolt(1, {1.0f, 0.0f, 0.0f});
    ASSERT_TRUE(output_has("damage " + std::to_string(vic_id) + " 20 80 " + std::to_string(pia_id) + " spell\n"))
        << server->child->output();
    pia->send(equipment_report(1, 7, 6, kTestBow));
    ASSERT_TRUE(pump([&] { return !with_id(*vic, 48, 7, pia_id).empty(); })) << server->child->output();
    const std::size_t from = pia->packets.size();
    pia->send(fire_request(1, 1, {0.0f, 0.0f, 50.0f}, {1.0f, 0.0f, 0.0f}));
    ASSERT_TRUE(pump([&] { return !with_id(*pia, 46, 15, vic_id, from).empty(); })) << server->child->output();
    const ReceivedPacket impact = with_id(*pia, 46, 15, vic_id, from)[0];
    const float dealt = read_at<float>(impact, 67);
    EXPECT_GT(dealt, 0.0f);
    EXPECT_FLOAT_EQ(read_at<float>(impact, 71), 80.0f - dealt);
}

TEST_F(ProjectileProcess, ALethalSpellKillsOnceAndAnotherPassesTheDead) {
    send_run_step(*vic, 1, "demo", "weak");
    ASSERT_TRUE(output_has("weak true\n")) << server->child->output();
    ASSERT_TRUE(pump([&] { return health_seen_by(*vic, vic_id) == 10.0f; })) << server->child->output();
    cast_fire_bolt(1, {1.0f, 0.0f, 0.0f});
    const std::string death = "death " + std::to_string(vic_id) + " " + std::to_string(pia_id) + " spell\n";
    ASSERT_TRUE(output_has(death)) << server->child->output();
    ASSERT_TRUE(pump([&] { return health_seen_by(*vic, vic_id) == 0.0f; })) << server->child->output();

    // The second bolt flies through the dead player and out of its range.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the cooldown
    cast_fire_bolt(2, {1.0f, 0.0f, 0.0f});
    std::uint32_t second = 0;
    ASSERT_TRUE(pump(
        [&] {
            second = last_projectile(*pia);
            return second != 0 && second != 1 && !with_id(*pia, 25, 7, second).empty();
        },
        10000))
        << server->child->output();
    EXPECT_NE(with_id(*pia, 25, 7, second)[0].bytes[19], 1);
    EXPECT_TRUE(with_id(*vic, 26, 7, second).empty());
    EXPECT_EQ(output_count(death), 1u);
}

TEST_F(ProjectileProcess, AFireBoltDamagesAMonsterForTheScripts) {
    send_run_step(*pia, 1, "demo", "monster");
    ASSERT_TRUE(output_has("monster true\n")) << server->child->output();
    cast_fire_bolt(1, {-1.0f, 0.0f, 0.0f});
    EXPECT_TRUE(output_has("monster damage 20 " + std::to_string(pia_id) + " magic server:magic\n"))
        << server->child->output();
}

TEST_F(ProjectileProcess, AnArrowStrikesAnNpcButNotThroughABlocker) {
    send_run_step(*pia, 1, "demo", "npc");
    ASSERT_TRUE(output_has("npc true true\n")) << server->child->output();
    pia_walk.report(*pia, 0.0f, 0.0f, 0.0f);
    pia->send(equipment_report(1, 7, 6, kTestBow));
    ASSERT_TRUE(pump([&] { return !with_id(*vic, 48, 7, pia_id).empty(); })) << server->child->output();
    // The guard stands 300 units behind Pia and is streamed in to her; she shoots it.
    constexpr std::uint32_t kGuard = 2147483648u;
    ASSERT_TRUE(pump([&] { return !with_id(*pia, 4, 7, kGuard).empty(); })) << server->child->output();
    std::size_t from = pia->packets.size();
    pia->send(fire_request(1, 1, {0.0f, 0.0f, 50.0f}, {-1.0f, 0.0f, 0.0f}));
    ASSERT_TRUE(pump([&] { return !with_id(*pia, 12, 11, kGuard, from).empty(); })) << server->child->output();
    const ReceivedPacket hit = with_id(*pia, 12, 11, kGuard, from)[0];
    EXPECT_EQ(read_at<std::uint32_t>(hit, 7), pia_id);
    EXPECT_LT(read_at<float>(hit, 36), 100.0f);
    EXPECT_TRUE(output_has("npc damage " + std::to_string(pia_id) + " ranged ")) << server->child->output();
    send_run_step(*pia, 2, "demo", "npc health");
    ASSERT_TRUE(output_has("npc health ")) << server->child->output();
    const std::string out = server->child->output();
    const std::size_t at = out.find("npc health ");
    const std::string health_line = out.substr(at, out.find('\n', at) - at + 1);

    // Behind a blocker the arrow still ends at the guard, but the guard is not harmed.
    send_run_step(*pia, 3, "demo", "wall");
    ASSERT_TRUE(output_has("wall true\n")) << server->child->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the recovery
    from = pia->packets.size();
    const std::size_t vic_from = vic->packets.size();
    pia->send(fire_request(2, 2, {0.0f, 0.0f, 50.0f}, {-1.0f, 0.0f, 0.0f}));
    std::uint32_t arrow = 0;
    ASSERT_TRUE(pump([&] {
        const auto shot = with_id(*vic, 43, 19, 2, vic_from);
        arrow = shot.empty() ? 0 : read_at<std::uint32_t>(shot[0], 7);
        return arrow != 0 && !with_id(*pia, 45, 7, arrow, from).empty();
    })) << server->child->output();
    EXPECT_EQ(with_id(*pia, 45, 7, arrow, from)[0].bytes[19], 1);
    send_run_step(*pia, 4, "demo", "npc health");
    ASSERT_TRUE(pump([&] { return output_count(health_line) == 2; })) << server->child->output();
    EXPECT_TRUE(with_id(*pia, 12, 11, kGuard, from).empty());
    EXPECT_EQ(output_count("npc damage "), 1u);
}

}  // namespace
}  // namespace QELMP::Test
