// The server binary behind a lossy, delayed link (the test rig's UDP proxy, seeded so that every
// run meets the same losses): a player's reliable events all arrive once and in order when ENet
// holds them back behind lost packets and releases them together, a flood is still cut and said
// so, a resource's burst of events reaches a far player whole, and a join through 20 % loss
// each way succeeds.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "admission/RunningServer.h"
#include "protocol/clientevents/ClientEvent.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "support/LossyLink.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the numbered events it gets, checks their order, and sends a numbered burst on request.
constexpr const char* kTallyScript = R"(
local expected, received, faults, first_fault = 1, 0, 0, ""
addEvent("numbered", true)
addEventHandler("numbered", root, function(player, n)
    received = received + 1
    if n ~= expected then
        faults = faults + 1
        if first_fault == "" then first_fault = "got " .. n .. " expecting " .. expected end
    end
    expected = n + 1
    if n % 100 == 0 then print("numbered at " .. n .. " received " .. received .. " faults " .. faults) end
end)
addCommandHandler("tally", function()
    print("tally received " .. received .. " faults " .. faults .. " " .. first_fault)
end)
addCommandHandler("burst", function(_, _, count)
    local player = getPlayers()[1]
    for i = 1, tonumber(count) do triggerClientEvent(player, "numbered", root, i) end
    print("burst sent " .. count)
end)
)";

// A generous guard for traffic that the test itself drives hard; the limits under test are the
// client events' own.
constexpr const char* kOpenGuard = "[security]\nauthenticatedPacketsPerSecond = 10000\n";

class LossyLinkProcess : public ::testing::Test {
protected:
    void start(const std::string& extra = kOpenGuard) {
        server = std::make_unique<RunningServer>(
            [](TestSupport::ServerFolder& folder) {
                TestSupport::write_file(folder.dir() / "resources" / "tally" / "scripts.xml",
                                        "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
                TestSupport::write_file(folder.dir() / "resources" / "tally" / "server.lua", kTallyScript);
            },
            extra + "[resources]\nautostart = tally\n");
        ASSERT_TRUE(server->ready) << server->child->output();
    }

    void TearDown() override {
        if (server && server->child) {
            EXPECT_EQ(server->quit(), 0) << tail();
        }
    }

    // Joins through `link`, allowing for the resends of a lossy link.
    std::unique_ptr<TestClient> join(LossyLink& link, const std::string& name) {
        auto client = std::make_unique<TestClient>(link.port(), name);
        client->run_handshake({}, {}, 20000);
        client->wait_until([&] { return client->count_type(64) > 0; }, 10000);
        // The client keeps resending for as long as the test waits: ENet's own give-up on one
        // unlucky command (a few losses in a row on a stretched round trip) is the client
        // library's limit, not what these tests are about.
        if (client->peer() != nullptr) enet_peer_timeout(client->peer(), 1024, 60000, 60000);
        return client;
    }

    static std::vector<std::uint8_t> numbered(std::uint32_t n) {
        Net::ClientEvent event;
        event.sequence = n;
        event.channel = "tally";
        event.event_name = "numbered";
        event.arguments = {Server::ScriptValue::from_integer(n)};
        std::vector<std::uint8_t> bytes;
        Net::encode_event_arguments(event, bytes);
        return bytes;
    }

    // Sends events 1..count at `per_second`, paced by the client's own clock.
    static void send_numbered(TestClient& client, std::uint32_t count, double per_second) {
        const auto start = Clock::now();
        for (std::uint32_t n = 1; n <= count; ++n) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>((n - 1) / per_second));
            while (Clock::now() < due) client.service(1);
            client.send(numbered(n));
        }
    }

    bool printed(const std::string& text) const { return server->child->output().find(text) != std::string::npos; }
    std::string tail() const {
        const std::string out = server->child->output();
        return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
    }

    std::unique_ptr<RunningServer> server;
};

TEST_F(LossyLinkProcess, NumberedEventsAtTheRateThroughLossAndDelayAllArriveOnceAndInOrder) {
    start();
    // 86 ms round trips with jitter and 20 % loss each way: ENet holds a player's events back
    // behind every lost packet and hands them over together once its resend lands.
    // (The join goes over the clean link; joins through loss have a test of their own.)
    LossyLink link(server->folder.gamePort, LinkShape{});
    auto player = join(link, "Numbers");
    ASSERT_GT(player->count_type(kTypeJoinAccepted), 0u) << tail();
    link.reshape(LinkShape::symmetric(0.20, 86, 5));
    player->wait_until([] { return false; }, 300);  // ENet measures the new round trip

    // At the limit's own rate, so that any hold-back would overrun a window of arrivals.
    constexpr std::uint32_t kEvents = 300;
    send_numbered(*player, kEvents, Server::kScriptEventsPerWindow);
    const std::string done = "numbered at " + std::to_string(kEvents) + " received ";
    ASSERT_TRUE(player->wait_until([&] { return printed(done); }, 60000)) << tail();
    EXPECT_TRUE(printed(done + std::to_string(kEvents) + " faults 0")) << tail();
    EXPECT_FALSE(printed("rate limit refused")) << tail();
    EXPECT_GT(link.counts().dropped_to_server, 0u) << "the link lost packets on the way";
}

TEST_F(LossyLinkProcess, AFloodIsCutToTheBurstAndTheRateAndTheRefusalsAreLoggedOnce) {
    start();
    auto player = server->join("Flood");
    ASSERT_GT(player->count_type(kTypeJoinAccepted), 0u) << tail();
    constexpr std::uint32_t kFlood = 2000;
    for (std::uint32_t n = 1; n <= kFlood; ++n) {
        player->send(numbered(n));
        if (n % 100 == 0) player->service(0);
    }
    ASSERT_TRUE(player->wait_until([&] { return printed("[client-events] rate limit refused player="); }, 60000))
        << tail();
    const std::size_t from = server->child->output().size();
    server->child->console("tally");
    ASSERT_TRUE(player->wait_until([&] { return server->child->output().find("tally ", from) != std::string::npos; }))
        << tail();
    const std::string out = server->child->output();
    const unsigned received = std::stoul(out.substr(out.find("tally received ", from) + 15));
    const std::size_t line = out.find("rate limit refused player=");
    const unsigned refused = std::stoul(out.substr(out.find("events=", line) + 7));
    EXPECT_GE(received, Server::kScriptEventBurst) << "the burst passes";
    EXPECT_LT(received, kFlood) << "the flood is cut";
    EXPECT_EQ(received + refused, kFlood) << "every refusal is counted in the one line";
    EXPECT_EQ(out.find("rate limit refused", line + 1), std::string::npos) << "one line for the run";
}

// At the guard's default rates. A stall of the link (roaming, a congested uplink) makes ENet hand
// over what it held back at once; a client that kept well under the rates keeps its session, and
// every event arrives once. ENet's own give-up is set beyond the stall: that is the operator's
// setting, not the guard's.
TEST_F(LossyLinkProcess, AClientWhoseLinkStallsTwentySecondsKeepsItsSessionAndEveryEvent) {
    start("[server]\npeerTimeoutMinimumMs = 60000\npeerTimeoutMaximumMs = 120000\n");
    LossyLink link(server->folder.gamePort, LinkShape{});
    auto player = join(link, "Roaming");
    ASSERT_GT(player->count_type(kTypeJoinAccepted), 0u) << tail();

    constexpr std::uint32_t kEvents = 500;  // 20 s at 25 a second, all held by the stalled link
    link.stall(true);
    send_numbered(*player, kEvents, 25.0);
    link.stall(false);
    const std::string done = "numbered at " + std::to_string(kEvents) + " received ";
    ASSERT_TRUE(player->wait_until([&] { return printed(done) || player->first_reject(); }, 60000)) << tail();
    EXPECT_TRUE(printed(done + std::to_string(kEvents) + " faults 0")) << tail();
    EXPECT_FALSE(printed("TRAFFIC_GUARD_REMOVED")) << tail();
    EXPECT_FALSE(printed("rate limit refused")) << tail();
    EXPECT_FALSE(player->first_reject().has_value()) << player->first_reject()->message;
    EXPECT_FALSE(player->disconnected);
}

// A flood at the guard's default rates is still cut; the removal says who, from where and why,
// and the client is told.
TEST_F(LossyLinkProcess, AFloodPastTheGuardsRatesRemovesThePlayerWithALineAndAReject) {
    start("");
    auto player = server->join("Flooder");
    const std::uint32_t id = RunningServer::own_id(*player);
    ASSERT_NE(id, 0u) << tail();
    constexpr std::uint32_t kFlood = 3000;
    for (std::uint32_t n = 1; n <= kFlood && !player->first_reject(); ++n) {
        player->send(numbered(n));
        if (n % 100 == 0) player->service(0);
    }
    ASSERT_TRUE(player->wait_until([&] { return player->first_reject().has_value(); }, 30000)) << tail();
    EXPECT_EQ(player->first_reject()->reason, 4);
    EXPECT_EQ(player->first_reject()->message, "Removed by the server's traffic guard (packet rate).");
    const std::string line = "TRAFFIC_GUARD_REMOVED player=" + std::to_string(id) +
                             " name=Flooder address=127.0.0.1 joined=1 cause=\"packet rate\" seen=";
    ASSERT_TRUE(server->child->wait_for_output(line, 5s)) << tail();
    const std::string out = server->child->output();
    const std::string rest = out.substr(out.find(line));
    EXPECT_NE(rest.find(" limit=240/s\n"), std::string::npos) << rest.substr(0, 200);
    EXPECT_EQ(out.find("TRAFFIC_GUARD_REMOVED", out.find(line) + 1), std::string::npos) << "one line";
}

TEST_F(LossyLinkProcess, AResourcesBurstOfEventsReachesAFarPlayerWholeAndInOrder) {
    start();
    LossyLink link(server->folder.gamePort, LinkShape::symmetric(0.0, 86, 0, 3));
    auto player = join(link, "Far");
    ASSERT_GT(player->count_type(kTypeJoinAccepted), 0u) << tail();
    constexpr std::uint32_t kEvents = 1000;
    const std::size_t from = player->packets.size();
    server->child->console("burst " + std::to_string(kEvents));
    const auto numbered_received = [&] {
        std::vector<std::int64_t> numbers;
        for (std::size_t i = from; i < player->packets.size(); ++i) {
            Net::ClientEvent event;
            const auto& bytes = player->packets[i].bytes;
            if (player->packets[i].type() != Net::kClientEventPacketType ||
                !Net::decode_client_event_packet(bytes.data(), bytes.size(), event) || event.event_name != "numbered") {
                continue;
            }
            numbers.push_back(*event.arguments.at(0).if_integer());
        }
        return numbers;
    };
    // The time this takes is the benchmark's (docs/benchmarks.md); here only that all arrive.
    ASSERT_TRUE(player->wait_until([&] { return numbered_received().size() >= kEvents; }, 60000)) << tail();
    const std::vector<std::int64_t> numbers = numbered_received();
    ASSERT_EQ(numbers.size(), kEvents);
    for (std::uint32_t i = 0; i < kEvents; ++i) ASSERT_EQ(numbers[i], i + 1) << "in order";
}

TEST_F(LossyLinkProcess, AJoinThroughTwentyPercentLossEachWaySucceeds) {
    start("");
    LossyLink link(server->folder.gamePort, LinkShape::symmetric(0.20, 40, 0, 20));
    auto player = join(link, "Patient");
    EXPECT_GT(player->count_type(kTypeJoinAccepted), 0u) << tail();
    EXPECT_FALSE(player->first_reject()) << player->first_reject()->message;
    EXPECT_FALSE(printed("Client authentication timed out")) << tail();
}

}  // namespace
}  // namespace QELMP::Test
