// A client event from the real test client, admitted through the real handshake over ENet on
// 127.0.0.1, reaches a resource's handler with `client` set to the sender.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/sessions/ReceivePath.h"
#include "handshake/HandshakeHost.h"
#include "protocol/clientevents/ClientEvent.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "scriptevents/ScriptEventsFixture.h"
#include "support/TestClient.h"

namespace QELMP::Server::Testing {
namespace {

// The event takes the whole way from socket to script: the handshake admits the client, the
// receive path picks the packet out by its type, the channel unpacks it and the router runs the
// handler. The script has to open "checkpoint" with addEvent(..., true), since the router refuses
// client events whose name no resource has opened.
TEST_F(ScriptEventsTest, ClientEventFromTheTestClientReachesTheHandlerWithClientSet) {
    start("race", R"(
        addEvent("checkpoint", true)
        addEventHandler("checkpoint", root, function(player, gate)
            outputDebugString("checkpoint " .. player .. " " .. gate .. " client " .. client)
        end)
    )");
    QELMP::Test::HandshakeHost net;
    ClientEventChannels channels;
    channels.receivers().dispatch_client_event = [this](std::uint32_t player, const std::string& resource,
                                                        const std::string& event, ScriptValueList arguments) {
        return router.dispatch_client_event(player, resource, event, arguments);
    };
    int arrived = 0;
    // Counting before handle() means that a packet the channel refuses still ends the wait below,
    // so the test then fails on the missing script output and not on a timeout.
    net.game.path.set_handler(Net::kClientEventPacketType, [&](const PacketContext& context) {
        ++arrived;
        channels.handle(context);
    });
    auto client = net.client("Racer");
    client->run_handshake({}, [&] { return !net.admitted.empty(); });
    ASSERT_EQ(net.admitted.size(), 1u) << "the client was not admitted";
    // The id is looked up through the admitted peer because the expected text below needs the
    // number the server gave this session.
    const PlayerSession* session = net.game.sessions.find(net.admitted.back().peer);
    ASSERT_NE(session, nullptr);
    const std::uint32_t player = session->player_id;

    Net::ClientEvent event;
    event.sequence = 1;
    event.channel = "race";
    event.event_name = "checkpoint";
    event.arguments = {ScriptValue::from_string("gate-3")};
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(Net::encode_event_arguments(event, bytes));
    client->send(bytes);
    ASSERT_TRUE(client->wait_until([&] { return arrived >= 1; }));
    // The handler gets the player id ahead of the one argument the client sent. Both numbers in
    // the line come from the server's session, as the event itself was filled in without any
    // player id.
    EXPECT_EQ(info(), std::vector<std::string>{"checkpoint " + std::to_string(player) + " gate-3 client " +
                                               std::to_string(player)});
    // The event client is set only for the length of a dispatch; outside one the router reports 0.
    EXPECT_EQ(router.get_event_client(), 0u);
}

}  // namespace
}  // namespace QELMP::Server::Testing
