// The monster step in the running server: an aggressive scavenger near a real test client's
// player targets it, closes in, starts its attack and hurts it; a player walking away from a
// monster gets it streamed out once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "relay/OneResourceProcess.h"

namespace QELMP::Test {
namespace {

using RelayTest::read_at;

// Lets the monster step run in a server process while a test client keeps reporting its player's
// position, and judges it by the events the Lua resource prints and the packets the client
// receives. Each test spawns one monster by console command and then polls through keep_reporting
// until the expected result shows up. One test stays near an aggressive monster and waits for the
// first hit; the other walks off and counts the packets that take the monster away.
constexpr const char* kScript = R"lua(
addEventHandler("onMonsterAttack", root, function(id, player, damage, sequence)
    print("attack " .. id .. " " .. player .. " " .. damage .. " " .. sequence)
end)
addEventHandler("onPlayerDamage", root, function(player, damage, health, attacker, cause)
    print("damage " .. player .. " " .. damage .. " " .. health .. " " .. attacker .. " " .. cause)
end)
addEventHandler("onMonsterTargetChange", root, function(id, old, new, source)
    print("target " .. id .. " " .. old .. " " .. new .. " " .. source)
end)
addCommandHandler("mon", function(_, _, what)
    if what == "scavenger" then
        -- The player is fresh from its join: nothing but the join makes it vulnerable.
        print("spawned " .. tostring(spawnMonster("scavenger", 5, 0, 0)))
    elseif what == "meatbug" then
        print("spawned " .. tostring(spawnMonster("meatbug", 3, 0, 0)))
    elseif what == "where" then
        local at = getPlayerPosition(getPlayers()[1])
        print("where " .. tostring(at and at.x))
    end
end)
)lua";

constexpr std::uint8_t kMonsterState = 51;
constexpr std::uint8_t kCombatHit = 12;
// The id of the first monster in a freshly started server. It fits both tests because each starts
// its own server and spawns just one monster.
constexpr std::uint64_t kFirstMonster = 8589934593ull;

class MonsterStepProcess : public OneResourceProcess {
protected:
    void SetUp() override {
        // The sync distance of 500 is what the second test walks out of; its final 700 units from
        // the meatbug lie well beyond it.
        start("hunt", kScript, "[resources]\nautostart = hunt\n[server]\nsyncDistance = 500\n", "mon where");
    }
    std::vector<ReceivedPacket> of_type(std::uint8_t type) const {
        std::vector<ReceivedPacket> out;
        for (const ReceivedPacket& packet : pia->packets) {
            if (packet.type() == type) out.push_back(packet);
        }
        return out;
    }
    // Searches every state received so far, not just the latest, so a short-lived one such as the
    // attack start is still found after the monster has moved on.
    bool any_state(const std::function<bool(const ReceivedPacket&)>& test) const {
        for (const ReceivedPacket& packet : of_type(kMonsterState)) {
            if (test(packet)) return true;
        }
        return false;
    }
};

TEST_F(MonsterStepProcess, AggressiveScavengerHuntsAndHurtsTheNearbyPlayer) {
    server->child->console("mon scavenger");
    // The hit must name no attacking player (0 at offset 7) and this client's player as the one
    // hurt (offset 11).
    const auto hit = [&](const ReceivedPacket& p) {
        return p.bytes.size() == 78 && read_at<std::uint32_t>(p, 7) == 0 && read_at<std::uint32_t>(p, 11) == id;
    };
    // Waits for both the packet and the script's printed line, because they reach the test by
    // separate ways and either may come first.
    ASSERT_TRUE(keep_reporting([&] {
        for (const ReceivedPacket& p : of_type(kCombatHit)) {
            if (hit(p)) return printed("damage " + std::to_string(id) + " ");
        }
        return false;
    })) << server->child->output();

    const std::string pid = std::to_string(id);
    EXPECT_TRUE(printed("target " + std::to_string(kFirstMonster) + " 0 " + pid + " server:monster"));
    EXPECT_TRUE(any_state([&](const ReceivedPacket& p) { return read_at<std::uint32_t>(p, 33) == id; }));
    // Channel 0 marks the periodic positions; the hit below and the stream-out in the other test
    // come on channel 1.
    EXPECT_TRUE(any_state([](const ReceivedPacket& p) { return p.channel == 0; })) << "no periodic positions";
    EXPECT_TRUE(any_state([](const ReceivedPacket& p) { return read_at<std::uint16_t>(p, 31) == 0x0F; }))
        << "no attack start";
    // Checks the first hit and stops. Its 12 damage leaves 88 of 100 health, and a later hit would
    // carry a lower health and fail the same check.
    for (const ReceivedPacket& p : of_type(kCombatHit)) {
        if (!hit(p)) continue;
        EXPECT_EQ(read_at<float>(p, 32), 12.0f);
        EXPECT_EQ(read_at<float>(p, 36), 88.0f);
        EXPECT_EQ(read_at<std::uint32_t>(p, 50), 500u);
        EXPECT_EQ(read_at<std::uint16_t>(p, 44), 2u);
        EXPECT_EQ(p.channel, 1);
        break;
    }
    // The text ends before the sequence number, so any sequence is accepted.
    EXPECT_TRUE(printed("attack " + std::to_string(kFirstMonster) + " " + pid + " 12 "));
    EXPECT_TRUE(printed("damage " + pid + " 12 88 0 monster")) << server->child->output();
}

TEST_F(MonsterStepProcess, WalkingOutOfRangeStreamsTheMonsterOutOnce) {
    server->child->console("mon meatbug");
    const auto bug = [](const ReceivedPacket& p) { return read_at<std::uint64_t>(p, 7) == kFirstMonster; };
    // The monster must have reached the client before the walk starts, or there would be nothing
    // to stream out.
    ASSERT_TRUE(keep_reporting([&] { return any_state(bug); })) << server->child->output();
    // 50 units a report, out to 700 units from the meatbug.
    const auto gone = [&] {
        std::size_t outs = 0;
        for (const ReceivedPacket& p : of_type(kMonsterState)) outs += bug(p) && read_at<std::uint16_t>(p, 31) == 2;
        return outs;
    };
    // The meatbug spawned at 3 in script units, which is 300 here, so x = 1000 puts the player 700
    // units away. The predicate never holds, so each call just sends the new position.
    while (x < 1000.0f) {
        x += 50.0f;
        keep_reporting([] { return false; }, 1);
    }
    // Waits for at least one first; the exact count is taken only after five more reports, which
    // give a repeated packet time to show up.
    ASSERT_TRUE(keep_reporting([&] { return gone() >= 1; })) << server->child->output();
    keep_reporting([] { return false; }, 5);  // later passes send nothing more
    EXPECT_EQ(gone(), 1u);
    for (const ReceivedPacket& p : of_type(kMonsterState)) {
        if (bug(p) && read_at<std::uint16_t>(p, 31) == 2) {
            EXPECT_EQ(read_at<float>(p, 77), 10.0f);  // the maximum health survives the stream-out
            EXPECT_EQ(p.channel, 1);
        }
    }
}

}  // namespace
}  // namespace QELMP::Test
