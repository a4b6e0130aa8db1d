// NPC archers in the running server: a resource arms an NPC with a bow and arrows and gives it
// Pia as its target; Pia's client sees the NPC draw (type 41), loose its arrow (type 43) and
// be hit by it (type 46) and lose health, and the resource hears "onNpcProjectileState" with
// "ranged" and "onNpcAttack".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "admission/OwnerAndOtherResources.h"
#include "admission/RunningServer.h"

namespace QELMP::Test {
namespace {

using RelayTest::read_at;

constexpr const char* kOwnerScript = R"lua(
local s = tostring
addEventHandler("onNpcProjectileState", root, function(id, kind, state, status, reason)
    print("npc state " .. s(id) .. " " .. kind .. " " .. s(state) .. " " .. s(status) .. " " .. s(reason))
end)
addEventHandler("onNpcAttack", root, function(npc, player, damage, shot)
    print("npc attack " .. s(npc) .. " " .. s(player) .. " " .. s(damage > 0) .. " " .. s(shot))
end)
local archer
addCommandHandler("npc", function(_, _, what)
    if what == "where" then
        local at = getPlayerPosition(getPlayers()[1])
        print("where " .. tostring(at and at.x))
    elseif what == "archer" then
        archer = spawnNpc("Archer", "default", 8, 0, 0, 180)
        print("archer " .. s(setNpcWeapon(archer, "bow_long_01")) .. " " .. s(setNpcAmmo(archer, "arrows", 3)) ..
              " " .. s(setNpcWeaponMode(archer, "bow")) .. " " .. s(setNpcCombatTarget(archer, getPlayers()[1])))
    end
end)
)lua";

constexpr std::uint32_t kArcher = 2147483648u;

class NpcCombatProcess : public OwnerAndOtherResources {
protected:
    void SetUp() override {
        start(kOwnerScript, "", "npc where");
        pia_id = RunningServer::own_id(*pia);
    }
    // Waits while Pia keeps standing at the origin: the NPC aims only at a fresh pose.
    bool pump(const std::function<bool()>& done, int timeout_ms = 10000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            walk.report(*pia, 0.0f, 0.0f, 0.0f);
            if (pia->wait_until(done, 200)) return true;
        }
        return false;
    }
    // Type 41 about the archer with this draw state and status.
    std::size_t archer_states(std::uint8_t draw_state, std::uint8_t status) const {
        std::size_t n = 0;
        for (const ReceivedPacket& p : pia->packets) {
            if (p.type() == 41 && read_at<std::uint32_t>(p, 7) == kArcher && p.bytes[40] == draw_state &&
                p.bytes[41] == status) {
                ++n;
            }
        }
        return n;
    }
    const ReceivedPacket* first(std::uint8_t type, std::size_t offset, std::uint32_t id) const {
        for (const ReceivedPacket& p : pia->packets) {
            if (p.type() == type && read_at<std::uint32_t>(p, offset) == id) return &p;
        }
        return nullptr;
    }
    bool said(const std::string& line) const { return server->child->output().find(line) != std::string::npos; }
    // Pia's health (stat 20) in the progression snapshots (type 16) she got about herself.
    std::vector<float> health_seen() const {
        std::vector<float> health;
        for (const ReceivedPacket& p : pia->packets) {
            if (p.type() == 16 && read_at<std::uint32_t>(p, 7) == pia_id)
                health.push_back(read_at<float>(p, 31 + 4 * 20));
        }
        return health;
    }

    std::uint32_t pia_id = 0;
};

TEST_F(NpcCombatProcess, AnArcherDrawsAndItsArrowHitsItsTarget) {
    ASSERT_TRUE(run("npc archer", "archer ")) << server->child->output();
    ASSERT_TRUE(said("archer true true true true")) << server->child->output();

    // The draw walks its states for the viewer, then the arrow leaves.
    ASSERT_TRUE(pump([&] { return first(43, 11, kArcher) != nullptr; })) << server->child->output();
    for (const std::uint8_t state : {5, 7, 3, 12}) EXPECT_GE(archer_states(state, 1), 1u) << int(state);
    const ReceivedPacket& arrow = *first(43, 11, kArcher);
    EXPECT_EQ(arrow.bytes[31], 7);
    EXPECT_LT(read_at<float>(arrow, 55), 0.0f);  // toward Pia, from 800 units along x
    EXPECT_TRUE(said("npc state 2147483648 ranged 5 1 0")) << server->child->output();

    // It strikes Pia: her client gets the impact naming her, the resource the NPC's attack.
    const std::uint32_t projectile = read_at<std::uint32_t>(arrow, 7);
    ASSERT_TRUE(pump([&] { return first(46, 7, projectile) != nullptr; })) << server->child->output();
    EXPECT_EQ(read_at<std::uint32_t>(*first(46, 7, projectile), 15), pia_id);
    ASSERT_TRUE(pump([&] { return said("npc attack 2147483648 " + std::to_string(pia_id) + " true 1"); }))
        << server->child->output();
    ASSERT_TRUE(pump([&] { return health_seen().size() >= 2; })) << server->child->output();
    EXPECT_LT(health_seen().back(), health_seen().front());
}

TEST_F(NpcCombatProcess, ALateViewerGetsTheArchersCombatStateWithItsStreamIn) {
    ASSERT_TRUE(run("npc archer", "archer ")) << server->child->output();
    ASSERT_TRUE(pump([&] { return archer_states(5, 1) >= 1; })) << server->child->output();

    std::unique_ptr<TestClient> wes = server->join("Wes");
    RelayTest::Walker wes_walk;
    const auto index_of = [&](std::uint8_t type) {
        for (std::size_t i = 0; i < wes->packets.size(); ++i) {
            const ReceivedPacket& p = wes->packets[i];
            if (p.type() == type && read_at<std::uint32_t>(p, 7) == kArcher) return i;
        }
        return wes->packets.size();
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (index_of(41) == wes->packets.size() && std::chrono::steady_clock::now() < until) {
        wes_walk.report(*wes, 0.0f, 100.0f, 0.0f);
        walk.report(*pia, 0.0f, 0.0f, 0.0f);
        wes->wait_until([&] { return index_of(41) < wes->packets.size(); }, 200);
    }
    ASSERT_LT(index_of(41), wes->packets.size()) << server->child->output();
    // One stream-in is sent in one go on channel 1: after its life state (type 36) come the ranged
    // system's weapon state and the draw state, before anything else.
    std::vector<std::uint8_t> reliable;
    for (std::size_t i = index_of(4); i < wes->packets.size(); ++i) {
        if (wes->packets[i].channel == 1) reliable.push_back(wes->packets[i].type());
    }
    const auto life = std::find(reliable.begin(), reliable.end(), std::uint8_t{36});
    ASSERT_GE(std::distance(life, reliable.end()), 3) << "no life state with two packets after it";
    EXPECT_EQ(*(life + 1), 48);
    EXPECT_EQ(*(life + 2), 41);
}

}  // namespace
}  // namespace QELMP::Test
