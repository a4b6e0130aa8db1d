// NPCs in the running server: a resource spawns, reads, teleports and destroys them; a real test
// client in range sees an NPC arrive with its whole state in order and leave again, gets nothing
// of NPCs out of range or in another dimension, and another resource may read but not destroy.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admission/OwnerAndOtherResources.h"

namespace QELMP::Test {
namespace {

using RelayTest::read_at;

// Drives a server with two resources through console commands and checks both the text the scripts
// print and the packets a connected client receives. The first script owns the NPCs and spawns,
// moves and destroys them; the second tries the same calls on an NPC it doesn't own. The fixture
// filters the client's packets by NPC id, so each NPC's arrival and departure can be compared as a
// list of packet types. The test is one sequence: later commands rely on the NPCs spawned by the
// first.
constexpr const char* kOwnerScript = R"lua(
local s = tostring
addEventHandler("onNpcSpawn", root, function(id, name, skin, x, y, z, resource)
    print("event spawn " .. id .. " " .. name .. " " .. skin .. " " .. x .. " " .. y .. " " .. z .. " " .. resource)
end)
addEventHandler("onNpcDestroy", root, function(id, resource)
    print("event destroy " .. id .. " " .. resource)
end)
local guard, far
addCommandHandler("npc", function(_, _, what)
    if what == "spawn" then
        guard = spawnNpc("Guard", "default", 1, 2, 3, 540)
        local d = getNpcData(guard)
        print("guard " .. s(guard) .. " owner " .. d.ownerResource .. " x " .. d.x .. " yaw " .. d.yaw ..
              " identity " .. d.identity .. " health " .. d.health)
        far = spawnNpc("Far", "gomez", 2000, 0, 0)
        local other = spawnNpc("Other", "default", 1, 2, 3, 0, {dimension = 1})
        print("more " .. s(far) .. " " .. s(other) .. " " .. s(getNpcData(2147483648.4).id) .. " " ..
              getNpcData("2147483649").name .. " " .. s(getNpcData(2147483647)) .. " " ..
              s(spawnNpc("Guard", "default", 1, 2, 3)) .. " count " .. #getNpcs())
    elseif what == "where" then
        local at = getPlayerPosition(getPlayers()[1])
        print("where " .. tostring(at and at.x))
    elseif what == "near" then
        print("near " .. s(setNpcPosition(far, 5, 0, 0, 90)) .. " " .. getNpcPosition(far).x)
    elseif what == "away" then
        print("away " .. s(setNpcPosition(far, 5, 3000, 0)))
    elseif what == "destroy" then
        print("destroyed " .. s(destroyNpc(guard)) .. " again " .. s(destroyNpc(guard)) .. " data " ..
              s(getNpcData(guard)))
    end
end)
)lua";

// Reading works across resources while destroying and moving answer false. Health is read last, so
// the line also shows that the NPC outlived the refused destroy.
constexpr const char* kOtherScript = R"lua(
addCommandHandler("peek", function(_, _, id)
    local d = getNpcData(id)
    print("peek " .. d.ownerResource .. " " .. d.name .. " " .. tostring(destroyNpc(id)) .. " " ..
          tostring(setNpcPosition(id, 9, 9, 9)) .. " " .. getNpcHealth(id))
end)
)lua";

// Ids count up from 2^31 in spawn order, so these three match the order of the spawnNpc calls in
// the owner's script; adding a spawn before them would shift them.
constexpr std::uint32_t kGuard = 2147483648u;
constexpr std::uint32_t kFar = 2147483649u;
constexpr std::uint32_t kOther = 2147483650u;

class NpcProcess : public OwnerAndOtherResources {
protected:
    void SetUp() override { start(kOwnerScript, kOtherScript, "npc where"); }
    // The types of the packets about one NPC, in arrival order.
    std::vector<std::uint8_t> types_about(std::uint32_t npc) const {
        std::vector<std::uint8_t> types;
        for (const ReceivedPacket& packet : pia->packets) {
            // The id takes 4 bytes from offset 7, so a packet needs at least 11 bytes before it
            // can be read.
            if (packet.bytes.size() >= 11 && read_at<std::uint32_t>(packet, 7) == npc) types.push_back(packet.type());
        }
        return types;
    }
    // Waits up to 5000 ms for at least this many packets. It says nothing about their types or
    // order, so callers compare the list afterwards.
    bool wait_types(std::uint32_t npc, std::size_t count) {
        return pia->wait_until([&] { return types_about(npc).size() >= count; }, 5000);
    }
};

TEST_F(NpcProcess, PlayersInRangeSeeTheNpcArriveAndLeave) {
    ASSERT_TRUE(run("npc spawn", "more ")) << server->child->output();
    const std::string out = server->child->output();
    // The yaw is normalised: 540 - 360 = 180, which is stored as -180.
    EXPECT_NE(out.find("guard 2147483648 owner demo x 1 yaw -180 identity default health 100"), std::string::npos)
        << out;
    EXPECT_NE(out.find("event spawn 2147483648 Guard default 1 2 3 demo"), std::string::npos) << out;
    // Covers id conversion too: 2147483648.4 finds the guard, the string "2147483649" finds Far,
    // and 2147483647, one below the first id, gives false. A second spawn named Guard also answers
    // false, and the count stays at 3.
    EXPECT_NE(out.find("more 2147483649 2147483650 2147483648 Far false false count 3"), std::string::npos) << out;

    // The stream-in (4) must come first, since the packets after it refer to an NPC the client has
    // to know already.
    const std::vector<std::uint8_t> burst{4, 64, 16, 32, 3, 53, 57, 36};
    ASSERT_TRUE(wait_types(kGuard, burst.size()));
    EXPECT_EQ(types_about(kGuard), burst);
    for (const ReceivedPacket& packet : pia->packets) {
        if (packet.bytes.size() >= 11 && read_at<std::uint32_t>(packet, 7) == kGuard) {
            EXPECT_EQ(packet.channel, 1) << int(packet.type());
        }
        if (packet.type() == 3 && read_at<std::uint32_t>(packet, 7) == kGuard) {
            EXPECT_EQ(read_at<float>(packet, 23), 100.0f);
            EXPECT_EQ(read_at<float>(packet, 39), -180.0f);
        }
    }

    ASSERT_TRUE(run("peek 2147483648", "peek ")) << server->child->output();
    EXPECT_NE(server->child->output().find("peek demo Guard false false 100"), std::string::npos)
        << server->child->output();

    // The script keeps the old id after the destroy, so the second destroy and the data lookup
    // show that a stale id answers false.
    ASSERT_TRUE(run("npc destroy", "destroyed ")) << server->child->output();
    EXPECT_NE(server->child->output().find("event destroy 2147483648 demo"), std::string::npos);
    EXPECT_NE(server->child->output().find("destroyed true again false data false"), std::string::npos)
        << server->child->output();
    // Eight packets of the arrival plus one: the ninth must be the stream-out (5).
    ASSERT_TRUE(wait_types(kGuard, burst.size() + 1));
    EXPECT_EQ(types_about(kGuard).back(), 5);

    // The far NPC arrives when teleported into range and is streamed out by the 100 ms pass once
    // it is taken away; the NPC of dimension 1 never reaches the player.
    EXPECT_TRUE(types_about(kFar).empty());
    ASSERT_TRUE(run("npc near", "near ")) << server->child->output();
    EXPECT_NE(server->child->output().find("near true 5"), std::string::npos) << server->child->output();
    ASSERT_TRUE(wait_types(kFar, burst.size() + 1));
    std::vector<std::uint8_t> arrival = burst;
    arrival.push_back(3);  // the teleport's movement image follows the stream-in
    EXPECT_EQ(types_about(kFar), arrival);
    ASSERT_TRUE(run("npc away", "away true")) << server->child->output();
    // Waits for the last type to be 5 rather than for a count, so other packets about the NPC may
    // come before it. The empty check comes first because back() on an empty vector is undefined.
    ASSERT_TRUE(pia->wait_until([&] { return !types_about(kFar).empty() && types_about(kFar).back() == 5; }, 5000));
    // This NPC stands at the guard's own position, so distance can't be what keeps it away; only
    // its dimension differs. Checking at the end gives it the whole test in which to appear
    // wrongly.
    EXPECT_TRUE(types_about(kOther).empty());
}

}  // namespace
}  // namespace QELMP::Test
