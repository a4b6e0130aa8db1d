// The relay with real test clients that went through the whole handshake and admission: the
// game host runs the real receive path, admission, session end, movement intake and the relay
// every 16 ms of the steady clock, as the main loop does. The test sets a player's dimension
// itself, as the script host providers do once a dimension change is under way.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "admission/AdmissionHost.h"
#include "core/foundation/SteadyClock.h"
#include "protocol/movement/MovementIntake.h"
#include "protocol/movement/MovementRelay.h"
#include "protocol/players/NameplateView.h"
#include "protocol/players/PlayerNames.h"
#include "protocol/players/Progression.h"
#include "relay/RelayClients.h"

namespace QELMP::RelayTest {
namespace {

using Test::TestClient;

// The coordinates in the tests are picked around this limit: players 400 or 450 units apart must
// see each other, and 600 must part them. Changing it means changing those positions too.
constexpr double kSyncDistance = 500.0;

// The callbacks set up here hold references to this object and to its `admission`, so a RelayHost
// must stay where it was built, and a test's clients, which pump it, must not be serviced after it
// is gone.
class RelayHost {
public:
    // The relay works on the session list of the admission host, so a dimension or name that a
    // test changes in a session is what the next relay pass reads.
    RelayHost() : relay(admission.game.sessions, kSyncDistance) {
        Test::AdmissionHost& a = admission;
        movement.disconnect_player = [&a](std::uint32_t id, std::uint8_t reason, std::string_view message) {
            return a.session_end->disconnect_player(id, reason, std::string(message));
        };
        // The intake and the relay share this one predicate, so both get the same answer on
        // whether a player is already leaving.
        movement.is_disconnecting = [&a](std::uint32_t id) { return a.session_end->is_disconnecting(id); };
        Server::install_movement_intake(a.game.path, movement);

        relay.set_disconnect_check(movement.is_disconnecting);
        relay.sources().nameplate_view = [&a](const Server::PlayerSession& viewer,
                                              const Server::PlayerSession& target) {
            return Server::build_nameplate_view(a.nameplate_overrides, a.nameplate_states, viewer, target);
        };
        relay.sources().send_progression = [](ENetPeer* peer, const Server::PlayerSession& target) {
            Server::send_progression_snapshot(peer, target);
        };
        a.game.path.set_handler(Net::StreamResyncRequestPacket::kType,
                                Server::typed_handler<Net::StreamResyncRequestPacket>(
                                    [this](const Server::PacketContext& c, const Net::StreamResyncRequestPacket& p) {
                                        relay.handle_stream_resync(c.session, p, c.now_ms);
                                    }));
        // The first callback carries out the change and records its source as "client"; the second
        // writes a session's current name to a single peer.
        a.game.path.set_name_change(
            [&a](Server::PlayerSession& session, std::string_view name) {
                return Server::change_player_name(a.game.sessions, session.player_id, name, {}, "client");
            },
            [](ENetPeer* peer, Server::PlayerSession& session) { Server::send_player_name(peer, session); });
    }

    // One pass of the loop's part in this: the game host, the disconnection queue, the relay when due.
    void pump() {
        // Receiving comes first, so a report that has just arrived is already part of the relay
        // pass below instead of waiting for the next one.
        admission.game.service();
        admission.session_end->flush_pending_disconnects();
        const std::uint64_t now = Server::steady_now_ms();
        // The next pass is counted from the time of the last one, not from when that one was due,
        // so late passes are not made up. With a period of 16 ms, a pass due at 1016 that runs at
        // 1021 puts the next at 1037, not 1032.
        if (now >= last_relay_ms + Server::kRelayPeriodMs) {
            relay.relay_player_movement(now);
            last_relay_ms = now;
        }
        // Sends at once what the pass has queued; otherwise it would stay in ENet until the next
        // service call.
        enet_host_flush(admission.game.host);
    }

    // The pump is set before the handshake because client and host share one thread: without it
    // nobody would answer. Packet 64 then marks the admission as far enough along. The caller owns
    // the client, while `clients` keeps a bare pointer, so the client has to outlive every later
    // `until` or `settle`.
    std::unique_ptr<TestClient> join(const std::string& name) {
        auto client = admission.client(name);
        client->set_pump([this] { pump(); });
        client->run_handshake();
        client->wait_until([&] { return client->count_type(64) > 0; });
        clients.push_back(client.get());
        return client;
    }

    // Finds the session by its current name and gives 0 when there is none. After a rename the old
    // name finds nothing, so tests fetch their ids beforehand.
    std::uint32_t id_of(const std::string& name) {
        const Server::PlayerSession* session = admission.session_of(name);
        return session == nullptr ? 0 : session->player_id;
    }

    // Services every client (and through them the host) until `done` holds.
    bool until(const std::function<bool()>& done, int timeout_ms = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // The condition is tested before the deadline, so one that comes true in the last round
        // still counts as success.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            for (TestClient* client : clients) client->service(1);
        }
        return true;
    }
    // Keeps everything running for a while.
    void settle(int ms) {
        // The condition never holds, so `until` runs its full time, and its false result is
        // expected and dropped.
        until([] { return false; }, ms);
    }

    // Declared before `relay`, which is built from its sessions: members are constructed in this
    // order and destroyed in reverse, so the relay never outlives the session list.
    Test::AdmissionHost admission;
    Server::MovementContext movement;
    Server::MovementRelay relay;
    std::uint64_t last_relay_ms = 0;
    std::vector<TestClient*> clients;
};

TEST(RelayEndToEnd, APlayerStreamsInWithItsStateAndItsMovesReachTheOther) {
    RelayHost host;
    auto alice = host.join("Alice");
    auto bob = host.join("Bob");
    const std::uint32_t alice_id = host.id_of("Alice");
    const std::uint32_t bob_id = host.id_of("Bob");
    ASSERT_NE(alice_id, 0u);
    Walker alice_walk, bob_walk;
    alice_walk.report(*alice, 0.0f, 0.0f, 0.0f);
    bob_walk.report(*bob, 100.0f, 0.0f, 0.0f);

    ASSERT_TRUE(host.until([&] { return count_about(*bob, 4, alice_id) > 0 && count_about(*alice, 4, bob_id) > 0; }));
    // Starting at the stream-in itself makes the positions in the block fixed: index 1 is the
    // name, 2 the nameplate and 3 the snapshot. Only channel 1 is collected, so movement arriving
    // in between does not shift them.
    const auto block = reliable_from(*bob, last_about(*bob, 4, alice_id), 10);
    ASSERT_EQ(types_of(block), admitted_stream_in());
    EXPECT_EQ(name_in(block[1]), "Alice");
    EXPECT_EQ(read_at<std::uint32_t>(block[2], 7), alice_id);
    EXPECT_EQ(read_at<std::uint16_t>(block[2], 15), 1);  // nameplate visible, the name, id shown
    EXPECT_EQ(read_at<std::uint32_t>(block[3], 7), alice_id);
    EXPECT_EQ(read_at<float>(block[3], 23), 0.0f);
    for (std::size_t i = 4; i < block.size(); ++i) EXPECT_EQ(read_at<std::uint32_t>(block[i], 7), alice_id) << i;

    // Five reports take Alice from x 10 to 50. Each wait is longer than one relay period, so the
    // steps are spread over several passes.
    for (int step = 1; step <= 5; ++step) {
        alice_walk.report(*alice, 10.0f * step, 0.0f, 0.0f);
        host.settle(20);
    }
    ASSERT_TRUE(host.until([&] {
        const auto moves = movement_about(*bob, alice_id);
        // The step before the last was at 40, so an x above 49 can only come from the final
        // report.
        return !moves.empty() && read_at<float>(moves.back(), 23) > 49.0f;
    }));
    const auto moves = movement_about(*bob, alice_id);
    for (const QELMP::Test::ReceivedPacket& p : moves) {
        EXPECT_EQ(p.bytes.size(), 67u);
        EXPECT_EQ(p.flags & ENET_PACKET_FLAG_RELIABLE, 0u);
    }
    // Offset 11 holds the sequence of a relayed packet. The strict comparison also requires at
    // least two movement packets, since a single one would be compared with itself.
    EXPECT_LT(read_at<std::uint32_t>(moves.front(), 11), read_at<std::uint32_t>(moves.back(), 11));
    // Alice stayed within 100 units of Bob all the time, so her moves must not have caused a
    // second stream-in.
    EXPECT_EQ(count_about(*bob, 4, alice_id), 1u);
    EXPECT_EQ(count_about(*alice, 3, alice_id), 0u);  // nobody hears itself
}

TEST(RelayEndToEnd, WalkingBeyondTheDistanceStreamsOutAndComingBackStreamsInAgain) {
    RelayHost host;
    auto alice = host.join("Alice");
    auto bob = host.join("Bob");
    const std::uint32_t alice_id = host.id_of("Alice");
    const std::uint32_t bob_id = host.id_of("Bob");
    Walker alice_walk, bob_walk;
    alice_walk.report(*alice, 0.0f, 0.0f, 0.0f);
    bob_walk.report(*bob, 0.0f, 400.0f, 0.0f);
    ASSERT_TRUE(host.until([&] { return count_about(*bob, 4, alice_id) == 1; }));

    // Bob goes from 400 to 600 in two reports. The one at 500 lies exactly on the limit, and
    // nothing is asserted about it.
    for (float y : {500.0f, 600.0f}) {
        host.settle(150);
        bob_walk.report(*bob, 0.0f, y, 0.0f);
    }
    ASSERT_TRUE(host.until([&] { return count_about(*bob, 5, alice_id) == 1 && count_about(*alice, 5, bob_id) == 1; }));
    const std::size_t out = last_about(*bob, 5, alice_id);
    EXPECT_EQ(bob->packets[out].bytes.size(), 19u);
    EXPECT_EQ(bob->packets[out].channel, 1);
    host.settle(100);
    // Movement from before the stream-out is legitimate, so the search starts just after it. The
    // 100 ms span several relay passes, each of which could have sent some.
    EXPECT_TRUE(movement_about(*bob, alice_id, out + 1).empty());

    for (float y : {500.0f, 450.0f}) {
        host.settle(150);
        bob_walk.report(*bob, 0.0f, y, 0.0f);
    }
    ASSERT_TRUE(host.until([&] { return count_about(*bob, 4, alice_id) == 2; }));
    const std::size_t again = last_about(*bob, 4, alice_id);
    const auto block = reliable_from(*bob, again, 10);
    // Coming back brings the complete block again, name and appearance included, not just a
    // position.
    ASSERT_EQ(types_of(block), admitted_stream_in());
    EXPECT_EQ(name_in(block[1]), "Alice");
    ASSERT_TRUE(host.until([&] { return !movement_about(*bob, alice_id, again).empty(); }));
}

TEST(RelayEndToEnd, APlayerInAnotherDimensionSeesNothingUntilItSharesOne) {
    RelayHost host;
    auto alice = host.join("Alice");
    auto bob = host.join("Bob");
    auto carol = host.join("Carol");
    const std::uint32_t alice_id = host.id_of("Alice");
    const std::uint32_t bob_id = host.id_of("Bob");
    const std::uint32_t carol_id = host.id_of("Carol");
    // Set before anyone reports a position. The zero counts below cover everything received since
    // joining, so even a brief stream-in from a shared dimension would fail them.
    host.admission.session_of("Carol")->dimension = 1;
    Walker alice_walk, bob_walk, carol_walk;
    alice_walk.report(*alice, 0.0f, 0.0f, 0.0f);
    bob_walk.report(*bob, 10.0f, 0.0f, 0.0f);
    carol_walk.report(*carol, 20.0f, 0.0f, 0.0f);
    // Movement between Alice and Bob proves that the relay is running, so Carol's silence means
    // something. All three stand within 20 units, which rules out distance as the cause.
    ASSERT_TRUE(
        host.until([&] { return !movement_about(*bob, alice_id).empty() && !movement_about(*alice, bob_id).empty(); }));
    host.settle(150);
    for (std::uint8_t type : {3, 4, 5}) {
        EXPECT_EQ(count_about(*carol, type, alice_id), 0u) << int(type);
        EXPECT_EQ(count_about(*carol, type, bob_id), 0u) << int(type);
        EXPECT_EQ(count_about(*alice, type, carol_id), 0u) << int(type);
        EXPECT_EQ(count_about(*bob, type, carol_id), 0u) << int(type);
    }

    // Bob follows Carol: Alice loses Bob, Carol gains him.
    host.admission.session_of("Bob")->dimension = 1;
    ASSERT_TRUE(host.until([&] { return count_about(*alice, 5, bob_id) == 1 && count_about(*carol, 4, bob_id) == 1; }));
    EXPECT_EQ(count_about(*bob, 5, alice_id), 1u);
    // Alice's dimension was left alone, so Carol gains Bob only.
    EXPECT_EQ(count_about(*carol, 4, alice_id), 0u);
}

TEST(RelayEndToEnd, ANameChangeReachesEveryoneAndAResyncStreamsEveryoneInAgain) {
    RelayHost host;
    auto alice = host.join("Alice");
    auto bob = host.join("Bob");
    auto carol = host.join("Carol");
    const std::uint32_t alice_id = host.id_of("Alice");
    const std::uint32_t bob_id = host.id_of("Bob");
    const std::uint32_t carol_id = host.id_of("Carol");
    // The 28 bytes are 11 in front of the name and 17 for the name itself, the same field that
    // `name_in` reads.
    std::vector<std::uint8_t> request = QELMP::Test::build_packet(32, 28);
    const std::string wanted = "Alicia";
    std::copy(wanted.begin(), wanted.end(), request.begin() + 11);
    alice->send(request);
    // Only the latest name packet about Alice counts, so an earlier one with the old name neither
    // satisfies nor blocks the wait.
    const auto renamed = [&](const TestClient& client) {
        const std::size_t at = last_about(client, 32, alice_id);
        return at != std::string::npos && name_in(client.packets[at]) == wanted;
    };
    // No client has reported a position yet, so the new name has to reach the others without a
    // stream-in to carry it.
    ASSERT_TRUE(host.until([&] { return renamed(*alice) && renamed(*bob) && renamed(*carol); }));
    EXPECT_EQ(host.admission.session_of("Alicia")->player_id, alice_id);

    Walker alice_walk, bob_walk, carol_walk;
    alice_walk.report(*alice, 0.0f, 0.0f, 0.0f);
    bob_walk.report(*bob, 10.0f, 0.0f, 0.0f);
    carol_walk.report(*carol, 20.0f, 0.0f, 0.0f);
    ASSERT_TRUE(
        host.until([&] { return count_about(*alice, 4, bob_id) == 1 && count_about(*alice, 4, carol_id) == 1; }));
    // Taken after both first stream-ins have begun and before the request is sent, to separate the
    // resync's packets from the earlier ones.
    const std::size_t from = alice->packets.size();
    std::vector<std::uint8_t> resync = QELMP::Test::build_packet(31, 23);
    const std::uint32_t sequence = 1;
    std::memcpy(resync.data() + 11, &sequence, 4);
    alice->send(resync);
    ASSERT_TRUE(
        host.until([&] { return count_about(*alice, 4, bob_id) == 2 && count_about(*alice, 4, carol_id) == 2; }));
    const auto blocks = reliable_from(*alice, from, 20);
    // Must be an ASSERT: the ranges below step ten packets into the vector, which would be out of
    // bounds with fewer.
    ASSERT_EQ(blocks.size(), 20u);
    EXPECT_EQ(types_of({blocks.begin(), blocks.begin() + 10}), admitted_stream_in());
    EXPECT_EQ(types_of({blocks.begin() + 10, blocks.end()}), admitted_stream_in());
    EXPECT_EQ(name_in(blocks[1]), "Bob");
    // Index 11 is the name in the second block: ten packets for Bob, then Carol's stream-in at 10.
    EXPECT_EQ(name_in(blocks[11]), "Carol");
}

}  // namespace
}  // namespace QELMP::RelayTest
