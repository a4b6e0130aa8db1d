// Monsters in the running server: a resource spawns, reads and destroys them; a real test client
// in range of the spawn point sees the monster appear and vanish, nothing out of range or in
// another dimension reaches it, and another resource may read but not destroy them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admission/OwnerAndOtherResources.h"

namespace QELMP::Test {
namespace {

using RelayTest::read_at;

// Runs two Lua resources in a server process and steers them by console commands, then checks the
// printed lines and the packets a connected client received. The first resource owns the monsters
// and has one command branch per step of the test; the second only tries to destroy a monster it
// does not own and reads it. The steps depend on each other: the refusals need the wolf still
// standing at its spawn point, the peek needs it alive, and the destroy comes last. The client
// side is judged by the monster state packets collected over the whole run.
constexpr const char* kOwnerScript = R"lua(
local s = tostring
addEventHandler("onMonsterSpawn", root, function(id, t, x, y, z, resource)
    print("event spawn " .. id .. " " .. t .. " " .. x .. " " .. y .. " " .. z .. " " .. resource)
end)
addEventHandler("onMonsterDestroy", root, function(id, resource)
    print("event destroy " .. id .. " " .. resource)
end)
local wolf
addCommandHandler("mon", function(_, _, what)
    if what == "spawn" then
        wolf = spawnMonster("Wolf", 10, 20, 0, 190, {aggressive = false})
        local d = getMonsterData(wolf)
        print("wolf " .. s(wolf) .. " yaw " .. d.yaw .. " type " .. d.type .. " state " .. d.state .. " aggressive " ..
              s(d.aggressive) .. " health " .. d.health .. "/" .. d.maxHealth .. " name '" .. d.name .. "' idVisible " ..
              s(d.nameplateIdVisible) .. " nav " .. d.navigationMode .. " " .. d.navigationCollisionMode ..
              " x " .. d.x .. " y " .. d.y)
        local far = spawnMonster("scavenger", 2000, 0, 0)
        local elsewhere = spawnMonster("rat", -10, -10, 0, nil, {dimension = 1, navigationCollisionMode = "custom"})
        local p = getMonsterPosition(elsewhere)
        print("more " .. s(far) .. " " .. s(elsewhere) .. " " .. getMonsterState(far) .. " " .. p[1] .. " " .. p.x ..
              " " .. getMonsterData(elsewhere).navigationCollisionMode .. " count " .. #getMonsters())
    elseif what == "refusals" then
        local results = {
            spawnMonster("wolf", 0, 0, 0, 0, {dimension = 1.5}),
            spawnMonster("wolf", 0, 0, 0, 0, {dimension = -1}),
            spawnMonster("wolf", 0, 0, 0, 0, {aggressive = 1}),
            spawnMonster("wolf", 0, 0, 0, 0, {navigationCollisionMode = "Custom"}),
            spawnMonster("wolf", 1000000.5, 0, 0),
            spawnMonster("wolf", 0, 0, 0, math.huge),
            spawnMonster("dragon", 0, 0, 0),
            spawnMonster("", 0, 0, 0),
            spawnMonster("wolf", 10, 20, 0),
            getMonsterData("abc"),
            getMonsterType("0"),
            getMonsterState("1"),
        }
        local out = {}
        for i = 1, #results do out[i] = s(results[i]) end
        print("refusals " .. table.concat(out, " ") .. " " .. getMonsterTarget("x") .. " " .. s(isMonsterAlive("x")))
    elseif what == "where" then
        local at = getPlayerPosition(getPlayers()[1])
        print("where " .. tostring(at and at.x))
    elseif what == "destroy" then
        print("destroyed " .. s(destroyMonster(wolf)) .. " again " .. s(destroyMonster(wolf)) .. " state " ..
              getMonsterState(wolf) .. " data " .. s(getMonsterData(wolf)) .. " health " .. table.concat({getMonsterHealth(wolf)}, ","))
    end
end)
)lua";

// The destroy attempt stands ahead of the reads in the printed line, so a type of "wolf" and a
// true for alive after it show that the monster survived.
constexpr const char* kOtherScript = R"lua(
addCommandHandler("peek", function(_, _, id)
    print("peek " .. tostring(destroyMonster(id)) .. " " .. getMonsterType(id) .. " " .. tostring(isMonsterAlive(id)) ..
          " " .. tostring(isMonsterAggressive(id)) .. " " .. getMonsterAttackDamage(id))
end)
)lua";

// The packet type that states() filters by.
constexpr std::uint8_t kMonsterState = 51;

class MonsterProcess : public OwnerAndOtherResources {
protected:
    void SetUp() override { start(kOwnerScript, kOtherScript, "mon where"); }
    // Goes through everything the client has received so far, in order of arrival, so the count
    // grows over the test: one entry after the spawn, two after the destroy.
    std::vector<ReceivedPacket> states() const {
        std::vector<ReceivedPacket> out;
        for (const ReceivedPacket& packet : pia->packets) {
            if (packet.type() == kMonsterState) out.push_back(packet);
        }
        return out;
    }
};

TEST_F(MonsterProcess, SpawnedMonsterAppearsToPlayersInRangeAndVanishesOnDestroy) {
    // "more " begins the last line the spawn branch prints, so the event and wolf lines checked
    // below are already in the output once it appears.
    ASSERT_TRUE(run("mon spawn", "more ")) << server->child->output();
    const std::string out = server->child->output();
    EXPECT_NE(out.find("event spawn 8589934593 wolf 10 20 0 demo"), std::string::npos) << out;
    // The yaw of 190 is brought into the half-turn range: 190 - 360 = -170. The type asked for as
    // "Wolf" comes back in lower case.
    EXPECT_NE(out.find("wolf 8589934593 yaw -170 type wolf state idle aggressive false health 100/100 name '' "
                       "idVisible true nav builtin combined x 10 y 20"),
              std::string::npos)
        << out;
    // The ids follow on from the wolf's by one each. The position can be read by index and by
    // name, hence -10 twice, and the count of 3 includes the rat in the other dimension.
    EXPECT_NE(out.find("more 8589934594 8589934595 idle -10 -10 custom count 3"), std::string::npos) << out;
    ASSERT_TRUE(pia->wait_until([&] { return !states().empty(); }, 3000));

    ASSERT_TRUE(run("mon refusals", "refusals ")) << server->child->output();
    // Nine refused spawns and getMonsterData give the ten false values. The type of an unknown id
    // is the empty text, which leaves two spaces in a row before "missing". The ninth spawn has
    // valid arguments and fails only because the first wolf already stands at 10, 20.
    EXPECT_NE(server->child->output().find(
                  "refusals false false false false false false false false false false  missing 0 false"),
              std::string::npos)
        << server->child->output();

    const std::string wolf = "8589934593";
    ASSERT_TRUE(run("peek " + wolf, "peek ")) << server->child->output();
    EXPECT_NE(server->child->output().find("peek false wolf true false 15"), std::string::npos)
        << server->child->output();

    ASSERT_TRUE(run("mon destroy", "destroyed ")) << server->child->output();
    EXPECT_NE(server->child->output().find("event destroy " + wolf + " demo"), std::string::npos);
    // After the destroy the getters still answer instead of raising an error: the state is
    // "missing", the data false, and both values returned by getMonsterHealth are 0.
    EXPECT_NE(server->child->output().find("destroyed true again false state missing data false health 0,0"),
              std::string::npos)
        << server->child->output();
    // The first packet is still in the list, so a size of two means that the one for the destroy
    // has arrived.
    ASSERT_TRUE(pia->wait_until([&] { return states().size() >= 2; }, 3000));

    // Only the wolf reached the player: the scavenger is out of range, the rat in dimension 1.
    const std::vector<ReceivedPacket> seen = states();
    ASSERT_EQ(seen.size(), 2u);
    const ReceivedPacket& spawned = seen[0];
    const ReceivedPacket& gone = seen[1];
    // The packet that takes the monster away has the full size and still carries its type,
    // position and maximum health, so both are checked alike here; the fields that differ follow
    // the loop.
    for (const ReceivedPacket* packet : {&spawned, &gone}) {
        EXPECT_EQ(packet->bytes.size(), 81u);
        EXPECT_EQ(packet->channel, 1);
        EXPECT_EQ(read_at<std::uint64_t>(*packet, 7), 8589934593ull);
        EXPECT_EQ(read_at<std::uint16_t>(*packet, 27), 3);  // wolf
        // Positions travel in units a hundred times smaller than the script's: x = 10 is sent as
        // 1000, and y = 20 as 2000.
        EXPECT_EQ(read_at<float>(*packet, 45), 1000.0f);
        EXPECT_EQ(read_at<float>(*packet, 49), 2000.0f);
        EXPECT_EQ(read_at<float>(*packet, 77), 100.0f);  // the maximum health survives the stream-out
    }
    // The value at offset 31 tells the two apart: 3 when the monster appears, 2 when it goes.
    EXPECT_EQ(read_at<std::uint16_t>(spawned, 31), 3);
    // The number at offset 15 goes from 1 to 2, so the reads and the refused destroy in between
    // did not advance it.
    EXPECT_EQ(read_at<std::uint32_t>(spawned, 15), 1u);
    EXPECT_EQ(read_at<float>(spawned, 69), -170.0f);
    EXPECT_EQ(read_at<std::uint16_t>(gone, 31), 2);
    EXPECT_EQ(read_at<std::uint32_t>(gone, 15), 2u);
}

}  // namespace
}  // namespace QELMP::Test
