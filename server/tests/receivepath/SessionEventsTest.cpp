// Connect and disconnect events of the game host: pending sessions, their ids and log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/sessions/ReceivePath.h"
#include "protocol/sessions/PlayerSession.h"
#include "support/EnetLoopback.h"
#include "support/ReceivePathHost.h"

namespace QELMP::Server {
namespace {

// The log lines are compared as whole strings, so the peer pointer is rendered here with "%p" to
// match the text the host prints.
std::string peer_text(const ENetPeer* peer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<const void*>(peer));
    return text;
}

// Runs a real ENet server and its clients in one thread, so nothing moves unless pump_until
// services both sides. Members are destroyed in reverse order: the clients go first, then the
// server, then the clock value that the server's hook reads.
class SessionEvents : public ::testing::Test {
protected:
    // The hook captures `this` and reads `now` at each call, so a test that changed `now` would
    // change the server's time at once.
    explicit SessionEvents(ConnectSettings settings = test_settings()) : server(settings) {
        server.path.hooks().clock = [this] { return now; };
    }

    // Static because it is a default argument of the constructor, evaluated before the members
    // exist. The three timeouts differ from each other, so a mix-up between them would show on the
    // peer.
    static ConnectSettings test_settings() {
        ConnectSettings settings;
        settings.peer_timeout_limit = 8;
        settings.peer_timeout_minimum_ms = 1500;
        settings.peer_timeout_maximum_ms = 4000;
        return settings;
    }

    // Gives no result: when the time runs out it simply returns, so callers check their condition
    // again afterwards.
    void pump_until(const std::function<bool()>& done, int timeout_ms = 2000) {
        TestNet::pump_until(
            [&] {
                for (auto& client : clients) client->service(1);
                server.service();
            },
            done, timeout_ms);
    }

    // The unique_ptr keeps a returned reference valid when the vector grows and moves its
    // elements.
    TestNet::RawClient& add_client() {
        clients.push_back(std::make_unique<TestNet::RawClient>(server.port()));
        return *clients.back();
    }

    // Connects one client and returns its server-side peer (or nullptr when none appeared).
    ENetPeer* connect_one() {
        TestNet::RawClient& client = add_client();
        // The count is taken before pumping, so sessions of earlier clients do not end the wait.
        const std::size_t before = server.sessions.size();
        pump_until([&] { return client.connected && server.sessions.size() > before; });
        if (server.sessions.size() == before) return nullptr;
        ENetPeer* newest = nullptr;
        // Takes the last session in iteration order as the new one, which relies on later
        // connections being ordered last.
        for (auto& session : server.sessions) newest = session.peer;
        return newest;
    }

    std::uint64_t now = 777;
    TestNet::ReceivePathHost server;
    std::vector<std::unique_ptr<TestNet::RawClient>> clients;
};

TEST_F(SessionEvents, ConnectCreatesAPendingSession) {
    testing::internal::CaptureStdout();
    ENetPeer* peer = connect_one();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(peer, nullptr);
    // Compares the whole output, so an additional line would fail the test as well.
    EXPECT_EQ(out, "CONNECT_PENDING provisional=1 address=127.0.0.1 peer=" + peer_text(peer) + " event=connect\n");

    const PlayerSession& session = *server.sessions.find(peer);
    EXPECT_EQ(session.peer, peer);
    EXPECT_EQ(session.player_id, 1u);
    EXPECT_EQ(session.name, "Player1");
    EXPECT_EQ(session.address_text, "127.0.0.1");
    EXPECT_EQ(session.handshake_started_ms, 777u);
    EXPECT_EQ(session.last_packet_ms, 777u);
    EXPECT_FALSE(session.joined);
    // The peer's user data stays empty while the session is pending; the tests below fill it with
    // set_peer_player_id when they turn a session into a player.
    EXPECT_EQ(peer->data, nullptr);
    EXPECT_EQ(peer->timeoutLimit, 8u);
    EXPECT_EQ(peer->timeoutMinimum, 1500u);
    EXPECT_EQ(peer->timeoutMaximum, 4000u);
    EXPECT_EQ(server.path.next_player_id(), 2u);
}

TEST_F(SessionEvents, PendingDisconnectNamesTheStageAndIdsAreNeverReused) {
    const char* const stages[] = {"connected", "hello", "challenge"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(stages[i]);
        ENetPeer* peer = connect_one();
        ASSERT_NE(peer, nullptr);
        PlayerSession& session = *server.sessions.find(peer);
        EXPECT_EQ(session.player_id, std::uint32_t(i + 1)) << "a new id for every connection";
        // Round 0 sets neither flag, round 1 only hello_accepted, round 2 both, so "challenge"
        // must win over "hello" when both are set.
        session.hello_accepted = i >= 1;
        session.challenge_outstanding = i == 2;

        testing::internal::CaptureStdout();
        // The values 40, 41 and 42 travel with the disconnect and must come back as data= in the
        // log. The flush sends the request now instead of at the next service call.
        enet_peer_disconnect(clients.back()->peer(), 40 + i);
        enet_host_flush(clients.back()->host());
        // From here `session` refers to an erased entry; `peer` is used only as a lookup key and
        // as printed text.
        pump_until([&] { return server.sessions.find(peer) == nullptr; });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "DISCONNECT_PENDING provisional=" + std::to_string(i + 1) +
                           " address=127.0.0.1 stage=" + stages[i] + " peer=" + peer_text(peer) +
                           " event=disconnect data=" + std::to_string(40 + i) + "\n");
        EXPECT_TRUE(server.sessions.empty());
    }
}

TEST_F(SessionEvents, JoinedAndUnknownDisconnectLines) {
    ENetPeer* player = connect_one();
    ENetPeer* stranger = connect_one();
    ASSERT_NE(player, nullptr);
    ASSERT_NE(stranger, nullptr);
    PlayerSession& session = *server.sessions.find(player);
    // Turns the pending session into a player by hand: the flag on the session and the id on the
    // peer are both set, as no handshake runs here.
    session.joined = true;
    set_peer_player_id(player, session.player_id);
    // The ENet connection stays open without a session, which is what leads to the
    // DISCONNECT_UNKNOWN line.
    server.sessions.erase(stranger);

    testing::internal::CaptureStdout();
    for (auto& client : clients) client->disconnect();
    pump_until([&] { return clients[0]->disconnected && clients[1]->disconnected; });
    const std::string out = testing::internal::GetCapturedStdout();
    // Searches for each line separately, because the order in which the two disconnects arrive is
    // not fixed.
    EXPECT_NE(out.find("DISCONNECT player=1 peer=" + peer_text(player) + " event=disconnect data=0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("DISCONNECT_UNKNOWN peer=" + peer_text(stranger) + " event=disconnect data=0\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(server.sessions.empty());
    EXPECT_EQ(player->data, nullptr);
}

TEST_F(SessionEvents, QuitHookEndsTheSessionWhenInstalled) {
    int quits = 0;
    // The installed hook has to erase the session itself; the wait below ends only once that has
    // happened.
    server.path.hooks().handle_player_quit = [&](ENetPeer* peer) {
        ++quits;
        return erase_session_of_peer(server.sessions, peer);
    };
    ENetPeer* peer = connect_one();
    ASSERT_NE(peer, nullptr);
    clients.back()->disconnect();
    pump_until([&] { return server.sessions.empty(); });
    EXPECT_EQ(quits, 1);
}

TEST_F(SessionEvents, RefusedConnectionsAreResetSilently) {
    int admitted = 0;
    // Called once per connection attempt here: the first returns Allow, the second Block. The
    // address and time passed in must agree with the peer and the fixture's clock.
    server.path.hooks().admit_connection = [&](std::uint32_t address, ENetPeer* peer, std::uint64_t at) {
        EXPECT_EQ(address, peer->address.host);
        EXPECT_EQ(at, now);
        return ++admitted == 2 ? TrafficVerdict::Block : TrafficVerdict::Allow;
    };
    testing::internal::CaptureStdout();
    ASSERT_NE(connect_one(), nullptr);
    TestNet::RawClient& refused = add_client();
    pump_until([&] { return admitted >= 2; });
    // A condition that is never true pumps for the full 100 ms, giving a wrongly created session
    // or log line time to appear.
    pump_until([] { return false; }, 100);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.sessions.size(), 1u);
    EXPECT_EQ(out.find("provisional=2"), std::string::npos) << out;
    EXPECT_EQ(server.path.next_player_id(), 2u) << "a refused peer takes no id";
    (void)refused;
}

// The limit of one makes a single unfinished handshake enough to fill it. The timeout settings are
// left at their defaults, which the last test uses to check ENet's own values.
class SessionEventsWithOnePendingHandshake : public SessionEvents {
protected:
    SessionEventsWithOnePendingHandshake() : SessionEvents(one_pending()) {}
    static ConnectSettings one_pending() {
        ConnectSettings settings;
        settings.max_pending_handshakes = 1;
        return settings;
    }
};

TEST_F(SessionEventsWithOnePendingHandshake, TheNextConnectIsResetWithoutALine) {
    ENetPeer* first = connect_one();
    ASSERT_NE(first, nullptr);
    testing::internal::CaptureStdout();
    add_client();
    // There is no event to wait for, so the full 200 ms pass before the silence is checked.
    pump_until([] { return false; }, 200);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(server.sessions.size(), 1u);

    // Admitted players do not count against the limit.
    PlayerSession& session = *server.sessions.find(first);
    // With the first session joined, no handshake is pending and the single slot is free again.
    // The next connection gets id 2, so the refused one took none.
    session.joined = true;
    set_peer_player_id(first, session.player_id);
    testing::internal::CaptureStdout();
    ASSERT_NE(connect_one(), nullptr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CONNECT_PENDING provisional=2 "), std::string::npos) << out;
    EXPECT_EQ(first->timeoutLimit, ENET_PEER_TIMEOUT_LIMIT) << "0 settings keep ENet's defaults";
    EXPECT_EQ(first->timeoutMinimum, ENET_PEER_TIMEOUT_MINIMUM);
    EXPECT_EQ(first->timeoutMaximum, ENET_PEER_TIMEOUT_MAXIMUM);
}

}  // namespace
}  // namespace QELMP::Server
