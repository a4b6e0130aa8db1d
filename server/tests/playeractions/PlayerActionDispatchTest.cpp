// The player action dispatcher over real sessions: position commands (scaling, yaw, queue limit,
// sequences, placement, failed sends), freeze, and the forwarded camera and screen text actions.
#include <limits>
#include <string>
#include <vector>

#include "playeractions/PlayerActionFixture.h"
#include "protocol/players/CameraCommand.h"

namespace QELMP::Server::Testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// All four values go in as doubles, in script units. The test that needs integer arguments builds
// its own list instead.
ScriptValueList position(double x, double y, double z, double yaw) {
    return {number(x), number(y), number(z), number(yaw)};
}

using PositionCommands = PlayerActionFixture;

// The yaw becomes yaw minus 360 times the nearest whole number of turns, with ties going to the
// even number. For 540 the quotient is 1.5, which rounds to 2 and gives 540 - 720 = -180. For 900
// it is 2.5, which also rounds to 2 and gives 180. A plain modulo or a half-open wrap would give
// one sign for both, so these cases pin the tie rule.
TEST_F(PositionCommands, ScaledByAHundredWithTheYawAsIeeeRemainder) {
    struct Case {
        double yaw;
        double sent;
    };
    std::uint32_t player = 0;
    for (const Case& c : {Case{190, -170}, Case{540, -180}, Case{900, 180}, Case{359, -1}, Case{-540, 180}}) {
        // A fresh player for each case keeps the queue empty, so the command is the head, goes out
        // at once and carries command id 1. A second command to the same player would wait for an
        // acknowledgement that never comes here.
        add_player(++player);
        sent.clear();
        ASSERT_TRUE(run(player, "set_position", position(10, 20, 30, c.yaw))) << c.yaw;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].resource, "demo");
        EXPECT_EQ(sent[0].player, player);
        EXPECT_EQ(sent[0].event, "qel:playerControl:v1");
        EXPECT_EQ(sent[0].arguments, (ScriptValueList{text("set_position"), integer(1), number(1000), number(2000),
                                                      number(3000), number(c.sent)}))
            << c.yaw;
    }
    add_player(++player);
    // Integers are accepted and leave as doubles, 1000000 itself is still inside the world limit,
    // and the fifth argument is dropped rather than refused.
    ASSERT_TRUE(run(player, "spawn", {integer(-1), integer(0), integer(1000000), integer(0), text("ignored")}));
    EXPECT_EQ(sent.back().arguments,
              (ScriptValueList{text("spawn"), integer(1), number(-100), number(0), number(100000000), number(0)}));
}

TEST_F(PositionCommands, RefusalsSendNothingAndQueueNothing) {
    PlayerSession& player = add_player(1);
    // One broken argument in each row. The first bound is missed by half a unit, which shows that
    // the limit applies to the unscaled script value, and the text "2" is not converted to a
    // number.
    const std::vector<std::pair<const char*, ScriptValueList>> cases = {
        {"three numbers", {number(1), number(2), number(3)}},
        {"NaN", position(kNaN, 0, 0, 0)},
        {"infinite yaw", position(0, 0, 0, kInf)},
        {"x beyond the world", position(1000000.5, 0, 0, 0)},
        {"z beyond the world", position(0, 0, -1000001, 0)},
        {"text coordinate", {number(1), text("2"), number(3), number(0)}},
        {"boolean yaw", {number(1), number(2), number(3), boolean(true)}},
    };
    for (const auto& [name, arguments] : cases) {
        EXPECT_FALSE(run(1, "set_position", arguments)) << name;
    }
    EXPECT_FALSE(run(2, "set_position", position(0, 0, 0, 0))) << "unknown player";
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(player.position_commands.empty());
    // The counter still stands at zero, so arguments are checked before an id is drawn. Otherwise
    // refused calls would leave gaps in the sequence.
    EXPECT_EQ(player.next_command_id, 0u);
}

// Each player fails a different condition: 1 has not joined, 2 has a peer that is no longer
// connected, and 3 is connected but listed in the set that the movement context's is_disconnecting
// callback reads.
TEST_F(PositionCommands, OnlyJoinedAdmittedPlayersWithoutAQueuedDisconnection) {
    add_player(1).joined = false;
    add_player(2).peer->state = ENET_PEER_STATE_DISCONNECTING;
    add_player(3);
    disconnecting.insert(3);
    for (std::uint32_t player : {1u, 2u, 3u}) EXPECT_FALSE(run(player, "spawn", position(1, 2, 3, 0))) << player;
    EXPECT_TRUE(sent.empty());
}

// The limit of eight counts the head that has already been sent as well as those waiting behind
// it. Nothing acknowledges a command in this test, so the queue never drains.
TEST_F(PositionCommands, TheNinthUnacknowledgedCommandIsRefused) {
    PlayerSession& player = add_player(1);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(run(1, "set_position", position(i, 0, 0, 0))) << i;
    EXPECT_FALSE(run(1, "set_position", position(9, 0, 0, 0)));
    EXPECT_EQ(player.position_commands.size(), 8u);
    ASSERT_EQ(sent.size(), 1u) << "only the head goes out before its acknowledgement";
    // Ids run from 1 to 8 in queue order, and the refused ninth call leaves the last entry
    // untouched.
    EXPECT_EQ(player.position_commands.back().command_id, 8u);
}

// next_command_id holds the id used last, not the one to use next. From the 32-bit maximum the
// increment wraps to 0, which is skipped. Then 1 is skipped as the last acknowledged and 2 because
// it is still queued, so the new command gets 3 and the counter stays there.
TEST_F(PositionCommands, SequencesSkipZeroTheAcknowledgedAndTheQueued) {
    PlayerSession& player = add_player(1);
    player.next_command_id = std::numeric_limits<std::uint32_t>::max();
    player.last_acknowledged_command = 1;
    PositionCommand queued;
    queued.command_id = 2;
    // Marked as already sent, so the queue looks like one whose head is waiting for its
    // acknowledgement.
    queued.dispatched = true;
    player.position_commands.push_back(queued);
    ASSERT_TRUE(run(1, "set_position", position(0, 0, 0, 0)));
    EXPECT_EQ(player.position_commands.back().command_id, 3u);
    EXPECT_EQ(player.next_command_id, 3u);
}

// True here means queued, not sent. The command stays undispatched, stamped with the fixture's
// clock, until the player has a snapshot.
TEST_F(PositionCommands, WithoutASnapshotTheCommandWaits) {
    PlayerSession& player = add_player(1, false);
    ASSERT_TRUE(run(1, "spawn", position(5, 5, 5, 90)));
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(player.position_commands.size(), 1u);
    EXPECT_FALSE(player.position_commands.front().dispatched);
    EXPECT_EQ(player.position_commands.front().queued_ms, now);
}

// When the send fails at once, the caller is told false and the entry is removed again, so a
// script that retries does not leave two commands behind. The id is not given back: the first try
// used 1, so the retry carries 2.
TEST_F(PositionCommands, AFailedFirstSendTakesTheCommandBack) {
    PlayerSession& player = add_player(1);
    deliver = false;
    EXPECT_FALSE(run(1, "set_position", position(1, 2, 3, 0)));
    EXPECT_TRUE(player.position_commands.empty());
    deliver = true;
    ASSERT_TRUE(run(1, "set_position", position(1, 2, 3, 0)));
    EXPECT_EQ(player.position_commands.front().command_id, 2u) << "the refused sequence stays used";
    EXPECT_TRUE(player.position_commands.front().dispatched);
    EXPECT_EQ(player.position_commands.front().dispatch_ms, now);
}

// The NPC stands 1000 engine units along x, which is 10 in script units. Player 1 has a snapshot
// at the origin, so the whole way to the target is tested. Player 2 has none, so there is no
// starting point and just the target is tested.
TEST_F(PositionCommands, AnActorInTheWayRefusesThePlacement) {
    add_player(1, true, 0, 0, 0);
    add_player(2, false);
    place_npc(1000, 0, 0);
    EXPECT_FALSE(run(1, "set_position", position(20, 0, 0, 0))) << "the sweep from 0 to 2000 passes the NPC";
    EXPECT_FALSE(run(2, "set_position", position(10, 0, 0, 0))) << "without a snapshot only the target counts";
    // Both accepted targets lie 2000 engine units along y on opposite sides, clear of the NPC and
    // of each other.
    EXPECT_TRUE(run(2, "set_position", position(0, 20, 0, 0)));
    EXPECT_TRUE(run(1, "set_position", position(0, -20, 0, 0)));
}

using Freeze = PlayerActionFixture;

// The first argument must be a real boolean: a missing one or the integer 1 is refused. Releasing
// a player is freeze with false, since the action name unfreeze is refused. Extra arguments are
// dropped from the event.
TEST_F(Freeze, TheFlagFollowsOnlyASentEvent) {
    PlayerSession& player = add_player(1);
    EXPECT_FALSE(run(1, "freeze", {}));
    EXPECT_FALSE(run(1, "freeze", {integer(1)}));
    EXPECT_FALSE(run(1, "unfreeze", {boolean(false)}));
    EXPECT_TRUE(sent.empty());
    ASSERT_TRUE(run(1, "freeze", {boolean(true), text("ignored")}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].arguments, (ScriptValueList{text("freeze"), boolean(true)}));
    EXPECT_TRUE(player.frozen);
    // The release does not reach the client, so the flag must stay true. Clearing it before the
    // send would leave the server believing in a state that the client was never told about.
    deliver = false;
    EXPECT_FALSE(run(1, "freeze", {boolean(false)}));
    EXPECT_TRUE(player.frozen);
    deliver = true;
    ASSERT_TRUE(run(1, "freeze", {boolean(false)}));
    EXPECT_FALSE(player.frozen);
}

using ForwardedActions = PlayerActionFixture;

// Builds a document from a command with the given operation. The orbit gets a duration of 1000 and
// the others 0, and the table below expects the orbit document to pass and the path document to be
// refused.
std::string camera_document(CameraOperation op) {
    CameraCommand command;
    command.op = static_cast<std::uint32_t>(op);
    command.pose.fov = 90;
    command.durationMs = op == CameraOperation::orbit ? 1000 : 0;
    return build_camera_command_document(command);
}

TEST_F(ForwardedActions, ArgumentsAreCheckedThenSentAsTheyCame) {
    add_player(1);
    // A session still in its handshake is a camera target too.
    ENetPeer& pending_peer = peers.emplace_back();
    // Id 7 now belongs to a session, so it passes as a camera target, while 9 belongs to nobody
    // and is refused.
    sessions.find_or_create(&pending_peer).player_id = 7;
    const std::string document = camera_document(CameraOperation::orbit);
    const std::string second_512(512, 'b');
    struct Case {
        const char* action;
        ScriptValueList arguments;
        bool accepted;
    };
    // Camera targets must be whole numbers that name a session: 1.0 passes and 1.5 does not.
    // 4294967296 is 2^32, which would turn into 0 if it were cut to 32 bits before the check. Text
    // durations run from 1000 to 30000 with both ends included, and the second text may have 512
    // characters but not 513. camera_reset passes its arguments through, while area_hide refuses
    // one.
    const std::vector<Case> cases = {
        {"camera_command", {text(document.c_str())}, true},
        {"camera_command", {text(camera_document(CameraOperation::path).c_str())}, false},
        {"camera_command", {text(document.c_str()), text("")}, false},
        {"camera_command", {}, false},
        {"camera_target", {integer(7), text("extra")}, true},
        {"camera_target", {number(1.0)}, true},
        {"camera_target", {integer(0)}, false},
        {"camera_target", {integer(9)}, false},
        {"camera_target", {integer(4294967296)}, false},
        {"camera_target", {number(1.5)}, false},
        {"camera_reset", {integer(3), text("as given")}, true},
        {"chapter_show", {text(""), text(second_512.c_str()), integer(30000)}, true},
        {"area_show", {text("Title"), text("b"), number(1000.0)}, true},
        {"chapter_show", {text(""), text("b"), integer(999)}, false},
        {"chapter_show", {text(""), text("b"), integer(30001)}, false},
        {"area_show", {text(""), text((second_512 + "b").c_str()), integer(1000)}, false},
        {"area_show", {text(""), text("b"), number(1000.5)}, false},
        {"area_show", {text("a\tb"), text("b"), integer(1000)}, false},
        {"area_show", {text(""), text("b")}, false},
        {"chapter_hide", {}, true},
        {"area_hide", {}, true},
        {"area_hide", {text("x")}, false},
        {"unknown_action", {}, false},
    };
    for (const Case& c : cases) {
        sent.clear();
        EXPECT_EQ(run(1, c.action, c.arguments), c.accepted) << c.action << " " << c.arguments.size();
        if (!c.accepted) {
            EXPECT_TRUE(sent.empty()) << c.action;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.action;
        // An accepted action is sent as its own name followed by the caller's arguments, unchanged
        // and in order, including extras such as the "extra" after a camera target.
        ScriptValueList expected{text(c.action)};
        expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(sent[0].arguments, expected) << c.action;
        EXPECT_EQ(sent[0].event, "qel:playerControl:v1");
    }
    EXPECT_FALSE(run(3, "camera_reset", {})) << "unknown player";
}

// The fixture fills in just the sessions, the sender, the movement context and the clock of the
// services. These actions have to answer false when what they depend on is absent, and must send
// nothing.
TEST_F(ForwardedActions, ItemAndLifeActionsAnswerFalseWithoutTheirServices) {
    add_player(1);
    for (const char* action :
         {"spawn_item", "spawn_test_item", "complete_world_item_drop", "damage", "set_downed", "revive", "set_dead"}) {
        EXPECT_FALSE(run(1, action, {})) << action;
    }
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace QELMP::Server::Testing
