// Moves between dimensions and the cleanup of a stopped resource in the running server: real test
// clients see the barrier, send the "ack", and are streamed out of and in to each other's views;
// NPCs and monsters follow their owner resource's moves and vanish from every client when it
// stops, with no destroy events.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admission/RunningServer.h"
#include "protocol/clientevents/ClientEvent.h"
#include "relay/RelayClients.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using RelayTest::count_about;
using RelayTest::read_at;
using Server::ScriptValue;

// Starts a server with two Lua resources, types console commands that their handlers turn into
// script calls, and checks the result in two places: the text the server prints and the packets
// each test client has collected. Both only grow during a test, so checks count occurrences since
// the start or from a remembered packet index. Each test calls start() first, which returns once
// all players see each other. Waiting is done by pumping until a condition holds; checks that
// something did not happen pump for a fixed time or follow a later reply.
constexpr std::uint8_t kStreamIn = 4;
constexpr std::uint8_t kStreamOut = 5;
// Monsters are followed through state images with a presence bit, not through the stream-in and
// stream-out packets used for players and NPCs.
constexpr std::uint8_t kMonsterState = 51;

// Each "dim" command prints one line that the tests wait for. Its arguments go through tonumber
// because the player and NPC functions refuse strings. The spawned ids stay in script locals, so
// later "npc" and "monster" commands act on the same entities. "teleport" and "mount" make both
// calls in one handler, so the dimension change is asked for directly after the first action. The
// monster event prints type(id) to show that the id arrives as a string.
constexpr const char* kDemoScript = R"lua(
local s = tostring
addEventHandler("onPlayerDimensionChange", root, function(p, from, to)
    print("event player " .. p .. " " .. from .. " " .. to)
end)
addEventHandler("onNpcDimensionChange", root, function(id, from, to)
    print("event npc " .. id .. " " .. from .. " " .. to)
end)
addEventHandler("onMonsterDimensionChange", root, function(id, from, to)
    print("event monster " .. type(id) .. " " .. id .. " " .. from .. " " .. to)
end)
local npcs, monster = {}, nil
addCommandHandler("dim", function(_, _, what, a, b)
    if what == "set" then
        print("set " .. a .. " " .. b .. " " .. s(setPlayerDimension(tonumber(a), tonumber(b))))
    elseif what == "get" then
        print("get " .. a .. " " .. s(getPlayerDimension(tonumber(a))))
    elseif what == "teleport" then
        print("teleport " .. s(setPlayerPosition(tonumber(a), 1, 2, 3)) .. " " .. s(setPlayerDimension(tonumber(a), 4)))
    elseif what == "mount" then
        print("mount " .. s(createPlayerMount(tonumber(a))) .. " " .. s(setPlayerDimension(tonumber(a), 4)))
    elseif what == "spawn" then
        for i = 1, 3 do npcs[i] = spawnNpc("Guard" .. i, "default", 2 * i, 5, 0) end
        monster = spawnMonster("Wolf", -5, -5, 0, 0, {aggressive = false})
        print("spawned " .. s(npcs[1]) .. " " .. s(npcs[3]) .. " " .. s(monster))
    elseif what == "npc" then
        print("npc " .. s(setNpcDimension(npcs[1], tonumber(a))) .. " " .. s(getNpcDimension(npcs[1])))
    elseif what == "monster" then
        print("monster " .. s(setMonsterDimension(monster, tonumber(a))) .. " " .. s(getMonsterDimension(monster)))
    elseif what == "where" then
        local at = getPlayerPosition(getPlayers()[1])
        print("where " .. s(at and at.x))
    end
end)
)lua";

// This second resource owns none of demo's entities, so "steal" tries to move foreign ones. It
// also listens for destroy events, since it is still running after demo has stopped. The monster
// id is passed on as the string it came in as, the NPC id as a number.
constexpr const char* kOtherScript = R"lua(
local s = tostring
addEventHandler("onNpcDestroy", root, function(id) print("event npc destroy " .. id) end)
addEventHandler("onMonsterDestroy", root, function(id) print("event monster destroy " .. id) end)
addCommandHandler("mine", function(_, _, what, a, b)
    if what == "spawn" then
        print("mine " .. s(spawnNpc("Mine", "default", -6, 5, 0)))
    elseif what == "steal" then
        print("steal " .. s(setNpcDimension(tonumber(a), 3)) .. " " .. s(setMonsterDimension(b, 3)))
    elseif what == "count" then
        print("count " .. #getNpcs() .. " " .. #getMonsters())
    end
end)
)lua";

// NPC ids count up from 2147483648 in spawn order, so these values hold only if demo spawns its
// three guards before the other resource spawns its own.
constexpr std::uint32_t kNpc1 = 2147483648u;
constexpr std::uint32_t kNpc2 = 2147483649u;
constexpr std::uint32_t kNpc3 = 2147483650u;
constexpr std::uint32_t kMine = 2147483651u;
constexpr std::uint64_t kMonster = 8589934593ull;

// The server's "__qel_dimensions" messages a client received.
std::vector<Net::ClientEvent> barriers(const TestClient& client) {
    // Every call scans all packets again, so the result is in arrival order and front() is the
    // first barrier ever received.
    std::vector<Net::ClientEvent> found;
    for (const ReceivedPacket& packet : client.packets) {
        Net::ClientEvent event;
        if (packet.type() == 18 && Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), event) &&
            event.channel == "__qel_dimensions") {
            EXPECT_EQ(packet.channel, 1);
            found.push_back(std::move(event));
        }
    }
    return found;
}

// The monster's state images a client received, as (index, present).
std::vector<std::pair<std::size_t, bool>> monster_images(const TestClient& client) {
    std::vector<std::pair<std::size_t, bool>> found;
    for (std::size_t i = 0; i < client.packets.size(); ++i) {
        const ReceivedPacket& packet = client.packets[i];
        // The 64-bit monster id is at byte 7 and the 16-bit flags are at byte 31, whose lowest bit
        // says whether the monster is present. The last entry therefore tells what the client
        // currently knows.
        if (packet.type() == kMonsterState && read_at<std::uint64_t>(packet, 7) == kMonster) {
            found.emplace_back(i, (read_at<std::uint16_t>(packet, 31) & 1) != 0);
        }
    }
    return found;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search goes on one character after each hit, so overlapping matches would count
    // separately.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The clients and ids lists run in parallel: index k is the k-th player given to start(). Tests
// address players by that index and build console commands from id(k).
class DimensionProcess : public ::testing::Test {
protected:
    // Players join with the given feature levels and stand 100 units apart on a line.
    void start(const std::vector<std::pair<std::string, std::uint32_t>>& players) {
        server = std::make_unique<RunningServer>(
            [&](TestSupport::ServerFolder& folder) {
                // Both resources get the same manifest and differ only in their server.lua.
                for (const auto& [name, code] : {std::pair{"demo", kDemoScript}, std::pair{"other", kOtherScript}}) {
                    TestSupport::write_file(
                        folder.dir() / "resources" / name / "scripts.xml",
                        "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
                    TestSupport::write_file(folder.dir() / "resources" / name / "server.lua", code);
                }
            },
            "[resources]\nautostart = demo,other\n");
        // A failed ASSERT leaves only this helper, not the test, which is why callers wrap start()
        // in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(server->ready) << server->child->output();
        for (const auto& [name, level] : players) {
            clients.push_back(server->join(name, level));
            ids.push_back(RunningServer::own_id(*clients.back()));
            ASSERT_NE(ids.back(), 0u) << server->child->output();
        }
        standing.report_positions();
        // Everybody sees everybody once the snapshots are stored.
        ASSERT_TRUE(pump([&] {
            // Checks every ordered pair, so three players need six stream-ins. Later counts build
            // on this: each player has already been streamed in once to every other.
            for (std::size_t a = 0; a < clients.size(); ++a) {
                for (std::size_t b = 0; b < clients.size(); ++b) {
                    if (a != b && count_about(*clients[a], kStreamIn, ids[b]) == 0) return false;
                }
            }
            return true;
        })) << server->child->output();
    }
    void TearDown() override {
        // start() may have failed before there was a server, hence the null checks.
        if (server && server->child) {
            EXPECT_EQ(server->quit(), 0) << server->child->output();
        }
    }

    bool pump(const std::function<bool()>& done, int timeout_ms = 8000) { return standing.pump(done, timeout_ms); }
    void settle(int ms) {
        // The condition never holds, so this pumps for the whole time and gives unwanted packets
        // or output a chance to show up before a test checks that there are none.
        pump([] { return false; }, ms);
    }
    bool output_has(const std::string& text, std::size_t count = 1) {
        // Counts over the whole output since the server started. A line that was printed before
        // satisfies a count of 1 at once, so a repeated command has to ask for 2.
        return pump([&] { return occurrences(server->child->output(), text) >= count; });
    }
    // Runs a console command and waits for the `count`-th occurrence of the line it should print.
    bool run(const std::string& command, const std::string& line, std::size_t count = 1) {
        server->child->console(command);
        return output_has(line, count);
    }
    std::string out() const { return server->child->output(); }
    std::string id(std::size_t k) const { return std::to_string(ids[k]); }

    std::unique_ptr<RunningServer> server;
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<std::uint32_t> ids;
    // Built while clients is still empty; it works on that same vector, which start() fills
    // afterwards. It must stay declared after clients, because members are initialised in
    // declaration order.
    RelayTest::StandingClients standing{clients};
};

TEST_F(DimensionProcess, PlayerMoveRunsBarrierAndAckAndRestreamsEveryView) {
    ASSERT_NO_FATAL_FAILURE(
        start({{"Pia", kClientFeatureLevel}, {"Bob", kClientFeatureLevel}, {"Cyd", kClientFeatureLevel}}));
    TestClient& pia = *clients[0];
    TestClient& bo = *clients[1];
    TestClient& cy = *clients[2];

    ASSERT_TRUE(run("dim set " + id(2) + " 5", "set " + id(2) + " 5 true")) << out();
    ASSERT_TRUE(pump([&] { return !barriers(cy).empty(); })) << out();
    // Copied, because the list returned by barriers() is gone after this statement.
    const Net::ClientEvent barrier = barriers(cy).front();
    EXPECT_EQ(barrier.event_name, "barrier");
    EXPECT_EQ(barrier.flags, 1);
    ASSERT_EQ(barrier.arguments.size(), 2u);
    EXPECT_EQ(*barrier.arguments[0].if_integer(), 1);  // the first revision
    EXPECT_EQ(*barrier.arguments[1].if_integer(), 5);
    // Those left behind and the mover lose each other at once.
    ASSERT_TRUE(pump([&] {
        return count_about(pia, kStreamOut, ids[2]) == 1 && count_about(bo, kStreamOut, ids[2]) == 1 &&
               count_about(cy, kStreamOut, ids[0]) == 1 && count_about(cy, kStreamOut, ids[1]) == 1;
    })) << out();
    // Checked without waiting: the set reply awaited above is printed after setPlayerDimension
    // returns, and this line is expected to be out by then.
    EXPECT_NE(out().find("[dimensions] changed kind=0 id=" + id(2) + " from=0 to=5 resource=demo\n"), std::string::npos)
        << out();
    ASSERT_TRUE(output_has("event player " + id(2) + " 0 5")) << out();

    // Before the "ack": a further move is refused, the same dimension is accepted with nothing sent.
    ASSERT_TRUE(run("dim set " + id(2) + " 6", "set " + id(2) + " 6 false")) << out();
    EXPECT_NE(out().find("[dimensions] reject player=" + id(2) + " target=6 reason=transition-pending\n"),
              std::string::npos)
        << out();
    // Waits for the second occurrence, as the first move already printed the same line.
    ASSERT_TRUE(run("dim set " + id(2) + " 5", "set " + id(2) + " 5 true", 2)) << out();

    // The ack names the barrier's revision, 1, and the latest movement sequence Cyd's walker has
    // used.
    send_client_event(cy, 1, "__qel_dimensions", "ack",
                      {ScriptValue::from_integer(1), ScriptValue::from_integer(standing.walkers[2].sequence)});
    ASSERT_TRUE(output_has("[dimensions] ready player=" + id(2) + " dimension=5 revision=1\n")) << out();

    // Pia follows: Cy, in range in dimension 5, gets her full state and she his; Bo loses her.
    const std::size_t cy_from = cy.packets.size();
    const std::size_t pia_from = pia.packets.size();
    ASSERT_TRUE(run("dim set " + id(0) + " 5", "set " + id(0) + " 5 true")) << out();
    ASSERT_TRUE(pump([&] {
        return count_about(cy, kStreamIn, ids[0], cy_from) == 1 && count_about(pia, kStreamIn, ids[2], pia_from) == 1 &&
               count_about(bo, kStreamOut, ids[0]) == 1;
    })) << out();
    ASSERT_TRUE(run("dim get " + id(2), "get " + id(2) + " 5")) << out();
    settle(300);
    EXPECT_EQ(barriers(cy).size(), 1u) << "the accepted same-dimension move sent nothing";
    // Two events and two changes in all, one for Cyd and one for Pia. The refused move to 6 and
    // the repeated move to 5 must add none.
    EXPECT_EQ(occurrences(out(), "event player "), 2u) << out();
    EXPECT_EQ(occurrences(out(), "[dimensions] changed "), 2u) << out();
    // The one stream-in is from the start, before Cyd left.
    EXPECT_EQ(count_about(bo, kStreamIn, ids[2]), 1u) << "Bo never saw Cy again";
}

// Each of the four players is put in a different state that blocks a move, so every refusal can be
// matched to its own reason.
TEST_F(DimensionProcess, PlayerMovesRefusedForTheirReasons) {
    ASSERT_NO_FATAL_FAILURE(
        start({{"Old", 1}, {"Pia", kClientFeatureLevel}, {"Ivy", kClientFeatureLevel}, {"Max", kClientFeatureLevel}}));
    // A generic interaction under way (kind 9, state 20) reported by Ivy.
    std::vector<std::uint8_t> interaction = build_packet(8, 92);
    const std::uint32_t sequence = 1;
    // The fields are copied in bytewise, because offsets such as 7 and 11 are not aligned for
    // 32-bit values.
    std::memcpy(interaction.data() + 7, &ids[2], 4);
    std::memcpy(interaction.data() + 11, &sequence, 4);
    interaction[35] = 9;
    interaction[36] = 20;
    interaction[40] = 1;
    const float rate = 1.0f;
    std::memcpy(interaction.data() + 87, &rate, 4);
    clients[2]->send(interaction);
    send_client_event(*clients[3], 1, "qel_mount_native", "qel:mountSync:ready:v2", {});
    // Nothing is awaited in reply to the two messages above, so this gives the server time to take
    // them in before the cases depend on them.
    settle(300);

    const struct {
        std::string command, printed, reason;
    } cases[] = {
        {"dim set " + id(0) + " 4", "set " + id(0) + " 4 false", "client-update-required"},
        {"dim teleport " + id(1), "teleport true false", "position-control-pending"},
        {"dim set " + id(2) + " 4", "set " + id(2) + " 4 false", "interaction-active"},
        {"dim mount " + id(3), "mount true false", "mount-lease-active"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(run(c.command, c.printed)) << c.reason << "\n" << out();
        // The line break is part of the search, so a longer reason that merely begins the same
        // does not match.
        EXPECT_NE(out().find("reason=" + c.reason + "\n"), std::string::npos) << c.reason << "\n" << out();
    }
    // Staying where one is needs no transition, so even the old client is accepted.
    ASSERT_TRUE(run("dim set " + id(0) + " 0", "set " + id(0) + " 0 true")) << out();
    settle(200);
    // One refusal for each case; the accepted stay in dimension 0 adds no fifth.
    EXPECT_EQ(occurrences(out(), "[dimensions] reject "), 4u) << out();
    EXPECT_EQ(out().find("[dimensions] changed "), std::string::npos) << out();
    EXPECT_EQ(out().find("event player "), std::string::npos) << out();
    for (const auto& client : clients) EXPECT_TRUE(barriers(*client).empty());
}

TEST_F(DimensionProcess, OwnerMovesItsNpcAndMonsterOutOfAndBackIntoView) {
    ASSERT_NO_FATAL_FAILURE(start({{"Pia", kClientFeatureLevel}}));
    TestClient& pia = *clients[0];
    // The reply carries the first and third NPC id and the monster id, which confirms the
    // constants that the rest of the test relies on.
    ASSERT_TRUE(run("dim spawn",
                    "spawned " + std::to_string(kNpc1) + " " + std::to_string(kNpc3) + " " + std::to_string(kMonster)))
        << out();
    ASSERT_TRUE(pump([&] { return count_about(pia, kStreamIn, kNpc1) == 1 && !monster_images(pia).empty(); })) << out();

    // The other resource does not own these two, so both moves must answer false. Had one worked,
    // the later events would not read "0 3".
    ASSERT_TRUE(run("mine steal " + std::to_string(kNpc1) + " " + std::to_string(kMonster), "steal false false"))
        << out();
    // The reply holds the answer to the move and then the dimension read back.
    ASSERT_TRUE(run("dim npc 3", "npc true 3")) << out();
    ASSERT_TRUE(pump([&] { return count_about(pia, kStreamOut, kNpc1) == 1; })) << out();
    ASSERT_TRUE(output_has("event npc " + std::to_string(kNpc1) + " 0 3")) << out();
    ASSERT_TRUE(run("dim monster 3", "monster true 3")) << out();
    // back() is valid here because the wait after spawning made sure there is at least one image.
    ASSERT_TRUE(pump([&] { return !monster_images(pia).back().second; })) << out();
    ASSERT_TRUE(output_has("event monster string " + std::to_string(kMonster) + " 0 3")) << out();
    // Repeating the move is accepted, but must cause no second event or "changed" line, which the
    // counts at the end check.
    ASSERT_TRUE(run("dim npc 3", "npc true 3", 2)) << out();

    // The player follows them: both come back into her view, her other NPCs leave it.
    ASSERT_TRUE(run("dim set " + id(0) + " 3", "set " + id(0) + " 3 true")) << out();
    ASSERT_TRUE(pump([&] {
        // The second stream-in of the first guard: one was from dimension 0, one comes from
        // following it to 3. The other two guards stayed behind in 0.
        return count_about(pia, kStreamIn, kNpc1) == 2 && monster_images(pia).back().second &&
               count_about(pia, kStreamOut, kNpc2) == 1 && count_about(pia, kStreamOut, kNpc3) == 1;
    })) << out();
    settle(200);
    EXPECT_EQ(occurrences(out(), "event npc "), 1u) << out();
    EXPECT_EQ(occurrences(out(),
                          "[dimensions] changed kind=1 id=" + std::to_string(kNpc1) + " from=0 to=3 resource=demo\n"),
              1u)
        << out();
    EXPECT_NE(out().find("[dimensions] changed kind=2 id=" + std::to_string(kMonster) + " from=0 to=3 resource=demo\n"),
              std::string::npos)
        << out();
}

TEST_F(DimensionProcess, StoppedResourceEntitiesLeaveEveryClientWithoutEvents) {
    ASSERT_NO_FATAL_FAILURE(start({{"Pia", kClientFeatureLevel}, {"Bob", kClientFeatureLevel}}));
    ASSERT_TRUE(run("dim spawn", "spawned ")) << out();
    // Must follow demo's spawn, otherwise this NPC would not get the id in kMine.
    ASSERT_TRUE(run("mine spawn", "mine " + std::to_string(kMine))) << out();
    for (const auto& client : clients) {
        ASSERT_TRUE(pump([&] {
            return count_about(*client, kStreamIn, kNpc3) == 1 && count_about(*client, kStreamIn, kMine) == 1 &&
                   !monster_images(*client).empty();
        })) << out();
    }

    // Sent without run(), since the effect is awaited at the clients and not in the output.
    server->child->console("stop demo");
    for (const auto& client : clients) {
        ASSERT_TRUE(pump([&] {
            // The wait looks only for the third guard, which leaves last in ascending order, so
            // the other two have arrived by then.
            return count_about(*client, kStreamOut, kNpc3) == 1 && !monster_images(*client).back().second;
        })) << out();
        std::vector<std::uint32_t> order;
        for (const ReceivedPacket& packet : client->packets) {
            const std::uint32_t about = read_at<std::uint32_t>(packet, 7);
            // Players have ids below the first NPC id, so this bound keeps only NPCs.
            if (packet.type() == kStreamOut && about >= kNpc1) order.push_back(about);
        }
        EXPECT_EQ(order, (std::vector<std::uint32_t>{kNpc1, kNpc2, kNpc3})) << "one each, ascending; Mine stays";
    }
    // One NPC, Mine, and no monster are left on the server itself, not just in the clients' views.
    ASSERT_TRUE(run("mine count", "count 1 0")) << out();
    // The other resource's handlers would have printed "event npc destroy" or "event monster
    // destroy" with the id.
    EXPECT_EQ(out().find("destroy "), std::string::npos) << out();
}

}  // namespace
}  // namespace QELMP::Test
