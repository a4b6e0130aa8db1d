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

// Enough receivers that their per-receiver room together exceeds what one pass may stream in.
TEST(StreamInPacing, APassStreamsInAtMostItsBudgetInAllAndTheRestFollowWholeInLaterPasses) {
    constexpr std::size_t kPlayers = 70;
    static_assert(kPlayers * Server::kStreamInsPerReceiverPerPass > Server::kStreamInsPerPass);
    RelayWorld world;
    std::vector<PlayerSession*> players;
    for (std::size_t i = 0; i < kPlayers; ++i) players.push_back(&world.join());
    std::map<std::uint32_t, ReceiverLog> logs;

    const std::size_t pairs = kPlayers * (kPlayers - 1);
    std::size_t streamed = 0;
    std::uint64_t now = T0;
    int passes = 0;
    for (; streamed < pairs && passes < 100; ++passes, now += 16) {
        for (std::size_t i = 0; i < kPlayers; ++i) RelayWorld::place(*players[i], 10.0f * i, 0.0f, 0.0f, now);
        world.relay.relay_player_movement(now);
        std::size_t this_pass = 0;
        for (PlayerSession* receiver : players) {
            std::uint32_t stream_ins = 0;
            logs[receiver->player_id].take(RelayWorld::sent(*receiver), stream_ins);
            this_pass += stream_ins;
        }
        if (passes == 0) EXPECT_EQ(this_pass, Server::kStreamInsPerPass) << "the first pass spends its whole budget";
        EXPECT_LE(this_pass, Server::kStreamInsPerPass) << "pass " << passes;
        streamed += this_pass;
    }
    EXPECT_EQ(streamed, pairs);
    EXPECT_LE(passes, static_cast<int>((pairs + Server::kStreamInsPerPass - 1) / Server::kStreamInsPerPass) + 2)
        << "the budget is spent every pass until the crowd is in";
    for (PlayerSession* receiver : players) {
        const ReceiverLog& log = logs[receiver->player_id];
        EXPECT_TRUE(log.faults.empty()) << log.faults.front();
        EXPECT_EQ(log.streamed.size(), kPlayers - 1);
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
