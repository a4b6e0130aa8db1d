// The player actions in the running server: a resource teleports, spawns and freezes a real test
// client, which acknowledges the position commands, and reads back its position, interaction and
// neighbours among three clients.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "movement/MovementFixtures.h"
#include "protocol/clientevents/ClientEvent.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptedServerProcess.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using Server::ScriptValue;
using Server::ScriptValueList;

// The resource under test. On joining, Walker alone gets a teleport, before any movement report
// exists. After that a client drives the script with "step" events whose argument picks the
// branch. Each branch prints its results on lines that the tests match literally, so a changed
// format string here must be changed there too.
constexpr const char* kScript = R"(
local function list(ids)
    local parts = {}
    for _, id in ipairs(ids) do parts[#parts + 1] = tostring(id) end
    return table.concat(parts, ",")
end

local function named(name)
    for _, id in ipairs(getPlayers()) do
        if getPlayerName(id) == name then return id end
    end
end

addEventHandler("onPlayerJoin", root, function(player)
    if getPlayerName(player) == "Walker" then
        print("queued " .. tostring(setPlayerPosition(player, 10, 20, 30, 190)))
    end
end)

addEventHandler("onPlayerTeleport", root, function(player, x, y, z, yaw)
    print(string.format("teleport %d %g %g %g %g", player, x, y, z, yaw))
end)
addEventHandler("onPlayerSpawn", root, function(player, x, y, z, yaw)
    print(string.format("spawned %d %g %g %g %g", player, x, y, z, yaw))
end)

addEvent("step", true)
addEventHandler("step", root, function(_, what)
    local p = client
    if what == "spawn" then
        print("spawn " .. tostring(spawnPlayer(p, 1, 2, 3)))
    elseif what == "freeze" then
        print("freeze " .. tostring(freezePlayer(p)) .. " " .. tostring(unfreezePlayer(p)))
    elseif what == "where" then
        local at = getPlayerPosition(p)
        local doing = getPlayerInteraction(p)
        print(string.format("where %g %g %g %g %s %s", at.x, at.y, at.z, at.yaw, doing.kind, tostring(doing.active)))
    elseif what == "neighbours" then
        local b, c = named("Bravo"), named("Charlie")
        print("range10 " .. list(getPlayersInRange(p, 10)) .. " range25 " .. list(getPlayersInRange(p, 25, false)) ..
              " point " .. list(getPlayersWithinRange(1, 2, 3, 6)))
        print("target " .. tostring(isPlayerInTarget(p, b)) .. " " .. tostring(isPlayerInTarget(p, c)) .. " " ..
              tostring(ifPlayerIsInTarget(p, c, 25, 180)) .. " ids " .. b .. " " .. c)
    elseif what == "flood" then
        local results = {}
        for i = 1, 9 do results[i] = tostring(setPlayerPosition(p, i, 0, 0)) end
        print("flood " .. table.concat(results, ","))
    end
end)
)";

std::vector<PlayerControl> controls(const TestClient& client) { return player_controls(client, "demo"); }

// Starts a server with the script for each test. Every client must join before it moves, and must
// acknowledge a position command before the next one is sent to it.
class PlayerActionsProcess : public ScriptedServerProcess {
protected:
    void SetUp() override { start(kScript); }

    // Joined, with the admission's packets received.
    TestClient& join(const std::string& name) {
        TestClient& client = add_client(name);
        // The qualified call is needed because this class's own join hides the inherited one.
        ScriptedServerProcess::join(client);
        EXPECT_TRUE(pump_until([&] { return client.count_type(64) > 0; })) << child->output();
        return client;
    }

    // Reads the player id at byte 7 of the first admission packet, so the client must have been
    // admitted: there is no check for an empty list.
    static std::uint32_t id_of(const TestClient& client) {
        return field<std::uint32_t>(admission_packets(client)[0], 7);
    }

    // Coordinates are engine units, a hundred to one script unit, as they are in acknowledge.
    void move(TestClient& client, float x, float y, float z, std::uint32_t sequence) {
        const Net::PlayerMovementPacket report = snapshot(Motion{x, y, z}, sequence);
        client.send(std::vector<std::uint8_t>(report.bytes.begin(), report.bytes.end()), 0, false);
    }

    void acknowledge(TestClient& client, std::uint32_t command, std::uint32_t sequence, float x, float y, float z,
                     float yaw) {
        // The 31 bytes are 7 in front, two 32-bit integers and four 32-bit floats: 7 + 8 + 16. The
        // tests pass the command id from the control event and 1 as the sequence, which matches
        // their one movement report.
        std::vector<std::uint8_t> ack = build_packet(62, 31);
        Net::store_le<std::uint32_t>(ack.data() + 7, command);
        Net::store_le<std::uint32_t>(ack.data() + 11, sequence);
        Net::store_le<float>(ack.data() + 15, x);
        Net::store_le<float>(ack.data() + 19, y);
        Net::store_le<float>(ack.data() + 23, z);
        Net::store_le<float>(ack.data() + 27, yaw);
        client.send(ack, 1);
    }

    void step(TestClient& client, const char* what) {
        Net::ClientEvent event;
        // One counter serves all clients of a test, and the first event carries 1.
        event.sequence = ++event_sequence;
        event.channel = "demo";
        event.event_name = "step";
        event.arguments = {ScriptValue::from_string(what)};
        std::vector<std::uint8_t> bytes;
        // A failed assertion here leaves just this helper, not the calling test, which would then
        // fail later while waiting for output.
        ASSERT_TRUE(Net::encode_event_arguments(event, bytes));
        client.send(bytes);
    }

    std::uint32_t event_sequence = 0;
};

// Follows one client through the whole round trip. Each command must be acknowledged before the
// next step, because a later position command would otherwise stay queued and the expected counts
// of received controls would not be reached.
TEST_F(PlayerActionsProcess, TeleportSpawnFreezeAndReadBack) {
    TestClient& walker = join("Walker");
    const std::string id = std::to_string(id_of(walker));
    // The script's call already returns true here, although the player has not reported a position
    // yet.
    ASSERT_TRUE(output_has("queued true")) << child->output();
    // The condition is never true, so this runs for its full time and gives a command sent too
    // early the chance to arrive.
    pump_until([] { return false; }, 200);
    EXPECT_TRUE(controls(walker).empty()) << "the command waits for the first snapshot";

    // The first movement report releases the waiting command. The script's 10, 20, 30 and 190
    // arrive as 1000, 2000, 3000 and -170.
    move(walker, 0, 0, 0, 1);
    ASSERT_TRUE(pump_until([&] { return controls(walker).size() == 1; })) << child->output();
    const auto number = [](double v) { return ScriptValue::from_double(v); };
    EXPECT_EQ(controls(walker)[0].action, "set_position");
    EXPECT_EQ(controls(walker)[0].arguments,
              (ScriptValueList{ScriptValue::from_integer(1), number(1000), number(2000), number(3000), number(-170)}));
    // The acknowledgement, not the send, raises the teleport event in the script, with the values
    // back in script units.
    acknowledge(walker, 1, 1, 1000, 2000, 3000, -170);
    ASSERT_TRUE(output_has("teleport " + id + " 10 20 30 -170\n")) << child->output();

    step(walker, "spawn");
    ASSERT_TRUE(output_has("spawn true")) << child->output();
    ASSERT_TRUE(pump_until([&] { return controls(walker).size() == 2; })) << child->output();
    EXPECT_EQ(controls(walker)[1].action, "spawn");
    // The script left out the yaw, which becomes 0. The id is 2 because both actions share one
    // sequence for each player.
    EXPECT_EQ(controls(walker)[1].arguments,
              (ScriptValueList{ScriptValue::from_integer(2), number(100), number(200), number(300), number(0)}));
    acknowledge(walker, 2, 1, 100, 200, 300, 0);
    ASSERT_TRUE(output_has("spawned " + id + " 1 2 3 0\n")) << child->output();

    step(walker, "where");
    // The client's only movement report said 0, 0, 0, so reading 1, 2, 3 shows that the
    // acknowledged spawn has become the player's position.
    EXPECT_TRUE(output_has("where 1 2 3 0 none false")) << child->output();

    step(walker, "freeze");
    ASSERT_TRUE(output_has("freeze true true")) << child->output();
    // Freezing and releasing each send an event without waiting for an acknowledgement, so the
    // count goes from 2 to 4 in one step, with true before false.
    ASSERT_TRUE(pump_until([&] { return controls(walker).size() == 4; })) << child->output();
    EXPECT_EQ(controls(walker)[2].action, "freeze");
    EXPECT_EQ(controls(walker)[2].arguments, ScriptValueList{ScriptValue::from_bool(true)});
    EXPECT_EQ(controls(walker)[3].arguments, ScriptValueList{ScriptValue::from_bool(false)});

    // Eight commands wait for their acknowledgement; the ninth is refused.
    step(walker, "flood");
    EXPECT_TRUE(output_has("flood true,true,true,true,true,true,true,true,false")) << child->output();
    // Both earlier commands were acknowledged, so all eight places were free. The head of the
    // flood is the fifth control, and the other seven stay on the server.
    ASSERT_TRUE(pump_until([&] { return controls(walker).size() == 5; })) << child->output();
    pump_until([] { return false; }, 200);
    EXPECT_EQ(controls(walker).size(), 5u) << "only the head goes out";
}

TEST_F(PlayerActionsProcess, NeighboursInRangeAndInView) {
    TestClient& walker = join("Walker");
    // The teleport from the join handler is still first in the queue. It has to be released and
    // acknowledged before the spawn can go out and put Walker at his place.
    move(walker, 0, 0, 0, 1);
    ASSERT_TRUE(pump_until([&] { return controls(walker).size() == 1; })) << child->output();
    acknowledge(walker, 1, 1, 1000, 2000, 3000, -170);
    step(walker, "spawn");
    ASSERT_TRUE(pump_until([&] { return controls(walker).size() == 2; })) << child->output();
    acknowledge(walker, 2, 1, 100, 200, 300, 0);
    ASSERT_TRUE(output_has("spawned ")) << child->output();

    // Walker stands at (1, 2, 3) facing +x: Bravo five units ahead, Charlie twenty to the side.
    TestClient& bravo = join("Bravo");
    TestClient& charlie = join("Charlie");
    // In script units Bravo is at (6, 2, 3) and Charlie at (2, -18, 3). Charlie is 1 ahead and 20
    // aside, about 20.02 away and 87 degrees off Walker's facing.
    move(bravo, 600, 200, 300, 1);
    move(charlie, 200, -1800, 300, 1);
    // Nothing is printed for a movement report, so a fixed wait gives both time to reach the
    // server.
    pump_until([] { return false; }, 300);
    const std::string w = std::to_string(id_of(walker)), b = std::to_string(id_of(bravo)),
                      c = std::to_string(id_of(charlie));
    step(walker, "neighbours");
    // Range 10 includes Walker himself, while the false in the second call leaves him out and 25
    // reaches Charlie. The point query uses radius 6, which covers Walker at 0 and Bravo at 5. The
    // trailing newline keeps an id from matching as the start of a longer one.
    EXPECT_TRUE(output_has("range10 " + w + "," + b + " range25 " + b + "," + c + " point " + w + "," + b + "\n"))
        << child->output();
    // Bravo is straight ahead. Charlie fails with the default limits but passes once the script
    // gives 25 and 180.
    EXPECT_TRUE(output_has("target true false true ids " + b + " " + c + "\n")) << child->output();
}

}  // namespace
}  // namespace QELMP::Test
