// The shutdown in the running server: joined players get the reject, then what the scripts'
// "onServerShutdown" handlers send them, then a graceful disconnection carrying the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol/clientevents/ClientEvent.h"
#include "support/ScriptedServerProcess.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;

// Starts one server with a Lua script and two joined clients, types "quit" on its console and then
// judges each client by the packets it kept. The two index helpers turn positions in that packet
// list into an order, so that the reject can be compared with the script's event. The lists are
// read only after both clients report their disconnection; the server's exit code and log come
// last.
constexpr std::uint8_t kTypeClientEvent = 18;
constexpr std::uint32_t kReasonShuttingDown = 7;

constexpr const char* kScript = R"(
addEventHandler("onServerShutdown", root, function()
    for _, player in ipairs(getPlayers()) do
        print("farewell " .. tostring(triggerClientEvent(player, "farewell", getPlayerName(player))))
    end
end)
)";

// The index of the first client event named `name` in the client's packets, or npos.
std::size_t client_event_index(const TestClient& client, const std::string& name) {
    for (std::size_t i = 0; i < client.packets.size(); ++i) {
        Net::ClientEvent event;
        const ReceivedPacket& packet = client.packets[i];
        // The type is compared first, so decoding is tried on client events alone; one that fails
        // to decode is passed over.
        if (packet.type() == kTypeClientEvent &&
            Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), event) &&
            event.event_name == name) {
            return i;
        }
    }
    return std::string::npos;
}

std::size_t reject_index(const TestClient& client) {
    for (std::size_t i = 0; i < client.packets.size(); ++i) {
        if (client.packets[i].type() == kTypeReject) return i;
    }
    // npos is the largest size_t, so a missing reject makes "reject before farewell" false.
    return std::string::npos;
}

class ShutdownProcess : public ScriptedServerProcess {};

TEST_F(ShutdownProcess, ShutdownHandlersReachThePlayersBeforeTheirGracefulDisconnection) {
    start(kScript);
    TestClient& alpha = add_client("Alpha");
    TestClient& bravo = add_client("Bravo");
    join(alpha);
    join(bravo);

    child->console("quit");
    ASSERT_TRUE(pump_until([&] { return alpha.disconnected && bravo.disconnected; }, 10000)) << child->output();
    for (TestClient* client : {&alpha, &bravo}) {
        SCOPED_TRACE(client->name());
        ASSERT_TRUE(client->first_reject().has_value());
        EXPECT_EQ(client->first_reject()->reason, kReasonShuttingDown);
        EXPECT_EQ(client->first_reject()->message, "Server is shutting down.");
        const std::size_t farewell = client_event_index(*client, "farewell");
        // Must come before the comparison: with farewell at npos, a reject at any index would pass
        // it.
        ASSERT_NE(farewell, std::string::npos) << child->output();
        EXPECT_LT(reject_index(*client), farewell);
        EXPECT_EQ(client->disconnect_data, kReasonShuttingDown);
    }
    EXPECT_EQ(child->wait(15s), 0) << child->output();
    // The script prints what triggerClientEvent returned, so this shows that at least one call
    // gave true, not which player's.
    EXPECT_NE(child->output().find("farewell true"), std::string::npos) << child->output();
    EXPECT_NE(child->output().find("Server shutdown complete"), std::string::npos);
}

}  // namespace
}  // namespace QELMP::Test
