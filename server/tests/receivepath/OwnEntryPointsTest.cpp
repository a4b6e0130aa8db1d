// The client types the receive path looks into itself before (or instead of) a handler: world
// environment acknowledgements, mechanism requests and player names. These send nothing, so a
// peer record in the connected state stands in for a network peer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sessions/ReceivePath.h"
#include "protocol/sessions/PlayerSession.h"
#include "support/EnetLoopback.h"

namespace QELMP::Server {
namespace {

using TestNet::game_packet;
using TestNet::with_field;
using Bytes = std::vector<std::uint8_t>;

// Gives each test a fresh ReceivePath over a fresh session map holding one joined session. The
// path is built from sessions, so sessions has to stay declared before it. The session pointer
// leads into the map, so a test that erased the peer's entry could no longer use it.
class OwnEntryPoints : public ::testing::Test {
protected:
    // Sets by hand the state the path looks for in a joined player. The id 7 goes in twice, into
    // the session and into the peer's user data, and the two must agree. The clock hook reads the
    // now member at each call, so expected times can be written relative to it.
    void SetUp() override {
        peer.state = ENET_PEER_STATE_CONNECTED;
        session = &sessions.find_or_create(&peer);
        session->player_id = 7;
        session->joined = true;
        set_peer_player_id(&peer, 7);
        path.hooks().clock = [this] { return now; };
    }

    void send(const Bytes& bytes) { path.dispatch(&peer, 1, bytes); }

    ENetPeer peer{};
    PlayerSessionMap sessions;
    ReceivePath path{sessions, ConnectSettings{}};
    PlayerSession* session = nullptr;
    // Far enough above zero that the unsigned subtractions in the tests cannot wrap: now - 2001 is
    // 97999.
    std::uint64_t now = 100000;
};

// Builds a type 39 packet of 27 bytes. The fields follow each other without a gap from byte 7,
// right after the type byte at 6: 4 + 4 + 8 + 1 + 1 + 2 bytes end exactly at 27. Nothing is
// checked here, so a test can pass values outside the bounds.
Bytes environment_ack(std::uint32_t player, std::uint32_t revision, std::uint8_t weather, std::uint8_t small,
                      std::uint16_t minute) {
    Bytes bytes = game_packet(39, 27);
    bytes = with_field<std::uint32_t>(bytes, 7, player);
    bytes = with_field<std::uint32_t>(bytes, 11, revision);
    // Eight different bytes, so a wrong offset or byte order would show in the value that is read
    // back.
    bytes = with_field<std::uint64_t>(bytes, 15, 0x1122334455667788ull);
    bytes = with_field<std::uint8_t>(bytes, 23, weather);
    bytes = with_field<std::uint8_t>(bytes, 24, small);
    return with_field<std::uint16_t>(bytes, 25, minute);
}

// The limits are revision 1 up to the source's current one, weather up to 42, small value up to 7,
// minute up to 1439 (24 * 60 - 1) and the sender's own player id.
TEST_F(OwnEntryPoints, WorldEnvironmentAcknowledgementIsKeptOnlyWithinBounds) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool kept;
    };
    // The first row sits on three upper limits at once and the second on the lower ones. Every
    // refused row breaks a single rule and is in bounds otherwise, so a failure points at that
    // rule.
    const Case cases[] = {
        {"valid", environment_ack(7, 5, 42, 7, 1439), true},
        {"the current revision", environment_ack(7, 9, 0, 0, 0), true},
        {"another player's id", environment_ack(8, 5, 1, 1, 60), false},
        {"revision 0", environment_ack(7, 0, 1, 1, 60), false},
        {"newer than the clock", environment_ack(7, 10, 1, 1, 60), false},
        {"weather index 43", environment_ack(7, 5, 43, 1, 60), false},
        {"small value 8", environment_ack(7, 5, 1, 8, 60), false},
        {"minute 1440", environment_ack(7, 5, 1, 1, 1440), false},
    };
    // With 9 as the current revision, 9 is still accepted and 10 is not.
    path.set_world_revision_source([] { return 9u; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset the acknowledgement kept by an earlier row would make a refused row
        // look kept.
        session->environment_ack = EnvironmentAck{};
        send(c.bytes);
        const EnvironmentAck& ack = session->environment_ack;
        EXPECT_EQ(ack.valid, c.kept);
        // For a refused row only the valid flag is of interest; the other members have nothing to
        // be compared with.
        if (!c.kept) continue;
        EXPECT_EQ(ack.revision, Net::load_le<std::uint32_t>(c.bytes.data() + 11));
        EXPECT_EQ(ack.client_value, 0x1122334455667788ull);
        EXPECT_EQ(ack.received_ms, now);
        EXPECT_EQ(ack.weather, c.bytes[23]);
        EXPECT_EQ(ack.small_value, c.bytes[24]);
        EXPECT_EQ(ack.minute_of_day, Net::load_le<std::uint16_t>(c.bytes.data() + 25));
    }
}

// All values are within the bounds of the test above, but no revision source is set, so revision 1
// has nothing to be measured against and the acknowledgement is dropped.
TEST_F(OwnEntryPoints, WithoutAWorldClockNoAcknowledgementIsKept) {
    send(environment_ack(7, 1, 1, 1, 1));
    EXPECT_FALSE(session->environment_ack.valid);
}

// Builds a type 65 packet of 52 bytes and sets four fields by raw offset. The remaining bytes stay
// as game_packet makes them.
Bytes mechanism_request(std::uint64_t object, std::uint64_t revision, std::uint8_t to, std::uint8_t operation) {
    Bytes bytes = game_packet(65, 52);
    bytes = with_field<std::uint64_t>(bytes, 23, object);
    bytes = with_field<std::uint64_t>(bytes, 31, revision);
    bytes = with_field<std::uint8_t>(bytes, 48, to);
    return with_field<std::uint8_t>(bytes, 50, operation);
}

// An ineligible request still reaches the handler; the path only reports its verdict in
// may_operate. That is true with a snapshot 0 to 2000 ms old, no queued position command and a
// living player. The handler's own answer ends up as accepted= in the log line.
TEST_F(OwnEntryPoints, MechanismRequestEligibilityAndLogLine) {
    std::optional<MechanismRequester> seen;
    std::uint64_t seen_now = 0;
    path.set_mechanism_handler(
        [&](const Net::MechanismRequestPacket& request, std::uint64_t at, const MechanismRequester& requester) {
            seen = requester;
            seen_now = at;
            return request.get(Net::MechanismRequestPacket::to_state) == 1;
        });
    session->has_snapshot = true;
    // All three coordinates are exact in binary floating point, so they compare equal after the
    // conversion from float without a tolerance.
    session->snapshot.set(Net::PlayerMovementPacket::x, 1.5f);
    session->snapshot.set(Net::PlayerMovementPacket::y, -2.0f);
    session->snapshot.set(Net::PlayerMovementPacket::z, 300.25f);

    struct Case {
        const char* name;
        std::uint64_t snapshot_ms;
        bool command_queued;
        std::uint8_t life;
        bool eligible;
    };
    // With now at 100000, a snapshot from 98000 is just young enough and one from 97999 is too
    // old. A snapshot from 100001 has no valid age: the unsigned difference would wrap to a huge
    // number.
    const Case cases[] = {
        {"fresh snapshot", now - 10, false, kLifeAlive, true},
        {"snapshot exactly 2000 ms old", now - 2000, false, kLifeAlive, true},
        {"snapshot 2001 ms old", now - 2001, false, kLifeAlive, false},
        {"snapshot from the future", now + 1, false, kLifeAlive, false},
        {"position command queued", now - 10, true, kLifeAlive, false},
        {"downed", now - 10, false, kLifeDowned, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session->snapshot_ms = c.snapshot_ms;
        // The queue has to be emptied for each row, or the command of the fifth row would make the
        // sixth ineligible and hide whether the downed state does so.
        session->position_commands.clear();
        if (c.command_queued) session->position_commands.push_back(PositionCommand{});
        session->state_images.life_state.set(Net::PlayerLifeStatePacket::state, c.life);
        // Emptied so that a request which never reaches the handler is noticed instead of being
        // judged by the previous row's values.
        seen.reset();
        send(mechanism_request(1, 2, 0, 0));
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->may_operate, c.eligible);
        EXPECT_EQ(seen->player_id, 7u);
        EXPECT_EQ(seen->x, 1.5);
        EXPECT_EQ(seen->y, -2.0);
        EXPECT_EQ(seen->z, 300.25);
        EXPECT_EQ(seen_now, now);
    }

    // The last row left the player downed. Undoing that leaves the missing snapshot as the only
    // reason for a refusal.
    session->has_snapshot = false;
    session->state_images.life_state.set(Net::PlayerLifeStatePacket::state, kLifeAlive);
    session->position_commands.clear();
    seen.reset();
    // Capturing starts after the loop, so its lines are not part of the exact comparison below.
    // The object id is expected as 16 hex digits and the revision as a decimal number.
    testing::internal::CaptureStdout();
    send(mechanism_request(0x4a61dec9a00c9f9cull, 12, 1, 1));
    const std::string line = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(seen->may_operate) << "no snapshot";
    EXPECT_EQ(line, "[mechanism-sync] player=7 object=4a61dec9a00c9f9c revision=12 step=1 busy=1 accepted=1\n");
}

// The limit applies to the log alone: all 4100 requests are handled. The object id equals the loop
// counter, so the last line written is for 4095 (hex fff) and 4096 (hex 1000) is the first one
// left out.
TEST_F(OwnEntryPoints, MechanismLogStopsAfter4096Lines) {
    int handled = 0;
    path.set_mechanism_handler([&](const Net::MechanismRequestPacket&, std::uint64_t, const MechanismRequester&) {
        ++handled;
        return false;
    });
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4100; ++i) send(mechanism_request(std::uint64_t(i), 0, 0, 0));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(handled, 4100);
    std::size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    EXPECT_EQ(lines, 4096u);
    EXPECT_NE(out.find("object=0000000000000fff revision=0 step=0 busy=0 accepted=0\n"), std::string::npos);
    EXPECT_EQ(out.find("object=0000000000001000"), std::string::npos);
}

// The name field takes bytes 11 to 27, which is 17 characters. The second loop condition cuts a
// longer name there; a shorter one is ended by the first zero behind it.
Bytes player_name(const std::string& name) {
    Bytes bytes = game_packet(32, 28);
    for (std::size_t i = 0; i < name.size() && 11 + i < bytes.size(); ++i) bytes[11 + i] = std::uint8_t(name[i]);
    return bytes;
}

// The first callback decides on the name and the second runs only after a refusal. The accepted
// name therefore leaves no line and no resend, the refused one exactly one of each.
TEST_F(OwnEntryPoints, PlayerNameRefusalResendsTheNameAndLogs) {
    std::vector<std::string> requested;
    int resent = 0;
    bool accept = true;
    path.set_name_change(
        [&](PlayerSession& s, std::string_view name) {
            EXPECT_EQ(&s, session);
            // The view is copied because the packet is a temporary in the send call and is gone
            // when the names are compared.
            requested.emplace_back(name);
            return accept;
        },
        [&](ENetPeer* p, PlayerSession& s) {
            EXPECT_EQ(p, &peer);
            EXPECT_EQ(&s, session);
            ++resent;
        });

    testing::internal::CaptureStdout();
    send(player_name("Diego"));
    // The callback captured accept by reference, so this changes its answer for the next packet.
    accept = false;
    send(player_name("ABCDEFGHIJKLMNOPQ"));  // fills all 17 bytes: no terminating zero
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(requested.size(), 2u);
    EXPECT_EQ(requested[0], "Diego");
    EXPECT_EQ(requested[1], "ABCDEFGHIJKLMNOPQ");
    EXPECT_EQ(resent, 1);
    EXPECT_EQ(out, "PLAYER_NAME_REJECTED player=7\n");
}

// set_handler reports a refusal by returning false. The first list holds the types the path
// handles itself, the second holds numbers that are not client types, and type 3 is an ordinary
// client type that can be taken.
TEST_F(OwnEntryPoints, OwnEntryTypesCannotBeTakenByGenericHandlers) {
    for (int type : {1, 32, 39, 59, 65})
        EXPECT_FALSE(path.set_handler(std::uint8_t(type), [](const PacketContext&) {}));
    for (int type : {0, 2, 10, 37, 66, 67, 255})
        EXPECT_FALSE(path.set_handler(std::uint8_t(type), [](const PacketContext&) {}));
    EXPECT_TRUE(path.set_handler(3, [](const PacketContext&) {}));
}

// typed_handler turns the dispatched bytes into a record before the callback sees them. The number
// written at byte 11 must come back through the named field; sequence starts at 0, so a handler
// that is never called fails too.
TEST_F(OwnEntryPoints, TypedHandlersReadTheCheckedRecord) {
    std::uint32_t sequence = 0;
    path.set_handler(3, typed_handler<Net::PlayerMovementPacket>(
                            [&](const PacketContext&, const Net::PlayerMovementPacket& packet) {
                                sequence = packet.get(Net::PlayerMovementPacket::sequence);
                            }));
    send(with_field<std::uint32_t>(game_packet(3, 67), 11, 4242));
    EXPECT_EQ(sequence, 4242u);
}

}  // namespace
}  // namespace QELMP::Server
