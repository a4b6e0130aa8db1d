// A movement packet image shared by many receivers, with the host flushed between two of its
// sends (the relay flushes its movement in batches): the first delivery must not free the image
// under the second send.
#include <gtest/gtest.h>

#include "protocol/packets/PacketSend.h"
#include "relay/RelayWorld.h"

namespace QELMP::RelayTest {
namespace {

TEST(SharedPacketFlush, AnImageSentFlushedAndSentAgainReachesTheSecondPeerIntact) {
    RelayWorld world;
    Server::PlayerSession& first = world.join();
    Server::PlayerSession& second = world.join();
    Net::PlayerMovementPacket movement;
    movement.set(Net::PlayerMovementPacket::player_id, first.player_id);
    movement.set(Net::PlayerMovementPacket::sequence, 77);

    {
        Net::SharedPacket image(Net::kChannelUnreliable, 0, movement);
        ASSERT_TRUE(image.send_to(first.peer));
        // Sends the first copy and drops ENet's reference to it.
        Net::flush_host(world.host.host);
        ASSERT_TRUE(image.send_to(second.peer));
    }

    const std::vector<SentPacket> sent = RelayWorld::sent(second);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, std::vector<std::uint8_t>(movement.data(), movement.data() + movement.size()));
    EXPECT_TRUE(RelayWorld::sent(first).empty()) << "the first copy left with the flush";
}

TEST(SharedPacketFlush, TheRelayHandsItsMovementToTheFlushInBatchesAndOnceMoreAtTheEnd) {
    constexpr std::size_t kPlayers = 26;  // 650 movement sends a pass: one full batch and a rest
    RelayWorld world;
    std::vector<Server::PlayerSession*> players;
    for (std::size_t i = 0; i < kPlayers; ++i) players.push_back(&world.join());
    std::vector<std::size_t> queued_at_flush;
    world.relay.set_batch_flush([&] {
        std::size_t queued = 0;
        for (Server::PlayerSession* p : players) queued += RelayWorld::sent(*p).size();
        queued_at_flush.push_back(queued);
    });

    std::uint64_t now = 900000;
    // Stream-ins first (a few per receiver and pass), until every pair is complete.
    for (int pass = 0; pass < 10; ++pass, now += 16) {
        for (std::size_t i = 0; i < kPlayers; ++i) RelayWorld::place(*players[i], 10.0f * i, 0.0f, 0.0f, now);
        world.relay.relay_player_movement(now);
    }
    queued_at_flush.clear();
    for (std::size_t i = 0; i < kPlayers; ++i) RelayWorld::place(*players[i], 10.0f * i, 5.0f, 0.0f, now);
    world.relay.relay_player_movement(now);

    const std::size_t sends = kPlayers * (kPlayers - 1);
    ASSERT_EQ(queued_at_flush.size(), 2u);
    EXPECT_GE(queued_at_flush[0], Server::kMovementFlushBatch);
    EXPECT_LT(queued_at_flush[0], Server::kMovementFlushBatch + kPlayers);
    EXPECT_EQ(queued_at_flush[0] + queued_at_flush[1], sends) << "every movement packet reached a flush";
}

}  // namespace
}  // namespace QELMP::RelayTest
