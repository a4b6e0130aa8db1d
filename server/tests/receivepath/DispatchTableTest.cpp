// Raw datagrams through the receive path, each from a fresh loopback client whose server-side
// session is put into the state the row names: the outcome is a reject (reason and message, seen
// by the client), an invalid packet (counted by the traffic guard), a silent drop, or the
// handler of the packet's type.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/sessions/ReceivePath.h"
#include "protocol/sessions/PlayerSession.h"
#include "support/EnetLoopback.h"
#include "support/ReceivePathHost.h"

namespace QELMP::Server {
namespace {

using TestNet::game_packet;
using TestNet::with_field;
using Bytes = std::vector<std::uint8_t>;
using SessionSetup = std::function<void(PlayerSession&)>;

// Most tests are tables of rows that run() takes one at a time: it connects a client, applies the
// row's setup to the session, moves the fake clock and calls dispatch() directly. The result is
// read from counters and records filled by the hooks and handlers that SetUp() installs, so
// reset_counts() has to come before each new expectation. A silent drop is what remains when
// neither the invalid count nor the handled list grew and nothing was queued for the peer. Rejects
// are also followed over the connection until the client sees the disconnection.
enum class Outcome { Handled, Reject, Invalid, Dropped };

// The two times must differ: a session whose last_packet_ms reads 5000 was refreshed by the
// packet, one that still reads 1000 was not.
constexpr std::uint64_t kConnectMs = 1000;
constexpr std::uint64_t kPacketMs = 5000;

// Compared word for word with the text in the reject packet. The last three all travel with reason
// 2, so only the text tells which gate refused the packet.
const char* const kVersionMismatch = "Client and server protocol versions do not match.";
const char* const kHelloRequired = "Client hello is required before gameplay packets.";
const char* const kProofRequired = "Device identity proof is required before gameplay packets.";
const char* const kHandshakeDone = "Device identity handshake was already completed.";

void pending(PlayerSession&) {}
// Puts the session past the handshake without sending a hello or a proof. The id is recorded on
// the peer as well as the flag on the session.
void joined(PlayerSession& s) {
    s.joined = true;
    set_peer_player_id(s.peer, s.player_id);
}
// Runs the steps in the order given, so a later one may overwrite an earlier one. The closure
// holds its own copy of the list and can outlive the argument.
SessionSetup all(std::vector<SessionSetup> steps) {
    return [steps](PlayerSession& s) {
        for (const SessionSetup& step : steps) step(s);
    };
}
// Halfway through the handshake: the hello is accepted but joined stays unset, so gameplay is
// refused with kProofRequired instead of kHelloRequired.
void challenge(PlayerSession& s) {
    s.hello_accepted = true;
    s.challenge_outstanding = true;
}
// Does not join the session; combine it with joined through all(), or the admission gate answers
// first.
void transition(PlayerSession& s) { s.dimension_transition_pending = true; }
// Sets the revision along with the acknowledged sequence, as after a first dimension change. The
// row that uses joined alone leaves both untouched and expects even sequence 0 to pass.
SessionSetup barrier(std::uint32_t ack) {
    return [ack](PlayerSession& s) {
        s.dimension_revision = 1;
        s.dimension_ack_sequence = ack;
    };
}
// Writes the state straight into the session's stored life state image, so no life state packet
// has to be sent first.
SessionSetup life(std::uint8_t state) {
    return [state](PlayerSession& s) { s.state_images.life_state.set(Net::PlayerLifeStatePacket::state, state); };
}

// A movement packet of the one accepted length, 67 bytes, with its 32-bit sequence written at byte
// 11.
Bytes movement(std::uint32_t sequence) { return with_field<std::uint32_t>(game_packet(3, 67), 11, sequence); }

// Voice states name a player at byte 7; the row writes the sender's id there, or the next one.
enum class Names { Nobody, Sender, Other };

// The builders below fill this by position, so a new or moved member has to be matched in each of
// them. The reason and message are read only when the outcome is Reject.
struct Row {
    const char* name;
    SessionSetup setup;
    Bytes bytes;
    Outcome outcome;
    std::uint8_t reason = 0;
    const char* message = nullptr;
    bool refreshes = true;  // the session's last-packet time becomes the packet's time
    std::uint8_t channel = 1;
    Names names = Names::Nobody;
};

// Spells out the defaults for reason, message and refresh only to reach the channel behind them.
Row handled(const char* name, SessionSetup setup, Bytes bytes, std::uint8_t channel = 1) {
    return Row{name, std::move(setup), std::move(bytes), Outcome::Handled, 0, nullptr, true, channel};
}
// Version mismatches pass false for `refreshes`, because they are refused before the session's
// time is touched; the handshake rejects keep the default.
Row reject(const char* name, SessionSetup setup, Bytes bytes, std::uint8_t reason, const char* message,
           bool refreshes = true) {
    return Row{name, std::move(setup), std::move(bytes), Outcome::Reject, reason, message, refreshes};
}
// Malformed packets leave the session's time alone, hence the default of false. A voice state
// naming another player passes true, since that check comes after the refresh.
Row invalid(const char* name, SessionSetup setup, Bytes bytes, bool refreshes = false) {
    return Row{name, std::move(setup), std::move(bytes), Outcome::Invalid, 0, nullptr, refreshes};
}
// Leaves `refreshes` at true: a packet stopped by the dimension or life gate still counts as a
// sign of life from the client.
Row dropped(const char* name, SessionSetup setup, Bytes bytes) {
    return Row{name, std::move(setup), std::move(bytes), Outcome::Dropped};
}

// Wraps a finished row, so any outcome can be combined with a named player. The id itself is
// filled in by run(), as it is not known until the client has connected.
Row voice(Row row, Names names) {
    row.names = names;
    return row;
}

class DispatchTable : public ::testing::Test {
protected:
    void SetUp() override {
        ReceiveHooks& hooks = server.path.hooks();
        // Reads the member on every call, so a test moves time by assigning `now`.
        hooks.clock = [this] { return now; };
        // Counts each question to the guard. run() expects exactly one per packet whatever the
        // outcome, so malformed packets are judged too.
        hooks.judge_packet = [this](std::uint32_t, ENetPeer*, bool, std::size_t, std::uint64_t, PlayerSession*) {
            ++judged;
            return judge_verdict;
        };
        hooks.record_invalid_packet = [this](std::uint32_t, ENetPeer*, std::uint64_t, bool oversized) {
            // Even the client event of 65537 bytes, one over the limit of its type, must be
            // reported as a plain invalid packet and not as an oversized one.
            EXPECT_FALSE(oversized);
            ++invalid_count;
            return invalid_verdict;
        };
        // Really erases the session, because TrafficVerdicts checks that it is gone after a
        // disconnect or block.
        hooks.handle_player_quit = [this](ENetPeer* peer) {
            ++quits;
            return erase_session_of_peer(server.sessions, peer);
        };
        hooks.is_disconnecting = [this](std::uint32_t id) { return disconnecting.count(id) != 0; };
        // Copies the type byte, size and channel, so nothing refers to the packet once dispatch()
        // has returned.
        auto record = [this](const PacketContext& c) {
            handled_packets.emplace_back(c.bytes[6], c.bytes.size(), c.channel);
        };
        // Types that clients may not send get the recorder too, so one that slips through shows up
        // as handled. The counter is an int because an 8-bit one would wrap from 255 to 0 and
        // never end the loop.
        for (int type = 0; type <= 255; ++type) server.path.set_handler(std::uint8_t(type), record);
        server.path.set_hello_handler(record);
        server.path.set_device_proof_handler(record);
    }

    // Leaves the clock, the verdicts and the disconnecting set as they are; a test that changes
    // those must set them itself.
    void reset_counts() {
        judged = invalid_count = quits = 0;
        handled_packets.clear();
    }

    // Both ends live on this thread, so they have to be serviced in turn for either to make
    // progress. The outcome of the wait is not returned: callers test client.disconnected where it
    // matters.
    void pump(TestNet::RawClient& client, const std::function<bool()>& done) {
        TestNet::pump_until(
            [&] {
                client.service(1);
                server.service();
            },
            done);
    }

    // A failed ASSERT leaves only this call, so the remaining rows of the table still run, and the
    // trace names the row at fault.
    void run(const Row& row) {
        SCOPED_TRACE(row.name);
        reset_counts();
        // Must precede the connection, which stamps the new session with this time.
        now = kConnectMs;
        TestNet::RawClient client(server.port());
        ENetPeer* peer = server.connect(client);
        PlayerSession* session = server.sessions.find(peer);
        ASSERT_NE(session, nullptr);
        row.setup(*session);
        // Taken after the setup and compared as a difference, since the connection itself may have
        // left commands in the queue.
        const std::size_t queued_before = enet_list_size(&peer->outgoingCommands);

        Bytes bytes = row.bytes;
        if (row.names != Names::Nobody) {
            // The sender's id plus one serves as another player. Only bytes 7 to 10 change, so the
            // type and length checks below can still use row.bytes.
            bytes = with_field<std::uint32_t>(bytes, 7, session->player_id + (row.names == Names::Other ? 1 : 0));
        }

        now = kPacketMs;
        // Bypasses the socket: any answer stays queued on the peer until pump() services the
        // server, which lets the checks below look at it first.
        server.path.dispatch(peer, row.channel, bytes);

        // Holds for rejects as well: the session is not ended by dispatch() itself.
        ASSERT_EQ(server.sessions.find(peer), session) << "the session stays";
        EXPECT_EQ(session->last_packet_ms, row.refreshes ? kPacketMs : kConnectMs);
        EXPECT_EQ(judged, 1);
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(invalid_count, row.outcome == Outcome::Invalid ? 1 : 0);
        if (row.outcome == Outcome::Handled) {
            ASSERT_EQ(handled_packets.size(), 1u);
            EXPECT_EQ(std::get<0>(handled_packets[0]), row.bytes[6]);
            EXPECT_EQ(std::get<1>(handled_packets[0]), row.bytes.size());
            EXPECT_EQ(std::get<2>(handled_packets[0]), row.channel);
        } else {
            EXPECT_TRUE(handled_packets.empty());
        }
        if (row.outcome != Outcome::Reject) {
            EXPECT_EQ(peer->state, ENET_PEER_STATE_CONNECTED);
            EXPECT_EQ(enet_list_size(&peer->outgoingCommands), queued_before) << "nothing was sent";
            client.disconnect();
            // Finishes the disconnection before the client goes out of scope, so no live peer
            // carries over into the next row.
            pump(client, [&] { return client.disconnected; });
            return;
        }
        // In this ENet state the queued packets are delivered before the connection closes, which
        // is how the reject reaches the client ahead of the disconnection.
        EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECT_LATER);
        pump(client, [&] { return client.disconnected; });
        ASSERT_TRUE(client.disconnected);
        // The reason travels twice, as the ENet disconnect data and at byte 7 of the packet.
        EXPECT_EQ(client.disconnect_data, row.reason);
        ASSERT_EQ(client.packets.size(), 1u);
        const TestNet::ReceivedPacket& got = client.packets[0];
        EXPECT_EQ(got.channel, 1);
        EXPECT_TRUE(got.flags & ENET_PACKET_FLAG_RELIABLE);
        // Type at byte 6, reason at byte 7, and the remaining 161 bytes from byte 8 hold the
        // message. Building a string from the pointer stops at the first zero, so padding does not
        // count.
        ASSERT_EQ(got.bytes.size(), 169u);
        EXPECT_EQ(got.bytes[6], 37);
        EXPECT_EQ(got.bytes[7], row.reason);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.bytes.data() + 8)), row.message);
    }

    TestNet::ReceivePathHost server;
    std::uint64_t now = kConnectMs;
    int judged = 0;
    int invalid_count = 0;
    int quits = 0;
    // By default the guard lets everything through and an invalid packet is merely dropped, so
    // run() sees the receive path's own decisions.
    TrafficVerdict judge_verdict = TrafficVerdict::Allow;
    TrafficVerdict invalid_verdict = TrafficVerdict::Drop;
    std::set<std::uint32_t> disconnecting;
    std::vector<std::tuple<std::uint8_t, std::size_t, std::uint8_t>> handled_packets;
};

// The rows fix the order of checks: magic, then version, then type and length. A type 9 packet of
// 10 bytes with version 43 is therefore a version reject, not an invalid length. Movement must be
// exactly 67 bytes, while a client event may have 27 to 65536, both ends included.
TEST_F(DispatchTable, HeaderVersionTypeAndLength) {
    const Row rows[] = {
        invalid("1 byte", pending, Bytes{0x51}),
        invalid("6 bytes", joined, game_packet(3, 6)),
        invalid("wrong magic does not refresh the session", joined, game_packet(3, 67, 42, 0x504D4C52)),
        reject("version 41 from a pending peer", pending, game_packet(3, 67, 41), 1, kVersionMismatch, false),
        reject("version 43 is checked before the length", joined, game_packet(9, 10, 43), 1, kVersionMismatch, false),
        invalid("type 0", joined, game_packet(0, 7)),
        invalid("type 66 (server only)", joined, game_packet(66, 86)),
        invalid("type 2 (server to client)", joined, game_packet(2, 31)),
        invalid("type 10 (stream-in copy)", joined, game_packet(10, 92)),
        invalid("type 200", joined, game_packet(200, 40)),
        invalid("movement of 66 bytes", joined, game_packet(3, 66)),
        invalid("movement of 68 bytes", joined, game_packet(3, 68)),
        invalid("client event of 26 bytes", joined, game_packet(18, 26)),
        invalid("client event of 65537 bytes", joined, game_packet(18, 65537)),
        handled("client event of 27 bytes", joined, game_packet(18, 27)),
        handled("client event of 65536 bytes", joined, game_packet(18, 65536)),
        invalid("hello of 128 bytes", pending, game_packet(1, 128)),
    };
    for (const Row& row : rows) run(row);
}

// Hello (type 1) and device proof (type 59) are accepted only until the session has joined; other
// types only afterwards.
TEST_F(DispatchTable, AdmissionGate) {
    const Row rows[] = {
        reject("movement before the hello", pending, movement(1), 2, kHelloRequired),
        reject("client event before the hello", pending, game_packet(18, 40), 2, kHelloRequired),
        reject("movement while a challenge is outstanding", challenge, movement(1), 2, kProofRequired),
        handled("hello of a pending session", pending, game_packet(1, 129)),
        handled("device proof of a pending session", challenge, game_packet(59, 111)),
        reject("hello after admission", joined, game_packet(1, 129), 2, kHandshakeDone),
        reject("device proof after admission", joined, game_packet(59, 111), 2, kHandshakeDone),
        reject("version mismatch after admission", joined, game_packet(9, 36, 41), 1, kVersionMismatch, false),
    };
    for (const Row& row : rows) run(row);
}

// Sequences are compared by wrapped difference. With 0xFFFFFFF0 acknowledged, 5 is 21 steps ahead
// and passes; with 5 acknowledged, 0xFFFFFFF0 is 21 steps behind and is dropped. An equal sequence
// is dropped too. The life gate stops spells and ranged attacks but lets consumable requests
// through.
TEST_F(DispatchTable, DimensionAndLifeGates) {
    const SessionSetup in_transition = all({joined, transition});
    const SessionSetup downed = all({joined, life(kLifeDowned)});
    const SessionSetup dead = all({joined, life(kLifeDead)});
    const Row rows[] = {
        dropped("melee attack during a transition", in_transition, game_packet(11, 31)),
        dropped("movement during a transition", in_transition, movement(9)),
        dropped("monster hit during a transition", in_transition, game_packet(52, 51)),
        dropped("spell cast during a transition", in_transition, game_packet(20, 82)),
        voice(handled("voice state during a transition", in_transition, game_packet(56, 39)), Names::Sender),
        handled("client event during a transition", in_transition, game_packet(18, 27)),
        handled("equipment during a transition", in_transition, game_packet(9, 36)),
        handled("sequence report during a transition", in_transition, game_packet(13, 55)),
        handled("appearance during a transition", in_transition, game_packet(33, 38)),
        dropped("snapshot at the acknowledged sequence", all({joined, barrier(100)}), movement(100)),
        dropped("snapshot before the acknowledged sequence", all({joined, barrier(100)}), movement(50)),
        handled("snapshot after the acknowledged sequence", all({joined, barrier(100)}), movement(101)),
        handled("snapshot past the wrap of the sequence", all({joined, barrier(0xFFFFFFF0u)}), movement(5)),
        dropped("snapshot far behind across the wrap", all({joined, barrier(5)}), movement(0xFFFFFFF0u)),
        handled("no barrier before the first dimension change", joined, movement(0)),
        dropped("downed spell cast", downed, game_packet(20, 82)),
        dropped("downed spell aim", downed, game_packet(22, 69)),
        dropped("downed spell projectile input", downed, game_packet(28, 55)),
        dropped("downed ranged shot", downed, game_packet(40, 77)),
        dropped("downed ranged aim", downed, game_packet(42, 63)),
        dropped("downed ranged projectile input", downed, game_packet(47, 55)),
        handled("downed consumable request", downed, game_packet(29, 40)),
        handled("downed melee attack", downed, game_packet(11, 31)),
        dropped("dead ranged shot", dead, game_packet(40, 77)),
        handled("dead consumable request", dead, game_packet(29, 40)),
        handled("alive ranged shot", joined, game_packet(40, 77)),
    };
    for (const Row& row : rows) run(row);
}

TEST_F(DispatchTable, PerTypeChecks) {
    const Row rows[] = {
        voice(invalid("voice state naming another player", joined, game_packet(56, 39), true), Names::Other),
        voice(handled("voice state of the sender", joined, game_packet(56, 39)), Names::Sender),
        handled("position acknowledgement on channel 0 reaches its handler", joined, game_packet(62, 31), 0),
        handled("world item pickup", joined, game_packet(50, 35)),
        handled("stream resync request", joined, game_packet(31, 23)),
    };
    for (const Row& row : rows) run(row);
}

TEST_F(DispatchTable, PeerWithoutSessionOrWithQueuedDisconnection) {
    reset_counts();
    TestNet::RawClient client(server.port());
    ENetPeer* peer = server.connect(client);
    // The ENet connection stays up, so the peer is valid but has no session.
    server.sessions.erase(peer);

    server.path.dispatch(peer, 1, movement(1));
    EXPECT_EQ(judged, 1);
    EXPECT_EQ(invalid_count, 0) << "a well-formed packet without a session is only dropped";
    // A magic of 0 fails the header check, which does not depend on a session.
    server.path.dispatch(peer, 1, game_packet(3, 67, 42, 0));
    EXPECT_EQ(invalid_count, 1) << "a malformed one is still counted";
    EXPECT_TRUE(handled_packets.empty());

    reset_counts();
    TestNet::RawClient second(server.port());
    ENetPeer* leaving = server.connect(second);
    PlayerSession& session = *server.sessions.find(leaving);
    joined(session);
    // The hook is asked by player id, so the id must be in the set before the packets are
    // dispatched.
    disconnecting.insert(session.player_id);
    server.path.dispatch(leaving, 1, game_packet(9, 36));
    // Too short to hold a header, yet not counted: the disconnecting check comes before any look
    // at the bytes.
    server.path.dispatch(leaving, 1, Bytes{1, 2});
    EXPECT_EQ(judged, 0) << "dropped before the traffic guard";
    EXPECT_EQ(invalid_count, 0);
    EXPECT_TRUE(handled_packets.empty());
}

// Disconnect and Block must have the same effect here, whether they come from judging the packet
// or from counting it as invalid: one quit, the session erased and the peer reset.
TEST_F(DispatchTable, TrafficVerdicts) {
    struct Case {
        const char* name;
        TrafficVerdict judge;
        TrafficVerdict on_invalid;
        Bytes bytes;
        bool quit_and_reset;
        bool refreshes;
    };
    // Type 9 needs 36 bytes, so the 35-byte packets fail on length alone and reach the second
    // verdict.
    const Case cases[] = {
        {"guard drops", TrafficVerdict::Drop, TrafficVerdict::Drop, game_packet(9, 36), false, false},
        {"guard disconnects", TrafficVerdict::Disconnect, TrafficVerdict::Drop, game_packet(9, 36), true, false},
        {"blocked address, even a valid packet", TrafficVerdict::Block, TrafficVerdict::Drop, game_packet(9, 36), true,
         false},
        {"short packet counted into a disconnect", TrafficVerdict::Allow, TrafficVerdict::Disconnect, Bytes{1, 2, 3},
         true, false},
        {"bad length counted into a block", TrafficVerdict::Allow, TrafficVerdict::Block, game_packet(9, 35), true,
         false},
        {"invalid packet only dropped", TrafficVerdict::Allow, TrafficVerdict::Drop, game_packet(9, 35), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_counts();
        judge_verdict = c.judge;
        invalid_verdict = c.on_invalid;
        now = kConnectMs;
        TestNet::RawClient client(server.port());
        ENetPeer* peer = server.connect(client);
        joined(*server.sessions.find(peer));
        now = kPacketMs;
        server.path.dispatch(peer, 1, c.bytes);
        EXPECT_TRUE(handled_packets.empty());
        EXPECT_EQ(quits, c.quit_and_reset ? 1 : 0);
        if (c.quit_and_reset) {
            EXPECT_EQ(server.sessions.find(peer), nullptr);
            // Already disconnected without any pumping: the peer is reset on the spot, so there is
            // no farewell to wait for.
            EXPECT_EQ(peer->state, ENET_PEER_STATE_DISCONNECTED);
        } else {
            ASSERT_NE(server.sessions.find(peer), nullptr);
            EXPECT_EQ(server.sessions.find(peer)->last_packet_ms, kConnectMs);
            EXPECT_EQ(peer->state, ENET_PEER_STATE_CONNECTED);
            client.disconnect();
            pump(client, [&] { return client.disconnected; });
        }
    }
}

// One session takes all types in turn without a reset, so the handled list must grow by exactly
// one per packet. A type handled twice or not at all stops the test at once.
TEST_F(DispatchTable, EveryClientTypeReachesItsHandlerAndNoOther) {
    // Types with their own entry points (1, 32, 39, 59, 65) are covered by their own tests.
    const std::set<int> own_entry = {1, 32, 39, 59, 65};
    reset_counts();
    TestNet::RawClient client(server.port());
    ENetPeer* peer = server.connect(client);
    PlayerSession& session = *server.sessions.find(peer);
    joined(session);
    int expected = 0;
    for (const Net::PacketTypeInfo& info : Net::kPacketTypes) {
        if (!info.from_client || own_entry.count(info.type)) continue;
        // The minimum length is valid for every type, so the packet cannot fail on size.
        Bytes bytes = game_packet(info.type, info.min_length);
        // A voice state has to name its sender, or it would be counted as invalid.
        if (info.type == 56) bytes = with_field<std::uint32_t>(bytes, 7, session.player_id);
        server.path.dispatch(peer, 1, bytes);
        ++expected;
        ASSERT_EQ(handled_packets.size(), std::size_t(expected)) << int(info.type);
        EXPECT_EQ(std::get<0>(handled_packets.back()), info.type);
    }
    // Guards against a table that silently loses entries; adding a client type to kPacketTypes
    // means raising this number.
    EXPECT_EQ(expected, 23);
    EXPECT_EQ(invalid_count, 0);
}

}  // namespace
}  // namespace QELMP::Server
