// Server position commands: sending, the acknowledgement check and its handling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "movement/MovementHarness.h"

namespace {

using namespace QELMP::Server;
namespace Net = QELMP::Net;
using QELMP::Test::capture_output;
using QELMP::Test::Motion;
using QELMP::Test::MovementHarness;

// Follows a server position command from sending to acknowledgement by calling the functions
// directly on a harness session, with no network. The table cases run the check alone against one
// fixed head command. The fixture tests queue commands, send the head or pass in an
// acknowledgement built here, then read the events and disconnects that the harness recorded. The
// head stays queued while it awaits its acknowledgement: acceptance removes it and sends the next,
// a refusal leaves it and disconnects the player.
Net::PositionControlAckPacket ack(std::uint32_t command, std::uint32_t sequence, float x, float y, float z, float yaw) {
    Net::PositionControlAckPacket p;
    p.set(Net::PositionControlAckPacket::command_id, command);
    p.set(Net::PositionControlAckPacket::sequence, sequence);
    p.set(Net::PositionControlAckPacket::x, x);
    p.set(Net::PositionControlAckPacket::y, y);
    p.set(Net::PositionControlAckPacket::z, z);
    p.set(Net::PositionControlAckPacket::yaw, yaw);
    return p;
}

struct AckCase {
    // Also becomes the test's name, where GoogleTest takes only letters, digits and underscores:
    // hence Off9_9 for 9.9.
    std::string name;
    Net::PositionControlAckPacket packet;
    std::uint8_t code;
    std::uint32_t sequence;  // kept when accepted
};

// GoogleTest prints a failing parameter with this; without it the report would show raw bytes.
std::ostream& operator<<(std::ostream& out, const AckCase& c) { return out << c.name; }

class AckTable : public ::testing::TestWithParam<AckCase> {};

// The head command: id 3 to (1000, 2000, 300) facing 90; the last movement sequence is 100.
TEST_P(AckTable, Code) {
    const AckCase& c = GetParam();
    const PositionAckCheck check = check_position_ack(c.packet, 3, 100, 1000.0f, 2000.0f, 300.0f, 90.0f);
    EXPECT_EQ(check.code, c.code);
    // A refusal is judged by its code alone; the sequence listed for it is not compared.
    if (c.code == kPositionAckAccepted) {
        EXPECT_EQ(check.sequence, c.sequence);
    }
}

// Ordered comparisons with NaN are false, so a plain "too far" test would let it through. The
// cases using it expect code 2, not a mismatch code.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Most cases sit close to a limit. Off9_9 is 7 and 7.07 away on two axes, about 9.95 in all, and
// passes; 10.1 along x or 10.5 in height does not. A yaw of 449 is 359 more than 90, which wraps
// to 1 degree apart and passes, while 87 is 3 apart and fails. The sequence may run ahead of 100
// by up to 4096, so 4196 is taken and 4197 refused; an older one, 40, is accepted but leaves 100
// in place.
INSTANTIATE_TEST_SUITE_P(Cases, AckTable,
                         ::testing::Values(AckCase{"Exact", ack(3, 100, 1000, 2000, 300, 90), 0, 100},
                                           AckCase{"WrongCommand", ack(4, 100, 1000, 2000, 300, 90), 1, 0},
                                           AckCase{"NonFinitePosition", ack(3, 100, kNaN, 2000, 300, 90), 2, 0},
                                           AckCase{"NonFiniteYaw", ack(3, 100, 1000, 2000, 300, kNaN), 2, 0},
                                           AckCase{"Off9_9", ack(3, 100, 1007, 2007.07f, 300, 90), 0, 100},
                                           AckCase{"Off10_1", ack(3, 100, 1010.1f, 2000, 300, 90), 3, 0},
                                           AckCase{"HeightOff10_5", ack(3, 100, 1000, 2000, 310.5f, 90), 3, 0},
                                           AckCase{"Yaw359Apart", ack(3, 100, 1000, 2000, 300, 449), 0, 100},
                                           AckCase{"Yaw3Apart", ack(3, 100, 1000, 2000, 300, 87), 4, 0},
                                           AckCase{"OlderSequenceKeepsTheLast", ack(3, 40, 1000, 2000, 300, 90), 0,
                                                   100},
                                           AckCase{"Ahead4096", ack(3, 100 + 4096, 1000, 2000, 300, 90), 0, 4196},
                                           AckCase{"Ahead4097", ack(3, 100 + 4097, 1000, 2000, 300, 90), 5, 0},
                                           AckCase{"Ahead5000", ack(3, 5100, 1000, 2000, 300, 90), 5, 0}),
                         [](const ::testing::TestParamInfo<AckCase>& info) { return info.param.name; });

TEST(PositionAckDetail, TextOfEachCode) {
    EXPECT_EQ(position_ack_detail(1), "command_mismatch");
    EXPECT_EQ(position_ack_detail(2), "non_finite");
    EXPECT_EQ(position_ack_detail(3), "position_mismatch");
    EXPECT_EQ(position_ack_detail(4), "yaw_mismatch");
    EXPECT_EQ(position_ack_detail(5), "sequence_barrier_invalid");
    // A code without a text of its own still gives a printable word.
    EXPECT_EQ(position_ack_detail(9), "unknown");
}

// GoogleTest builds a new fixture for each test, so no queue or recorded event carries over from
// one to the next.
class PositionControl : public ::testing::Test, public MovementHarness {};

TEST_F(PositionControl, SendNeedsASnapshotAndSendsTheHeadOnce) {
    queue_command("spawn", 100, 200, 300, 45, 1000);
    // Without a snapshot the command is not sent but stays queued, and the same call succeeds once
    // one is stored.
    EXPECT_FALSE(send_position_command(context, session, 1000));
    EXPECT_TRUE(sent.empty());

    store(Motion{}, 1, 1000);
    ASSERT_TRUE(send_position_command(context, session, 1010));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, "velmar_rp");
    EXPECT_EQ(sent[0].player_id, 5u);
    EXPECT_EQ(sent[0].name, "qel:playerControl:v1");
    // The order is action, command id, x, y, z, yaw. Ids start at 1, and the client has to return
    // this one in its acknowledgement.
    EXPECT_EQ(sent[0].arguments, (ScriptValueList{ScriptValue::from_string("spawn"), ScriptValue::from_integer(1),
                                                  ScriptValue::from_double(100), ScriptValue::from_double(200),
                                                  ScriptValue::from_double(300), ScriptValue::from_double(45)}));
    // The time of sending, not the 1000 at which it was queued; the wait for the acknowledgement
    // is timed from here.
    EXPECT_EQ(session.position_commands.front().dispatch_ms, 1010u);
    // True means that the head is out, not that this call sent it, so repeated calls send no
    // duplicate.
    EXPECT_TRUE(send_position_command(context, session, 1020));  // already awaiting
    EXPECT_EQ(sent.size(), 1u);

    session.position_commands.clear();
    // An empty queue also gives false.
    EXPECT_FALSE(send_position_command(context, session, 1030));
    queue_command("set_position", 1, 1, 1, 0, 1030);
    // A failed delivery must not mark the command as dispatched, or the session would wait for an
    // acknowledgement of something the client never got.
    deliver_events = false;
    EXPECT_FALSE(send_position_command(context, session, 1040));
    EXPECT_FALSE(session.position_commands.front().dispatched);
}

TEST_F(PositionControl, AcceptedAcknowledgementPlacesThePlayerAndSendsTheNext) {
    store(Motion{5, 5, 5}, 100, 1000);
    // Leftovers that acceptance has to clear; with default values the checks below would pass even
    // if nothing was reset.
    session.collision_hold.active = true;
    session.derived_velocity.time_ms = 900;
    session.last_command_hold_log_ms = 950;
    // The last argument queues it as already dispatched, so it can be acknowledged without a send.
    queue_command("set_position", 1000, 2000, 300, 90, 1000, true);
    queue_command("spawn", -10, -20, -30, 0, 1000);

    // Off by 1 on each axis, about 1.73 in all, and by 1 degree: close enough to be accepted, yet
    // different enough to show which place is stored.
    handle_position_ack(context, session, ack(1, 150, 1001, 2001, 301, 91), Net::kChannelReliable, 5000);

    EXPECT_TRUE(disconnects.empty());
    EXPECT_EQ(session.last_acknowledged_command, 1u);
    // Moves on from 100 to the acknowledged sequence, which is within the 4096 allowed.
    EXPECT_EQ(session.movement_sequence, 150u);
    const Net::PlayerMovementPacket& s = session.snapshot;
    EXPECT_EQ(s.get(Net::PlayerMovementPacket::player_id), 5u);
    EXPECT_EQ(s.get(Net::PlayerMovementPacket::sequence), 150u);
    EXPECT_EQ(s.get(Net::PlayerMovementPacket::time_ms), 5000u);
    EXPECT_EQ(stored_x(), 1000.0f);  // the commanded place, not the acknowledged one
    EXPECT_EQ(stored_y(), 2000.0f);
    EXPECT_EQ(stored_z(), 300.0f);
    EXPECT_EQ(s.get(Net::PlayerMovementPacket::pitch), 0.0f);
    EXPECT_EQ(s.get(Net::PlayerMovementPacket::yaw), 90.0f);
    EXPECT_EQ(s.get(Net::PlayerMovementPacket::movement_mode), 1);
    EXPECT_EQ(session.snapshot_ms, 5000u);
    EXPECT_FALSE(session.collision_hold.active);
    EXPECT_EQ(session.derived_velocity.time_ms, 0u);
    EXPECT_EQ(session.last_command_hold_log_ms, 0u);
    EXPECT_TRUE(session.relay_smoothing.valid);
    EXPECT_EQ(session.relay_smoothing.last_relay_ms, 5000u);
    // Smoothing starts again at the commanded place, with nothing left of the old position (5, 5,
    // 5).
    EXPECT_EQ(session.relay_smoothing.position[0], 1000.0);
    EXPECT_EQ(session.relay_smoothing.angles[1], 90.0);
    // The grace window lasts 2000 ms from the acknowledgement: 5000 + 2000.
    EXPECT_EQ(session.movement_budget.grace_end_ms, 7000u);
    EXPECT_EQ(session.movement_budget.horizontal_allowance, 240.0);
    EXPECT_EQ(magic_updates, 1);

    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].name, "onPlayerTeleport");
    // Scripts get the position times 0.01, so 1000 becomes 10, while the yaw is passed unscaled.
    // The products are written as float times double so that they compare exactly.
    EXPECT_EQ(raised[0].arguments,
              (ScriptValueList{ScriptValue::from_integer(5), ScriptValue::from_double(1000.0f * 0.01),
                               ScriptValue::from_double(2000.0f * 0.01), ScriptValue::from_double(300.0f * 0.01),
                               ScriptValue::from_double(90)}));
    ASSERT_EQ(sent.size(), 1u);  // the next command went out
    EXPECT_EQ(sent[0].arguments[0], ScriptValue::from_string("spawn"));
    // The acknowledged command is gone, and the one sent after it is now the head.
    ASSERT_EQ(session.position_commands.size(), 1u);
    EXPECT_TRUE(session.position_commands.front().dispatched);

    // Now a report that jumps away from the commanded place is held by the grace window.
    handle_position_ack(context, session, ack(2, 160, -10, -20, -30, 0), Net::kChannelReliable, 5100);
    // The event follows the command's action: spawn raises this one, set_position raised
    // onPlayerTeleport above.
    EXPECT_EQ(raised.back().name, "onPlayerSpawn");
    // A jump of 510 along x, 100 ms after the second acknowledgement and well inside its window,
    // so the stored x stays at -10.
    capture_output([&] { move(Motion{500, 0, 0}, 161, 5200); });
    EXPECT_EQ(stored_x(), -10.0f);
}

TEST_F(PositionControl, NextCommandThatCannotBeSentDisconnects) {
    store(Motion{}, 1, 1000);
    queue_command("set_position", 10, 0, 0, 0, 1000, true);
    queue_command("set_position", 20, 0, 0, 0, 1000);
    // The acknowledgement below is valid; only sending the second command fails, and that alone
    // ends the session.
    deliver_events = false;
    handle_position_ack(context, session, ack(1, 1, 10, 0, 0, 0), Net::kChannelReliable, 2000);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].message, "The next server position command could not be delivered.");
}

TEST_F(PositionControl, NoNextSendOnceTheDisconnectionIsQueued) {
    store(Motion{}, 1, 1000);
    queue_command("set_position", 10, 0, 0, 0, 1000, true);
    queue_command("set_position", 20, 0, 0, 0, 1000);
    // Stands for a disconnection already queued for player 5. Delivery works here, unlike in the
    // test above, so an empty sent list means that no send was tried.
    disconnects.push_back({5, 3, "Banned."});
    handle_position_ack(context, session, ack(1, 1, 10, 0, 0, 0), Net::kChannelReliable, 2000);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(disconnects.size(), 1u);
}

struct RefusedAck {
    const char* name;
    std::uint8_t channel;
    int commands;  // 0: none, 1: queued only, 2: dispatched
    Net::PositionControlAckPacket packet;
    const char* detail;
};

TEST_F(PositionControl, EveryRefusalLogsItsDetailAndDisconnects) {
    // Each row breaks one rule and keeps the others, so the detail shows which check refused it.
    // In the last row 9000 is past 1 + 4096 = 4097.
    const RefusedAck cases[] = {
        {"channel", 0, 2, ack(1, 1, 10, 0, 0, 0), "wrong ENet channel"},
        {"empty", 1, 0, ack(1, 1, 10, 0, 0, 0), "no command is awaiting acknowledgement"},
        {"queued", 1, 1, ack(1, 1, 10, 0, 0, 0), "the queue head was not dispatched"},
        {"id", 1, 2, ack(7, 1, 10, 0, 0, 0), "command_mismatch"},
        {"far", 1, 2, ack(1, 1, 40, 0, 0, 0), "position_mismatch"},
        {"yaw", 1, 2, ack(1, 1, 10, 0, 0, 30), "yaw_mismatch"},
        {"barrier", 1, 2, ack(1, 9000, 10, 0, 0, 0), "sequence_barrier_invalid"},
    };
    for (const RefusedAck& c : cases) {
        SCOPED_TRACE(c.name);
        disconnects.clear();
        session.position_commands.clear();
        // Makes the next queued command number 1 again, the id that the rows acknowledge. Without
        // it later rows would be refused as command_mismatch before reaching their own check.
        session.next_command_id = 0;
        store(Motion{}, 1, 1000);
        if (c.commands > 0) queue_command("set_position", 10, 0, 0, 0, 1000, c.commands == 2);
        const auto output = capture_output([&] { handle_position_ack(context, session, c.packet, c.channel, 2000); });
        EXPECT_EQ(output.err, "[authority] invalid position control acknowledgement player=5 command=" +
                                  std::to_string(c.packet.get(Net::PositionControlAckPacket::command_id)) +
                                  " detail=" + c.detail + "\n");
        ASSERT_EQ(disconnects.size(), 1u);
        EXPECT_EQ(disconnects[0].reason, 4);
        // The player gets the same text for each refusal; the detail goes only to the log.
        EXPECT_EQ(disconnects[0].message, "Invalid player position acknowledgement.");
        EXPECT_EQ(session.position_commands.size(), c.commands > 0 ? 1u : 0u);  // nothing popped
    }
}

}  // namespace
