// The players' world object requests without a network: the rate window, the checks, and the
// bound on the objects that clients create (a small limit shows it).
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <string>
#include <vector>

#include "protocol/sessions/PlayerSession.h"
#include "protocol/worldobjects/WorldObjectRequests.h"

namespace QELMP::Server {
namespace {

// The request handler is built from sessions, objects and a callback that fills events, so those
// members are declared before it and exist when it is initialised. The limit of two created
// objects is small enough to reach within one test.
struct WorldObjectRequestsTest : ::testing::Test {
    void SetUp() override {
        // The peer serves only as the key under which the session is stored, so no ENet host or
        // connection is needed. Id 5 matches the default player of request().
        session = &sessions.find_or_create(&peer);
        session->player_id = 5;
        session->joined = true;
    }

    // The defaults make a valid request from the session's own player, and a test overrides just
    // what it wants to be wrong. The time is passed in, so the rate window can be tested without
    // waiting.
    void request(std::uint32_t sequence, std::uint64_t object, std::uint8_t state, std::uint64_t now = 1000,
                 std::uint32_t player = 5, std::uint8_t type = 2) {
        Net::WorldObjectStateRequestPacket p;
        p.set(Net::WorldObjectStateRequestPacket::player_id, player);
        p.set(Net::WorldObjectStateRequestPacket::sequence, sequence);
        p.set(Net::WorldObjectStateRequestPacket::object_id, object);
        p.set(Net::WorldObjectStateRequestPacket::object_type, type);
        p.set(Net::WorldObjectStateRequestPacket::state, state);
        requests.handle(*session, p, now);
    }

    ENetPeer peer{};
    PlayerSessionMap sessions;
    PlayerSession* session = nullptr;
    WorldObjectStates objects;
    std::vector<ScriptValueList> events;
    WorldObjectRequests requests{WorldObjectRequestServices{
        .sessions = sessions,
        .objects = objects,
        .trigger_server_event =
            [this](const std::string& event, const ScriptValueList& arguments) {
                if (event == "onWorldObjectStateChange") events.push_back(arguments);
            },
        .max_client_created = 2,
    }};
};

TEST_F(WorldObjectRequestsTest, AQueryCreatesAnUnknownObjectAndAChangeRaisesTheEvent) {
    request(1, 40, 4 | 1);
    ASSERT_EQ(objects.states.count(40), 1u);
    // The query bit 4 is not stored and bit 8 is added: 5 becomes 9.
    EXPECT_EQ((objects.states.at(40).get(Net::WorldObjectStatePacket::state)), 1 | 8);
    // An object that was merely created by a query is not among the changed ones.
    EXPECT_EQ(objects.changed_ids.count(40), 0u);
    EXPECT_TRUE(events.empty());

    request(2, 40, 2, 1234);
    EXPECT_EQ((objects.states.at(40).get(Net::WorldObjectStatePacket::state)), 2 | 8);
    // Creation counted as revision 1, so the first change makes it 2.
    EXPECT_EQ((objects.states.at(40).get(Net::WorldObjectStatePacket::revision)), 2u);
    EXPECT_EQ(objects.changed_ids.count(40), 1u);
    ASSERT_EQ(events.size(), 1u);
    const ScriptValueList& a = events[0];
    ASSERT_EQ(a.size(), 6u);
    // The id is handed to scripts as text, which keeps all 64 bits whatever number type the script
    // uses.
    EXPECT_EQ(a[0].as_string(), "40");
    EXPECT_EQ(a[1].as_integer(), 2);
    // State 2 has the first flag clear and the second set, hence false and then true. The 1234
    // further down is the time given to the request.
    EXPECT_FALSE(a[2].as_boolean());
    EXPECT_TRUE(a[3].as_boolean());
    EXPECT_EQ(a[4].as_integer(), 1234);
    EXPECT_EQ(a[5].as_integer(), 5);
}

TEST_F(WorldObjectRequestsTest, BadRequestsAreIgnored) {
    struct Case {
        const char* name;
        std::uint32_t player;
        std::uint64_t object;
        std::uint8_t type, state;
    };
    // Each row breaks one rule. Types 0 and 5 lie just outside the accepted range, and state 8
    // uses the bit that the server itself adds to stored states.
    const Case cases[] = {
        {"another player's id", 6, 41, 2, 1},
        {"object 0", 5, 0, 2, 1},
        {"type 0", 5, 41, 0, 1},
        {"type 5", 5, 41, 5, 1},
        {"state 8", 5, 41, 2, 8},
    };
    std::uint32_t sequence = 0;
    for (const Case& c : cases) {
        request(++sequence, c.object, c.state, 1000, c.player, c.type);
        EXPECT_TRUE(objects.states.empty()) << c.name;
    }
    // The loop ended at sequence 5, so 3 is accepted only because none of the ignored requests was
    // remembered. The same number is then refused for object 42, since this one was.
    request(3, 41, 1);  // the ignored requests stored no sequence
    EXPECT_EQ(objects.states.size(), 1u);
    request(3, 42, 1);
    EXPECT_EQ(objects.states.count(42), 0u);
}

TEST_F(WorldObjectRequestsTest, TwentyRequestsAWindow) {
    // The first query, at 5001, creates object 1 with state 0 and opens the window; the twentieth
    // comes at 5020.
    for (std::uint32_t i = 1; i <= 20; ++i) request(i, 1, 4, 5000 + i);
    // The 21st request comes 998 ms after the first and is dropped, so the object keeps state 0.
    request(21, 1, 1, 5999);
    EXPECT_EQ((objects.states.at(1).get(Net::WorldObjectStatePacket::state)), 0 | 8);
    // At 6001 the window is 1000 ms old and a new one begins. Sequence 21 works here because the
    // dropped request did not store it.
    request(21, 1, 1, 6001);
    EXPECT_EQ((objects.states.at(1).get(Net::WorldObjectStatePacket::state)), 1 | 8);
}

TEST_F(WorldObjectRequestsTest, ClientsCreateObjectsOnlyUpToTheLimit) {
    request(1, 50, 4);
    request(2, 51, 1);
    // Objects 50 and 51 have used up the limit of 2, so neither a query nor a change can create
    // another one. The single event comes from the change that created 51.
    request(3, 52, 4);
    request(4, 53, 1);
    EXPECT_EQ(objects.states.size(), 2u);
    EXPECT_EQ(objects.client_created, 2u);
    EXPECT_EQ(events.size(), 1u);
    // Known objects stay usable, and a dropped id stored no sequence.
    request(3, 50, 3);
    EXPECT_EQ((objects.states.at(50).get(Net::WorldObjectStatePacket::state)), 3 | 8);
    EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace QELMP::Server
