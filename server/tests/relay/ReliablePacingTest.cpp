// The paced send path over real ENet on loopback: a peer's reliable packets beyond its window wait
// in the server, ENet never holds more than the window unsent, and the client still gets every
// packet, in order on each channel; a peer that goes loses what waited for it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/process/GameHostFarewell.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/ReliablePacing.h"
#include "support/EnetLoopback.h"

namespace QELMP::RelayTest {
namespace {

// Small enough to fit in one ENet command without being split, so the tests can treat the number
// of commands as the number of packets.
constexpr std::size_t kPacketBytes = 200;

// The number goes into the first four bytes and the rest is filler, so order and origin can be
// checked on arrival with `number_of`.
std::vector<std::uint8_t> numbered(std::uint32_t number) {
    std::vector<std::uint8_t> bytes(kPacketBytes, 0x5A);
    std::memcpy(bytes.data(), &number, sizeof number);
    return bytes;
}

std::uint32_t number_of(const TestNet::ReceivedPacket& packet) {
    std::uint32_t number = 0;
    std::memcpy(&number, packet.bytes.data(), sizeof number);
    return number;
}

// Reliable commands that ENet holds for the peer, unsent or unacknowledged.
std::size_t reliable_commands_in_enet(ENetPeer* peer) {
    std::size_t count = 0;
    // This queue mixes reliable and unreliable commands, and the acknowledge flag tells them
    // apart. The cast holds because the list node is the first member of ENetOutgoingCommand.
    for (ENetListIterator it = enet_list_begin(&peer->outgoingCommands); it != enet_list_end(&peer->outgoingCommands);
         it = enet_list_next(it)) {
        const auto* command = reinterpret_cast<const ENetOutgoingCommand*>(it);
        if ((command->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) != 0) ++count;
    }
    // Only reliable commands are kept here until they are acknowledged, so no flag needs checking.
    for (ENetListIterator it = enet_list_begin(&peer->sentReliableCommands);
         it != enet_list_end(&peer->sentReliableCommands); it = enet_list_next(it)) {
        ++count;
    }
    return count;
}

// Reliable bytes that ENet holds queued and not yet sent for the peer.
std::size_t unsent_reliable_bytes(ENetPeer* peer) {
    std::size_t bytes = 0;
    for (ENetListIterator it = enet_list_begin(&peer->outgoingCommands); it != enet_list_end(&peer->outgoingCommands);
         it = enet_list_next(it)) {
        const auto* command = reinterpret_cast<const ENetOutgoingCommand*>(it);
        // Counts payload only, without protocol headers. Commands already sent and awaiting
        // acknowledgement are left out, unlike in the count above.
        if ((command->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) != 0)
            bytes += command->fragmentLength;
    }
    return bytes;
}

// The throttle scales the window in steps of 1/32: with a window of 65536 bytes, a throttle of 32
// allows all of it and 8 allows 16384. The MTU is the lower bound, so the result never reaches
// zero.
std::size_t window_of(const ENetPeer* peer) {
    return std::max<std::size_t>(peer->packetThrottle * peer->windowSize / ENET_PEER_PACKET_THROTTLE_SCALE, peer->mtu);
}

class ReliablePacingTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = TestNet::create_loopback_host(4, 3);
        ASSERT_NE(host_, nullptr);
        // Created before the client connects, so pacing is in place for the whole life of the
        // connection.
        pacing_ = std::make_unique<Net::ReliablePacing>(*host_);
        client_ = std::make_unique<TestNet::RawClient>(host_->address.port);
        // Both sides are awaited because they learn of the connection at different moments, and
        // the tests need the server's `peer_` to send.
        ASSERT_TRUE(TestNet::pump_until([&] { step(); }, [&] { return client_->connected && peer_ != nullptr; }));
    }

    // Pacing was built on the host, so it goes before the host is destroyed. The null check
    // matters because TearDown also runs after a failed assertion in SetUp.
    void TearDown() override {
        client_.reset();
        pacing_.reset();
        if (host_ != nullptr) enet_host_destroy(host_);
    }

    // One round of the server as the main loop runs it, then the client's.
    void step() {
        ENetEvent event;
        // Handles events until none is left. A received packet belongs to whoever takes the event,
        // so it is destroyed here.
        while (Net::service_host(host_, &event, 1) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) peer_ = event.peer;
            if (event.type == ENET_EVENT_TYPE_DISCONNECT && event.peer == peer_) peer_ = nullptr;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        }
        client_->service(1);
    }

    std::size_t received_on(std::uint8_t channel) const {
        std::size_t count = 0;
        for (const TestNet::ReceivedPacket& packet : client_->packets) count += packet.channel == channel ? 1 : 0;
        return count;
    }

    ENetHost* host_ = nullptr;
    // Points into the host's own peer array and is not owned. It is null while no connection is
    // known, and `step` sets and clears it from events.
    ENetPeer* peer_ = nullptr;
    std::unique_ptr<Net::ReliablePacing> pacing_;
    std::unique_ptr<TestNet::RawClient> client_;
};

TEST_F(ReliablePacingTest, ABurstBeyondTheWindowWaitsInTheServerAndArrivesWholeAndInOrder) {
    constexpr std::uint32_t kReliable = 2000;  // 400 kB against a window of at most 64 kB
    constexpr std::uint32_t kLateUnreliable = 1000000;
    // Nothing is serviced inside this loop, so the whole burst piles up before the client can
    // acknowledge any of it.
    for (std::uint32_t n = 0; n < kReliable; ++n) {
        const auto bytes = numbered(n);
        ASSERT_TRUE(
            Net::send_packet(peer_, Net::kChannelReliable, ENET_PACKET_FLAG_RELIABLE, bytes.data(), bytes.size()));
        // Movement on its own channel never waits.
        if (n % 100 == 0) Net::send_packet(peer_, Net::kChannelUnreliable, 0, bytes.data(), bytes.size());
    }
    // An unreliable packet on the reliable channel waits behind the reliable ones before it.
    const auto late = numbered(kLateUnreliable);
    ASSERT_TRUE(Net::send_packet(peer_, Net::kChannelReliable, 0, late.data(), late.size()));

    EXPECT_LE(unsent_reliable_bytes(peer_), window_of(peer_));
    EXPECT_EQ(Net::paced_commands_in_flight(peer_), Net::kPacedCommandsInFlight) << "loopback keeps the floor";
    EXPECT_EQ(reliable_commands_in_enet(peer_), Net::kPacedCommandsInFlight);
    EXPECT_GT(pacing_->waiting(peer_), kReliable / 2);
    // The 2000 reliable packets plus the late unreliable one, which counts because it waits in the
    // same line. The second argument caps the answer, so 128 comes back as 128 although 2001 are
    // there.
    EXPECT_EQ(Net::reliable_backlog(peer_, 100000), kReliable + 1) << "waiting, unsent and in flight";
    EXPECT_EQ(Net::reliable_backlog(peer_, 128), 128u);

    std::size_t most_unsent = 0;
    std::size_t most_commands = 0;
    // The allowance follows the measured round trip, which a loaded machine stretches while the
    // burst drains: ENet may hold as many commands as the largest allowance in effect meanwhile.
    std::size_t most_allowed = Net::paced_commands_in_flight(peer_);
    ASSERT_TRUE(TestNet::pump_until(
        [&] {
            // Measured straight after the flush, before the client has its turn to acknowledge
            // anything.
            Net::flush_host(host_);
            most_unsent = std::max(most_unsent, unsent_reliable_bytes(peer_));
            most_commands = std::max(most_commands, reliable_commands_in_enet(peer_));
            step();
            most_allowed = std::max<std::size_t>(most_allowed, Net::paced_commands_in_flight(peer_));
        },
        [&] { return received_on(Net::kChannelReliable) == kReliable + 1; }, 20000));
    // The peak is held against the window as it stands now, with one packet of slack.
    EXPECT_LE(most_unsent, window_of(peer_) + kPacketBytes);
    EXPECT_LE(most_commands, most_allowed) << "ENet never walks a long queue";
    EXPECT_EQ(pacing_->waiting(peer_), 0u);

    // The wait above guarantees 2001 packets on this channel. Once 0 to 1999 have passed in order,
    // the single one left must be the late unreliable packet.
    std::uint32_t expected = 0;
    for (const TestNet::ReceivedPacket& packet : client_->packets) {
        if (packet.channel != Net::kChannelReliable) continue;
        if (expected < kReliable) {
            EXPECT_EQ(number_of(packet), expected) << "reliable packets keep their order";
            EXPECT_NE(packet.flags & ENET_PACKET_FLAG_RELIABLE, 0u);
            ++expected;
        } else {
            EXPECT_EQ(number_of(packet), kLateUnreliable) << "the unreliable one comes after the reliable ones";
        }
    }
    // Twenty were sent, but unreliable packets may be dropped, so only some arrival is required.
    EXPECT_GT(received_on(Net::kChannelUnreliable), 0u);
}

TEST_F(ReliablePacingTest, APeerThatGoesLosesWhatWaitedAndANewConnectionStartsEmpty) {
    for (std::uint32_t n = 0; n < 1000; ++n) {
        const auto bytes = numbered(n);
        Net::send_packet(peer_, Net::kChannelReliable, ENET_PACKET_FLAG_RELIABLE, bytes.data(), bytes.size());
    }
    ASSERT_GT(pacing_->waiting(peer_), 0u);
    // The slot's memory belongs to the host and stays valid after a reset, so it can still be
    // asked about.
    ENetPeer* slot = peer_;
    // Drops the connection at once, without telling the client and without a disconnect event.
    // That is why `peer_` is cleared by hand further down.
    enet_peer_reset(slot);
    EXPECT_EQ(pacing_->waiting(slot), 0u) << "the reset connection's packets are not counted";
    ENetEvent event;
    Net::service_host(host_, &event, 0);  // frees them

    // ENet reuses free peer slots, so the new connection can land in the one just reset, where
    // leftovers would show up.
    client_ = std::make_unique<TestNet::RawClient>(host_->address.port);
    peer_ = nullptr;
    ASSERT_TRUE(TestNet::pump_until([&] { step(); }, [&] { return client_->connected && peer_ != nullptr; }));
    const auto hello = numbered(7);
    Net::send_packet(peer_, Net::kChannelReliable, ENET_PACKET_FLAG_RELIABLE, hello.data(), hello.size());
    ASSERT_TRUE(TestNet::pump_until([&] { step(); }, [&] { return received_on(Net::kChannelReliable) >= 1; }));
    // Extra rounds give any stray packet time to arrive before the count, which covers all
    // channels.
    for (int i = 0; i < 20; ++i) step();
    ASSERT_EQ(client_->packets.size(), 1u) << "nothing of the old connection reached the new one";
    EXPECT_EQ(number_of(client_->packets[0]), 7u);
}

// Both graceful ends, a reject and the shutdown's farewell, disconnect only after what waited.
TEST_F(ReliablePacingTest, AGracefulDisconnectionLeavesAfterEverythingThatWaited) {
    constexpr std::uint32_t kReliable = 1000;
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "reject");
        // The first pass ended with the fixture's client disconnected, so the second needs a
        // connection of its own.
        if (shutdown) {
            client_ = std::make_unique<TestNet::RawClient>(host_->address.port);
            peer_ = nullptr;
            ASSERT_TRUE(TestNet::pump_until([&] { step(); }, [&] { return client_->connected && peer_ != nullptr; }));
        }
        for (std::uint32_t n = 0; n < kReliable; ++n) {
            const auto bytes = numbered(n);
            Net::send_packet(peer_, Net::kChannelReliable, ENET_PACKET_FLAG_RELIABLE, bytes.data(), bytes.size());
        }
        ASSERT_GT(pacing_->waiting(peer_), 0u);
        if (shutdown) {
            Server::disconnect_peers_after_their_queues(*host_, 3);
        } else {
            Server::send_reject(peer_, 3, "bye");
        }
        // Nothing waits any more as soon as the call returns, yet every packet still arrives
        // below: the call itself hands the waiting packets to ENet, ahead of the disconnection.
        EXPECT_EQ(pacing_->waiting(peer_), 0u);
        ASSERT_TRUE(TestNet::pump_until([&] { step(); }, [&] { return client_->disconnected; }, 20000));
        // A reject sends one more packet, after the 1000 numbered ones, so the loop below can
        // check indexes 0 to 999 in both cases.
        const std::size_t expected = shutdown ? kReliable : kReliable + 1;  // the reject itself
        ASSERT_EQ(client_->packets.size(), expected);
        for (std::uint32_t n = 0; n < kReliable; ++n) EXPECT_EQ(number_of(client_->packets[n]), n);
        EXPECT_EQ(client_->disconnect_data, 3u);
    }
}

}  // namespace
}  // namespace QELMP::RelayTest
