// The client event sink: its refusals, which are decided before a packet would be sent, and on
// real loopback peers its receivers and the server-wide sequence it shares with the mount notices.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/clientevents/ClientEvent.h"
#include "protocol/clientevents/ClientEventSequence.h"
#include "protocol/clientevents/ClientEventSink.h"
#include "protocol/native/NativeFeatureSenders.h"
#include "protocol/sessions/PlayerSession.h"
#include "support/ReceivePathHost.h"

namespace QELMP::Test {
namespace {

using Server::ScriptValue;
using Server::ScriptValueList;

// A session whose peer is connected; `admitted` sets the peer's data word as admission does.
struct Session {
    // The session map stores this peer's address, so a Session must stay in place for as long as
    // the map is used.
    ENetPeer peer{};
    Session(Server::PlayerSessionMap& sessions, std::uint32_t id, bool admitted) {
        peer.state = ENET_PEER_STATE_CONNECTED;
        // Without the data word the peer counts as still in the handshake, even though a session
        // with its id already exists.
        if (admitted) Server::set_peer_player_id(&peer, id);
        Server::PlayerSession& session = sessions.find_or_create(&peer);
        session.peer = &peer;
        session.player_id = id;
        session.joined = admitted;
    }
};

// Members are initialised in declaration order, so the sessions and the sequence have to stand
// before the sink that is built from them.
struct Sink {
    Server::PlayerSessionMap sessions;
    Server::ClientEventSequence sequence;
    Server::ClientEventSink sink{sessions, sequence};
};

// Each case must return false, and the sequence shows how far the call got. A refusal that leaves
// it at 1 has used up a number, while the mount spawn trial is turned away before one is taken.
TEST(ClientEventSink, RefusalsAndTheSequenceTheyUse) {
    struct Case {
        const char* label;
        std::string resource;
        std::string event;
        ScriptValueList arguments;
        std::uint32_t player;
        std::uint32_t sequence_after;  // the sequence's last value after the call
    };
    const ScriptValueList thirty_three(33, ScriptValue::from_integer(1));
    // The oversize cases address player 0, everyone, because a broadcast without receivers
    // succeeds. Their false can therefore only come from the size check and not from a missing
    // player.
    const Case cases[] = {
        {"97-byte resource name", std::string(97, 'r'), "ev", {}, 0, 1},
        {"129-byte event name", "demo", std::string(129, 'e'), {}, 0, 1},
        {"33 arguments", "demo", "ev", thirty_three, 0, 1},
        {"string over 32768 bytes", "demo", "ev", {ScriptValue::from_string(std::string(32769, 's'))}, 0, 1},
        {"unknown player", "demo", "ev", {}, 99, 1},
        {"player still in the handshake", "demo", "ev", {}, 2, 1},
        {"mount spawn trial", "demo", Server::kMountSpawnTrialEvent, {ScriptValue::from_string("spawn")}, 1, 0},
        {"mount spawn trial for all", "demo", Server::kMountSpawnTrialEvent, {ScriptValue::from_string("clear")}, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh sink for each case starts the sequence at 0 again, so the expected value does
        // not depend on the cases before it.
        Sink sink;
        Session pending(sink.sessions, 2, false);
        EXPECT_FALSE(sink.sink.trigger_client_event(c.player, c.resource, c.event, c.arguments)) << c.label;
        EXPECT_EQ(sink.sequence.last(), c.sequence_after) << c.label;
    }
}

// Having nobody to send to is no failure for a broadcast, unlike a call to one unknown player. The
// number is taken all the same.
TEST(ClientEventSink, BroadcastWithoutAdmittedPeersIsTrue) {
    Sink sink;
    Session pending(sink.sessions, 1, false);
    EXPECT_TRUE(sink.sink.trigger_client_event(0, "demo", "ev", {}));
    EXPECT_EQ(sink.sequence.last(), 1u);
}

// The client events one raw client received, decoded.
std::vector<Net::ClientEvent> events_of(const TestNet::RawClient& client) {
    std::vector<Net::ClientEvent> events;
    for (const TestNet::ReceivedPacket& packet : client.packets) {
        Net::ClientEvent event;
        // Packets of other kinds fail to decode and are skipped, so the channel and reliability
        // checks apply to client events alone.
        if (Net::decode_client_event_packet(packet.bytes.data(), packet.bytes.size(), event)) {
            EXPECT_EQ(packet.channel, 1);
            EXPECT_NE(packet.flags & ENET_PACKET_FLAG_RELIABLE, 0u);
            events.push_back(event);
        }
    }
    return events;
}

TEST(ClientEventSink, OnlyAdmittedPeersReceiveAndMountNoticesShareTheSequence) {
    TestNet::ReceivePathHost game;
    TestNet::RawClient admitted(game.port());
    TestNet::RawClient pending(game.port());
    // Both clients are serviced in every round. The pending one needs it to finish connecting, and
    // later so that a packet wrongly sent to it would show up.
    const auto step = [&] {
        game.service();
        admitted.service(1);
        pending.service(1);
    };
    ASSERT_TRUE(TestNet::pump_until(step, [&] {
        return admitted.connected && pending.connected && game.sessions.size() == 2;
    }));
    // Admission sets the data word and the joined flag of the first client only.
    Server::PlayerSession* first = nullptr;
    Server::PlayerSession* second = nullptr;
    for (Server::PlayerSession& session : game.sessions) (first == nullptr ? first : second) = &session;
    // The map's order need not follow the ids. The lower id is taken as the client created first,
    // which is the one the test admits.
    if (first->player_id > second->player_id) std::swap(first, second);
    Server::set_peer_player_id(first->peer, first->player_id);
    first->joined = true;

    Server::ClientEventSequence sequence;
    // The sink and the mount sender get the same sequence object, so their numbers interleave in
    // call order: 1 and 2 here, 3 for the mount notice, 4 for the last event.
    Server::ClientEventSink sink(game.sessions, sequence);
    Server::NativeFeatureSenders natives(game.sessions, sequence);
    EXPECT_TRUE(sink.trigger_client_event(0, "demo", "to-all", {ScriptValue::from_string("x")}));
    EXPECT_FALSE(sink.trigger_client_event(second->player_id, "demo", "to-pending", {}));
    EXPECT_TRUE(natives.send_mount_native_state(first->player_id, "qel:mountSync:grant:v2",
                                                {ScriptValue::from_integer(1), ScriptValue::from_string("demo")}));
    EXPECT_TRUE(sink.trigger_client_event(first->player_id, "demo", "to-one", {}));

    TestNet::pump_until(step, [&] { return events_of(admitted).size() >= 3; });
    // The condition is never true, so this runs to its limit and gives a surplus or misdirected
    // packet time to arrive before the counts are checked.
    TestNet::pump_until(
        step, [] { return false; }, 100);
    const std::vector<Net::ClientEvent> received = events_of(admitted);
    // This has to stop the test on a mismatch, because the loop below indexes arrays of three
    // entries by the received count.
    ASSERT_EQ(received.size(), 3u);
    const char* names[] = {"to-all", "qel:mountSync:grant:v2", "to-one"};
    const char* channels[] = {"demo", "qel_mount_native", "demo"};
    const std::uint32_t sequences[] = {1, 3, 4};  // the refused send to the pending peer took 2
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].event_name, names[i]);
        EXPECT_EQ(received[i].channel, channels[i]);
        EXPECT_EQ(received[i].sequence, sequences[i]) << names[i];
        EXPECT_EQ(received[i].flags, 1);
    }
    EXPECT_TRUE(events_of(pending).empty());
}

}  // namespace
}  // namespace QELMP::Test
