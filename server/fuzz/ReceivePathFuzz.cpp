// Fuzzes the receive path with arbitrary datagrams from a real loopback ENet peer whose session
// is put into a state chosen by the input, and traps on any packet that reaches a handler it
// must not reach.
//
// Input: byte 0 session state bits, byte 1 verdicts and channel, bytes 2..5 the acknowledged
// movement sequence, the rest the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/sessions/ReceivePath.h"
#include "protocol/packets/Packets.h"
#include "protocol/sessions/PlayerSession.h"
#include "support/EnetLoopback.h"

namespace {

using namespace QELMP;
using Server::PlayerSession;
using Server::TrafficVerdict;

// Inputs shorter than this are skipped, and one of exactly six bytes dispatches an empty datagram.
constexpr std::size_t kControlBytes = 6;

struct Control {
    bool joined, challenge, transition, dimension_changed, disconnecting, no_session;
    std::uint8_t life;
    TrafficVerdict judge, on_invalid;
    std::uint8_t channel;
    std::uint32_t ack_sequence;
};

// Reads bytes 0 to 5 without a size check, so the caller must have rejected anything shorter than
// kControlBytes.
Control read_control(const std::uint8_t* data) {
    Control c{};
    c.joined = data[0] & 0x01;
    c.challenge = data[0] & 0x02;
    c.transition = data[0] & 0x04;
    c.dimension_changed = data[0] & 0x08;
    // The shift keeps all four upper bits, so the two bits used below also move this value: 0x40
    // gives 4 % 3 = 1, and 0x50 gives 5 % 3 = 2. The result stays within 0 to 2.
    c.life = (data[0] >> 4) % 3;
    c.disconnecting = (data[0] & 0x40) && (data[0] & 0x80);  // rare: it drops everything
    // Bit 7 alone removes the session, while bits 6 and 7 together mean disconnecting, so the two
    // states never occur in the same input.
    c.no_session = (data[0] & 0x80) && !(data[0] & 0x40);
    // Mostly allow, so that the checks behind the guard get exercised.
    const std::uint8_t judge = data[1] & 0x07;
    // Of the eight values, 0 to 4 allow the packet, and 5, 6 and 7 become the enum values 1, 2 and
    // 3.
    c.judge = judge < 5 ? TrafficVerdict::Allow : static_cast<TrafficVerdict>(judge - 4);
    // Adding 1 keeps the result within the enum values 1 to 3. The two bits 0 and 3 both give 1.
    c.on_invalid = static_cast<TrafficVerdict>(1 + ((data[1] >> 3) % 3));
    c.channel = (data[1] >> 5) % 3;
    c.ack_sequence = Net::load_le<std::uint32_t>(data + 2);
    return c;
}

// Aborting is what makes the fuzzer report the current input as a crash and keep it.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "receive path invariant broken: %s\n", what);
    std::abort();
}

// Holds one ENet connection that is reused from input to input. The session is rebuilt for each
// run, and the connection is replaced only when an earlier input left the peer unconnected.
struct Harness {
    ENetHost* server = nullptr;
    TestNet::RawClient* client = nullptr;
    ENetPeer* peer = nullptr;  // the server-side peer of the client
    Server::PlayerSessionMap sessions;
    // Built from sessions, so sessions must stay declared above it: members are initialised in
    // declaration order.
    Server::ReceivePath path{sessions, Server::ConnectSettings{}};
    Control control{};
    // Nothing advances this clock, so a replayed input sees the same time.
    std::uint64_t now = 50000;
    bool quit_called = false;

    Harness() {
        TestNet::ensure_enet();
        // The port stays 0, so the system picks a free one, and connect() reads the choice back
        // from server->address.
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        server = enet_host_create(&address, 4, Net::kGameChannelCount, 0, 0);
        if (server == nullptr) fail("no game host");
        install_hooks();
        connect();
    }

    void install_hooks() {
        Server::ReceiveHooks& hooks = path.hooks();
        hooks.clock = [this] { return now; };
        hooks.judge_packet = [this](std::uint32_t, ENetPeer*, bool, std::size_t, std::uint64_t, PlayerSession*) {
            return control.judge;
        };
        hooks.record_invalid_packet = [this](std::uint32_t, ENetPeer*, std::uint64_t, bool) {
            return control.on_invalid;
        };
        // Erases the session and notes the call, so that run() can compare the verdict with what
        // was really torn down.
        hooks.handle_player_quit = [this](ENetPeer* p) {
            quit_called = true;
            return Server::erase_session_of_peer(sessions, p);
        };
        hooks.is_disconnecting = [this](std::uint32_t) { return control.disconnecting; };

        // One check serves every packet type. It repeats the conditions the path should have
        // enforced, reading them from the session as the handler receives it.
        auto check = [](const Server::PacketContext& c) {
            const std::uint8_t type = c.bytes[6];
            if (!Net::client_packet_length_ok(type, c.bytes.size())) fail("unchecked length reached a handler");
            if (!c.session.joined) fail("pending session reached a gameplay handler");
            if (c.session.dimension_transition_pending && Net::in_dimension_transition_drop_set(type)) {
                fail("transition drop set reached a handler");
            }
            if (Net::is_alive_only_type(type) && c.session.life_state() != Server::kLifeAlive) {
                fail("alive-only type reached a handler while not alive");
            }
            if (type == 56 && Net::load_le<std::uint32_t>(c.bytes.data() + 7) != c.session.player_id) {
                fail("foreign voice state reached its handler");
            }
        };
        // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the
        // loop.
        for (int type = 0; type <= 255; ++type) path.set_handler(std::uint8_t(type), check);
        // Builds a handler that accepts only a session that has not joined, and only the given
        // type at its exact length.
        auto pending_only = [](std::uint8_t type, std::size_t length) {
            return [type, length](const Server::PacketContext& c) {
                if (c.session.joined) fail("joined session reached the handshake");
                if (c.bytes.size() != length || c.bytes[6] != type) fail("wrong handshake packet");
            };
        };
        path.set_hello_handler(pending_only(1, 129));
        path.set_device_proof_handler(pending_only(59, 111));
        // Accepts names of even length, so inputs reach both outcomes: four bytes pass, three are
        // refused.
        path.set_name_change([](PlayerSession&, std::string_view name) { return name.size() % 2 == 0; },
                             [](ENetPeer*, PlayerSession&) {});
        path.set_mechanism_handler(
            [](const Net::MechanismRequestPacket&, std::uint64_t, const Server::MechanismRequester&) { return true; });
        path.set_world_revision_source([] { return 1000u; });
    }

    // Makes the first connection and every later one. The old session is erased while its peer
    // pointer still serves as the key, before ENet can give that slot to the new connection.
    void connect() {
        if (peer != nullptr) {
            sessions.erase(peer);
            enet_peer_reset(peer);  // frees the slot of a peer that a reject left disconnecting
        }
        delete client;
        client = new TestNet::RawClient(server->address.port);
        // Cleared so that the wait below ends on the new connect event and not on the old pointer.
        peer = nullptr;
        // Both ends live on this thread, so each step must service the client and the server in
        // turn or the handshake would stall.
        const bool ok = TestNet::pump_until(
            [this] {
                client->service(0);
                ENetEvent event;
                while (enet_host_service(server, &event, 0) > 0) {
                    if (event.type == ENET_EVENT_TYPE_CONNECT) peer = event.peer;
                    if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
                }
            },
            [this] { return client->connected && peer != nullptr; }, 5000);
        if (!ok) fail("loopback connection failed");
    }

    // Drains both hosts so that queued packets do not pile up between inputs.
    void drain() {
        client->packets.clear();
        client->service(0);
        ENetEvent event;
        while (enet_host_service(server, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        }
    }

    void prepare_session() {
        // Erased first, so that find_or_create makes a new session and no field carries over from
        // the previous input.
        sessions.erase(peer);
        if (control.no_session) return;
        PlayerSession& session = sessions.find_or_create(peer);
        session.player_id = 1;
        session.joined = control.joined;
        // The peer carries the id only once joined, whereas session.player_id is 1 in either case.
        Server::set_peer_player_id(peer, control.joined ? 1 : 0);
        session.hello_accepted = control.challenge;
        session.challenge_outstanding = control.challenge;
        session.dimension_transition_pending = control.transition;
        session.dimension_revision = control.dimension_changed ? 1 : 0;
        session.dimension_ack_sequence = control.ack_sequence;
        session.state_images.life_state.set(Net::PlayerLifeStatePacket::state, control.life);
    }

    void run(const std::uint8_t* data, std::size_t size) {
        if (size < kControlBytes) return;
        control = read_control(data);
        // Must come before prepare_session(), which keys the session by the peer that connect()
        // may replace.
        if (peer == nullptr || peer->state != ENET_PEER_STATE_CONNECTED) connect();
        prepare_session();
        quit_called = false;
        const std::size_t length = size - kControlBytes;
        // A heap copy of exactly the datagram, so reads past its end are caught.
        std::vector<std::uint8_t> datagram(data + kControlBytes, data + size);
        path.dispatch(peer, control.channel, std::span<const std::uint8_t>(datagram.data(), length));

        // Neither the session nor the datagram is consulted here, so a hard verdict must lead to a
        // quit even with no session or an empty packet. Only a disconnecting player is exempt.
        const bool hard = control.judge == TrafficVerdict::Disconnect || control.judge == TrafficVerdict::Block;
        if (hard && !control.disconnecting && !quit_called) fail("hard verdict without a player quit");
        // A quit has two halves, the session's removal and the peer's reset, and either one
        // missing is a failure.
        if (quit_called && (sessions.find(peer) != nullptr || peer->state != ENET_PEER_STATE_DISCONNECTED)) {
            fail("player quit without a peer reset");
        }
        drain();
    }
};

}  // namespace

// Only stdout is redirected, so the messages fail() writes to stderr still appear.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The path's log lines would drown the fuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

// The harness is created on the first input and kept until the process ends, which spares each
// input a new ENet handshake.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    harness->run(data, size);
    return 0;
}
