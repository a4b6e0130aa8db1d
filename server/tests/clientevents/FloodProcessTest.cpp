// The server binary under a flood of script events from 50 clients to a slow handler: another
// player's event is answered long before the flood is through (it waits behind at most one event
// of each flooding player, not behind the flood), and every flood event still arrives once and in
// its player's order.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "admission/RunningServer.h"
#include "protocol/clientevents/ClientEvent.h"

namespace QELMP::Test {
namespace {

constexpr int kFlooders = 50;
constexpr int kEventsEach = 200;
constexpr int kFloodTotal = kFlooders * kEventsEach;

// A handler of a few tenths of a millisecond; the probe is answered with the flood count so far.
const std::string kFloodScript = R"(
local total = )" + std::to_string(kFloodTotal) +
                                 R"(
local handled, faults, last = 0, 0, {}
addEvent("flood", true)
addEventHandler("flood", root, function(player, n)
    local x = 0
    for i = 1, 50000 do x = x + i end
    handled = handled + 1
    if n ~= (last[player] or 0) + 1 then faults = faults + 1 end
    last[player] = n
    if handled == total then print("flood done handled " .. handled .. " faults " .. faults) end
end)
addEvent("probe", true)
addEventHandler("probe", root, function(player, k)
    print("probe " .. k .. " answered after " .. handled)
    triggerClientEvent(player, "probeAnswer", root, handled)
end)
)";

std::vector<std::uint8_t> event_packet(std::uint32_t sequence, const std::string& name, std::int64_t value) {
    Net::ClientEvent event;
    event.sequence = sequence;
    event.channel = "flood";
    event.event_name = name;
    event.arguments = {Server::ScriptValue::from_integer(value)};
    std::vector<std::uint8_t> bytes;
    Net::encode_event_arguments(event, bytes);
    return bytes;
}

// Whether everything the client sent has been acknowledged by the server.
bool all_acknowledged(const TestClient& client) {
    const ENetPeer* peer = client.peer();
    return peer != nullptr && peer->reliableDataInTransit == 0 &&
           enet_list_empty(const_cast<ENetList*>(&peer->sentReliableCommands)) &&
           enet_list_empty(const_cast<ENetList*>(&peer->outgoingCommands));
}

std::int64_t probe_answer(const TestClient& client) {
    for (const ReceivedPacket& packet : client.packets) {
        Net::ClientEvent event;
        if (packet.type() == Net::kClientEventPacketType &&
            Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), event) &&
            event.event_name == "probeAnswer") {
            return *event.arguments.at(0).if_integer();
        }
    }
    return -1;
}

TEST(ClientEventFloodProcess, AnotherPlayersEventIsAnsweredAheadOfTheFloodAndTheFloodArrivesWhole) {
    RunningServer server(
        [](TestSupport::ServerFolder& folder) {
            TestSupport::write_file(folder.dir() / "resources" / "flood" / "scripts.xml",
                                    "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
            TestSupport::write_file(folder.dir() / "resources" / "flood" / "server.lua", kFloodScript);
        },
        "[security]\nmaxConnectionsPerIp = 100\nconnectionAttemptsPerMinute = 100000\n"
        "authenticatedPacketsPerSecond = 10000\npreAuthPacketsPerSecond = 1000\n[resources]\nautostart = flood\n");
    ASSERT_TRUE(server.ready) << server.child->output();
    const auto printed = [&](const std::string& text) {
        return server.child->output().find(text) != std::string::npos;
    };

    std::vector<std::unique_ptr<TestClient>> clients;
    const auto service_all = [&] {
        for (auto& client : clients) client->service(0);
    };
    for (int i = 0; i <= kFlooders; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.folder.gamePort, "Flood" + std::to_string(i)));
        clients.back()->set_pump([&, self = clients.back().get()] {
            for (auto& other : clients) {
                if (other.get() != self) other->service(0);
            }
        });
        clients.back()->run_handshake({}, {}, 10000);
        ASSERT_TRUE(clients.back()->wait_until([&] { return clients.back()->count_type(64) > 0; }, 10000))
            << "client " << i << " joins\n"
            << server.child->output();
        clients.back()->set_pump({});  // a pump that services the others must not be reached from them
    }
    TestClient& prober = *clients.back();

    for (int n = 1; n <= kEventsEach; ++n) {
        for (int i = 0; i < kFlooders; ++i) clients[i]->send(event_packet(n, "flood", n));
        if (n % 20 == 0) service_all();
    }
    // The server has every flood event before the probe leaves.
    const auto flood_received = [&] {
        service_all();
        for (int i = 0; i < kFlooders; ++i) {
            if (!all_acknowledged(*clients[i])) return false;
        }
        return true;
    };
    ASSERT_TRUE(prober.wait_until(flood_received, 30000)) << "the flood reaches the server";
    ASSERT_FALSE(printed("flood done")) << "the handler is slow enough for the flood to wait";

    prober.send(event_packet(1, "probe", 1));
    ASSERT_TRUE(prober.wait_until(
        [&] {
            service_all();
            return probe_answer(prober) >= 0;
        },
        30000))
        << server.child->output();
    const std::int64_t flood_before_probe = probe_answer(prober);
    // Handled in arrival order, the probe would come after all of the flood; in turns it waits
    // behind at most one event of each flooder beyond what ran while the flood came in.
    EXPECT_LT(flood_before_probe, kFloodTotal / 2) << "the probe does not wait for the flood";

    ASSERT_TRUE(prober.wait_until(
        [&] {
            service_all();
            return printed("flood done handled ");
        },
        120000))
        << server.child->output();
    EXPECT_TRUE(printed("flood done handled " + std::to_string(kFloodTotal) + " faults 0"))
        << "every flood event once, in its player's order";
    EXPECT_FALSE(printed("refused")) << "nothing was refused";
    EXPECT_EQ(server.quit(), 0);
}

}  // namespace
}  // namespace QELMP::Test
