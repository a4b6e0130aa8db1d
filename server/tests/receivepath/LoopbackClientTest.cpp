// Real ENet clients on 127.0.0.1 send datagrams to a game host whose events go through the
// receive path, and see the rejects on the wire.
#include <gtest/gtest.h>

#include <string>

#include "support/EnetLoopback.h"
#include "support/ReceivePathHost.h"

namespace QELMP::Server {
namespace {

// Packets here are really sent through ENet, so the server's own event handling leads them into
// the receive path. reject_for() services client and server in turn until the client is
// disconnected, then returns what it saw: the reason and text from the packet and the reason
// repeated in the disconnect data. The last test drives its own client because it sends two
// packets.
struct Reject {
    std::uint8_t reason = 0;
    std::string message;
    std::uint32_t disconnect_data = 0;
};

// Sends `bytes` from a new client and waits for the reject and the disconnection after it.
Reject reject_for(TestNet::ReceivePathHost& server, const std::vector<std::uint8_t>& bytes, std::uint8_t channel = 1) {
    TestNet::RawClient client(server.port());
    server.connect(client);
    client.send(bytes, channel);
    const bool done = TestNet::pump_until(
        [&] {
            client.service(1);
            server.service();
        },
        [&] { return client.disconnected; });
    EXPECT_TRUE(done) << "no disconnection";
    Reject reject;
    reject.disconnect_data = client.disconnect_data;
    EXPECT_EQ(client.packets.size(), 1u);
    // Keeps a missing reject from reading an empty list; the caller then compares against the
    // defaults.
    if (client.packets.empty()) return reject;
    const TestNet::ReceivedPacket& packet = client.packets.front();
    // The answer comes on channel 1 even when the packet was sent on channel 0.
    EXPECT_EQ(packet.channel, 1);
    EXPECT_EQ(packet.bytes.size(), 169u);
    EXPECT_EQ(std::string(packet.bytes.begin(), packet.bytes.begin() + 4), "QLMP");
    EXPECT_EQ(packet.bytes[6], 37);
    reject.reason = packet.bytes[7];
    reject.message = reinterpret_cast<const char*>(packet.bytes.data() + 8);
    return reject;
}

TEST(LoopbackClient, VersionMismatchIsRejectedWithReason1) {
    TestNet::ReceivePathHost server;
    const Reject reject = reject_for(server, TestNet::game_packet(3, 67, 41));
    EXPECT_EQ(reject.reason, 1);
    EXPECT_EQ(reject.message, "Client and server protocol versions do not match.");
    EXPECT_EQ(reject.disconnect_data, 1u);
    EXPECT_TRUE(server.sessions.empty()) << "the disconnect event ended the pending session";
}

TEST(LoopbackClient, GameplayPacketBeforeTheHelloIsRejectedWithReason2) {
    TestNet::ReceivePathHost server;
    // Sent on channel 0 to show that the admission gate does not depend on the channel.
    const Reject reject = reject_for(server, TestNet::game_packet(3, 67), 0);
    EXPECT_EQ(reject.reason, 2);
    EXPECT_EQ(reject.message, "Client hello is required before gameplay packets.");
    EXPECT_EQ(reject.disconnect_data, 2u);
}

TEST(LoopbackClient, PacketsAfterTheRejectAreDropped) {
    TestNet::ReceivePathHost server;
    int handled = 0;
    server.path.set_hello_handler([&](const PacketContext&) { ++handled; });
    TestNet::RawClient client(server.port());
    server.connect(client);
    // Refused because no hello came first. Both packets are queued before any servicing, so the
    // hello is already on its way when the reject is made.
    client.send(TestNet::game_packet(9, 36));
    client.send(TestNet::game_packet(1, 129));
    TestNet::pump_until(
        [&] {
            client.service(1);
            server.service();
        },
        [&] { return client.disconnected; });
    // A pending session would normally have its hello handled, so a zero here shows that the
    // disconnecting peer is ignored.
    EXPECT_EQ(handled, 0) << "the hello after the reject arrived while the peer was disconnecting";
    EXPECT_EQ(client.packets.size(), 1u) << "no second reject";
}

}  // namespace
}  // namespace QELMP::Server
