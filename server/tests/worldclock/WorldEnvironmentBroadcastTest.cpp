// The world environment packet on the wire: real ENet clients on 127.0.0.1 against a game host
// whose events go through the receive path.
#include "protocol/environment/WorldEnvironmentBroadcast.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "admission/commands/WorldEnvironmentCommands.h"
#include "core/config/ServerConfig.h"
#include "support/EnetLoopback.h"
#include "support/ReceivePathHost.h"
#include "world/environment/WorldEnvironmentClock.h"

namespace QELMP::Server {
namespace {

using TestNet::RawClient;

constexpr std::uint64_t kStart = 7000000;
constexpr std::uint32_t kInterval = 5000;

// Checks size, channel, reliable delivery and type of a received packet before decoding it. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value; execution
// goes on after a failure, so the copy is capped at 37 bytes.
WorldEnvironmentSnapshot decode(const TestNet::ReceivedPacket& received) {
    EXPECT_EQ(received.bytes.size(), 37u);
    EXPECT_EQ(received.channel, 1);
    EXPECT_NE(received.flags & ENET_PACKET_FLAG_RELIABLE, 0u);
    Net::WorldEnvironmentPacket packet;
    std::memcpy(packet.data(), received.bytes.data(), std::min<std::size_t>(received.bytes.size(), 37));
    EXPECT_EQ(Net::PacketHeader::read(packet.data()).type, 38);
    return read_world_environment(packet);
}

// Host and clients run in the test's own thread, so nothing arrives unless deliver() or settle()
// services both sides. Time is the member `now`, which the tests set by hand.
class EnvironmentOnTheWire : public ::testing::Test {
protected:
    void SetUp() override {
        WorldConfig world;  // day 0, 08:00, 1000 ms per minute, sunny, 3000 ms transition
        clock.init(world, kStart);
        // Lets the receive path compare an acknowledged revision with the clock's; the hook below
        // makes it stamp arrivals with `now`.
        server.path.set_world_revision_source([this] { return clock.revision(); });
        server.path.hooks().clock = [this] { return now; };
    }

    // A connected client whose session is joined as `player_id` (0: left pending).
    RawClient& add_client(std::uint32_t player_id) {
        // Held by pointer, so the references handed to the tests stay valid when the vector grows.
        clients.push_back(std::make_unique<RawClient>(server.port()));
        ENetPeer* peer = server.connect(*clients.back());
        // Joins the player by hand. The id goes into the session and onto the peer, because a
        // broadcast skips a joined session whose peer has no id.
        if (player_id != 0) {
            PlayerSession* session = server.sessions.find(peer);
            session->player_id = player_id;
            session->joined = true;
            set_peer_player_id(peer, player_id);
        }
        return *clients.back();
    }

    // Dereferences the lookup directly, so use it only for an id already given to add_client().
    PlayerSession& session_of(std::uint32_t player_id) { return *server.sessions.find_by_player_id(player_id); }

    // Pumps the host and every client until each client in `expected` holds its count of packets.
    void deliver(const std::vector<std::pair<RawClient*, std::size_t>>& expected) {
        const bool done = TestNet::pump_until(
            [&] {
                server.service();
                for (auto& c : clients) c->service(1);
            },
            [&] {
                // More packets than expected also pass here; tests that need an exact count call
                // settle() and compare afterwards.
                for (const auto& [client, count] : expected)
                    if (client->packets.size() < count) return false;
                return true;
            });
        ASSERT_TRUE(done) << "packets did not arrive";
    }

    // Lets any stray packet arrive before counting.
    void settle() {
        // A fixed number of rounds, since the absence of a packet gives no condition to wait for.
        for (int i = 0; i < 30; ++i) {
            server.service();
            for (auto& c : clients) c->service(1);
        }
    }

    WorldEnvironmentClock clock;
    TestNet::ReceivePathHost server;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::uint64_t now = kStart;
    // Declared after the clock and the server because it is built from both.
    WorldEnvironmentBroadcaster broadcast{clock, server.sessions, kInterval, [this] { return now; }};
};

// 90500 ms at 1000 ms per minute are 90 whole minutes and 500 thousandths, so 08:00 becomes minute
// 570 with progress 500.
TEST_F(EnvironmentOnTheWire, BroadcastReachesJoinedPlayersOnly) {
    RawClient& alice = add_client(5);
    RawClient& pending = add_client(0);
    RawClient& bob = add_client(6);
    RawClient& no_id = add_client(7);
    set_peer_player_id(session_of(7).peer, 0);  // joined, but its peer carries no player id

    now = kStart + 90500;
    broadcast();
    // Puts the queued packets on the wire now instead of at the host's next service call.
    enet_host_flush(server.host);
    deliver({{&alice, 1}, {&bob, 1}});
    settle();
    EXPECT_TRUE(pending.packets.empty());
    EXPECT_TRUE(no_id.packets.empty());
    ASSERT_EQ(alice.packets.size(), 1u);
    ASSERT_EQ(bob.packets.size(), 1u);
    EXPECT_EQ(alice.packets[0].bytes, bob.packets[0].bytes);

    const WorldEnvironmentSnapshot s = decode(alice.packets[0]);
    EXPECT_EQ(s.server_time_ms, kStart + 90500);
    EXPECT_EQ(s.minute_of_day, 8 * 60 + 90);
    EXPECT_EQ(s.progress, 500);
    EXPECT_EQ(s.revision, 1u);
    // The starting weather is marked instant even though the configured transition is 3000 ms.
    EXPECT_EQ(s.flags, kEnvironmentWeatherInstant);
    EXPECT_EQ(s.transition_ms, 3000u);
    EXPECT_EQ(broadcast.last_broadcast_ms(), kStart + 90500);
}

// Sending to a single peer leaves last_broadcast_ms at 0, so a newcomer does not delay the
// periodic packet for the others.
TEST_F(EnvironmentOnTheWire, NewcomerGetsOnePacketOfItsOwn) {
    RawClient& alice = add_client(5);
    RawClient& bob = add_client(6);
    send_world_environment(session_of(6).peer, clock, kStart + 1000);
    enet_host_flush(server.host);
    deliver({{&bob, 1}});
    settle();
    EXPECT_TRUE(alice.packets.empty());
    EXPECT_EQ(decode(bob.packets[0]).minute_of_day, 481);
    EXPECT_EQ(broadcast.last_broadcast_ms(), 0u) << "a newcomer's packet is no broadcast";
}

// Counted from kStart, broadcasts go out at 10, 5010, 9010 (the operator's change) and 14010.
// Without the change the third would have been due at 10010, which is the moment checked as not
// due.
TEST_F(EnvironmentOnTheWire, PeriodicScheduleAndTheChangeThatPostponesIt) {
    // The first pass broadcasts at once, to nobody while no one has joined.
    now = kStart + 10;
    EXPECT_TRUE(broadcast.broadcast_if_due(now));
    EXPECT_EQ(broadcast.last_broadcast_ms(), kStart + 10);

    RawClient& alice = add_client(5);
    struct Step {
        std::uint64_t at;
        bool due;
    };
    for (const Step& step : {Step{kStart + 10 + kInterval - 1, false}, Step{kStart + 10 + kInterval, true},
                             Step{kStart + 10 + 2 * kInterval - 1, false}}) {
        now = step.at;
        EXPECT_EQ(broadcast.broadcast_if_due(now), step.due) << step.at - kStart;
    }

    // An operator's change 1 s before the next periodic broadcast is sent at once and moves the
    // periodic one to a full interval after the change.
    WorldEnvironmentCommandContext console{clock, 3000, {}};
    // Uses the same broadcaster as the periodic path, which is how a change moves the schedule.
    console.hooks.broadcast = [this] { broadcast(); };
    const std::uint64_t change = kStart + 10 + 2 * kInterval - 1000;
    now = change;
    ASSERT_TRUE(run_weather_command(console, {"rain"}).ok);
    EXPECT_EQ(broadcast.last_broadcast_ms(), change);
    now = change + 1000;
    EXPECT_FALSE(broadcast.broadcast_if_due(now));
    now = change + kInterval;
    EXPECT_TRUE(broadcast.broadcast_if_due(now));

    enet_host_flush(server.host);
    // Three packets, not four: the pass at 10 ran before alice connected.
    deliver({{&alice, 3}});
    settle();
    ASSERT_EQ(alice.packets.size(), 3u);
    const WorldEnvironmentSnapshot periodic = decode(alice.packets[0]);
    const WorldEnvironmentSnapshot changed = decode(alice.packets[1]);
    const WorldEnvironmentSnapshot after = decode(alice.packets[2]);
    EXPECT_EQ(periodic.weather, 0);
    EXPECT_EQ(periodic.revision, 1u);
    // The name "rain" ends up as weather 2, and its 3000 ms transition clears the instant flag.
    EXPECT_EQ(changed.weather, 2);
    EXPECT_EQ(changed.revision, 2u);
    EXPECT_EQ(changed.flags & kEnvironmentWeatherInstant, 0);
    EXPECT_EQ(changed.server_time_ms, change);
    EXPECT_EQ(after.server_time_ms, change + kInterval);
}

// The same acknowledgement is sent twice. It is dropped while the clock is at revision 1 and kept
// once a weather change has raised the clock to 2.
TEST_F(EnvironmentOnTheWire, AcknowledgementIsBoundedByTheClocksRevision) {
    RawClient& alice = add_client(5);
    // Builds a 27-byte packet of type 39: player id at 7, revision at 11, the client's value at
    // 15, weather at 23, flags at 24 and minute at 25, where the last two bytes end the packet.
    auto ack = [](std::uint32_t revision, std::uint8_t weather) {
        auto bytes = TestNet::game_packet(39, 27);
        bytes = TestNet::with_field<std::uint32_t>(bytes, 7, 5);
        bytes = TestNet::with_field<std::uint32_t>(bytes, 11, revision);
        bytes = TestNet::with_field<std::uint64_t>(bytes, 15, 0xABCDull);
        bytes = TestNet::with_field<std::uint8_t>(bytes, 23, weather);
        bytes = TestNet::with_field<std::uint8_t>(bytes, 24, 7);
        return TestNet::with_field<std::uint16_t>(bytes, 25, 480);
    };
    // Gives the packet time to arrive and be refused; checking at once would pass even if nothing
    // had been received.
    auto wait_a_moment = [&] {
        for (int i = 0; i < 30; ++i) {
            alice.service(1);
            server.service();
        }
    };

    alice.send(ack(2, 2));  // a revision the clock has not reached yet
    wait_a_moment();
    EXPECT_FALSE(session_of(5).environment_ack.valid);

    ASSERT_TRUE(clock.set_weather("rain", 0));
    // Differs from the start time, so that received_ms below proves the stamp was taken on
    // arrival.
    now = kStart + 777;
    alice.send(ack(2, 2));
    ASSERT_TRUE(TestNet::pump_until(
        [&] {
            alice.service(1);
            server.service();
        },
        [&] { return session_of(5).environment_ack.valid; }));
    const EnvironmentAck& kept = session_of(5).environment_ack;
    EXPECT_EQ(kept.revision, 2u);
    EXPECT_EQ(kept.weather, 2);
    EXPECT_EQ(kept.received_ms, kStart + 777);
    EXPECT_EQ(kept.client_value, 0xABCDull);
}

}  // namespace
}  // namespace QELMP::Server
