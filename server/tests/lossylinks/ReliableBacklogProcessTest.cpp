// The server binary with players that stop acknowledging: the reliable packets waiting for one
// are bounded by its own limit and by the limit of all peers together, and the peer that goes
// over is dropped with its reason in one line, while a peer within both keeps everything.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "admission/RunningServer.h"
#include "protocol/clientevents/ClientEvent.h"

namespace QELMP::Test {
namespace {

// "blob <player> <count>" sends the player that many events of 30,000 bytes.
constexpr const char* kBlobScript = R"(
addCommandHandler("blob", function(_, _, player, count)
    local text = string.rep("x", 30000)
    for i = 1, tonumber(count) do triggerClientEvent(tonumber(player), "blob", root, i, text) end
    print("blob sent " .. count .. " to " .. player)
end)
)";

std::size_t blobs_received(const TestClient& client) {
    std::size_t count = 0;
    for (const ReceivedPacket& packet : client.packets) {
        Net::ClientEvent event;
        if (packet.type() == Net::kClientEventPacketType &&
            Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), event) &&
            event.event_name == "blob") {
            ++count;
        }
    }
    return count;
}

TEST(ReliableBacklogProcess, APeerOverItsOwnOrTheTotalBoundIsDroppedWithItsReason) {
    // One peer may have 1 MiB waiting, all peers together 1.5 MiB.
    RunningServer server(
        [](TestSupport::ServerFolder& folder) {
            TestSupport::write_file(folder.dir() / "resources" / "blobs" / "scripts.xml",
                                    "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
            TestSupport::write_file(folder.dir() / "resources" / "blobs" / "server.lua", kBlobScript);
        },
        "[security]\nmaxReliableBacklogPerPeerBytes = 1048576\nmaxReliableBacklogBytes = 1572864\n"
        "[resources]\nautostart = blobs\n");
    ASSERT_TRUE(server.ready) << server.child->output();
    auto silent = server.join("Silent");
    auto first = server.join("First");
    auto second = server.join("Second");
    auto watcher = server.join("Watcher");
    const auto id = [](const TestClient& client) { return std::to_string(RunningServer::own_id(client)); };
    // The clients that still acknowledge while the test waits.
    std::vector<TestClient*> serviced{first.get(), second.get()};
    const auto wait_printed = [&](const std::string& text) {
        return watcher->wait_until(
            [&] {
                for (TestClient* client : serviced) client->service(0);
                return server.child->output().find(text) != std::string::npos;
            },
            30000);
    };
    const auto dropped = [&](const TestClient& client, const std::string& reason) {
        return "[network] dropped player=" + id(client) + " address=127.0.0.1 reason=" + reason + " ";
    };

    // 40 events of 30,000 bytes to a peer that acknowledges nothing: over its own 1 MiB.
    server.child->console("blob " + id(*silent) + " 40");
    ASSERT_TRUE(wait_printed("blob sent 40 to " + id(*silent))) << server.child->output();
    ASSERT_TRUE(wait_printed(dropped(*silent, "reliable-backlog"))) << server.child->output();

    serviced.clear();
    // Two more that stop acknowledging, each within its own bound: together over 1.5 MiB, the one
    // with the most waiting goes, the other keeps all of its events.
    server.child->console("blob " + id(*first) + " 30");
    ASSERT_TRUE(wait_printed("blob sent 30 to " + id(*first))) << server.child->output();
    server.child->console("blob " + id(*second) + " 30");
    ASSERT_TRUE(wait_printed("blob sent 30 to " + id(*second))) << server.child->output();
    ASSERT_TRUE(wait_printed(dropped(*first, "reliable-backlog-total"))) << server.child->output();
    EXPECT_TRUE(second->wait_until([&] { return blobs_received(*second) == 30; }, 30000))
        << "the peer within the bounds gets every event: " << blobs_received(*second);
    EXPECT_FALSE(second->disconnected);

    const std::string out = server.child->output();
    EXPECT_EQ(out.find("[network] dropped player=" + id(*second)), std::string::npos) << out;
    EXPECT_EQ(out.find("[network] dropped", out.find(dropped(*first, "reliable-backlog-total")) + 1), std::string::npos)
        << "one line for each dropped peer";
    EXPECT_EQ(server.quit(), 0);
}

}  // namespace
}  // namespace QELMP::Test
