// Bows in the running server: Pia draws her equipped bow (type 9), shoots with type 40 (her first
// arrow flies into Vic) and puts the bow away; Vic, who sees her, watches the arrows, and Ada, who
// comes into range later, is streamed the bow and the arrow still in the air. The inventory
// follows every arrow shot.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "core/foundation/WireId.h"
#include "ranged/RangedClientPackets.h"
#include "relay/RelayClients.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using RelayTest::read_at;

constexpr const char* kScript = R"(
local s = tostring
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "arrows" then print("arrows " .. s(givePlayerItem(player, "arrow", 2)))
    elseif step == "away" then print("moved " .. s(setPlayerDimension(player, 3))) end
end)
addEventHandler("onPlayerRangedProjectileDestroy", root, function(owner, projectile)
    print("destroyed " .. s(owner) .. " " .. s(projectile))
end)
addEventHandler("onPlayerRangedShot", root, function(owner, projectile, shot, word)
    print("shot " .. s(owner) .. " " .. s(projectile) .. " " .. s(shot) .. " " .. word)
end)
addEventHandler("onPlayerRangedState", root, function(id, draw, shot, word, state, status, reason, ammo)
    print("state " .. s(id) .. " " .. s(state) .. " " .. s(status) .. " " .. s(reason) .. " " .. s(ammo))
end)
)";

// A test setting gives every player the bow; the long pose age keeps a slow machine's shots fresh.
constexpr const char* kConfig = "[ranged]\nmaxSnapshotAgeMs = 10000\n[testing]\nstartingItems = bow_long_01\n";

const std::uint32_t kBow = kTestBow;

// Aimed from 50 above Pia's feet along +x (into Vic, 100 units away), or straight up from 100.
std::vector<std::uint8_t> fire(std::uint32_t sequence, std::uint32_t shot_id, bool up = false) {
    return up ? fire_request(sequence, shot_id, {0.0f, 0.0f, 100.0f}, {0.0f, 0.0f, 1.0f})
              : fire_request(sequence, shot_id, {0.0f, 0.0f, 50.0f}, {1.0f, 0.0f, 0.0f});
}

std::vector<std::uint8_t> put_away_request(std::uint32_t sequence) {
    std::vector<std::uint8_t> bytes = fire(sequence, 0);
    bytes[32] = 17;
    return bytes;
}

// The packets of `type` whose u32 at `offset` is `id`, from index `from` on.
std::vector<ReceivedPacket> with_id(const TestClient& client, std::uint8_t type, std::size_t offset, std::uint32_t id,
                                    std::size_t from = 0) {
    std::vector<ReceivedPacket> found;
    for (std::size_t i = from; i < client.packets.size(); ++i) {
        const ReceivedPacket& p = client.packets[i];
        if (p.type() == type && read_at<std::uint32_t>(p, offset) == id) found.push_back(p);
    }
    return found;
}

// The packets of any of `types` whose u32 at offset 7 is `id`, in arrival order.
std::vector<ReceivedPacket> with_type_id(const TestClient& client, std::initializer_list<std::uint8_t> types,
                                         std::uint32_t id) {
    std::vector<ReceivedPacket> found;
    for (const ReceivedPacket& p : client.packets) {
        if (std::find(types.begin(), types.end(), p.type()) != types.end() && read_at<std::uint32_t>(p, 7) == id) {
            found.push_back(p);
        }
    }
    return found;
}

// Type 41 about the player with this draw state and status.
std::vector<ReceivedPacket> states(const TestClient& client, std::uint32_t player, std::uint8_t draw_state,
                                   std::uint8_t status, std::size_t from = 0) {
    std::vector<ReceivedPacket> found;
    for (const ReceivedPacket& p : with_id(client, 41, 7, player, from)) {
        if (p.bytes[40] == draw_state && p.bytes[41] == status) found.push_back(p);
    }
    return found;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::vector<std::int64_t> arrow_counts(const TestClient& client) { return inventory_set_counts(client, "arrow"); }

class RangedProcess : public DemoResourcePair {
protected:
    void SetUp() override { start(kScript, kConfig); }

    // Waits for one shot's two answers to Pia (accepted, then drawn again) and returns them.
    std::pair<ReceivedPacket, ReceivedPacket> shot_and_recovery(std::size_t from) {
        EXPECT_TRUE(pump([&] { return !states(*pia, pia_id, 2, 3, from).empty(); })) << server->child->output();
        const auto shot = states(*pia, pia_id, 12, 1, from);
        const auto ready = states(*pia, pia_id, 2, 3, from);
        if (shot.empty() || ready.empty()) return {};
        return {shot[0], ready[0]};
    }
};

TEST_F(RangedProcess, ADrawnBowShootsItsArrowsWhichViewersSeeAndTheInventoryFollows) {
    send_run_step(*pia, 1, "demo", "arrows");
    ASSERT_TRUE(output_has("arrows true\n")) << server->child->output();
    pia_walk.report(*pia, 0.0f, 0.0f, 0.0f);
    std::size_t pia_from = pia->packets.size(), vic_from = vic->packets.size();
    pia->send(equipment_report(1, 7, 6, kBow));
    ASSERT_TRUE(pump([&] { return !with_id(*vic, 48, 7, pia_id, vic_from).empty(); })) << server->child->output();
    EXPECT_EQ(with_id(*vic, 48, 7, pia_id, vic_from)[0].bytes[52], 2);  // drawn

    // The first shot: the shooter hears of its draw state, the viewer also sees the arrow.
    pia_from = pia->packets.size();
    vic_from = vic->packets.size();
    pia->send(fire(1, 1));
    const auto [shot, ready] = shot_and_recovery(pia_from);
    ASSERT_EQ(shot.bytes.size(), 91u);
    EXPECT_EQ(shot.channel, 1);
    EXPECT_EQ(read_at<std::uint16_t>(shot, 59), 1);  // arrows left
    // Drawn again 260 ms after the shot, by the server's clock.
    EXPECT_GE(read_at<std::uint64_t>(ready, 27), read_at<std::uint64_t>(shot, 27) + 260);
    ASSERT_TRUE(pump([&] {
        return !states(*vic, pia_id, 2, 3, vic_from).empty() && !with_id(*vic, 43, 11, pia_id, vic_from).empty();
    })) << server->child->output();
    EXPECT_EQ(states(*vic, pia_id, 12, 1, vic_from).size(), 1u);
    const ReceivedPacket first_arrow = with_id(*vic, 43, 11, pia_id, vic_from)[0];
    EXPECT_EQ(first_arrow.bytes.size(), 87u);
    EXPECT_EQ(read_at<std::uint32_t>(first_arrow, 19), 1u);  // shot id
    EXPECT_TRUE(with_id(*pia, 43, 11, pia_id).empty());
    ASSERT_TRUE(pump([&] { return arrow_counts(*pia) == std::vector<std::int64_t>{1}; })) << server->child->output();
    EXPECT_TRUE(output_has("shot " + std::to_string(pia_id) + " " +
                           std::to_string(read_at<std::uint32_t>(first_arrow, 7)) + " 1 bow\n"))
        << server->child->output();

    // The last arrow, straight up: it stays in the air for seconds. Then none is left.
    pia_from = pia->packets.size();
    pia->send(fire(2, 2, true));
    ASSERT_NE(shot_and_recovery(pia_from).first.bytes.size(), 0u);
    ASSERT_TRUE(pump([&] { return arrow_counts(*pia) == std::vector<std::int64_t>{1, 0}; })) << server->child->output();
    pia_from = pia->packets.size();
    pia->send(fire(3, 3));
    ASSERT_TRUE(pump([&] { return !states(*pia, pia_id, 2, 2, pia_from).empty(); })) << server->child->output();
    EXPECT_EQ(states(*pia, pia_id, 2, 2, pia_from)[0].bytes[42], 15);
    EXPECT_TRUE(output_has("state " + std::to_string(pia_id) + " 2 2 15 0\n")) << server->child->output();

    // The first arrow struck Vic on its way: both saw the impact on him, then the removal.
    const std::uint32_t first_id = read_at<std::uint32_t>(first_arrow, 7);
    ASSERT_TRUE(pump([&] {
        return !with_id(*vic, 45, 7, first_id).empty() && !with_id(*pia, 45, 7, first_id).empty();
    })) << server->child->output();
    for (const TestClient* client : {pia.get(), vic.get()}) {
        EXPECT_EQ(RelayTest::types_of(with_type_id(*client, {46, 45}, first_id)), (std::vector<std::uint8_t>{46, 45}));
        const auto impacts = with_id(*client, 46, 7, first_id);
        ASSERT_EQ(impacts.size(), 1u);
        EXPECT_EQ(impacts[0].bytes[32], 1);
        EXPECT_EQ(read_at<std::uint32_t>(impacts[0], 15), vic_id);
        EXPECT_EQ(with_id(*client, 45, 7, first_id)[0].bytes[19], 1);
    }
    EXPECT_TRUE(states(*vic, pia_id, 2, 2).empty());  // the refusal went to Pia alone

    // The bow is put away (request kind 17): one weapon state for the viewer, with nothing held.
    vic_from = vic->packets.size();
    pia->send(put_away_request(4));
    ASSERT_TRUE(pump([&] { return !with_id(*vic, 48, 7, pia_id, vic_from).empty(); })) << server->child->output();
    const auto put_away = with_id(*vic, 48, 7, pia_id, vic_from);
    ASSERT_EQ(put_away.size(), 1u);
    EXPECT_EQ(put_away[0].bytes[52], 17);
    EXPECT_EQ(put_away[0].bytes[51], 0);

    // Ada walks up: Pia's stream-in brings her weapon state and the arrow still in the air.
    std::unique_ptr<TestClient> ada = server->join("Ada");
    bystanders.push_back(ada.get());
    RelayTest::Walker ada_walk;
    ada_walk.report(*ada, 50.0f, 50.0f, 0.0f);
    ASSERT_TRUE(pump([&] { return !with_id(*ada, 43, 11, pia_id).empty(); })) << server->child->output();
    ASSERT_FALSE(with_id(*ada, 48, 7, pia_id).empty());
    EXPECT_EQ(with_id(*ada, 48, 7, pia_id)[0].bytes[52], 17);
    const std::uint32_t second_id = read_at<std::uint32_t>(with_id(*ada, 43, 11, pia_id)[0], 7);
    EXPECT_NE(second_id, first_id);

    // Pia leaves: her arrow ends for those who saw it.
    pia->disconnect();
    ASSERT_TRUE(vic->wait_until(
        [&] {
            ada->service(0);
            return !with_id(*vic, 45, 7, second_id).empty() && !with_id(*ada, 45, 7, second_id).empty();
        },
        5000))
        << server->child->output();
    EXPECT_EQ(with_id(*vic, 45, 7, second_id)[0].bytes[19], 4);
    bystanders.clear();
}

TEST_F(RangedProcess, AShotNamingAnOwnedBowArmsItAndAnEmptyEquipmentReportClearsIt) {
    send_run_step(*pia, 1, "demo", "arrows");
    ASSERT_TRUE(output_has("arrows true\n")) << server->child->output();
    pia_walk.report(*pia, 0.0f, 0.0f, 0.0f);
    const std::size_t vic_from = vic->packets.size();
    pia->send(fire(1, 1));
    ASSERT_TRUE(pump([&] { return !with_id(*vic, 43, 11, pia_id, vic_from).empty(); })) << server->child->output();
    // The bow came first, drawn, then the shot.
    const auto armed = with_id(*vic, 48, 7, pia_id, vic_from);
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].bytes[52], 2);
    EXPECT_EQ(read_at<std::uint32_t>(armed[0], 59), kBow);

    // Nothing in hand and nothing equipped: the ranged weapon is cleared, once.
    pia->send(equipment_report(1, 0, 0, 0));
    pia->send(equipment_report(2, 0, 0, 0));
    ASSERT_TRUE(pump([&] { return with_id(*vic, 48, 7, pia_id, vic_from).size() >= 2; })) << server->child->output();
    ASSERT_TRUE(pump([&] { return with_id(*vic, 9, 7, pia_id, vic_from).size() >= 2; })) << server->child->output();
    const auto cleared = with_id(*vic, 48, 7, pia_id, vic_from);
    ASSERT_EQ(cleared.size(), 2u);
    EXPECT_EQ(cleared[1].bytes[52], 17);
    EXPECT_EQ(read_at<std::uint16_t>(cleared[1], 55), 0x80);
}

// Movement reports only mark the player; the pose follows before the next shot is judged. From
// 480 along +x the origin is within reach of the reported position (200) and beyond it from the
// one before (0): a shot judged against a pose one pass old is refused as too far.
TEST_F(RangedProcess, AShotRightAfterAMoveIsJudgedFromThatMove) {
    send_run_step(*pia, 1, "demo", "arrows");
    ASSERT_TRUE(output_has("arrows true\n")) << server->child->output();
    const std::size_t pia_from = pia->packets.size();
    // The report is queued unsent, so that it leaves with the shot in one datagram: the server
    // takes both in one host service, with no pass between them.
    std::vector<std::uint8_t> report = build_packet(3, 67);
    const std::uint32_t sequence = ++pia_walk.sequence;
    const float position[3] = {200.0f, 0.0f, 0.0f};
    std::memcpy(report.data() + 11, &sequence, 4);
    std::memcpy(report.data() + 23, position, sizeof position);
    report[63] = 1;
    ASSERT_EQ(
        enet_peer_send(pia->peer(), 0, enet_packet_create(report.data(), report.size(), ENET_PACKET_FLAG_RELIABLE)), 0);
    pia->send(fire_request(1, 1, {480.0f, 0.0f, 100.0f}, {0.0f, 0.0f, 1.0f}));
    ASSERT_TRUE(pump([&] {
        return !states(*pia, pia_id, 12, 1, pia_from).empty() || !states(*pia, pia_id, 2, 2, pia_from).empty();
    })) << server->child->output();
    const auto refused = states(*pia, pia_id, 2, 2, pia_from);
    EXPECT_TRUE(refused.empty()) << "refused with reason " << static_cast<int>(refused[0].bytes[42]);
    EXPECT_EQ(states(*pia, pia_id, 12, 1, pia_from).size(), 1u);
}

TEST_F(RangedProcess, AScriptsDimensionMoveEndsTheArrowsInFlightWithoutEvents) {
    send_run_step(*pia, 1, "demo", "arrows");
    ASSERT_TRUE(output_has("arrows true\n")) << server->child->output();
    pia_walk.report(*pia, 0.0f, 0.0f, 0.0f);
    std::size_t vic_from = vic->packets.size();
    pia->send(equipment_report(1, 7, 6, kBow));
    ASSERT_TRUE(pump([&] { return !with_id(*vic, 48, 7, pia_id, vic_from).empty(); })) << server->child->output();
    // Straight up: the arrow stays in the air for seconds.
    pia->send(fire(1, 1, true));
    ASSERT_TRUE(pump([&] { return !with_id(*vic, 43, 11, pia_id, vic_from).empty(); })) << server->child->output();
    const std::uint32_t arrow = read_at<std::uint32_t>(with_id(*vic, 43, 11, pia_id, vic_from)[0], 7);
    ASSERT_TRUE(pump([&] { return !states(*pia, pia_id, 2, 3).empty(); })) << server->child->output();
    const std::string state_lines = "state " + std::to_string(pia_id) + " ";
    ASSERT_TRUE(output_has(state_lines + "2 3 ")) << server->child->output();
    const std::size_t states_before = occurrences(server->child->output(), state_lines);

    send_run_step(*pia, 2, "demo", "away");
    ASSERT_TRUE(output_has("moved true\n")) << server->child->output();
    ASSERT_TRUE(pump([&] { return !with_id(*pia, 45, 7, arrow).empty(); })) << server->child->output();
    EXPECT_TRUE(with_id(*vic, 46, 7, arrow).empty()) << "no impact on a dimension move";
    const std::string out = server->child->output();
    EXPECT_EQ(out.find("destroyed "), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, state_lines), states_before) << out;
}

}  // namespace
}  // namespace QELMP::Test
