// The movement intake and the per-session passes wired into a receive path that runs the real
// handshake, admission and session end, with real ENet test clients on loopback. The passes get
// their time from the test, so a 30-second silence takes no time.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "admission/AdmissionHost.h"
#include "core/sessions/SessionUpkeep.h"
#include "movement/MovementFixtures.h"
#include "movement/MovementHarness.h"
#include "protocol/movement/MovementColliders.h"
#include "protocol/movement/MovementIntake.h"

namespace QELMP::Test {
namespace {

// Joins the movement intake and the session upkeep pass to one admission host, so both work on the
// same sessions and both end a player through the host's session_end. Packets sent by a joined
// client reach the intake over the receive path and are kept in that client's session. The silence
// test calls the upkeep pass itself, with a time it picks. The callbacks capture this object and
// the service structs point to its members, so it must stay where it was built and outlive each
// pass.
class MovementHost : public AdmissionHost {
public:
    MovementHost() : colliders(grid, {}, Server::PlayerCapsule::from_settings(45.0f, 90.0f)) {
        grid.init(512.0f);
        movement.colliders = &colliders;
        movement.disconnect_player = [this](std::uint32_t id, std::uint8_t reason, std::string_view message) {
            return session_end->disconnect_player(id, reason, std::string(message));
        };
        movement.is_disconnecting = [this](std::uint32_t id) { return session_end->is_disconnecting(id); };
        Server::install_movement_intake(game.path, movement);
        upkeep.movement = &movement;
        // A copy of the callback set just above, so it has to come after that assignment; taken
        // earlier it would be unset.
        upkeep.is_disconnecting = movement.is_disconnecting;
        upkeep.handle_player_quit = [this](ENetPeer* peer) { return session_end->handle_player_quit(peer); };
    }

    // Declared before colliders, whose constructor takes it: members are built in the order of
    // declaration.
    Server::ColliderGrid grid;
    Server::MovementColliders colliders;
    Server::MovementContext movement;
    Server::SessionUpkeepServices upkeep;
};

TEST(MovementLoopback, SnapshotsAreTakenInUnderTheSendersId) {
    MovementHost host;
    auto alice = host.join("Alice");
    Server::PlayerSession* session = host.session_of("Alice");
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->joined);

    Net::PlayerMovementPacket report = snapshot(Motion{120, -40, 15}, 1);
    report.set(Net::PlayerMovementPacket::player_id, 999);  // another player's id: ignored
    const auto bytes = std::vector<std::uint8_t>(report.bytes.begin(), report.bytes.end());
    alice->send(bytes, 0, false);
    // Sending returns before the server has handled the packet, so the session is polled until the
    // snapshot is in.
    ASSERT_TRUE(alice->wait_until([&] { return session->has_snapshot; }));
    EXPECT_EQ(session->snapshot.get(Net::PlayerMovementPacket::player_id), session->player_id);
    EXPECT_EQ(session->snapshot.get(Net::PlayerMovementPacket::x), 120.0f);
    EXPECT_EQ(session->movement_sequence, 1u);
}

TEST(MovementLoopback, SilentClientTimesOut) {
    MovementHost host;
    auto alice = host.join("Alice");
    auto bob = host.join("Bob");
    Server::PlayerSession* silent = host.session_of("Alice");
    ASSERT_NE(silent, nullptr);
    // Saved now because the time-out removes the session and leaves silent dangling. The peer
    // pointer stays usable, since ENet keeps its peers in the host's own array.
    const std::uint32_t id = silent->player_id;
    ENetPeer* peer = silent->peer;
    const std::uint64_t heard = silent->last_packet_ms;
    ASSERT_NE(heard, 0u);
    // Bob's silence is then 25000 ms in the later pass, so he stays.
    host.session_of("Bob")->last_packet_ms = heard + 5000;  // Bob spoke later

    // A silence of 29999 ms is still allowed; the pass 1 ms later shows that the limit of 30000 is
    // inclusive.
    const auto early =
        capture_output([&] { Server::run_session_upkeep(host.game.sessions, host.upkeep, heard + 29999); });
    EXPECT_EQ(early.out.find("CLIENT_TIMEOUT"), std::string::npos);
    const auto output =
        capture_output([&] { Server::run_session_upkeep(host.game.sessions, host.upkeep, heard + 30000); });
    char expected[128];
    std::snprintf(expected, sizeof expected, "CLIENT_TIMEOUT player=%u packetAgeMs=30000 peer=%p\n", id,
                  static_cast<void*>(peer));
    EXPECT_NE(output.out.find(expected), std::string::npos) << output.out;
    EXPECT_EQ(host.session_of("Alice"), nullptr);
    ASSERT_NE(host.session_of("Bob"), nullptr);
    bool quit_raised = false;
    for (const RaisedEvent& event : host.events)
        quit_raised = quit_raised || (event.name == "onPlayerQuit" && event.player_id == id);
    EXPECT_TRUE(quit_raised);
    EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECTED);  // reset: no disconnect event follows
}

}  // namespace
}  // namespace QELMP::Test
