/*
 * Changes player names on the server and checks what follows: the stored name, the packets to the
 * players, the script event and the log line. The fixture joins three players, turns one back into
 * a pending session and records raised events, so a test calls change and then looks at those
 * traces. The last test sends real requests through the receive path instead, with the same change
 * function installed as its handler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/players/PlayerNames.h"
#include "relay/RelayWorld.h"

namespace QELMP::RelayTest {
namespace {

using Server::PlayerSession;
using Server::ScriptValue;
using Server::ScriptValueList;

struct RaisedEvent {
    std::string name;
    ScriptValueList arguments;
};

// The name takes the 17 bytes from offset 11 and need not end in a NUL, so the read stops at the
// field's end.
std::string name_field(const SentPacket& packet) {
    const auto* field = reinterpret_cast<const char*>(packet.bytes.data() + 11);
    return std::string(field, strnlen(field, 17));
}

// Zed joins like the others and is then stripped of his joined mark and his peer's player id. His
// session stays in the list, so his name is still taken although he is not admitted.
class PlayerNames : public testing::Test {
protected:
    PlayerNames() : bob(world.join("Bob")), carol(world.join("Carol")), pending(world.join("Zed")) {
        pending.joined = false;
        Server::set_peer_player_id(pending.peer, 0);
        // Stores events instead of running scripts, in the order they were raised.
        trigger = [this](const std::string& event, const ScriptValueList& arguments) {
            events.push_back({event, arguments});
        };
    }

    // The source is passed on to the log line and the event; the default is the one expected for a
    // client's own request.
    bool change(std::uint32_t player_id, std::string_view requested, std::string_view source = "client") {
        return Server::change_player_name(world.host.sessions, player_id, requested, trigger, source);
    }

    // Declared before the sessions because members are initialised in this order and the
    // references come from world.join.
    RelayWorld world;
    PlayerSession& bob;
    PlayerSession& carol;
    PlayerSession& pending;
    std::vector<RaisedEvent> events;
    Server::ServerEventTrigger trigger;
};

TEST_F(PlayerNames, TheNameRuleDecidesWhatIsStored) {
    struct Case {
        std::string requested;
        bool accepted;
        std::string stored;
    };
    // Outer spaces are cut before the length is judged, and 16 bytes is the longest name accepted.
    // The row with a NUL gives its length of 4 explicitly, as a plain literal would end at the NUL
    // and test "ab" instead.
    const std::vector<Case> cases = {
        {"  Ab1  ", true, "Ab1"},
        {"ab", false, ""},
        {"abcdefghijklmnopq", false, ""},  // 17 bytes
        {"abcdefghijklmnop", true, "abcdefghijklmnop"},
        {"a  b", false, ""},
        {"-_-_", false, ""},  // no letter or digit
        {"a-_b", true, "a-_b"},
        {"a b c", true, "a b c"},
        {"caf\xc3\xa9", false, ""},
        {std::string("ab\0c", 4), false, ""},
        {"carol", false, ""},  // held by another player in another case
        {"ZED", false, ""},    // held by a pending session
    };
    for (const Case& c : cases) {
        // Each row starts from "Bob", since an accepted row leaves its own name behind.
        bob.name = "Bob";
        EXPECT_EQ(change(bob.player_id, c.requested), c.accepted) << c.requested;
        // A refusal must leave the old name in place.
        EXPECT_EQ(bob.name, c.accepted ? c.stored : "Bob") << c.requested;
    }
    // An id that belongs to no session is refused rather than failing in some other way.
    EXPECT_FALSE(change(999, "Nobody"));
}

TEST_F(PlayerNames, ANewNameReachesEveryAdmittedPlayerWithEventAndLogLine) {
    testing::internal::CaptureStdout();
    // The names differ only in case. That is no clash, because the name held is the player's own,
    // but it is a real change and is announced as one.
    EXPECT_TRUE(change(bob.player_id, "bob", "admin-tools"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PLAYER_NAME player=" + std::to_string(bob.player_id) + " name=bob source=admin-tools\n");
    EXPECT_EQ(bob.name, "bob");
    for (PlayerSession* receiver : {&bob, &carol}) {
        const auto packets = RelayWorld::sent(*receiver);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].type(), 32);
        // The player id fills bytes 7 to 10 and the name 11 to 27, which makes 28.
        EXPECT_EQ(packets[0].bytes.size(), 28u);
        EXPECT_TRUE(packets[0].reliable());
        EXPECT_EQ(packets[0].channel, 1);
        EXPECT_EQ(packets[0].at<std::uint32_t>(7), bob.player_id);
        EXPECT_EQ(name_field(packets[0]), "bob");
    }
    // A pending session holds its name against others but is not told of changes.
    EXPECT_TRUE(RelayWorld::sent(pending).empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "onPlayerNameChange");
    // The arguments are the id, the old name, the new name and the source. The old name has to be
    // saved before the session is overwritten.
    EXPECT_EQ(events[0].arguments,
              (ScriptValueList{ScriptValue::from_integer(bob.player_id), ScriptValue::from_string("Bob"),
                               ScriptValue::from_string("bob"), ScriptValue::from_string("admin-tools")}));
}

TEST_F(PlayerNames, TheSameNameIsASilentSuccess) {
    testing::internal::CaptureStdout();
    // With the spaces cut this is the stored name, so the call succeeds without a log line, an
    // event or a packet.
    EXPECT_TRUE(change(bob.player_id, " Bob "));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(RelayWorld::sent(bob).empty());
    EXPECT_TRUE(RelayWorld::sent(carol).empty());
}

TEST_F(PlayerNames, AStoredNameThatFailsTheRuleIsSentAsAnEmptyField) {
    // Set directly on the session, past the rule, because change would refuse a name this short.
    bob.name = "x";
    const Net::PlayerNamePacket packet = Server::build_player_name_packet(bob);
    for (std::size_t i = 11; i < 28; ++i) EXPECT_EQ(packet.bytes[i], 0) << i;
    bob.name = "  Bob Two ";
    // The builder cuts outer spaces as well, so a stored name with spaces around it is sent
    // trimmed and not blanked.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Server::build_player_name_packet(bob).data() + 11)), "Bob Two");
}

// The client's request through the receive path, as the clients receive the answers: the name
// ends at the first NUL or after all 17 bytes; a refusal sends the player its own name back and
// logs the rejection.
TEST_F(PlayerNames, ClientRequestsGoThroughTheReceivePath) {
    // The first handler decides and its result tells the path whether the name was refused; the
    // second sends the player's current name back in that case.
    world.host.path.set_name_change(
        [this](PlayerSession& session, std::string_view name) { return change(session.player_id, name); },
        [](ENetPeer* peer, PlayerSession& session) { Server::send_player_name(peer, session); });
    // The clients are in the order of joining, Bob first and Carol second.
    TestNet::RawClient& bob_client = *world.clients[0];
    TestNet::RawClient& carol_client = *world.clients[1];
    // Picks the name packets out of everything a client has received so far, by their size and the
    // type in byte 6.
    const auto names_received = [](TestNet::RawClient& client) {
        std::vector<std::string> names;
        for (const auto& p : client.packets) {
            if (p.bytes.size() == 28 && p.bytes[6] == 32) {
                const auto* field = reinterpret_cast<const char*>(p.bytes.data() + 11);
                names.emplace_back(field, strnlen(field, 17));
            }
        }
        return names;
    };
    // The count expected is a running total, as received packets are kept: 1 after the first
    // request, 2 after the second. The text may have at most 17 bytes, the room from offset 11 to
    // the end.
    const auto request = [&](std::string_view text, std::size_t bob_expects) {
        auto bytes = TestNet::game_packet(32, 28);
        bytes = TestNet::with_field<std::uint32_t>(bytes, 7, carol.player_id);  // not read
        std::copy(text.begin(), text.end(), bytes.begin() + 11);
        bob_client.send(bytes);
        return TestNet::pump_until(
            [&] {
                world.host.service();
                bob_client.service(1);
                carol_client.service(0);
            },
            [&] { return names_received(bob_client).size() >= bob_expects; });
    };

    testing::internal::CaptureStdout();
    ASSERT_TRUE(request("abcdefghijklmnopq", 1));  // 17 bytes without a NUL
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PLAYER_NAME_REJECTED player=" + std::to_string(bob.player_id) + "\n");
    EXPECT_EQ(names_received(bob_client), std::vector<std::string>{"Bob"});

    ASSERT_TRUE(request("Robert", 2));
    EXPECT_EQ(bob.name, "Robert");
    // The request stops pumping once Bob has his answer, and Carol's copy may still be on its way.
    TestNet::pump_until(
        [&] {
            world.host.service();
            carol_client.service(1);
        },
        [&] { return !names_received(carol_client).empty(); });
    EXPECT_EQ(names_received(bob_client), (std::vector<std::string>{"Bob", "Robert"}));
    // Carol has the new name and nothing from the refusal, which was answered to Bob alone.
    EXPECT_EQ(names_received(carol_client), std::vector<std::string>{"Robert"});
    // Two requests but one event, since the refused one raises none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].arguments.back(), ScriptValue::from_string("client"));
}

}  // namespace
}  // namespace QELMP::RelayTest
