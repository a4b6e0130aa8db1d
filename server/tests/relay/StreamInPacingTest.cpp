// Stream-in pacing: a crowd that comes into view at once is streamed in a few players per
// receiver and pass, each pair whole and in its fixed order, and a receiver whose peer is backed
// up waits. The relay's clock is the `now` each pass is given.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "protocol/packets/PacketSend.h"
#include "relay/RelayWorld.h"

namespace QELMP::RelayTest {
namespace {

using Server::PlayerSession;

constexpr std::uint64_t T0 = 700000;

std::vector<std::uint8_t> fresh_stream_in() { return {4, 32, 57, 3, 64, 36}; }

// What one receiver has been sent so far, checked packet by packet as the passes go.
struct ReceiverLog {
    std::set<std::uint32_t> streamed;  // senders whose whole stream-in arrived
    std::vector<std::string> faults;

    void take(const std::vector<SentPacket>& packets, std::uint32_t& stream_ins_this_pass) {
        stream_ins_this_pass = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const SentPacket& p = packets[i];
            const std::uint32_t id = p.at<std::uint32_t>(7);
            if (p.channel == 0) {
                if (streamed.count(id) == 0)
                    faults.push_back("movement of " + std::to_string(id) + " before its stream-in");
                continue;
            }
            if (p.type() != 4) {
                faults.push_back("reliable type " + std::to_string(p.type()) + " outside a stream-in");
                continue;
            }
            std::vector<SentPacket> block(
                packets.begin() + static_cast<std::ptrdiff_t>(i),
                packets.begin() + static_cast<std::ptrdiff_t>(std::min(packets.size(), i + fresh_stream_in().size())));
            if (types_of(block) != fresh_stream_in())
                faults.push_back("stream-in of " + std::to_string(id) + " broken");
            if (block.size() > 3 && block[3].at<std::uint32_t>(7) != id) {
                faults.push_back("stream-in of " + std::to_string(id) + " carries another snapshot");
            }
            if (!streamed.insert(id).second) faults.push_back("second stream-in of " + std::to_string(id));
            ++stream_ins_this_pass;
            i += block.size() - 1;
        }
    }
};

TEST(StreamInPacing, ACrowdArrivingAtOnceIsStreamedInOverPassesEachPairWholeAndInOrderBeforeItsMovement) {
    constexpr std::size_t kPlayers = 11;
    RelayWorld world;
    std::vector<PlayerSession*> players;
    for (std::size_t i = 0; i < kPlayers; ++i) players.push_back(&world.join());
    std::map<std::uint32_t, ReceiverLog> logs;

    const std::size_t others = kPlayers - 1;
    const std::size_t passes_needed =
        (others + Server::kStreamInsPerReceiverPerPass - 1) / Server::kStreamInsPerReceiverPerPass;
    std::uint64_t now = T0;
    for (std::size_t pass = 0; pass <= passes_needed; ++pass, now += 16) {
        for (std::size_t i = 0; i < kPlayers; ++i) RelayWorld::place(*players[i], 10.0f * i, 0.0f, 0.0f, now);
        world.relay.relay_player_movement(now);
        for (PlayerSession* receiver : players) {
            std::uint32_t stream_ins = 0;
            logs[receiver->player_id].take(RelayWorld::sent(*receiver), stream_ins);
            EXPECT_LE(stream_ins, Server::kStreamInsPerReceiverPerPass) << "pass " << pass;
            EXPECT_EQ(receiver->streamed_ids.size(), logs[receiver->player_id].streamed.size())
                << "only whole stream-ins count as streamed in";
        }
    }
    for (PlayerSession* receiver : players) {
        const ReceiverLog& log = logs[receiver->player_id];
        EXPECT_TRUE(log.faults.empty()) << log.faults.front();
        EXPECT_EQ(log.streamed.size(), others) << "receiver " << receiver->player_id;
    }

    // Once everyone is in, a pass is movement only, one packet from each other player.
    for (std::size_t i = 0; i < kPlayers; ++i) RelayWorld::place(*players[i], 10.0f * i, 0.0f, 0.0f, now);
    world.relay.relay_player_movement(now);
    const auto last = RelayWorld::sent(*players[0]);
    EXPECT_EQ(types_of(last), std::vector<std::uint8_t>(others, 3));
}

// Places the crowd in one spot pass after pass, `step_ms` apart, until every pair is streamed in
// (or 100 passes went by); gives the stream-ins of each pass and checks every receiver's packets
// as they come.
std::vector<std::size_t> stream_in_crowd(RelayWorld& world, std::size_t players_count, std::uint64_t step_ms = 16) {
    std::vector<PlayerSession*> players;
    for (std::size_t i = 0; i < players_count; ++i) players.push_back(&world.join());
    std::map<std::uint32_t, ReceiverLog> logs;
    const std::size_t pairs = players_count * (players_count - 1);
    std::vector<std::size_t> per_pass;
    std::size_t streamed = 0;
    for (std::uint64_t now = T0; streamed < pairs && per_pass.size() < 100; now += step_ms) {
        for (std::size_t i = 0; i < players_count; ++i) RelayWorld::place(*players[i], 10.0f * i, 0.0f, 0.0f, now);
        world.relay.relay_player_movement(now);
        std::size_t this_pass = 0;
        for (PlayerSession* receiver : players) {
            std::uint32_t stream_ins = 0;
            logs[receiver->player_id].take(RelayWorld::sent(*receiver), stream_ins);
            EXPECT_LE(stream_ins, Server::kStreamInsPerReceiverPerPass);
            this_pass += stream_ins;
        }
        per_pass.push_back(this_pass);
        streamed += this_pass;
    }
    EXPECT_EQ(streamed, pairs);
    for (PlayerSession* receiver : players) {
        const ReceiverLog& log = logs[receiver->player_id];
        EXPECT_TRUE(log.faults.empty()) << log.faults.front();
        EXPECT_EQ(log.streamed.size(), players_count - 1);
    }
    return per_pass;
}

// Enough receivers that their per-receiver room together exceeds the floor of a pass.
constexpr std::size_t kCrowd = 70;
static_assert(kCrowd * Server::kStreamInsPerReceiverPerPass > Server::kStreamInsPerPass);

// Each read of this clock says another whole budget went by.
TEST(StreamInPacing, APassWhoseStreamInsSpentItsTimeStopsAtTheFloorAndTheRestFollowWholeInLaterPasses) {
    RelayWorld world;
    std::uint64_t clock_ns = 0;
    world.relay.set_stream_in_clock([&] { return clock_ns += Server::kStreamInPassBudgetUs * 1000; });
    const std::vector<std::size_t> per_pass = stream_in_crowd(world, kCrowd);
    ASSERT_FALSE(per_pass.empty());
    EXPECT_EQ(per_pass.front(), Server::kStreamInsPerPass) << "the first pass takes the whole floor";
    for (std::size_t pass = 0; pass < per_pass.size(); ++pass) {
        EXPECT_LE(per_pass[pass], Server::kStreamInsPerPass) << "pass " << pass;
    }
    const std::size_t pairs = kCrowd * (kCrowd - 1);
    EXPECT_LE(per_pass.size(), (pairs + Server::kStreamInsPerPass - 1) / Server::kStreamInsPerPass + 2)
        << "the floor is spent every pass until the crowd is in";
}

// A clock that does not move: the stream-ins cost nothing, so only the receivers' room bounds a pass.
TEST(StreamInPacing, APassWithinItsTimeBudgetStreamsInPastTheFloorAsFarAsTheReceiversTake) {
    RelayWorld world;
    world.relay.set_stream_in_clock([] { return std::uint64_t{5}; });
    const std::vector<std::size_t> per_pass = stream_in_crowd(world, kCrowd);
    ASSERT_FALSE(per_pass.empty());
    EXPECT_EQ(per_pass.front(), kCrowd * Server::kStreamInsPerReceiverPerPass) << "every receiver took its room";
    const std::size_t passes_needed =
        (kCrowd - 1 + Server::kStreamInsPerReceiverPerPass - 1) / Server::kStreamInsPerReceiverPerPass;
    EXPECT_EQ(per_pass.size(), passes_needed);
}

// The stream-ins cost nothing, but the passes come further apart than the interval limit: the
// server is past saturation, so every pass after the first streams in at the floor.
TEST(StreamInPacing, PassesFurtherApartThanTheIntervalLimitStreamInAtTheFloor) {
    static_assert(Server::kStreamInIntervalLimitMs > Server::kRelayPeriodMs);
    RelayWorld world;
    world.relay.set_stream_in_clock([] { return std::uint64_t{5}; });
    const std::vector<std::size_t> per_pass = stream_in_crowd(world, kCrowd, Server::kStreamInIntervalLimitMs);
    ASSERT_GT(per_pass.size(), 2u);
    EXPECT_EQ(per_pass[0], kCrowd * Server::kStreamInsPerReceiverPerPass) << "the first pass has no interval";
    EXPECT_EQ(per_pass[1], Server::kStreamInsPerPass);
    for (std::size_t pass = 1; pass < per_pass.size(); ++pass) {
        EXPECT_LE(per_pass[pass], Server::kStreamInsPerPass) << "pass " << pass;
    }
}

TEST(StreamInPacing, AReceiverWhosePeerIsBackedUpGetsNoNewStreamInUntilItDrains) {
    RelayWorld world;
    PlayerSession& a = world.join();
    PlayerSession& b = world.join();
    const Net::PlayerStreamOutPacket filler;
    for (std::size_t i = 0; i < Server::kStreamInBacklogLimit; ++i) Net::send_reliable(b.peer, filler);
    ASSERT_EQ(Net::reliable_backlog(b.peer, Server::kStreamInBacklogLimit), Server::kStreamInBacklogLimit);

    RelayWorld::place(a, 0.0f, 0.0f, 0.0f, T0);
    RelayWorld::place(b, 10.0f, 0.0f, 0.0f, T0);
    world.relay.relay_player_movement(T0);
    EXPECT_TRUE(b.streamed_ids.empty());
    EXPECT_EQ(RelayWorld::sent(b).size(), Server::kStreamInBacklogLimit) << "nothing joined the backed-up queue";
    EXPECT_EQ(types_of(RelayWorld::sent(a)), fresh_stream_in()) << "the other direction is not held up";

    RelayWorld::place(a, 0.0f, 0.0f, 0.0f, T0 + 16);
    RelayWorld::place(b, 10.0f, 0.0f, 0.0f, T0 + 16);
    world.relay.relay_player_movement(T0 + 16);
    EXPECT_EQ(types_of(RelayWorld::sent(b)), fresh_stream_in());
    EXPECT_EQ(b.streamed_ids, Server::PlayerIdSet{a.player_id});
    EXPECT_EQ(types_of(RelayWorld::sent(a)), std::vector<std::uint8_t>{3});
}

TEST(StreamInPacing, BacklogCountsReliableCommandsOnlyAndStopsAtItsLimit) {
    RelayWorld world;
    PlayerSession& a = world.join();
    const Net::PlayerMovementPacket movement;
    for (int i = 0; i < 5; ++i) Net::send_unreliable(a.peer, movement);
    EXPECT_EQ(Net::reliable_backlog(a.peer, 100), 0u);
    for (int i = 0; i < 7; ++i) Net::send_reliable(a.peer, movement);
    EXPECT_EQ(Net::reliable_backlog(a.peer, 100), 7u);
    EXPECT_EQ(Net::reliable_backlog(a.peer, 3), 3u);
    EXPECT_EQ(Net::reliable_backlog(nullptr, 3), 0u);
}

}  // namespace
}  // namespace QELMP::RelayTest
