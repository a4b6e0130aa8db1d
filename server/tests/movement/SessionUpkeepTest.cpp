// The per-session passes over real ENet peers on loopback, with the pass time given to each run.
#include "core/sessions/SessionUpkeep.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "movement/MovementHarness.h"
#include "protocol/players/InteractionState.h"
#include "providers/players/PlayerActions.h"
#include "providers/players/PositionCommandAction.h"
#include "support/EnetLoopback.h"
#include "support/ReceivePathHost.h"

namespace {

using namespace QELMP::Server;
namespace Net = QELMP::Net;
namespace TestNet = QELMP::TestNet;
using QELMP::Test::capture_output;
using QELMP::Test::Disconnect;

class Upkeep : public ::testing::Test {
protected:
    Upkeep() {
        movement.disconnect_player = [this](std::uint32_t id, std::uint8_t reason, std::string_view message) {
            disconnects.push_back({id, reason, std::string(message)});
            disconnecting.insert(id);
            return true;
        };
        movement.is_disconnecting = [this](std::uint32_t id) { return disconnecting.count(id) != 0; };
        services.movement = &movement;
        services.is_disconnecting = movement.is_disconnecting;
        services.handle_player_quit = [this](ENetPeer* peer) {
            ++quits;
            return server.path.handle_player_quit(peer);
        };
        services.send_interaction_state = [this](PlayerSession&, const Net::InteractionStatePacket& p) {
            notices.push_back(p);
        };
        services.apply_interaction_state = [this](PlayerSession&, const Net::InteractionStatePacket&) { ++applied; };
    }

    // A connected client whose session was admitted as player `id`, last heard from at `heard`.
    PlayerSession& joined_player(std::uint32_t id, std::uint64_t heard) {
        clients.push_back(std::make_unique<TestNet::RawClient>(server.port()));
        ENetPeer* peer = server.connect(*clients.back());
        PlayerSession& session = *server.sessions.find(peer);
        session.player_id = id;
        session.joined = true;
        session.last_packet_ms = heard;
        set_peer_player_id(peer, id);
        return session;
    }

    void run(std::uint64_t now) { run_session_upkeep(server.sessions, services, now); }

    TestNet::ReceivePathHost server;
    std::vector<std::unique_ptr<TestNet::RawClient>> clients;
    MovementContext movement;
    SessionUpkeepServices services;
    std::vector<Disconnect> disconnects;
    std::set<std::uint32_t> disconnecting;
    std::vector<Net::InteractionStatePacket> notices;
    int applied = 0;
    int quits = 0;
};

PositionCommand command(std::uint32_t id, bool dispatched, std::uint64_t at) {
    PositionCommand c;
    c.resource = "velmar_rp";
    c.action = dispatched ? "spawn" : "set_position";
    c.command_id = id;
    c.dispatched = dispatched;
    c.queued_ms = dispatched ? at - 500 : at;
    c.dispatch_ms = dispatched ? at : 0;
    return c;
}

TEST_F(Upkeep, PositionCommandsTimeOutAfter30000Ms) {
    const std::uint64_t t0 = 100000;
    joined_player(11, t0).position_commands.push_back(command(3, false, t0));
    joined_player(12, t0).position_commands.push_back(command(4, true, t0));

    run(t0 + 29999);
    EXPECT_TRUE(disconnects.empty());

    // Both are also silent for 30000 ms, but their disconnection is now queued: the client
    // time-out leaves them alone in the same pass.
    const auto output = capture_output([&] { run(t0 + 30000); });
    ASSERT_EQ(disconnects.size(), 2u);
    EXPECT_EQ(disconnects[0].player_id, 11u);
    EXPECT_EQ(disconnects[0].reason, 4);
    EXPECT_EQ(disconnects[0].message, "Server position command could not start before timeout.");
    EXPECT_EQ(disconnects[1].player_id, 12u);
    EXPECT_EQ(disconnects[1].message, "Server position acknowledgement timed out.");
    EXPECT_EQ(output.err, "[authority] position control timed out player=11 command=3 action=set_position state=queued "
                          "ageMs=30000\n"
                          "[authority] position control timed out player=12 command=4 action=spawn state=awaiting_ack "
                          "ageMs=30000\n");
    EXPECT_EQ(output.out.find("CLIENT_TIMEOUT"), std::string::npos);
    EXPECT_EQ(quits, 0);

    // Once queued, the time-out is not asked for again.
    capture_output([&] { run(t0 + 40000); });
    EXPECT_EQ(disconnects.size(), 2u);
}

Net::InteractionStatePacket interaction(std::uint8_t kind, std::uint8_t action, std::uint8_t state,
                                        std::uint64_t started) {
    Net::InteractionStatePacket p;
    p.set(Net::InteractionStatePacket::start_time_ms, started);
    p.set(Net::InteractionStatePacket::duration_ms, 99);
    p.set(Net::InteractionStatePacket::kind, kind);
    p.set(Net::InteractionStatePacket::state, state);
    p.set(Net::InteractionStatePacket::action_code, action);
    p.set(Net::InteractionStatePacket::flags, 0x0F);
    return p;
}

TEST_F(Upkeep, TimedInteractionsEndAfterTheirDurationOnly) {
    const std::uint64_t t = 50000;
    PlayerSession& drinking = joined_player(21, t);
    drinking.state_images.interaction = interaction(9, 5, 20, t);
    drinking.state_images.has_interaction = true;
    PlayerSession& sitting = joined_player(22, t);
    sitting.state_images.interaction = interaction(9, 3, 20, t);
    sitting.state_images.has_interaction = true;

    run(t + 2416);
    EXPECT_TRUE(notices.empty());
    run(t + 2417);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(applied, 1);
    const Net::InteractionStatePacket& notice = notices[0];
    EXPECT_EQ(notice.get(Net::InteractionStatePacket::state), 21);
    EXPECT_EQ(notice.get(Net::InteractionStatePacket::flags), 0x07);
    EXPECT_EQ(notice.get(Net::InteractionStatePacket::duration_ms), 2167u);
    EXPECT_EQ(notice.get(Net::InteractionStatePacket::start_time_ms), t);
    EXPECT_FALSE(drinking.state_images.has_interaction);
    EXPECT_EQ(drinking.state_images.interaction.get(Net::InteractionStatePacket::state), 20);  // the kept image stays

    run(t + 20000);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_TRUE(sitting.state_images.has_interaction);
}

TEST_F(Upkeep, SilentClientsAreQuitAndResetAt30000Ms) {
    const std::uint64_t t = 70000;
    PlayerSession& silent = joined_player(31, t);
    ENetPeer* silent_peer = silent.peer;
    joined_player(32, t + 10);
    joined_player(33, t);
    disconnecting.insert(33);  // left to its queued disconnection

    run(t + 29999);
    EXPECT_EQ(quits, 0);
    const auto output = capture_output([&] { run(t + 30000); });
    EXPECT_EQ(quits, 1);
    char expected[128];
    std::snprintf(expected, sizeof expected, "CLIENT_TIMEOUT player=31 packetAgeMs=30000 peer=%p\n",
                  static_cast<void*>(silent_peer));
    EXPECT_EQ(output.out, expected);
    EXPECT_EQ(server.sessions.find(silent_peer), nullptr);
    EXPECT_EQ(silent_peer->state, ENET_PEER_STATE_DISCONNECTED);
    EXPECT_EQ(server.sessions.size(), 2u);
}

TEST_F(Upkeep, UnfinishedHandshakesAreRejected) {
    clients.push_back(std::make_unique<TestNet::RawClient>(server.port()));
    ENetPeer* peer = server.connect(*clients.back());
    PlayerSession& pending = *server.sessions.find(peer);
    pending.handshake_started_ms = 1000;
    pending.last_packet_ms = 1000;
    services.handshake_timeout_ms = 5000;
    run(5999);
    EXPECT_EQ(pending.handshake_started_ms, 1000u);
    run(36000);  // not joined: never a client time-out
    EXPECT_EQ(pending.handshake_started_ms, 0u);
    EXPECT_EQ(quits, 0);
    TestNet::pump_until(
        [&] {
            clients.back()->service(1);
            server.service();
        },
        [&] { return clients.back()->disconnected; });
    ASSERT_FALSE(clients.back()->packets.empty());
    EXPECT_EQ(clients.back()->packets.front().bytes[6], 37);  // the rejection
    EXPECT_EQ(clients.back()->packets.front().bytes[7], 2);
}

// Idle passes leave the sessions alone until something is written that can make an upkeep due;
// each such write through its real part is then acted on in the pass it falls due, as is a
// client that falls silent without any write at all. Each comes due while nothing else is.
TEST_F(Upkeep, WhatIsWrittenAfterIdlePassesIsActedOnInTime) {
    const std::uint64_t t = 200000;
    PlayerSession& drinker = joined_player(51, t + 100000);
    PlayerSession& moved = joined_player(52, t + 100000);
    joined_player(53, t + 20000);
    const auto idle_passes = [this](std::uint64_t from) {
        for (std::uint64_t pass = 1; pass <= 3; ++pass) run(from + pass);
    };
    idle_passes(t);
    ASSERT_TRUE(notices.empty());
    ASSERT_TRUE(disconnects.empty());

    // A drink started through the interaction handler ends after its 2167 ms (plus the slack).
    const InteractionServices interactions{.sessions = server.sessions, .trigger_server_event = {}};
    Net::InteractionStatePacket drink = interaction(9, 5, 20, t + 10);
    drink.set(Net::InteractionStatePacket::sequence, 1);  // the first sequence
    handle_interaction_state(interactions, drinker, drink, t + 10);
    ASSERT_TRUE(drinker.state_images.has_interaction);
    run(t + 10 + 2416);
    EXPECT_TRUE(notices.empty());
    run(t + 10 + 2417);
    EXPECT_EQ(notices.size(), 1u);

    // A position command queued by a script times out 30000 ms after it was queued.
    idle_passes(t + 3000);
    const std::uint64_t queued = t + 4000;
    const PlayerActionServices actions{
        .sessions = server.sessions, .send_client_event = {}, .movement = movement, .now_ms = [] { return queued; }};
    ASSERT_TRUE(queue_position_command(actions, "velmar_rp", 52, "set_position",
                                       {ScriptValue::from_double(1.0), ScriptValue::from_double(2.0),
                                        ScriptValue::from_double(3.0), ScriptValue::from_double(0.0)}));
    ASSERT_EQ(moved.position_commands.size(), 1u);
    idle_passes(queued);
    capture_output([&] { run(queued + 29999); });
    EXPECT_TRUE(disconnects.empty());
    capture_output([&] { run(queued + 30000); });
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].player_id, 52u);
    server.path.handle_player_quit(moved.peer);  // its queued disconnection

    // Player 53, last heard at t + 20000, is quit in the pass at t + 50000.
    idle_passes(queued + 30000);
    run(t + 49999);
    EXPECT_NE(server.sessions.find_by_player_id(53), nullptr);
    capture_output([&] { run(t + 50000); });
    EXPECT_EQ(server.sessions.find_by_player_id(53), nullptr);
    EXPECT_EQ(quits, 1);

    // A connection made after idle passes is held to its handshake time-out.
    const std::uint64_t connected = t + 50010;
    idle_passes(t + 50000);
    clients.push_back(std::make_unique<TestNet::RawClient>(server.port()));
    PlayerSession& pending = *server.sessions.find(server.connect(*clients.back()));
    pending.handshake_started_ms = connected;
    pending.last_packet_ms = connected;
    run(connected + 4999);
    EXPECT_EQ(pending.handshake_started_ms, connected);
    run(connected + 5000);
    EXPECT_EQ(pending.handshake_started_ms, 0u);
}

// Each consumable pass walks every eligible session in map order once anything could be due,
// the expiry before the effect ticks; with no pending use and no kept effect neither hook runs.
TEST_F(Upkeep, ConsumablePassesReachEveryEligibleSessionWhenAnyIsDue) {
    std::vector<std::string> calls;
    services.expire_consumable_use = [&](PlayerSession& s, std::uint64_t) {
        calls.push_back("use " + std::to_string(s.player_id));
    };
    services.run_consumable_effect_ticks = [&](PlayerSession& s, std::uint64_t, std::size_t max) {
        EXPECT_EQ(max, kConsumableEffectTicksPerPass);
        calls.push_back("tick " + std::to_string(s.player_id));
    };
    const std::uint64_t t = 50000;
    PlayerSession& using_one = joined_player(41, t);
    joined_player(42, t);
    PlayerSession& effect_one = joined_player(43, t);
    PlayerSession& unreachable = joined_player(44, t);
    set_peer_player_id(unreachable.peer, 0);  // not eligible: never reached
    unreachable.consumable_state.pending.active = true;

    struct Case {
        bool pending;
        std::uint64_t effect_until;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {true, 0, {"use 41", "use 42", "use 43", "tick 41", "tick 42", "tick 43"}},
        {false, t + 5, {"tick 41", "tick 42", "tick 43"}},
        {false, 0, {}},
    };
    for (const Case& c : cases) {
        using_one.consumable_state.pending.active = c.pending;
        effect_one.consumable_state.effect_until_ms = c.effect_until;
        unreachable.consumable_state.pending.active = c.pending;
        calls.clear();
        run(t + 16);
        EXPECT_EQ(calls, c.expected) << "pending=" << c.pending << " effect_until=" << c.effect_until;
    }
}

}  // namespace
