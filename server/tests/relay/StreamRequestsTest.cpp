#include <gtest/gtest.h>

#include "relay/RelayWorld.h"

namespace QELMP::RelayTest {
namespace {

using Server::PlayerSession;

constexpr std::uint64_t T0 = 800000;

Net::StreamResyncRequestPacket resync(std::uint32_t named, std::uint32_t sequence) {
    Net::StreamResyncRequestPacket packet;
    packet.set(Net::StreamResyncRequestPacket::player_id, named);
    packet.set(Net::StreamResyncRequestPacket::sequence, sequence);
    return packet;
}

std::vector<std::uint32_t> streamed_in_ids(const std::vector<SentPacket>& packets) {
    std::vector<std::uint32_t> ids;
    for (const SentPacket& p : packets) {
        if (p.type() == 4) ids.push_back(p.at<std::uint32_t>(7));
    }
    return ids;
}

class StreamResync : public testing::Test {
protected:
    StreamResync()
        : world(1000.0), a(world.join()), b(world.join()), c(world.join()), far(world.join()), other(world.join()) {
        RelayWorld::place(a, 0.0f, 0.0f, 0.0f, T0);
        RelayWorld::place(b, 500.0f, 0.0f, 0.0f, T0);
        RelayWorld::place(c, 0.0f, 0.0f, 1000.0f, T0);
        RelayWorld::place(far, 1001.0f, 0.0f, 0.0f, T0);
        RelayWorld::place(other, 1.0f, 0.0f, 0.0f, T0);
        other.dimension = 4;
    }

    RelayWorld world;
    PlayerSession& a;
    PlayerSession& b;
    PlayerSession& c;
    PlayerSession& far;
    PlayerSession& other;
};

TEST_F(StreamResync, AnAcceptedRequestStreamsInEveryPlayerInRangeAgain) {
    a.streamed_ids.insert(b.player_id);  // already streamed in: sent again all the same
    const std::uint32_t b_sequence = b.relay_sequence;
    world.relay.handle_stream_resync(a, resync(0, 1), T0 + 10);

    const auto packets = RelayWorld::sent(a);
    EXPECT_EQ(streamed_in_ids(packets), (std::vector<std::uint32_t>{b.player_id, c.player_id}));
    EXPECT_EQ(types_of(packets), (std::vector<std::uint8_t>{4, 32, 57, 3, 64, 36, 4, 32, 57, 3, 64, 36}));
    EXPECT_EQ(packets[0].at<std::uint64_t>(11), T0 + 10);
    EXPECT_EQ(a.streamed_ids, (Server::PlayerIdSet{b.player_id, c.player_id}));
    EXPECT_EQ(a.resync_state.streamed_in, 2u);
    EXPECT_EQ(a.resync_state.last_sequence, 1u);
    EXPECT_EQ(a.resync_state.last_ms, T0 + 10);
    EXPECT_EQ(b.relay_sequence, b_sequence + 1);
    for (PlayerSession* s : {&b, &c, &far, &other}) EXPECT_TRUE(RelayWorld::sent(*s).empty());
}

TEST_F(StreamResync, RequestsAreThrottledTo200MsAndNeedARisingSequence) {
    struct Step {
        std::uint64_t at;
        std::uint32_t named;
        std::uint32_t sequence;
        bool accepted;
    };
    const std::uint32_t own = a.player_id;
    const Step steps[] = {
        {T0, 0, 5, true},
        {T0 + 150, own, 6, false},  // too soon, even with a higher sequence
        {T0 + 199, 0, 7, false},
        {T0 + 200, own, 5, false},          // not above the last accepted sequence
        {T0 + 200, b.player_id, 8, false},  // names someone else
        {T0 + 200, own, 8, true},
        {T0 + 300, 0, 0xFFFFFFFFu, false},  // too soon
        {T0 + 400, 0, 9, true},
    };
    std::uint32_t total = 0;
    for (const Step& step : steps) {
        world.relay.handle_stream_resync(a, resync(step.named, step.sequence), step.at);
        const auto ids = streamed_in_ids(RelayWorld::sent(a));
        EXPECT_EQ(ids.size(), step.accepted ? 2u : 0u) << step.at - T0 << " " << step.sequence;
        total += step.accepted ? 2 : 0;
    }
    EXPECT_EQ(a.resync_state.last_sequence, 9u);
    EXPECT_EQ(a.resync_state.last_ms, T0 + 400);
    EXPECT_EQ(a.resync_state.streamed_in, total);
}

TEST_F(StreamResync, ARequesterWithoutASnapshotIsAcceptedButSentNothing) {
    a.has_snapshot = false;
    world.relay.handle_stream_resync(a, resync(0, 3), T0);
    EXPECT_TRUE(RelayWorld::sent(a).empty());
    EXPECT_EQ(a.resync_state.last_sequence, 3u);
    EXPECT_EQ(a.resync_state.streamed_in, 0u);
}

TEST(SequenceReport, OnlyAHigherSequenceUpdatesTheKeptRecord) {
    RelayWorld world;
    PlayerSession& a = world.join();
    a.health = 63.5f;
    const auto report = [](std::uint32_t sequence) {
        Net::ClientSequenceReportPacket packet;
        packet.set(Net::ClientSequenceReportPacket::player_id, 0xDEADu);  // not read
        packet.set(Net::ClientSequenceReportPacket::sequence, sequence);
        return packet;
    };
    Server::handle_sequence_report(a, report(0), T0);
    EXPECT_EQ(a.state_images.sequence_report.get(Net::ClientSequenceReportPacket::server_time_ms), 0u);

    Server::handle_sequence_report(a, report(10), T0 + 1);
    const auto& kept = a.state_images.sequence_report;
    EXPECT_EQ(kept.get(Net::ClientSequenceReportPacket::player_id), a.player_id);
    EXPECT_EQ(kept.get(Net::ClientSequenceReportPacket::sequence), 10u);
    EXPECT_EQ(kept.get(Net::ClientSequenceReportPacket::server_time_ms), T0 + 1);
    EXPECT_FLOAT_EQ(kept.get(Net::ClientSequenceReportPacket::health), 63.5f);

    a.health = 20.0f;
    Server::handle_sequence_report(a, report(10), T0 + 2);
    Server::handle_sequence_report(a, report(9), T0 + 3);
    EXPECT_EQ(kept.get(Net::ClientSequenceReportPacket::server_time_ms), T0 + 1);
    Server::handle_sequence_report(a, report(0xFFFFFFF0u), T0 + 4);
    EXPECT_EQ(kept.get(Net::ClientSequenceReportPacket::sequence), 0xFFFFFFF0u);
    EXPECT_FLOAT_EQ(kept.get(Net::ClientSequenceReportPacket::health), 20.0f);
    EXPECT_TRUE(RelayWorld::sent(a).empty());
}

}  // namespace
}  // namespace QELMP::RelayTest
