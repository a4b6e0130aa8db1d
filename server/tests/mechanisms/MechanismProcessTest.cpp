// Mechanisms and world objects in the running server: two real test clients at the old camp's
// winch move the gate through it, one of them with a stale request that is rolled back; a late
// joiner is streamed the gate's state. World object queries and changes reach every player, and a
// change raises "onWorldObjectStateChange" in the resource.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admission/RunningServer.h"
#include "relay/RelayClients.h"

namespace QELMP::Test {
namespace {

using RelayTest::read_at;

// The same id appears in hex inside the log lines that the gate test waits for, so a change here
// must be made in those strings too.
constexpr std::uint64_t kGate = 0x4a61dec9a00c9f9cull;
constexpr std::uint64_t kWinch = 0x5e258dbf95fb6cb6ull;
// Pia reports exactly this point and Vic one 50 units further along x, so both are close enough to
// the winch to work it and close enough to each other to be streamed in.
constexpr float kWinchX = 118822.37f, kWinchY = -97583.58f, kWinchZ = -5075.29f;

// The handler turns ms into the truth of "ms > 0" because the server's clock value can't be
// predicted. That leaves a line of fixed text, such as "object 77 1 false true true" and the
// player id, which the test can search for in the server's output.
constexpr const char* kScript = R"(
addEventHandler("onWorldObjectStateChange", root, function(id, kind, first, second, ms, player)
    print("object " .. id .. " " .. tostring(kind) .. " " .. tostring(first) .. " " .. tostring(second) .. " " ..
          tostring(ms > 0) .. " " .. tostring(player))
end)
)";

// The defaults describe the first move of an untouched gate, from 0 to 1 at revision 0. A plain {}
// is therefore a valid first request, and Vic's stale one only needs another sequence number.
struct GateRequest {
    std::uint64_t sequence = 1;
    std::uint64_t revision = 0;
    std::uint8_t from = 0, to = 1;
};

// Writes the fields at fixed byte offsets instead of using the server's packet class, so the test
// also pins the layout: tag at 7, sequence at 15, object at 23, seen revision at 31, linked object
// at 39, then the from state, the to state and the state count. The winch is named as the linked
// object because the gate can't be moved without it.
std::vector<std::uint8_t> gate_request(std::uint64_t tag, const GateRequest& r) {
    std::vector<std::uint8_t> bytes = build_packet(65, 52);
    std::memcpy(bytes.data() + 7, &tag, 8);
    std::memcpy(bytes.data() + 15, &r.sequence, 8);
    std::memcpy(bytes.data() + 23, &kGate, 8);
    std::memcpy(bytes.data() + 31, &r.revision, 8);
    std::memcpy(bytes.data() + 39, &kWinch, 8);
    bytes[47] = r.from;
    bytes[48] = r.to;
    bytes[49] = 5;
    return bytes;
}

// In the state byte, 1 and 2 are the two flags of the object and 4 marks a query. So 4 | 1 asks
// about an object and proposes flag 1 should it be unknown, while a plain 2 is a change. Bytes 15
// to 22 are not filled in here.
std::vector<std::uint8_t> object_request(std::uint32_t player, std::uint32_t sequence, std::uint64_t object,
                                         std::uint8_t type, std::uint8_t state) {
    std::vector<std::uint8_t> bytes = build_packet(34, 33);
    std::memcpy(bytes.data() + 7, &player, 4);
    std::memcpy(bytes.data() + 11, &sequence, 4);
    std::memcpy(bytes.data() + 23, &object, 8);
    bytes[31] = type;
    bytes[32] = state;
    return bytes;
}

// Keeps the order of client.packets, so front() is the earliest match and back() the latest. The
// matches are copies and stay usable while the client goes on receiving. The object id sits at
// offset 23 both in gate states (type 66) and in world object states (type 35).
std::vector<ReceivedPacket> of_type_about(const TestClient& client, std::uint8_t type, std::size_t id_offset,
                                          std::uint64_t id) {
    std::vector<ReceivedPacket> found;
    for (const ReceivedPacket& packet : client.packets) {
        if (packet.type() == type && read_at<std::uint64_t>(packet, id_offset) == id) found.push_back(packet);
    }
    return found;
}

// SetUp starts a server of its own for each test, so revisions and known objects begin afresh. The
// member late stays empty until a test joins a third player.
class MechanismProcess : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<RunningServer>(
            [](TestSupport::ServerFolder& folder) {
                const auto dir = folder.dir() / "resources" / "camp";
                TestSupport::write_file(dir / "scripts.xml",
                                        "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
                TestSupport::write_file(dir / "server.lua", kScript);
            },
            "[resources]\nautostart = camp\n");
        // A fatal failure here skips the test body, but gtest still runs TearDown, which is why
        // that method checks the pointers before it asks the server to quit.
        ASSERT_TRUE(server->ready) << server->child->output();
        pia = server->join("Pia");
        vic = server->join("Vic");
        pia_id = RunningServer::own_id(*pia);
        vic_id = RunningServer::own_id(*vic);
        // A request must carry its sender's own tag. Tags that were zero or shared would make the
        // later comparisons per recipient meaningless.
        ASSERT_NE(RunningServer::mechanism_tag(*pia), 0u);
        ASSERT_NE(RunningServer::mechanism_tag(*vic), RunningServer::mechanism_tag(*pia));
    }

    void TearDown() override {
        if (server && server->child) {
            EXPECT_EQ(server->quit(), 0) << server->child->output();
        }
    }

    // Waits on Pia's connection and services the other clients from inside the condition. Without
    // that their packets would not reach client.packets, and a condition on Vic or the late player
    // could never come true. They are serviced with a timeout of 0, so the waiting itself is left
    // to Pia's client, and done() is judged after both have been read.
    bool pump(const std::function<bool()>& done, int timeout_ms = 8000) {
        return pia->wait_until(
            [&] {
                vic->service(0);
                if (late) late->service(0);
                return done();
            },
            timeout_ms);
    }

    // Both stand at the winch; each seeing the other's stream-in shows the server took both snapshots.
    void walk_to_winch() {
        pia_walk.report(*pia, kWinchX, kWinchY, kWinchZ);
        vic_walk.report(*vic, kWinchX + 50.0f, kWinchY, kWinchZ);
        // Type 4 is the packet counted as a stream-in. The gate request must not be sent before
        // this holds, because the server judges the distance to the winch by the position it has
        // recorded.
        ASSERT_TRUE(pump([&] {
            return RelayTest::count_about(*vic, 4, pia_id) > 0 && RelayTest::count_about(*pia, 4, vic_id) > 0;
        })) << server->child->output();
    }

    std::unique_ptr<RunningServer> server;
    std::unique_ptr<TestClient> pia, vic, late;
    std::uint32_t pia_id = 0, vic_id = 0;
    RelayTest::Walker pia_walk, vic_walk;
};

TEST_F(MechanismProcess, TheGateMovesThroughTheWinchAndAStaleRequestIsRolledBack) {
    walk_to_winch();
    pia->send(gate_request(RunningServer::mechanism_tag(*pia), {}));
    // Both clients must have the state before the loop below calls front() on their lists, which
    // would be undefined on an empty one.
    ASSERT_TRUE(pump([&] {
        return !of_type_about(*pia, 66, 23, kGate).empty() && !of_type_about(*vic, 66, 23, kGate).empty();
    })) << server->child->output();
    for (const TestClient* client : {pia.get(), vic.get()}) {
        const ReceivedPacket state = of_type_about(*client, 66, 23, kGate).front();
        // The tag is the recipient's own, so the broadcast is not one identical packet for
        // everybody.
        EXPECT_EQ(read_at<std::uint64_t>(state, 7), RunningServer::mechanism_tag(*client));
        // The requester finds its sequence number echoed and can match the reply to its request.
        // Another player gets 0, which marks a change it did not ask for.
        EXPECT_EQ(read_at<std::uint64_t>(state, 15), client == pia.get() ? 1u : 0u);
        EXPECT_EQ(read_at<std::uint64_t>(state, 31), 1u);
        EXPECT_EQ(read_at<std::uint32_t>(state, 47), pia_id);
        EXPECT_EQ(state.bytes[55], 1);
        EXPECT_EQ(state.bytes[58], 1);
        EXPECT_EQ(state.channel, 1);
    }

    // Vic still believes revision 0: refused with the state the server holds, to roll back.
    vic->send(gate_request(RunningServer::mechanism_tag(*vic), {.sequence = 7}));
    // Vic's first gate state was the broadcast of Pia's move, so the second is the answer to his
    // own request.
    ASSERT_TRUE(pump([&] { return of_type_about(*vic, 66, 23, kGate).size() == 2; })) << server->child->output();
    const ReceivedPacket refusal = of_type_about(*vic, 66, 23, kGate).back();
    EXPECT_EQ(read_at<std::uint64_t>(refusal, 15), 7u);
    // Revision 1 and state 1 are what Pia's move left behind. Byte 58 is 0 for a refusal and 1 for
    // an accepted change.
    EXPECT_EQ(read_at<std::uint64_t>(refusal, 31), 1u);
    EXPECT_EQ(refusal.bytes[55], 1);
    EXPECT_EQ(refusal.bytes[58], 0);
    // Pia's count is still 1, so a refusal goes to its requester alone.
    EXPECT_EQ(of_type_about(*pia, 66, 23, kGate).size(), 1u);

    // The two log lines differ in the player and in the accepted flag. Both say revision=0, which
    // is the revision the client named, since the server already held 1 when it refused Vic.
    const std::string accepted = "[mechanism-sync] player=" + std::to_string(pia_id) +
                                 " object=4a61dec9a00c9f9c revision=0 step=1 busy=0 accepted=1";
    const std::string refused = "[mechanism-sync] player=" + std::to_string(vic_id) +
                                " object=4a61dec9a00c9f9c revision=0 step=1 busy=0 accepted=0";
    EXPECT_TRUE(server->child->wait_for_output(accepted, std::chrono::seconds(5))) << server->child->output();
    EXPECT_TRUE(server->child->wait_for_output(refused, std::chrono::seconds(5))) << server->child->output();

    // A later player is streamed the state the server holds.
    late = server->join("Lea");
    ASSERT_TRUE(pump([&] { return !of_type_about(*late, 66, 23, kGate).empty(); })) << server->child->output();
    const ReceivedPacket queued = of_type_about(*late, 66, 23, kGate).front();
    EXPECT_EQ(read_at<std::uint64_t>(queued, 7), RunningServer::mechanism_tag(*late));
    // Still revision 1: the refused request did not advance the counter.
    EXPECT_EQ(read_at<std::uint64_t>(queued, 31), 1u);
    EXPECT_EQ(queued.bytes[58], 1);
}

TEST_F(MechanismProcess, WorldObjectQueriesAndChangesReachEveryPlayer) {
    // A query of an unknown object creates it for everyone, without the event.
    pia->send(object_request(pia_id, 1, 77, 1, 4 | 1));
    // Pia sent the request, so waiting for Vic's copy proves that the creation was broadcast and
    // not merely answered.
    ASSERT_TRUE(pump([&] { return !of_type_about(*vic, 35, 23, 77).empty(); })) << server->child->output();
    const ReceivedPacket created = of_type_about(*vic, 35, 23, 77).front();
    EXPECT_EQ(read_at<std::uint32_t>(created, 7), pia_id);
    EXPECT_EQ(created.bytes[31], 1);
    // The stored state drops the query bit 4 and gains bit 8, so the request 4 | 1 = 5 comes back
    // as 1 | 8 = 9.
    EXPECT_EQ(created.bytes[32], 1 | 8);

    // A query of a known object answers the sender only; a change goes to all and raises the event.
    vic->send(object_request(vic_id, 1, 77, 1, 4));
    vic->send(object_request(vic_id, 2, 77, 1, 2));
    // Pia counts the creation and the change, which makes 2. Vic also has the answer to his own
    // query in between, which makes 3.
    ASSERT_TRUE(pump([&] {
        return of_type_about(*pia, 35, 23, 77).size() == 2 && of_type_about(*vic, 35, 23, 77).size() == 3;
    })) << server->child->output();
    const ReceivedPacket changed = of_type_about(*pia, 35, 23, 77).back();
    EXPECT_EQ(read_at<std::uint32_t>(changed, 7), vic_id);
    // The number at offset 11 rises by exactly one from creation to change, so the query between
    // them did not advance it.
    EXPECT_EQ(read_at<std::uint32_t>(changed, 11), read_at<std::uint32_t>(created, 11) + 1);
    EXPECT_EQ(changed.bytes[32], 2 | 8);
    EXPECT_EQ(of_type_about(*vic, 35, 23, 77)[1].bytes[32], 1 | 8);  // the answer to the query
    EXPECT_TRUE(server->child->wait_for_output("object 77 1 false true true " + std::to_string(vic_id),
                                               std::chrono::seconds(5)))
        << server->child->output();
    // State 1 would have printed "true" as its first flag, so this text would be there had the
    // creation raised the event. The search comes after the wait for the later change, by which
    // time an earlier line would have been printed.
    EXPECT_EQ(server->child->output().find("object 77 1 true"), std::string::npos);

    // A wrong player id or a repeated sequence is ignored.
    pia->send(object_request(vic_id, 2, 78, 1, 4));
    pia->send(object_request(pia_id, 1, 79, 1, 4));
    pia->send(object_request(pia_id, 2, 80, 1, 4));
    // Object 80 is requested last, so its reply is the sign that the two before it have been dealt
    // with. It also reuses sequence 2, which shows that the request with Vic's id did not use up
    // that number for Pia.
    ASSERT_TRUE(pump([&] { return !of_type_about(*pia, 35, 23, 80).empty(); })) << server->child->output();
    EXPECT_TRUE(of_type_about(*pia, 35, 23, 78).empty());
    EXPECT_TRUE(of_type_about(*pia, 35, 23, 79).empty());

    // A later player gets every known object, the changed one first.
    late = server->join("Lea");
    ASSERT_TRUE(pump([&] { return !of_type_about(*late, 35, 23, 80).empty(); })) << server->child->output();
    std::vector<std::uint64_t> order;
    for (const ReceivedPacket& packet : late->packets) {
        if (packet.type() == 35) order.push_back(read_at<std::uint64_t>(packet, 23));
    }
    // Object 77 was changed by Vic and 80 was merely queried, which matches the one prioritised
    // object out of two in the log line below.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{77, 80}));
    EXPECT_TRUE(server->child->wait_for_output("objects=2 prioritised=1", std::chrono::seconds(5)))
        << server->child->output();
}

}  // namespace
}  // namespace QELMP::Test
