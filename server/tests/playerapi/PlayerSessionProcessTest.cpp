// The player session functions in the running server: an "onPlayerJoin" handler lists, names,
// kicks and bans real clients, while a client stuck in the handshake stays out of every list and
// receives nothing; client events to one player carry consecutive sequence numbers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/clientevents/ClientEvent.h"
#include "support/ScriptedServerProcess.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;

// The resource that runs inside the server. The name of the joining client picks the branch, so
// each test chooses its scenario by how it names its clients. Results are printed, and the tests
// search the server's output for those exact lines, so a change of wording here must be repeated
// in the expectations below.
constexpr const char* kScript = R"(
local function list(ids)
    local parts = {}
    for _, id in ipairs(ids) do parts[#parts + 1] = tostring(id) end
    return table.concat(parts, ",")
end

local bans = {
    BanA = function(p) return banPlayer(p, 60, "cheat") end,
    BanB = function(p) return banPlayer(p, "cheat") end,
    BanC = function(p) return banPlayer(p, nil, "cheat") end,
    BanD = function(p)
        print("ban too long " .. tostring(banPlayer(p, 5256001, "cheat")))
        return banPlayer(p, 1.5, "cheat")
    end,
}

addEventHandler("onPlayerJoin", root, function(player)
    local name = getPlayerName(player)
    if name == "Bravo" then
        print("players " .. list(getPlayers()) .. " count " .. getPlayerCount())
        local ids = { {"0.5", 0.5}, {"'1'", "1"}, {"2.5", 2.5}, {"-0.4", -0.4}, {"4294967297", 4294967297},
                      {"nan", 0/0}, {"table", {}} }
        for _, case in ipairs(ids) do print("name " .. case[1] .. " = " .. tostring(getPlayerName(case[2]))) end
        print("stuck name " .. tostring(getPlayerName(2)) .. " sent " .. tostring(triggerClientEvent(2, "probe")))
        print("all " .. tostring(triggerClientEvent(root, "hello-all")))
        triggerClientEvent(player, "seq-a")
        triggerClientEvent(player, "seq-b")
    elseif name == "Kicky" then
        print("kick " .. tostring(kickPlayer(player, 5)) .. " still " .. tostring(isPlayerConnected(player)))
    elseif bans[name] then
        print("ban " .. name .. " " .. tostring(bans[name](player)))
    end
end)

addEventHandler("onPlayerQuit", root, function(player)
    local listed = false
    for _, id in ipairs(getPlayers()) do listed = listed or id == player end
    print("quit " .. tostring(getPlayerName(player)) .. " ping " .. tostring(getPlayerPing(player)) ..
          " connected " .. tostring(isPlayerConnected(player)) .. " listed " .. tostring(listed))
end)
)";

// Holds just what the tests compare: the order of the events and their names.
struct DemoEvent {
    std::uint32_t sequence = 0;
    std::string name;
};

// The client events of the resource "demo" that the client received.
std::vector<DemoEvent> demo_events(const TestClient& client) {
    std::vector<DemoEvent> events;
    // Tests stop at the first condition that fails: the type is checked before decoding, and the
    // channel is read only from an event that decoded. Anything else the client received is
    // skipped.
    for (const ReceivedPacket& packet : client.packets) {
        Net::ClientEvent event;
        if (packet.type() != 18 || !Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), event) ||
            event.channel != "demo") {
            continue;
        }
        // These checks run each time the helper is called, also from inside a waiting loop, so one
        // wrong packet can be reported several times.
        EXPECT_EQ(packet.channel, 1);
        EXPECT_EQ(event.flags, 1);
        events.push_back({event.sequence, event.event_name});
    }
    return events;
}

class PlayerSessionProcess : public ScriptedServerProcess {
protected:
    // Each test starts its own server, so player ids and stored bans do not carry over from one
    // test to the next.
    void SetUp() override { start(kScript); }
};

TEST_F(PlayerSessionProcess, JoinHandlerListsNamesAndSendsOnlyToAdmittedPlayers) {
    TestClient& alpha = add_client("Alpha");
    join(alpha);
    // Player 2 says hello and never answers the challenge.
    TestClient& stuck = add_client("Stuck");
    ASSERT_TRUE(stuck.connect());
    stuck.send(build_hello(stuck.hello_fields()));
    // Waiting for the challenge makes sure the server has dealt with this client before Bravo
    // arrives. It then holds id 2 and Bravo gets 3, which the expected list "1,3" depends on.
    ASSERT_TRUE(pump_until([&] { return stuck.count_type(kTypeDeviceChallenge) > 0; })) << child->output();
    TestClient& bravo = add_client("Bravo");
    join(bravo);

    ASSERT_TRUE(output_has("players 1,3 count 2")) << child->output();
    // Same rounding as for any player id, but against real clients: 2.5 becomes 3 and so names
    // Bravo. The line break added to the searched text below keeps an answer from matching as the
    // start of a longer one.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"0.5", "Alpha"},        {"'1'", "Alpha"}, {"2.5", "Bravo"},   {"-0.4", "false"},
        {"4294967297", "false"}, {"nan", "false"}, {"table", "false"},
    };
    for (const auto& [id, answer] : names) {
        EXPECT_TRUE(output_has("name " + id + " = " + answer + "\n")) << id << "\n" << child->output();
    }
    // Id 2 is in use by the unfinished handshake, yet it has no name for scripts and cannot be
    // sent an event.
    EXPECT_TRUE(output_has("stuck name false sent false")) << child->output();
    EXPECT_TRUE(output_has("all true")) << child->output();

    // Packets arrive some time after the handler printed its lines, so both clients are pumped
    // until their events are in. Bravo expects three and Alpha only the one sent to root.
    ASSERT_TRUE(pump_until([&] { return demo_events(bravo).size() >= 3 && !demo_events(alpha).empty(); }))
        << child->output();
    const std::vector<DemoEvent> received = demo_events(bravo);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].name, "hello-all");
    EXPECT_EQ(received[1].name, "seq-a");
    EXPECT_EQ(received[2].name, "seq-b");
    // The two events sent to Bravo alone must follow each other without a gap, while the one sent
    // to root carries the same number for both of its receivers.
    EXPECT_EQ(received[2].sequence, received[1].sequence + 1);
    ASSERT_EQ(demo_events(alpha).size(), 1u);
    EXPECT_EQ(demo_events(alpha)[0].sequence, received[0].sequence);
    // The condition is never met, so this simply pumps for the full time. A stray event to the
    // stuck client gets a chance to arrive before the count of 0 is believed.
    pump_until([] { return false; }, 200);
    EXPECT_EQ(stuck.count_type(18), 0u);
}

TEST_F(PlayerSessionProcess, KickTakesEffectAfterTheCallAndTheQuitHandlerStillNamesThePlayer) {
    TestClient& kicky = add_client("Kicky");
    join(kicky);
    // Inside the handler the player is still connected right after a successful kick; the
    // disconnect follows later.
    ASSERT_TRUE(output_has("kick true still true")) << child->output();
    ASSERT_TRUE(pump_until([&] { return kicky.first_reject().has_value(); })) << child->output();
    EXPECT_EQ(kicky.first_reject()->reason, 4);
    // The script passed the number 5 as its reason, which is not a string, so the client sees the
    // default text.
    EXPECT_EQ(kicky.first_reject()->message, "Kicked by the server");
    // While the quit handler runs the name is still known, but the ping is gone and the player is
    // no longer listed or connected.
    EXPECT_TRUE(output_has("quit Kicky ping false connected false listed false")) << child->output();
}

TEST_F(PlayerSessionProcess, BansAreStoredWithTheirDurationAndReasonAndDisconnect) {
    // Each client is banned and rejected before the next one joins, so clients[0] is BanA and
    // clients[1] is BanB further down.
    for (const char* name : {"BanA", "BanB", "BanC", "BanD"}) {
        TestClient& client = add_client(name);
        join(client);
        ASSERT_TRUE(output_has(std::string("ban ") + name + " true")) << child->output();
        ASSERT_TRUE(pump_until([&] { return client.first_reject().has_value(); })) << child->output();
        // A ban is told apart from a kick by its reason number: 3 here, 4 in the kick test.
        EXPECT_EQ(client.first_reject()->reason, 3) << name;
    }
    // BanD first tries 5256001 minutes, which is refused, and then bans with 1.5, which counts as
    // no duration.
    EXPECT_TRUE(output_has("ban too long false")) << child->output();
    EXPECT_EQ(clients[0]->first_reject()->message, "Banned: cheat");
    EXPECT_EQ(clients[1]->first_reject()->message, "Banned: Banned by a server resource");

    // Read only after all four clients were rejected, when each ban has been carried out.
    std::ifstream file(folder.dir() / "bans.json");
    const nlohmann::json document = nlohmann::json::parse(file);
    std::map<std::string, nlohmann::json> by_name;
    // Sorted by player name so that the checks do not depend on the order of the entries in the
    // file.
    for (const nlohmann::json& ban : document.at("bans")) by_name[ban.at("playerName")] = ban;
    struct Expected {
        const char* name;
        std::uint64_t minutes;
        const char* reason;
    };
    // BanB gave its text in the minutes position and therefore ends up with the default reason and
    // no duration.
    for (const Expected& expected : {Expected{"BanA", 60, "cheat"}, Expected{"BanB", 0, "Banned by a server resource"},
                                     Expected{"BanC", 0, "cheat"}, Expected{"BanD", 0, "cheat"}}) {
        ASSERT_EQ(by_name.count(expected.name), 1u) << document.dump(2);
        const nlohmann::json& ban = by_name[expected.name];
        EXPECT_EQ(ban.at("reason"), expected.reason) << expected.name;
        EXPECT_EQ(ban.at("issuer"), "demo") << expected.name;
        const std::uint64_t created = ban.at("createdUnixMs");
        const std::uint64_t expires = ban.at("expiresUnixMs");
        // Minutes become milliseconds: 60 gives an expiry 3600000 after the creation time. A ban
        // without a duration stores 0 and not its creation time.
        EXPECT_EQ(expires, expected.minutes == 0 ? 0 : created + expected.minutes * 60000) << expected.name;
    }
}

}  // namespace
}  // namespace QELMP::Test
