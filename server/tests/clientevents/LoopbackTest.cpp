// Client events over real ENet on 127.0.0.1: a client floods a game host whose receive path
// hands type 18 to the client event channels, and the server sends events that the client
// decodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ClientEventChannels.h"
#include "core/ReceivePath.h"
#include "protocol/ClientEvent.h"
#include "support/EnetLoopback.h"
#include "support/ReceivePathHost.h"

namespace QELMP::Server {
namespace {

using Net::ClientEvent;

ClientEvent script_event(std::uint32_t sequence, std::uint16_t flags = 0) {
    ClientEvent event;
    event.sequence = sequence;
    event.flags = flags;
    event.channel = "race";
    event.event_name = "checkpoint";
    event.arguments = {ScriptValue::from_integer(sequence), ScriptValue::from_string("gate")};
    return event;
}

std::vector<std::uint8_t> bytes_of(const ClientEvent& event) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(Net::encode_event_arguments(event, bytes));
    return bytes;
}

class ClientEventLoopback : public testing::Test {
protected:
    ClientEventLoopback() {
        server.path.hooks().clock = [this] { return now; };
        ClientEventReceivers receivers;
        receivers.dispatch_client_event = [this](std::uint32_t player, const std::string& resource,
                                                 const std::string& event, ScriptValueList arguments) {
            EXPECT_EQ(player, player_id);
            EXPECT_EQ(resource, "race");
            EXPECT_EQ(event, "checkpoint");
            delivered.push_back(arguments.at(0).as_integer());
            return true;
        };
        channels.receivers() = std::move(receivers);
        // Counts what reached the type 18 handler, then routes it as the server does.
        server.path.set_handler(Net::kClientEventPacketType, [this](const PacketContext& context) {
            ++arrived;
            channels.handle(context);
        });
        peer = server.connect(client);
        // What admission does for a proven client.
        PlayerSession* session = server.sessions.find(peer);
        session->joined = true;
        player_id = session->player_id;
        set_peer_player_id(peer, player_id);
    }

    void pump_until_arrived(int count) {
        const bool ok = TestNet::pump_until(
            [&] {
                client.service(1);
                server.service();
            },
            [&] { return arrived >= count; }, 3000);
        ASSERT_TRUE(ok) << "only " << arrived << " of " << count << " events arrived";
    }

    TestNet::ReceivePathHost server;
    TestNet::RawClient client{server.port()};
    ClientEventChannels channels;
    ENetPeer* peer = nullptr;
    std::uint32_t player_id = 0;
    std::uint64_t now = 100000;
    int arrived = 0;
    std::vector<std::int64_t> delivered;
};

TEST_F(ClientEventLoopback, EventsOverTheRateLimitAreDropped) {
    for (std::uint32_t sequence = 1; sequence <= 40; ++sequence) client.send(bytes_of(script_event(sequence)));
    pump_until_arrived(40);
    ASSERT_EQ(delivered.size(), 30u) << "30 events per 1000 ms reach the scripts";
    EXPECT_EQ(delivered.front(), 1);
    EXPECT_EQ(delivered.back(), 30);

    now += 1000;
    client.send(bytes_of(script_event(30)));  // not newer than the last one taken
    client.send(bytes_of(script_event(35)));  // dropped before, newer now
    client.send(bytes_of(script_event(1, Net::kClientEventFlagFromServer)));
    pump_until_arrived(43);
    ASSERT_EQ(delivered.size(), 31u);
    EXPECT_EQ(delivered.back(), 35);
    EXPECT_TRUE(client.packets.empty()) << "dropped events get no answer";
    EXPECT_NE(peer->state, ENET_PEER_STATE_DISCONNECTED);
}

TEST_F(ClientEventLoopback, MalformedEventsAreDroppedWithoutHarmingTheSession) {
    std::vector<std::uint8_t> broken = bytes_of(script_event(1));
    broken[19] = 3;  // three arguments announced, two present
    client.send(broken);
    std::vector<std::uint8_t> trailing = bytes_of(script_event(2));
    trailing.push_back(0);  // one byte past the last argument, payload length unchanged
    client.send(trailing);
    client.send(bytes_of(script_event(3)));
    pump_until_arrived(3);
    EXPECT_EQ(delivered, std::vector<std::int64_t>{3});
    EXPECT_NE(peer->state, ENET_PEER_STATE_DISCONNECTED);
}

TEST_F(ClientEventLoopback, ServerEventsArriveReliableOnChannelOneAndDecode) {
    ClientEvent event;
    event.sequence = 12;
    event.flags = Net::kClientEventFlagFromServer;
    event.channel = "__qel_dimensions";
    event.event_name = "barrier";
    event.arguments = {ScriptValue::from_integer(2), ScriptValue::from_integer(9)};
    ASSERT_TRUE(Net::send_client_event(peer, event));

    ClientEvent unencodable = event;
    unencodable.channel.clear();
    EXPECT_FALSE(Net::send_client_event(peer, unencodable));
    EXPECT_FALSE(Net::send_client_event(nullptr, event));

    enet_host_flush(server.host);
    ASSERT_TRUE(TestNet::pump_until(
        [&] {
            client.service(1);
            server.service();
        },
        [&] { return !client.packets.empty(); }));
    TestNet::pump_until([&] { client.service(1); }, [] { return false; }, 50);
    ASSERT_EQ(client.packets.size(), 1u) << "the event that did not encode sent nothing";
    const TestNet::ReceivedPacket& received = client.packets.front();
    EXPECT_EQ(received.channel, Net::kChannelReliable);
    EXPECT_NE(received.flags & ENET_PACKET_FLAG_RELIABLE, 0u);
    ClientEvent decoded;
    ASSERT_TRUE(Net::decode_client_event_packet(received.bytes.data(), received.bytes.size(), decoded));
    EXPECT_EQ(decoded, event);

    client.disconnect();
    TestNet::pump_until(
        [&] {
            client.service(1);
            server.service();
        },
        [&] { return server.sessions.empty(); });
    EXPECT_FALSE(Net::send_client_event(peer, event)) << "a peer that is not connected gets nothing";
}

}  // namespace
}  // namespace QELMP::Server
