// Client events over real ENet on 127.0.0.1: the test client proves itself through the real
// admission handshake, then sends events to a game host whose receive path hands type 18 to the
// client event channels; the server sends events that the client decodes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/sessions/ReceivePath.h"
#include "handshake/HandshakeHost.h"
#include "protocol/clientevents/ClientEvent.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "support/TestClient.h"

namespace QELMP::Server {
namespace {

using Net::ClientEvent;

// The first argument repeats the sequence number, so the `delivered` list shows which packets
// reached the dispatcher. Channel and event name must match what SetUp's dispatcher expects.
ClientEvent script_event(std::uint32_t sequence, std::uint16_t flags = 0) {
    ClientEvent event;
    event.sequence = sequence;
    event.flags = flags;
    event.channel = "race";
    event.event_name = "checkpoint";
    event.arguments = {ScriptValue::from_integer(sequence), ScriptValue::from_string("gate")};
    return event;
}

// EXPECT instead of ASSERT, because an ASSERT cannot return from a function that has a result. A
// failed encoding marks the test as failed, and whatever bytes exist are still sent.
std::vector<std::uint8_t> bytes_of(const ClientEvent& event) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(Net::encode_event_arguments(event, bytes));
    return bytes;
}

class ClientEventLoopback : public testing::Test {
protected:
    void SetUp() override {
        // Installed before the client joins. The lambda reads `player_id` when it is called, not
        // when it is created, so the id that SetUp stores at its end is the one compared.
        channels.receivers().dispatch_client_event = [this](std::uint32_t player, const std::string& resource,
                                                            const std::string& event, ScriptValueList arguments) {
            EXPECT_EQ(player, player_id);
            EXPECT_EQ(resource, "race");
            EXPECT_EQ(event, "checkpoint");
            delivered.push_back(arguments.at(0).as_integer());
            return true;
        };
        // Counts what reached the type 18 handler, then routes it as the server does.
        host.game.path.set_handler(Net::kClientEventPacketType, [this](const PacketContext& context) {
            // Counted before routing, so an event that the channels drop still counts as arrived.
            // Without this a test could not tell a dropped event from one still on the way.
            ++arrived;
            channels.handle(context);
        });
        client = host.client("Racer");
        client->run_handshake({}, [&] { return !host.admitted.empty(); });
        // A fatal failure here keeps the test body from running with a null peer and no player id.
        ASSERT_EQ(host.admitted.size(), 1u) << "the client was not admitted";
        peer = host.admitted.back().peer;
        const PlayerSession* session = host.game.sessions.find(peer);
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(session->joined);
        player_id = session->player_id;
    }

    // Waits for packets, not for deliveries: pass the number sent, including those expected to be
    // dropped. The count runs from the start of the test, so a second wait needs the running
    // total.
    void wait_until_arrived(int count) {
        ASSERT_TRUE(client->wait_until([&] { return arrived >= count; }))
            << "only " << arrived << " of " << count << " events arrived";
    }

    // Declared before the client, so that it is destroyed after it.
    QELMP::Test::HandshakeHost host;
    std::unique_ptr<QELMP::Test::TestClient> client;
    ClientEventChannels channels;
    // Borrowed from the host's admission record; the fixture does not own it.
    ENetPeer* peer = nullptr;
    std::uint32_t player_id = 0;
    // Goes up for each type 18 packet handled, while `delivered` grows only for those that passed
    // the channels' checks. The gap between them is what was dropped.
    int arrived = 0;
    std::vector<std::int64_t> delivered;
};

// Sends ten events more than the burst allows and expects sequences 1 up to the burst to be
// delivered, the last ten to vanish. A second round then shows which sequences are still
// acceptable after the drop.
TEST_F(ClientEventLoopback, EventsOverTheRateLimitAreDropped) {
    const std::size_t packets_before = client->packets.size();
    constexpr std::uint32_t kSent = kScriptEventBurst + 10;
    for (std::uint32_t sequence = 1; sequence <= kSent; ++sequence) client->send(bytes_of(script_event(sequence)));
    // The size check below means nothing until the excess packets have been handled too.
    wait_until_arrived(kSent);
    ASSERT_EQ(delivered.size(), kScriptEventBurst) << "a burst at once reaches the scripts, no more";
    EXPECT_EQ(delivered.front(), 1);
    EXPECT_EQ(delivered.back(), kScriptEventBurst);

    // Of the next three packets only the middle one gets through. An event dropped for rate does
    // not advance the last sequence taken, which stays at the burst, so burst + 5 still counts as
    // newer. The third has a newer sequence but carries the server's flag, which a client may not
    // send.
    host.now += 1000;                                             // refills the rate's 30
    client->send(bytes_of(script_event(kScriptEventBurst)));      // not newer than the last one taken
    client->send(bytes_of(script_event(kScriptEventBurst + 5)));  // dropped before, newer now
    client->send(bytes_of(script_event(kScriptEventBurst + 6, Net::kClientEventFlagFromServer)));
    wait_until_arrived(kSent + 3);
    ASSERT_EQ(delivered.size(), kScriptEventBurst + 1);
    EXPECT_EQ(delivered.back(), kScriptEventBurst + 5);
    EXPECT_EQ(client->packets.size(), packets_before) << "dropped events get no answer";
    EXPECT_FALSE(client->disconnected);
}

TEST_F(ClientEventLoopback, MalformedEventsAreDroppedWithoutHarmingTheSession) {
    std::vector<std::uint8_t> broken = bytes_of(script_event(1));
    // The index is a fixed place in the encoded bytes, so a change to the layout ahead of the
    // argument count has to move it.
    broken[19] = 3;  // three arguments announced, two present
    client->send(broken);
    std::vector<std::uint8_t> trailing = bytes_of(script_event(2));
    trailing.push_back(0);  // one byte past the last argument, payload length unchanged
    client->send(trailing);
    // A well-formed event after the two broken ones shows that the session still accepts events.
    client->send(bytes_of(script_event(3)));
    wait_until_arrived(3);
    EXPECT_EQ(delivered, std::vector<std::int64_t>{3});
    EXPECT_FALSE(client->disconnected);
}

TEST_F(ClientEventLoopback, ServerEventsArriveReliableOnChannelOneAndDecode) {
    ClientEvent event;
    event.sequence = 12;
    event.flags = Net::kClientEventFlagFromServer;
    event.channel = "__qel_dimensions";
    event.event_name = "barrier";
    event.arguments = {ScriptValue::from_integer(2), ScriptValue::from_integer(9)};
    // Taken before sending, so the search below skips packets left from the handshake.
    const std::size_t from = client->packets.size();
    ClientEvent unencodable = event;
    unencodable.channel.clear();
    // Both refused sends come before the good one. Had the event without a channel gone out, it
    // would arrive first and fail the comparison with `event` below.
    EXPECT_FALSE(Net::send_client_event(peer, unencodable));
    EXPECT_FALSE(Net::send_client_event(nullptr, event));
    ASSERT_TRUE(Net::send_client_event(peer, event));

    const QELMP::Test::ReceivedPacket* received = client->wait_for_type(Net::kClientEventPacketType, 3000, from);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->channel, Net::kChannelReliable);
    EXPECT_NE(received->flags & ENET_PACKET_FLAG_RELIABLE, 0u);
    ClientEvent decoded;
    ASSERT_TRUE(Net::decode_client_event_packet(received->bytes.data(), received->bytes.size(), decoded));
    EXPECT_EQ(decoded, event) << "the first event to arrive is the one that encoded";

    // ENet keeps its peers in an array owned by the host, so the pointer can still be inspected
    // after the disconnect. The refusal comes from the peer's state, not from a null pointer.
    host.close(*client);
    EXPECT_FALSE(Net::send_client_event(peer, event)) << "a peer that is not connected gets nothing";
}

}  // namespace
}  // namespace QELMP::Server
