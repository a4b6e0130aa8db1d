// Changes of a player's progression and the client's snapshot requests on a real game host:
// what reaches the player and the players that see it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol/players/Progression.h"
#include "relay/RelayWorld.h"

namespace QELMP::Server {
namespace {

using RelayTest::RelayWorld;
using RelayTest::SentPacket;
using Kind = Net::ProgressionValueKind;

constexpr std::uint64_t kNow = 50000;

std::uint32_t revision_of(const PlayerSession& session) {
    return session.state_images.progression.get(Net::ProgressionSnapshotPacket::revision);
}

class Progression : public ::testing::Test {
protected:
    Progression() : player(world.join("Pia")), viewer(world.join("Vic")), stranger(world.join("Sam")) {
        viewer.streamed_ids.insert(player.player_id);
        stranger.streamed_ids.insert(player.player_id);
        stranger.dimension = 4;  // sees the player's id but is elsewhere
        for (PlayerSession* session : {&player, &viewer, &stranger}) {
            session->state_images.progression.set(Net::ProgressionSnapshotPacket::player_id, session->player_id);
            session->state_images.has_progression = true;
        }
    }

    bool set(Kind kind, std::uint16_t index, float value, bool flag = true) {
        return set_progression_value(world.host.sessions, player.player_id, kind, index, flag, counter, value, kNow);
    }

    RelayWorld world;
    PlayerSession& player;
    PlayerSession& viewer;
    PlayerSession& stranger;
    std::uint32_t counter = 0;
};

TEST_F(Progression, StatWritesAreClampedAndSentAsSnapshotsToPlayerAndViewer) {
    struct Case {
        std::uint16_t stat;
        float value;
        float stored;
    };
    const Case cases[] = {
        {12, 150000.0f, 100000.0f}, {kStatMaxHealth, 0.0f, 1.0f}, {37, 9.0f, 6.0f}, {24, -5.0f, 0.0f}};
    for (const Case& c : cases) {
        const std::uint32_t before = revision_of(player);
        ASSERT_TRUE(set(Kind::stat, c.stat, c.value)) << c.stat;
        EXPECT_EQ(stat_at(player.state_images.progression, c.stat), c.stored) << c.stat;
        EXPECT_EQ(revision_of(player), before + 1);
        for (PlayerSession* receiver : {&player, &viewer}) {
            const auto sent = RelayWorld::sent(*receiver);
            ASSERT_EQ(sent.size(), 1u) << c.stat;
            EXPECT_EQ(sent[0].bytes.size(), 521u);
            EXPECT_TRUE(sent[0].reliable());
            EXPECT_EQ(sent[0].channel, 1);
            EXPECT_EQ(sent[0].at<std::uint32_t>(11), before + 1);
            EXPECT_EQ(sent[0].at<std::uint8_t>(284), 6);
            EXPECT_EQ(sent[0].at<float>(285 + 4 * c.stat), c.stored);
        }
        EXPECT_TRUE(RelayWorld::sent(stranger).empty());
    }
    EXPECT_EQ(player.health, 1.0f);  // max_health 1 took the health with it
    EXPECT_EQ(counter, 4u);
}

TEST_F(Progression, SkillAndGuildChangesSendValuePackets) {
    ASSERT_TRUE(set(Kind::skill, 70, 0.0f, true));
    for (PlayerSession* receiver : {&player, &viewer}) {
        const auto sent = RelayWorld::sent(*receiver);
        ASSERT_EQ(sent.size(), 1u);
        const SentPacket& packet = sent[0];
        EXPECT_EQ(packet.bytes.size(), 39u);
        EXPECT_EQ(packet.at<std::uint32_t>(11), 1u);  // value sequence
        EXPECT_EQ(packet.at<std::uint32_t>(15), revision_of(player));
        EXPECT_EQ(packet.at<std::uint16_t>(27), 70);
        EXPECT_EQ(packet.at<std::uint8_t>(29), 1);
        EXPECT_EQ(packet.at<std::uint8_t>(30), 3);
        EXPECT_EQ(packet.at<float>(31), 1.0f);
        EXPECT_EQ(packet.at<float>(35), 1.0f);
    }
    EXPECT_EQ(talent_flags(player.state_images.progression)[1], std::uint64_t{1} << 6);

    ASSERT_TRUE(set(Kind::guild, 0, 0.0f, false));
    const auto sent = RelayWorld::sent(player);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at<std::uint32_t>(11), 2u);
    EXPECT_EQ(sent[0].at<std::uint8_t>(29), 2);
    EXPECT_EQ(sent[0].at<std::uint8_t>(30), 2);
}

TEST_F(Progression, RefusedChangesLeaveEverythingAsItWas) {
    const std::uint32_t before = revision_of(player);
    struct Case {
        Kind kind;
        std::uint16_t index;
        float value;
    };
    const Case cases[] = {{Kind::skill, 71, 1.0f},
                          {Kind::guild, 14, 0.0f},
                          {Kind::stat, 59, 1.0f},
                          {Kind::stat, 20, std::numeric_limits<float>::quiet_NaN()},
                          {Kind::stat, 20, std::numeric_limits<float>::infinity()},
                          {static_cast<Kind>(3), 0, 0.0f}};
    for (const Case& c : cases) EXPECT_FALSE(set(c.kind, c.index, c.value)) << int(c.kind) << "/" << c.index;
    EXPECT_FALSE(set_progression_value(world.host.sessions, 999, Kind::stat, 20, true, counter, 1.0f, kNow));
    EXPECT_EQ(revision_of(player), before);
    EXPECT_EQ(counter, 0u);
    EXPECT_TRUE(RelayWorld::sent(player).empty());
    EXPECT_TRUE(RelayWorld::sent(viewer).empty());
}

Net::ProgressionRequestPacket request(std::uint32_t sequence, std::uint8_t kind, std::uint16_t entry,
                                      float value = 0.0f) {
    Net::ProgressionRequestPacket packet;
    packet.set(Net::ProgressionRequestPacket::sequence, sequence);
    packet.set(Net::ProgressionRequestPacket::entry, entry);
    packet.set(Net::ProgressionRequestPacket::kind, kind);
    packet.set(Net::ProgressionRequestPacket::value, value);
    return packet;
}

TEST_F(Progression, ChangeRequestsAreRefusedWithTheOwnSnapshotAndALimitedLine) {
    const auto handle = [&](const Net::ProgressionRequestPacket& packet, std::uint64_t now = kNow) {
        handle_progression_request(world.host.sessions, player.peer, player, packet, now);
        return RelayWorld::sent(player);
    };
    testing::internal::CaptureStdout();
    const auto refused = handle(request(1, 0, 3, 10.0f));
    handle(request(2, 0, 3, 10.0f));  // same kind within 1000 ms: answered, not logged
    handle(request(3, 2, 5));         // another kind: logged
    EXPECT_TRUE(handle(request(4, 0, 3, -2000000.0f)).empty());
    EXPECT_TRUE(handle(request(3, 3, 0)).empty());  // repeated sequence (a dropped one is not kept)
    EXPECT_TRUE(handle(request(5, 4, 0)).empty());  // unknown kind
    EXPECT_TRUE(handle(request(6, 1, 128)).empty());
    handle(request(7, 0, 3, 10.0f), kNow + 1000);
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].bytes.size(), 521u);
    EXPECT_EQ(refused[0].at<std::uint32_t>(7), player.player_id);
    const std::string id = std::to_string(player.player_id);
    EXPECT_EQ(out, "PROGRESSION_REJECT player=" + id +
                       " request=1 kind=0 entry=3 reason=server-authoritative\n"
                       "PROGRESSION_REJECT player=" +
                       id +
                       " request=3 kind=2 entry=5 reason=server-authoritative\n"
                       "PROGRESSION_REJECT player=" +
                       id + " request=7 kind=0 entry=3 reason=server-authoritative\n");
}

TEST_F(Progression, SnapshotResendsCoverOnlyTheRequesterAndPlayersItSees) {
    viewer.streamed_ids.erase(player.player_id);
    viewer.streamed_ids.insert(stranger.player_id);
    const auto owners = [&](std::uint32_t sequence, std::uint16_t entry) {
        handle_progression_request(world.host.sessions, viewer.peer, viewer, request(sequence, 3, entry), kNow);
        std::vector<std::uint32_t> ids;
        for (const SentPacket& packet : RelayWorld::sent(viewer)) ids.push_back(packet.at<std::uint32_t>(7));
        return ids;
    };
    EXPECT_EQ(owners(1, 0), (std::vector<std::uint32_t>{viewer.player_id, stranger.player_id}));
    EXPECT_EQ(owners(2, static_cast<std::uint16_t>(player.player_id)), std::vector<std::uint32_t>{});
    EXPECT_EQ(owners(3, static_cast<std::uint16_t>(stranger.player_id)),
              std::vector<std::uint32_t>{stranger.player_id});
}

}  // namespace
}  // namespace QELMP::Server
