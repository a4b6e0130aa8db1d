// The NPC step in the running server: a real test client sees an NPC walk a three-point route
// while its resource hears each point and the end, loses the NPC when walking out of range and
// gets it again when coming back, and is struck by a fist fighter that has it as its target; an
// NPC's killing blow names the NPC as the killer, and the reference's example says who it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "docs/LuaExamples.h"
#include "relay/OneResourceProcess.h"

namespace QELMP::Test {
namespace {

using RelayTest::read_at;

constexpr const char* kScript = R"lua(
addEventHandler("onNpcRoutePoint", root, function(id, index) print("point " .. id .. " " .. index) end)
addEventHandler("onNpcRouteComplete", root, function(id) print("complete " .. id) end)
addEventHandler("onNpcAttack", root, function(id, player, damage, sequence)
    print("npcattack " .. id .. " " .. player .. " " .. damage)
end)
addEventHandler("onPlayerDamage", root, function(player, damage, health, attacker, cause)
    print("damage " .. player .. " " .. damage .. " " .. health .. " " .. attacker .. " " .. cause)
end)
addCommandHandler("npc", function(_, _, what)
    local player = getPlayers()[1]
    if what == "walker" then
        local walker = spawnNpc("Walker", "default", -2, 0, 0)
        print("route " .. tostring(setNpcRoute(walker, {{x = -2, y = -2, z = 0}, {x = 0, y = -2, z = 0},
                                                         {x = 2, y = -2, z = 0}}, {speed = 3})))
    elseif what == "fighter" then
        local fighter = spawnNpc("Fighter", "default", 1, 0, 0)
        print("fighter " .. tostring(setNpcWeaponMode(fighter, "fist")) .. " " ..
              tostring(setNpcCombatTarget(fighter, player)))
    elseif what == "killer" then
        setPlayerHealth(player, 5)
        local killer = spawnNpc("Killer", "default", 1, 0, 0)
        print("killer " .. tostring(setNpcWeaponMode(killer, "fist")) .. " " ..
              tostring(setNpcCombatTarget(killer, player)))
    elseif what == "where" then
        local at = getPlayerPosition(player)
        print("where " .. tostring(at and at.x))
    end
end)
addEventHandler("onPlayerDeath", root, function(player, killer, cause)
    print("death " .. player .. " " .. killer .. " " .. cause)
end)
-- The reference's own onPlayerDeath example follows; its chat lines are printed.
outputChatBox = function(text) print("chat " .. text) return true end
)lua";

// The script with the players page's onPlayerDeath example after it, as the page has it.
std::string script_with_death_example() {
    std::string script = kScript;
    const auto page = std::filesystem::path(QELMP_TEST_SOURCE_DIR) / ".." / ".." / "docs" / "scripting" / "players.md";
    for (const Server::Testing::LuaExample& example : Server::Testing::lua_examples(page))
        if (example.entry == "`onPlayerDeath`") script += example.code;
    return script;
}

constexpr std::uint8_t kMovement = 3;
constexpr std::uint8_t kStreamIn = 4;
constexpr std::uint8_t kStreamOut = 5;
constexpr std::uint8_t kCombatHit = 12;
constexpr std::uint32_t kWalker = 2147483648u;
constexpr std::uint32_t kFighter = 2147483648u;  // the first NPC of its own run

class NpcStepProcess : public OneResourceProcess {
protected:
    void SetUp() override {
        start("guards", script_with_death_example().c_str(),
              "[resources]\nautostart = guards\n[server]\nsyncDistance = 500\n", "npc where");
    }
    std::size_t count(std::uint8_t type, std::uint32_t npc, std::uint8_t channel = 255) const {
        std::size_t n = 0;
        for (const ReceivedPacket& p : pia->packets) {
            const bool match = p.type() == type && p.bytes.size() >= 11 && read_at<std::uint32_t>(p, 7) == npc;
            n += match && (channel == 255 || p.channel == channel) ? 1 : 0;
        }
        return n;
    }
    std::size_t at(const std::string& line) const { return server->child->output().find(line); }
};

TEST_F(NpcStepProcess, AnNpcWalksItsRouteAndStreamsWithThePlayersRange) {
    server->child->console("npc walker");
    const std::string walker = std::to_string(kWalker);
    ASSERT_TRUE(keep_reporting([&] { return printed("complete " + walker); })) << server->child->output();
    EXPECT_TRUE(printed("route true"));
    EXPECT_LT(at("point " + walker + " 1"), at("point " + walker + " 2"));
    EXPECT_LT(at("point " + walker + " 2"), at("complete " + walker));
    EXPECT_FALSE(printed("point " + walker + " 3"));
    EXPECT_GT(count(kMovement, kWalker, 0), 3u) << "no motion on the unreliable channel";
    EXPECT_EQ(count(kStreamIn, kWalker), 1u);

    // 50 units a report, out to 1200 units and back: out once, in again.
    while (x < 1200.0f) {
        x += 50.0f;
        keep_reporting([] { return false; }, 1);
    }
    ASSERT_TRUE(keep_reporting([&] { return count(kStreamOut, kWalker) == 1; })) << server->child->output();
    while (x > 0.0f) {
        x -= 50.0f;
        keep_reporting([] { return false; }, 1);
    }
    ASSERT_TRUE(keep_reporting([&] { return count(kStreamIn, kWalker) == 2; })) << server->child->output();
    EXPECT_EQ(count(kStreamOut, kWalker), 1u);
}

TEST_F(NpcStepProcess, AFistFighterStrikesItsTargetPlayer) {
    server->child->console("npc fighter");
    const std::string expected = "damage " + std::to_string(id) + " 10 90 " + std::to_string(kFighter) + " melee";
    ASSERT_TRUE(keep_reporting([&] { return printed(expected) && count(kCombatHit, kFighter) >= 1; }))
        << server->child->output();
    EXPECT_TRUE(printed("fighter true true"));
    EXPECT_TRUE(printed("npcattack " + std::to_string(kFighter) + " " + std::to_string(id) + " 10"));
    for (const ReceivedPacket& p : pia->packets) {
        if (p.type() != kCombatHit || read_at<std::uint32_t>(p, 7) != kFighter) continue;
        EXPECT_EQ(read_at<std::uint32_t>(p, 11), id);
        EXPECT_EQ(read_at<float>(p, 32), 10.0f);
        EXPECT_EQ(read_at<float>(p, 36), 90.0f);
        EXPECT_EQ(p.channel, 1);
        break;
    }
}

TEST_F(NpcStepProcess, AnNpcsKillingBlowNamesTheNpcAsTheKiller) {
    server->child->console("npc killer");
    const std::string death = "death " + std::to_string(id) + " " + std::to_string(kFighter) + " melee";
    // The example's chat line is printed by the next handler of the same death: it is waited for
    // too, since the server's output may reach the test a line at a time.
    const std::string chat = "chat Killer killed Pia (melee)";
    ASSERT_TRUE(keep_reporting([&] { return printed(death) && printed(chat); })) << server->child->output();
    EXPECT_TRUE(printed("killer true true"));
    EXPECT_FALSE(printed("[lua][guards][error]")) << server->child->output();
}

}  // namespace
}  // namespace QELMP::Test
