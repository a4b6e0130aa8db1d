/*
 * Checks what the movement relay queues for each receiver when one pass runs: a movement packet
 * for a sender already streamed in, a stream-in for a new one, a stream-out for one that left. A
 * test joins sessions to a RelayWorld, places their snapshots, may fill streamed_ids by hand, runs
 * relay_player_movement with an explicit time and reads the result with RelayWorld::sent. Reading
 * takes the packets out, so the next read shows just what came later. Streamed sets, relay
 * sequence and smoothing state live on the sessions and carry over from pass to pass. The last two
 * tests compare the relay with a plain pairwise rule and with a newly built relay.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "protocol/packets/PacketSend.h"
#include "relay/RelayWorld.h"

namespace QELMP::RelayTest {
namespace {

using Server::PlayerSession;

// Far enough from zero that T0 - 1001 does not wrap around in unsigned arithmetic, and that a time
// of 0 can stand for "not set".
constexpr std::uint64_t T0 = 500000;

// Packet types of a stream-in, in order, for a player without any optional stored state. The 3 in
// it is the snapshot that belongs to the stream-in, not a movement packet of the pass.
std::vector<std::uint8_t> fresh_stream_in() { return {4, 32, 57, 3, 64, 36}; }

TEST(MovementRelay, MovementGoesUnreliablyToStreamedReceiversInRange) {
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    RelayWorld::place(a, 100.0f, 200.0f, 300.0f, T0);
    RelayWorld::place(b, 0.0f, 0.0f, 0.0f, T0);
    // With both sets filled the pair counts as already streamed, so the pass yields movement; with
    // empty sets it would yield stream-ins.
    b.streamed_ids.insert(a.player_id);
    a.streamed_ids.insert(b.player_id);

    world.relay.relay_player_movement(T0 + 5);

    const auto packets = RelayWorld::sent(b);
    ASSERT_EQ(packets.size(), 1u);
    const SentPacket& p = packets[0];
    // The offsets below are the wire layout of the movement packet: player id at 7, sequence at
    // 11, time at 15, position from 23. The time is that of the pass, T0 + 5, not the snapshot's
    // T0.
    EXPECT_EQ(p.bytes.size(), 67u);
    EXPECT_EQ(p.type(), 3);
    EXPECT_EQ(p.channel, 0);
    EXPECT_FALSE(p.reliable());
    EXPECT_EQ(p.at<std::uint32_t>(7), a.player_id);
    EXPECT_EQ(p.at<std::uint32_t>(11), 1u);  // the relay's own counter
    EXPECT_EQ(p.at<std::uint64_t>(15), T0 + 5);
    EXPECT_FLOAT_EQ(p.at<float>(23), 100.0f);
    EXPECT_FLOAT_EQ(p.at<float>(27), 200.0f);
    EXPECT_FLOAT_EQ(p.at<float>(31), 300.0f);
    EXPECT_EQ(p.at<std::uint8_t>(63), 1);
    // The pass works in both directions: a receives b's movement too.
    ASSERT_EQ(RelayWorld::sent(a).size(), 1u);
}

TEST(MovementRelay, NewPlayerInRangeIsStreamedInWithoutAMovementPacketThatPass) {
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    RelayWorld::place(a, 10.0f, 0.0f, 0.0f, T0);
    RelayWorld::place(b, 0.0f, 0.0f, 0.0f, T0);

    world.relay.relay_player_movement(T0);
    const auto first = RelayWorld::sent(b);
    // Exactly one type 3 appears, the one inside the stream-in, so no separate movement packet was
    // added in the same pass.
    EXPECT_EQ(types_of(first), fresh_stream_in());
    EXPECT_EQ(first[0].at<std::uint32_t>(7), a.player_id);
    // In a type 4 packet the time stands at offset 11, where a movement packet has its sequence.
    EXPECT_EQ(first[0].at<std::uint64_t>(11), T0);
    EXPECT_EQ(b.streamed_ids, Server::PlayerIdSet{a.player_id});
    EXPECT_EQ(types_of(RelayWorld::sent(a)), fresh_stream_in());

    // On the second pass the sets already hold the pair, so the same two players now get plain
    // movement.
    world.relay.relay_player_movement(T0 + 16);
    EXPECT_EQ(types_of(RelayWorld::sent(b)), std::vector<std::uint8_t>{3});
}

TEST(MovementRelay, StreamInCarriesTheStoredStateInItsFixedOrder) {
    RelayWorld world;
    PlayerSession& a = world.join("Alice");
    PlayerSession& b = world.join("Bob");
    RelayWorld::place(a, 10.0f, 20.0f, 30.0f, T0);
    RelayWorld::place(b, 0.0f, 0.0f, 0.0f, T0);
    Server::StateImages& images = a.state_images;
    // Seven stored images plus the magic and ranged sources below add nine packets to the six of a
    // bare stream-in, which gives the 15 checked later.
    images.has_equipment = images.has_appearance = images.has_skin = images.has_body = true;
    images.has_interaction = images.has_action_state = images.has_progression = true;
    // An id that belongs to no player here: the byte comparison below passes only if the stored
    // image goes out without its id being rewritten.
    images.equipment.set(Net::EquipmentStatePacket::player_id, 0xE0E0E0E0u);
    images.interaction.set(Net::InteractionStatePacket::player_id, a.player_id);
    images.interaction.set(Net::InteractionStatePacket::sequence, 0x1234u);
    // The flags must describe a looped action, as 7 does, or type 63 would be missing from the
    // list.
    images.action_state.set(Net::ActionStatePacket::action_flags, 7);
    // The pass raises 41 to 42 and the stream-in to b raises it to 43, the number expected in the
    // snapshot and on the session afterwards.
    a.relay_sequence = 41;

    Server::StreamInSources& sources = world.relay.sources();
    // The view is made for each viewer. With the viewer's id times 1000 as revision, the packet
    // sent to b proves that b was passed as viewer and not a.
    sources.nameplate_view = [](const PlayerSession& viewer, const PlayerSession& target) {
        Net::NameplateStatePacket view;
        view.set(Net::NameplateStatePacket::target_id, target.player_id);
        view.set(Net::NameplateStatePacket::revision, viewer.player_id * 1000);  // shows who the viewer was
        return view;
    };
    // Progression is sent by this source and not straight from the stored image; the id 0xEF marks
    // the packet as coming from here.
    sources.send_progression = [](ENetPeer* peer, const PlayerSession& target) {
        Net::ProgressionSnapshotPacket effective = target.state_images.progression;
        effective.set(Net::ProgressionSnapshotPacket::player_id, 0xEFu);
        Net::send_reliable(peer, effective);
    };
    // This source and the next send default packets, so they test only that they are called and at
    // which place in the order.
    sources.send_magic_state = [](ENetPeer* peer, const PlayerSession&, std::uint64_t) {
        Net::send_reliable(peer, Net::SpellEquipPacket{});
    };
    sources.send_ranged_state = [](ENetPeer* peer, const PlayerSession&, std::uint64_t) {
        Net::send_reliable(peer, Net::RangedWeaponStatePacket{});
    };

    world.relay.relay_player_movement(T0 + 3);
    const auto packets = RelayWorld::sent(b);
    EXPECT_EQ(types_of(packets), (std::vector<std::uint8_t>{4, 32, 57, 3, 9, 33, 53, 54, 64, 10, 63, 16, 36, 19, 48}));
    // Everything in a stream-in, its snapshot included, is reliable on channel 1. One channel
    // keeps the parts in order, while ordinary movement goes unreliably on channel 0.
    for (const SentPacket& p : packets) {
        EXPECT_EQ(p.channel, 1) << int(p.type());
        EXPECT_TRUE(p.reliable()) << int(p.type());
    }
    // Stops the test before the indexed reads below if packets are missing.
    ASSERT_EQ(packets.size(), 15u);
    // The name starts at offset 11 and is read up to its terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packets[1].bytes.data() + 11)), "Alice");
    EXPECT_EQ(packets[2].at<std::uint32_t>(11), b.player_id * 1000);
    // The stored snapshot, with the relay sequence of the pass plus this stream-in and `now`.
    EXPECT_EQ(packets[3].at<std::uint32_t>(11), 43u);
    EXPECT_EQ(packets[3].at<std::uint64_t>(15), T0 + 3);
    EXPECT_FLOAT_EQ(packets[3].at<float>(27), 20.0f);
    // The equipment image must arrive exactly as stored, including the foreign id set above.
    EXPECT_EQ(packets[4].bytes,
              std::vector<std::uint8_t>(images.equipment.bytes.begin(), images.equipment.bytes.end()));
    // The interaction goes out as type 10, byte for byte otherwise.
    auto interaction = std::vector<std::uint8_t>(images.interaction.bytes.begin(), images.interaction.bytes.end());
    // Byte 6 holds the packet type. Replacing it in the copy leaves all other bytes to be compared
    // with the stored image.
    interaction[6] = 10;
    EXPECT_EQ(packets[9].bytes, interaction);
    EXPECT_EQ(packets[11].at<std::uint32_t>(7), 0xEFu);
    EXPECT_EQ(a.relay_sequence, 43u);
}

TEST(MovementRelay, OnlyALoopedActionIsPartOfTheStreamIn) {
    // 7 and 0xFF contain the bit of value 2, which 4 and 5 lack. The stored action is present in
    // all four cases, so the flags alone decide whether it is sent.
    const std::map<std::uint16_t, bool> cases = {{4, false}, {5, false}, {7, true}, {0xFF, true}};
    for (const auto& [flags, sent] : cases) {
        RelayWorld world;
        PlayerSession& a = world.join();
        PlayerSession& b = world.join();
        RelayWorld::place(a, 0.0f, 0.0f, 0.0f, T0);
        RelayWorld::place(b, 0.0f, 0.0f, 0.0f, T0);
        a.state_images.has_action_state = true;
        a.state_images.action_state.set(Net::ActionStatePacket::action_flags, flags);
        world.relay.relay_player_movement(T0);
        const auto types = types_of(RelayWorld::sent(b));
        // Counts type 63 alone, so the rest of the stream-in does not matter to this test.
        EXPECT_EQ(std::count(types.begin(), types.end(), 63), sent ? 1 : 0) << flags;
    }
}

TEST(MovementRelay, PlayersExactlyAtTheSyncDistanceSeeEachOtherAndOneBeyondIsStreamedOut) {
    RelayWorld world(1000.0);
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    // Exactly 1000 apart with a sync distance of 1000: the limit itself counts as in range.
    RelayWorld::place(a, 1000.0f, 0.0f, 0.0f, T0);
    RelayWorld::place(b, 0.0f, 0.0f, 0.0f, T0);
    world.relay.relay_player_movement(T0);
    EXPECT_EQ(types_of(RelayWorld::sent(b)), fresh_stream_in());
    world.relay.relay_player_movement(T0 + 16);
    EXPECT_EQ(types_of(RelayWorld::sent(b)), std::vector<std::uint8_t>{3});

    // Half a unit past the limit is enough to lose the pair; there is no margin that keeps it
    // streamed.
    RelayWorld::place(a, 1000.5f, 0.0f, 0.0f, T0 + 20);
    world.relay.relay_player_movement(T0 + 32);
    const auto out = RelayWorld::sent(b);
    // The stream-out takes the place of the movement packet in that pass. Like the stream-in it is
    // reliable, since a lost one would not be repeated.
    ASSERT_EQ(types_of(out), std::vector<std::uint8_t>{5});
    EXPECT_EQ(out[0].bytes.size(), 19u);
    EXPECT_EQ(out[0].at<std::uint32_t>(7), a.player_id);
    EXPECT_EQ(out[0].at<std::uint64_t>(11), T0 + 32);
    EXPECT_TRUE(out[0].reliable());
    EXPECT_TRUE(b.streamed_ids.empty());
    EXPECT_TRUE(a.streamed_ids.empty());
    // The pair is out of both sets now, so a further pass has nothing to say about it.
    world.relay.relay_player_movement(T0 + 48);
    EXPECT_TRUE(RelayWorld::sent(b).empty());

    // Coming back along another axis, at 999, brings a whole new stream-in, because the stream-out
    // ended what b held of a.
    RelayWorld::place(a, 0.0f, 999.0f, 0.0f, T0 + 50);
    world.relay.relay_player_movement(T0 + 64);
    EXPECT_EQ(types_of(RelayWorld::sent(b)), fresh_stream_in());
}

TEST(MovementRelay, PlayersInAnotherDimensionAreNeverRelayedAndAChangeStreamsOut) {
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    PlayerSession& c = world.join();
    RelayWorld::place(a, 0.0f, 0.0f, 0.0f, T0);
    RelayWorld::place(b, 1.0f, 0.0f, 0.0f, T0);
    RelayWorld::place(c, 2.0f, 0.0f, 0.0f, T0);
    // c stands two units from a, well within range, so only the dimension keeps it apart from the
    // others.
    c.dimension = 7;
    // Four passes, at T0, +16, +32 and +48, so that the first stream-ins as well as later movement
    // are covered.
    for (std::uint64_t now = T0; now < T0 + 64; now += 16) world.relay.relay_player_movement(now);
    EXPECT_TRUE(RelayWorld::sent(c).empty());
    for (const auto& p : RelayWorld::sent(a)) EXPECT_NE(p.at<std::uint32_t>(7), c.player_id);
    EXPECT_TRUE(c.streamed_ids.empty());
    EXPECT_EQ(a.streamed_ids.count(c.player_id), 0u);
    // Clears what b has queued from those passes, so that the reads below show the dimension
    // change alone.
    world.drain_all();

    b.dimension = 7;
    world.relay.relay_player_movement(T0 + 64);
    const auto to_a = RelayWorld::sent(a);
    ASSERT_EQ(types_of(to_a), std::vector<std::uint8_t>{5});
    EXPECT_EQ(to_a[0].at<std::uint32_t>(7), b.player_id);
    const auto to_b = RelayWorld::sent(b);
    // b loses a and gains c in one pass. Senders are handled in map order, so the stream-out of a
    // comes before the stream-in of c.
    ASSERT_EQ(types_of(to_b), (std::vector<std::uint8_t>{5, 4, 32, 57, 3, 64, 36}));
    EXPECT_EQ(to_b[0].at<std::uint32_t>(7), a.player_id);
    EXPECT_EQ(to_b[1].at<std::uint32_t>(7), c.player_id);
}

TEST(MovementRelay, ConnectedReceiversWithoutUserDataGetNothing) {
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    RelayWorld::place(a, 0.0f, 0.0f, 0.0f, T0);
    RelayWorld::place(b, 5.0f, 0.0f, 0.0f, T0);
    b.streamed_ids.insert(a.player_id);
    // Id 0 leaves the peer connected but not eligible for broadcasts.
    Server::set_peer_player_id(b.peer, 0);
    world.relay.relay_player_movement(T0);
    EXPECT_TRUE(RelayWorld::sent(b).empty());
    // The set stays as it was: a receiver that may not receive is passed over, not emptied, while
    // its senders are fresh.
    EXPECT_EQ(b.streamed_ids, Server::PlayerIdSet{a.player_id});
    // b still sends: its peer state does not matter to its own snapshot.
    EXPECT_EQ(types_of(RelayWorld::sent(a)), fresh_stream_in());
}

TEST(MovementRelay, ASenderWhoseDisconnectionIsQueuedIsNotRelayed) {
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    RelayWorld::place(a, 0.0f, 0.0f, 0.0f, T0);
    RelayWorld::place(b, 5.0f, 0.0f, 0.0f, T0);
    const std::uint32_t leaving = a.player_id;
    // The relay asks this check by player id; a is reported as leaving although its session and
    // snapshot are still there.
    world.relay.set_disconnect_check([leaving](std::uint32_t id) { return id == leaving; });
    world.relay.relay_player_movement(T0);
    EXPECT_TRUE(RelayWorld::sent(b).empty());
    // The sender is left out before its sequence advances, so no number is used up.
    EXPECT_EQ(a.relay_sequence, 0u);
}

TEST(MovementRelay, AStaleSenderIsStreamedOutOnceAndResumesWithAFreshSnapshot) {
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    PlayerSession& c = world.join();
    // At the first pass this snapshot is 10001 ms old, the age expected in the log, while those of
    // b and c are brand new.
    RelayWorld::place(a, 0.0f, 0.0f, 0.0f, T0);
    RelayWorld::place(b, 5.0f, 0.0f, 0.0f, T0 + 10001);
    RelayWorld::place(c, 6.0f, 0.0f, 0.0f, T0 + 10001);
    b.streamed_ids.insert(a.player_id);
    c.streamed_ids.insert(a.player_id);
    Server::set_peer_player_id(c.peer, 0);  // taken out of its set, but told nothing

    testing::internal::CaptureStdout();
    world.relay.relay_player_movement(T0 + 10001);
    // The second pass must add neither a log line nor another stream-out; the stale flag on the
    // session marks the change as already handled.
    world.relay.relay_player_movement(T0 + 10017);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "[relay] stale relay suppressed player=" + std::to_string(a.player_id) + " ageMs=10001\n");
    const auto to_b = RelayWorld::sent(b);
    // b also receives packets about c in these passes, so only stream-outs that name a are
    // counted.
    const auto stream_outs = std::count_if(to_b.begin(), to_b.end(), [&](const SentPacket& p) {
        return p.type() == 5 && p.at<std::uint32_t>(7) == a.player_id;
    });
    EXPECT_EQ(stream_outs, 1);
    EXPECT_TRUE(RelayWorld::sent(c).empty());
    EXPECT_EQ(b.streamed_ids.count(a.player_id), 0u);
    // Unlike a fresh sender, a stale one is removed even from the set of a receiver that may not
    // receive.
    EXPECT_EQ(c.streamed_ids.count(a.player_id), 0u);
    EXPECT_TRUE(a.stale);
    // Kept for the check that the sequence goes on from here after the pause and does not start
    // again.
    const std::uint32_t silent_sequence = a.relay_sequence;
    world.drain_all();

    RelayWorld::place(a, 1.0f, 0.0f, 0.0f, T0 + 10030);
    testing::internal::CaptureStdout();
    world.relay.relay_player_movement(T0 + 10033);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[relay] fresh snapshots resumed player=" + std::to_string(a.player_id) + "\n");
    EXPECT_FALSE(a.stale);
    EXPECT_GT(a.relay_sequence, silent_sequence);
    const auto again = RelayWorld::sent(b);
    ASSERT_FALSE(again.empty());
    // b no longer holds a, so the return begins with a stream-in and not with bare movement.
    EXPECT_EQ(again[0].type(), 4);
    EXPECT_EQ(again[0].at<std::uint32_t>(7), a.player_id);
}

// Sends one pass with the receiver already holding the sender, so the pass yields a movement
// packet; returns it.
SentPacket relayed(RelayWorld& world, PlayerSession& sender, PlayerSession& receiver, std::uint64_t now) {
    // Inserting an id the receiver already has changes nothing, so repeated calls for the same
    // pair work.
    receiver.streamed_ids.insert(sender.player_id);
    world.relay.relay_player_movement(now);
    // Takes everything queued for the receiver; packets left over from an earlier pass would
    // therefore fail the type check.
    auto packets = RelayWorld::sent(receiver);
    EXPECT_EQ(types_of(packets), std::vector<std::uint8_t>{3});
    // On an empty pass the check above has already reported the failure; this avoids indexing an
    // empty vector.
    return packets.empty() ? SentPacket{} : packets[0];
}

TEST(MovementRelay, ASnapshotOf1000MsIsExtrapolatedAndOneOf1001MsIsRelayedStillEvery250Ms) {
    {
        RelayWorld world;
        PlayerSession& a = world.join();
        PlayerSession& b = world.join();
        RelayWorld::place(b, 0.0f, 0.0f, 0.0f, T0);
        // The snapshot is exactly 1000 ms old, the last age that is extrapolated. A full second at
        // velocity 100 would give x = 200, but the cap gives 100 + 100 * 0.12 = 112, and y = 50 *
        // 0.12 = 6. The velocity itself is sent unchanged.
        RelayWorld::place(a, 100.0f, 0.0f, 0.0f, T0 - 1000, 2, 0, 100.0f, 50.0f, 0.0f);
        const SentPacket p = relayed(world, a, b, T0);
        EXPECT_FLOAT_EQ(p.at<float>(23), 112.0f);  // capped at 0.12 s of velocity
        EXPECT_FLOAT_EQ(p.at<float>(27), 6.0f);
        EXPECT_FLOAT_EQ(p.at<float>(47), 100.0f);
    }
    // A second world, so that smoothing and sequence from the first case do not carry over.
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    RelayWorld::place(b, 0.0f, 0.0f, 0.0f, T0 + 1000);
    // One millisecond older, at 1001 ms, the position is sent where it was stored and the motion
    // is taken out, so receivers do not carry the player onward.
    RelayWorld::place(a, 100.0f, 0.0f, 0.0f, T0 - 1001, 2, 0x00F3, 100.0f, 50.0f, 3.0f);
    // Set to a nonzero value so that the zero expected at offset 64 shows it was cleared.
    a.snapshot.set(Net::PlayerMovementPacket::extra_state, 9);
    const SentPacket p = relayed(world, a, b, T0);
    EXPECT_FLOAT_EQ(p.at<float>(23), 100.0f);
    // Covers the four floats at 47, 51, 55 and 59; the first three were filled with 100, 50 and 3.
    for (std::size_t offset = 47; offset <= 59; offset += 4) EXPECT_EQ(p.at<float>(offset), 0.0f) << offset;
    EXPECT_EQ(p.at<std::uint8_t>(63), 2);
    EXPECT_EQ(p.at<std::uint8_t>(64), 0);
    // The flags go out as 0x00F0 from 0x00F3: the two lowest bits are cleared and the higher ones
    // kept.
    EXPECT_EQ(p.at<std::uint16_t>(65), 0x00F0);
    EXPECT_EQ(a.last_aged_relay_ms, T0);

    // The last aged relay was at T0, so +16 and +249 are too early and +250 is the first pass that
    // sends again. Its sequence is 2, so the silent passes used no numbers.
    world.relay.relay_player_movement(T0 + 16);
    world.relay.relay_player_movement(T0 + 249);
    EXPECT_TRUE(RelayWorld::sent(b).empty());
    EXPECT_EQ(relayed(world, a, b, T0 + 250).at<std::uint32_t>(11), 2u);

    // Fresh again: the aged-relay time is cleared.
    RelayWorld::place(a, 100.0f, 0.0f, 0.0f, T0 + 260);
    relayed(world, a, b, T0 + 266);
    // Zero means that no aged relay has happened since the last fresh one, so a later ageing
    // starts its interval anew.
    EXPECT_EQ(a.last_aged_relay_ms, 0u);
}

TEST(MovementRelay, SmoothingFollowsLargeAndTinyErrorsAtOnceAndEasesTowardOthers) {
    struct Case {
        float move;
        float expected_x;
    };
    // Not extrapolating: tau 0.045 s over a 16 ms step.
    const double eased = 100.0 * (1.0 - std::exp(-0.016 / 0.045));
    // A jump of 600 and an error of 0.005 are both taken over at once; only the 100 between them
    // is eased.
    const Case cases[] = {{600.0f, 600.0f}, {0.005f, 0.005f}, {100.0f, static_cast<float>(eased)}};
    for (const Case& c : cases) {
        RelayWorld world;
        PlayerSession& a = world.join();
        PlayerSession& b = world.join();
        RelayWorld::place(b, 0.0f, 0.0f, 0.0f, T0);
        RelayWorld::place(a, 0.0f, 0.0f, 0.0f, T0);
        // The first pass sets the smoothing state to x = 0; without it the second position would
        // have nothing to ease from.
        relayed(world, a, b, T0);
        RelayWorld::place(a, c.move, 0.0f, 0.0f, T0 + 16);
        const SentPacket p = relayed(world, a, b, T0 + 16);
        EXPECT_NEAR(p.at<float>(23), c.expected_x, 1e-4) << c.move;
        // The smoothed value is stored as well as sent, so the next pass continues from what
        // receivers last saw.
        EXPECT_NEAR(a.relay_smoothing.position[0], c.expected_x, 1e-4);
    }
}

TEST(MovementRelay, AYawFrom179ToMinus179IsSmoothedThrough180) {
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    RelayWorld::place(b, 0.0f, 0.0f, 0.0f, T0);
    RelayWorld::place(a, 0.0f, 0.0f, 0.0f, T0);
    a.snapshot.set(Net::PlayerMovementPacket::yaw, 179.0f);
    // The first yaw is sent as it is, because there is no earlier value to smooth from.
    EXPECT_FLOAT_EQ(relayed(world, a, b, T0).at<float>(39), 179.0f);
    a.snapshot.set(Net::PlayerMovementPacket::yaw, -179.0f);
    const float yaw = relayed(world, a, b, T0 + 16).at<float>(39);
    // The short way from 179 to -179 is +2 degrees, not -358. One step covers 1 - exp(-0.016 /
    // 0.055), about 0.252 of it, which gives about 179.50.
    EXPECT_NEAR(yaw, 179.0 + 2.0 * (1.0 - std::exp(-0.016 / 0.055)), 1e-4);
}

TEST(MovementRelay, EachStreamInAdvancesTheSequenceOfLaterReceiversInMapOrder) {
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    PlayerSession& c = world.join();
    PlayerSession& d = world.join();
    for (PlayerSession* s : {&a, &b, &c, &d}) RelayWorld::place(*s, 0.0f, 0.0f, 0.0f, T0);
    // b and d already hold a and get movement; c, between them in map order, does not and gets a
    // stream-in.
    for (PlayerSession* s : {&b, &d}) s->streamed_ids.insert(a.player_id);
    a.relay_sequence = 10;
    world.relay.relay_player_movement(T0);
    // Finds the sequence in the first type 3 packet about a, as the queue also holds packets about
    // the other players. Returns 0 when there is none.
    auto first = [&](PlayerSession& receiver) {
        for (const SentPacket& p : RelayWorld::sent(receiver)) {
            if (p.type() == 3 && p.at<std::uint32_t>(7) == a.player_id) return p.at<std::uint32_t>(11);
        }
        return 0u;
    };
    // The pass raises 10 to 11, which b gets. The stream-in to c raises it to 12, and d, handled
    // after c, gets 12 as well.
    EXPECT_EQ(first(b), 11u);
    EXPECT_EQ(first(c), 12u);  // the stream-in's own snapshot
    EXPECT_EQ(first(d), 12u);
    EXPECT_EQ(a.relay_sequence, 12u);
}

TEST(MovementRelay, NonFiniteCoordinatesAreNeverInRange) {
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    // A distance computed from NaN fails every "within limit" comparison, so a counts as out of
    // range even though b stands at the origin.
    RelayWorld::place(a, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f, T0);
    RelayWorld::place(b, 0.0f, 0.0f, 0.0f, T0);
    b.streamed_ids.insert(a.player_id);
    world.relay.relay_player_movement(T0);
    EXPECT_EQ(types_of(RelayWorld::sent(b)), std::vector<std::uint8_t>{5});
    // a never held b, so being out of range gives it nothing to be streamed out of.
    EXPECT_TRUE(RelayWorld::sent(a).empty());
    // Even an enormous limit does not admit a non-finite position.
    EXPECT_FALSE(Server::snapshots_within_sync_distance(a.snapshot, b.snapshot, 1e30));
}

TEST(MovementRelay, DepartingPlayerIsStreamedOutOfEveryoneWhoHadIt) {
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    PlayerSession& c = world.join();
    PlayerSession& d = world.join();
    b.streamed_ids.insert(a.player_id);
    c.streamed_ids.insert(a.player_id);
    // c may not receive, so it is told nothing, but the departing id must still leave its set.
    Server::set_peer_player_id(c.peer, 0);
    // Works on the sessions directly, without a relay pass and without snapshots, which is why
    // nobody is placed in this test.
    Server::stream_out_departing_player(world.host.sessions, a.player_id, T0);
    const auto to_b = RelayWorld::sent(b);
    ASSERT_EQ(types_of(to_b), std::vector<std::uint8_t>{5});
    EXPECT_EQ(to_b[0].at<std::uint32_t>(7), a.player_id);
    EXPECT_EQ(to_b[0].at<std::uint64_t>(11), T0);
    EXPECT_TRUE(RelayWorld::sent(c).empty());
    // d never had a, so it gets no stream-out for a player it does not know.
    EXPECT_TRUE(RelayWorld::sent(d).empty());
    EXPECT_TRUE(b.streamed_ids.empty());
    EXPECT_TRUE(c.streamed_ids.empty());
}

// The relay's receiver index against the plain rule, pair by pair: players scattered around the
// sync distance in two dimensions, some unplaced, some with non-finite positions, some that may
// not receive, moving between passes. After every pass each receiver holds exactly the senders in
// range, and on each channel what it was sent follows the senders in map order: on channel 0 a
// movement packet for each sender it kept, on channel 1 a stream-out for each one it lost and a
// stream-in for each new one.
TEST(MovementRelay, ReceiverIndexMatchesThePlainRuleForEveryPair) {
    constexpr double kDistance = 1000.0;
    RelayWorld world(kDistance);
    std::vector<PlayerSession*> players;
    for (int i = 0; i < 24; ++i) players.push_back(&world.join());
    // These two still send to others; they just may not receive.
    for (int i : {3, 11}) Server::set_peer_player_id(players[i]->peer, 0);
    // A fixed seed makes a failing pass repeatable with the same standard library.
    std::mt19937 random(12345);
    // Two players can be up to 3600 apart on one axis with a sync distance of 1000, so pairs keep
    // crossing the limit in both directions.
    std::uniform_real_distribution<float> coordinate(-1800.0f, 1800.0f);
    std::uniform_int_distribution<int> roll(0, 19);

    std::map<std::uint8_t, int> seen;  // the test must meet every kind of transition
    std::uint64_t now = T0;
    // The passes span 464 ms in total, so a snapshot that was placed once stays under the 1000 ms
    // after which movement is sent less often.
    for (int pass = 0; pass < 30; ++pass, now += 16) {
        for (PlayerSession* p : players) {
            const int r = roll(random);
            if (r == 0) continue;  // keeps its place (or stays unplaced)
            // A roll of 1 makes z infinite. Otherwise z stays within 225 of zero, so the
            // horizontal distance mostly decides.
            const float z = r == 1 ? std::numeric_limits<float>::infinity() : coordinate(random) / 8.0f;
            RelayWorld::place(*p, coordinate(random), coordinate(random), z, now);
            // A roll of 2 moves the player to dimension 1; any later placement with another roll
            // brings it back to 0.
            p->dimension = r == 2 ? 1 : 0;
        }
        // Overrides the placement above: this player has a snapshot on passes 0, 3, 6 and so on,
        // and loses it in between.
        players[5]->has_snapshot = pass % 3 == 0;
        std::map<std::uint32_t, Server::PlayerIdSet> before;
        // Copied before the pass, because the pass changes these sets and the expectation starts
        // from their old contents.
        for (PlayerSession* p : players) before[p->player_id] = p->streamed_ids;

        world.relay.relay_player_movement(now);

        for (PlayerSession* receiver : players) {
            const bool eligible = Server::is_broadcast_eligible(receiver->peer);
            Server::PlayerIdSet expected_set = before[receiver->player_id];
            std::vector<std::pair<std::uint32_t, std::uint8_t>> expected_firsts;  // channel 1
            std::vector<std::uint32_t> expected_movement;                         // channel 0
            std::uint32_t stream_ins = 0;  // paced: the first few new senders in map order
            // Players were joined in this order, so the expected lists come out in the map order
            // the relay must follow.
            for (PlayerSession* sender : players) {
                // A sender without a snapshot is skipped, not streamed out: whoever held it goes
                // on holding it. A receiver that may not receive keeps its whole set.
                if (sender == receiver || !sender->has_snapshot || !eligible) continue;
                // A receiver without a snapshot is out of range of everyone, so it loses each
                // sender that has one.
                const bool in_range =
                    receiver->has_snapshot && receiver->dimension == sender->dimension &&
                    Server::snapshots_within_sync_distance(receiver->snapshot, sender->snapshot, kDistance);
                const bool had = expected_set.count(sender->player_id) != 0;
                // Beyond the limit per pass a new sender is neither sent nor added to the set, so
                // it is still new on the next pass.
                const bool streams_in = !had && in_range && stream_ins < Server::kStreamInsPerReceiverPerPass;
                if (had && in_range) expected_movement.push_back(sender->player_id);
                if (had && !in_range) expected_firsts.emplace_back(sender->player_id, 5);
                if (streams_in) {
                    expected_firsts.emplace_back(sender->player_id, 4);
                    ++stream_ins;
                }
                if ((had && in_range) || streams_in) expected_set.insert(sender->player_id);
                // Runs for senders that were not held too, where erasing does nothing.
                if (!in_range) expected_set.erase(sender->player_id);
            }
            EXPECT_EQ(receiver->streamed_ids, expected_set) << "pass " << pass << " receiver " << receiver->player_id;
            std::vector<std::pair<std::uint32_t, std::uint8_t>> firsts;
            std::vector<std::uint32_t> movement;
            // On channel 1 only types 4 and 5 are collected; the other packets there are the
            // contents of a stream-in.
            for (const SentPacket& p : RelayWorld::sent(*receiver)) {
                if (p.channel == 0) {
                    EXPECT_EQ(p.type(), 3);
                    EXPECT_FALSE(p.reliable());
                    movement.push_back(p.at<std::uint32_t>(7));
                } else if (p.type() == 4 || p.type() == 5) {
                    firsts.emplace_back(p.at<std::uint32_t>(7), p.type());
                }
            }
            EXPECT_EQ(firsts, expected_firsts) << "pass " << pass << " receiver " << receiver->player_id;
            EXPECT_EQ(movement, expected_movement) << "pass " << pass << " receiver " << receiver->player_id;
            for (const auto& first : firsts) ++seen[first.second];
            seen[3] += static_cast<int>(movement.size());
        }
    }
    // Makes sure the random moves really produced many movements, stream-ins and stream-outs;
    // otherwise matching empty lists would prove nothing.
    EXPECT_GT(seen[3], 100);
    EXPECT_GT(seen[4], 100);
    EXPECT_GT(seen[5], 100);
}

// The relay keeps what it derives from the streamed sets between passes. Two identical worlds
// take the same moves and the same changes between passes (a resync, a player's quit, a new
// player, moves between dimensions, a receiver that may no longer receive, a restream, a stale
// sender, a streamed set written by someone else); one keeps its relay throughout, the other
// relays every pass with a new one. Every receiver must be sent the same bytes on the same
// channels in the same order, and end each pass with the same streamed set.
TEST(MovementRelay, AKeptRelayMatchesAFreshOneWhateverChangesBetweenPasses) {
    constexpr double kDistance = 1000.0;
    constexpr int kPlayers = 14;
    // One complete world with its players in join order. The same index means the same player on
    // both sides, so every change must be applied to both lists alike.
    struct Side {
        RelayWorld world{kDistance};
        std::vector<PlayerSession*> players;
    };
    Side kept;
    Side fresh;
    for (Side* side : {&kept, &fresh}) {
        for (int i = 0; i < kPlayers; ++i) side->players.push_back(&side->world.join());
    }

    enum class Change { None, Resync, Quit, Join, Dimension, Ineligible, Eligible, Restream, Stale, OutsideWrite };
    // The 16 steps are run through four times in 64 passes. Each round has two joins and one quit,
    // so the crowd grows by one per round and never runs empty.
    const std::vector<Change> changes{Change::None,         Change::Resync,    Change::None,         Change::Quit,
                                      Change::Dimension,    Change::Join,      Change::None,         Change::Ineligible,
                                      Change::OutsideWrite, Change::Eligible,  Change::Restream,     Change::Stale,
                                      Change::None,         Change::Dimension, Change::OutsideWrite, Change::Join};
    std::mt19937 random(777);
    std::uniform_real_distribution<float> coordinate(-900.0f, 900.0f);
    std::uniform_int_distribution<int> roll(0, 5);
    std::uint64_t now = T0;
    std::uint32_t resync_sequence = 0;

    for (int pass = 0; pass < 64; ++pass, now += 16) {
        // The same draws for both sides.
        const std::size_t count = kept.players.size();
        std::vector<std::array<float, 3>> moves(count);
        std::vector<bool> moving(count);
        // Drawn once, before the loop over the sides, so both worlds get identical moves; about
        // one player in six stays put.
        for (std::size_t i = 0; i < count; ++i) {
            moving[i] = roll(random) != 0;
            moves[i] = {coordinate(random), coordinate(random), coordinate(random) / 16.0f};
        }
        const Change change = changes[static_cast<std::size_t>(pass) % changes.size()];
        // Spreads the changes over the players. At pass 3, the first quit, it is (15 + 3) % 14 =
        // 4.
        const std::size_t who = static_cast<std::size_t>(pass * 5 + 3) % count;
        // The offset from `who` lies between 1 and count - 1, so it never names the same player.
        // At pass 3 it is (4 + 1 + 3) % 14 = 8.
        const std::size_t other = (who + 1 + static_cast<std::size_t>(pass) % (count - 1)) % count;
        // Raised once per pass and not once per side, so both sides send the same number and each
        // request carries a new one.
        ++resync_sequence;
        if (change == Change::Stale) moving[who] = false;  // its snapshot must stay old

        for (Side* side : {&kept, &fresh}) {
            RelayWorld& world = side->world;
            std::vector<PlayerSession*>& players = side->players;
            for (std::size_t i = 0; i < count; ++i) {
                if (moving[i]) RelayWorld::place(*players[i], moves[i][0], moves[i][1], moves[i][2], now);
            }
            // Built anew on each pass, so it knows just what the sessions themselves store. Resync
            // and restream go through the chosen relay as well, so anything it remembers of them
            // is part of the comparison.
            Server::MovementRelay fresh_relay(world.host.sessions, kDistance);
            Server::MovementRelay& relay = side == &kept ? world.relay : fresh_relay;
            PlayerSession& p = *players[who];
            switch (change) {
                case Change::None: break;
                case Change::Resync: {
                    Net::StreamResyncRequestPacket request;
                    request.set(Net::StreamResyncRequestPacket::sequence, resync_sequence);
                    relay.handle_stream_resync(p, request, now);
                    break;
                }
                case Change::Quit: {
                    // Id and peer are copied first, because `p` refers to an erased session once
                    // the quit is done.
                    const std::uint32_t id = p.player_id;
                    ENetPeer* peer = p.peer;
                    // Must run before the session is erased and, as in the departure test, tells
                    // the receivers that still hold the player.
                    Server::stream_out_departing_player(world.host.sessions, id, now);
                    Server::erase_session_of_peer(world.host.sessions, peer);
                    // The pointer in the list would dangle after the erase, and the later
                    // comparisons go through this list.
                    players.erase(players.begin() + static_cast<std::ptrdiff_t>(who));
                    break;
                }
                case Change::Join:
                    world.drain_all();
                    players.push_back(&world.join());
                    // The newcomer has no entry in this pass's moves, so it is placed here, after
                    // the loop that applies them.
                    RelayWorld::place(*players.back(), 0.0f, 0.0f, 0.0f, now);
                    break;
                case Change::Dimension: p.dimension = p.dimension == 0 ? 2 : 0; break;
                case Change::Ineligible: Server::set_peer_player_id(p.peer, 0); break;
                case Change::Eligible:
                    // Gives every peer its own id back, which undoes the earlier Ineligible step
                    // whichever player it hit.
                    for (PlayerSession* q : players) Server::set_peer_player_id(q->peer, q->player_id);
                    break;
                case Change::Restream: relay.restream_players(now); break;
                // Dates the snapshot back by the whole stale age. The player was kept from moving
                // above, so no new placement hides it.
                case Change::Stale: p.snapshot_ms = now - Server::kStaleSnapshotAgeMs; break;
                case Change::OutsideWrite: {
                    const std::uint32_t id = players[other]->player_id;
                    // Flips one entry without sending anything, so the set changes behind the
                    // relay's back. The kept relay must notice this and not trust what it derived
                    // on an earlier pass.
                    if (p.streamed_ids.erase(id) == 0) p.streamed_ids.insert(id);
                    break;
                }
            }
            // Swallows the log lines about stale and resumed senders; they are not compared here.
            testing::internal::CaptureStdout();
            relay.relay_player_movement(now);
            testing::internal::GetCapturedStdout();
        }

        // The loop below walks both lists by one index, so differing lengths must end the test
        // first.
        ASSERT_EQ(kept.players.size(), fresh.players.size());
        for (std::size_t i = 0; i < kept.players.size(); ++i) {
            const PlayerSession& a = *kept.players[i];
            const PlayerSession& b = *fresh.players[i];
            ASSERT_EQ(a.player_id, b.player_id);
            EXPECT_EQ(a.streamed_ids, b.streamed_ids) << "pass " << pass << " receiver " << a.player_id;
            // Reading also empties the queues, so each pass is compared on its own packets.
            const auto to_a = RelayWorld::sent(a);
            const auto to_b = RelayWorld::sent(b);
            // Ends the test on a differing count, since the packets are then compared index by
            // index.
            ASSERT_EQ(to_a.size(), to_b.size()) << "pass " << pass << " receiver " << a.player_id;
            for (std::size_t k = 0; k < to_a.size(); ++k) {
                EXPECT_EQ(to_a[k].channel, to_b[k].channel) << "pass " << pass << " packet " << k;
                EXPECT_EQ(to_a[k].flags, to_b[k].flags) << "pass " << pass << " packet " << k;
                EXPECT_EQ(to_a[k].bytes, to_b[k].bytes) << "pass " << pass << " packet " << k;
            }
        }
    }
}

}  // namespace
}  // namespace QELMP::RelayTest
