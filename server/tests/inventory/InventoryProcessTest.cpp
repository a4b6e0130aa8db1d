// Items in the running server: a resource "velmar_rp" gives items and spawns drops, real test
// clients pick them up (type 50) and drop items (type 61), the drop stays hidden until the
// resource commits it, a cancel gives the items and the weapon back, and a late joiner gets the
// live drops through the paced bootstrap.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admission/DemoResourcePair.h"
#include "core/foundation/WireId.h"
#include "inventory/WorldItemPackets.h"
#include "relay/RelayClients.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"

namespace QELMP::Test {
namespace {

using RelayTest::read_at;
using Server::wire_id;

// Runs item giving, spawning, pickup and dropping end to end: a test sends a named step to the
// script, the script calls the server functions and prints their results, and the test compares
// the server's output and the packets its clients received. Pia acts in these tests, while Vic
// watches. Output and packets arrive with a delay, so the tests wait with output_has or pump
// before they read them. Drop packets are read by byte offset, so a change of their layout has to
// be followed here.
constexpr const char* kResource = "velmar_rp";

// Positions go in at a hundredth of the units printed: 2.8 becomes x 280 and 2.8001 becomes
// 280.01, one on the pickup limit and one just past it. A step prints its results as one line, so
// a test can compare the whole list at once. lastDrop keeps the id of the latest offer for the
// commit and cancel steps.
constexpr const char* kScript = R"(
local s = tostring
local lastDrop = 0
addEventHandler("onWorldItemSpawn", root, function(id, code, count, x, y, z, player)
    print("spawned " .. s(id) .. " " .. code .. " " .. s(count) .. " " .. s(x) .. " " .. s(player))
end)
addEventHandler("onWorldItemPickup", root, function(id, player, code, count)
    print("picked " .. s(id) .. " " .. s(player) .. " " .. code .. " " .. s(count))
end)
addEventHandler("onWorldItemDrop", root, function(id, player, code, count)
    lastDrop = id
    print("dropped " .. s(id) .. " " .. s(player) .. " " .. code .. " " .. s(count))
end)
addEventHandler("onWorldItemDropCommitted", root, function(id) print("committed " .. s(id)) end)
addEventHandler("onWorldItemDropCancelled", root, function(id) print("cancelled " .. s(id)) end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "spawn" then
        print("s1 " .. s(spawnItem("ItFo_Apple", 2.8, 0, 0, 0, false)) .. " " ..
              s(spawnItem("itfo_apple", 2.8001, 0, 0, 0, false)) .. " " .. s(spawnItem(player, "itfo_apple")))
    elseif step == "forms" then
        local r = {
            spawnItem(player, "itfo_apple", 1, 2, 3), spawnItem(player, "itfo_apple", 1, 2),
            spawnItem("itfo_apple", 1, 2, 3, 90, true), spawnItem(player, "itfo_apple", 1, 2, 3, 90, "yes"),
            spawnItem(1.5, "itfo_apple"), spawnItem(0, "itfo_apple"), spawnItem(player, "itfo_apple", 100.5),
            spawnItem(player, "itfo_apple", 100), spawnItem("itfo_apple", 1000001, 0, 0),
            spawnItem(player, string.rep("a", 65)), spawnItem(player, "no_such_item"), spawnTestItem(player, 150),
            spawnTestItem(player, "high"),
        }
        local t = {}
        for i = 1, #r do t[i] = s(r[i]) end
        print("f1 " .. table.concat(t, " "))
    elseif step == "give" then
        local r = {
            givePlayerItem(player, "ItFo_Apple"), getPlayerItemCount(player, "itfo_apple"),
            givePlayerItem(player, "itfo_apple", 2.5), givePlayerItem(player, "itfo_apple", 0),
            givePlayerItem(player, "itfo_apple", 1001), removePlayerItem(player, "itfo_apple"),
            removePlayerItem(player, "itfo_apple", 5), givePlayerItem(player, "bad code"),
            givePlayerItem(player, string.rep("a", 97)), hasPlayerItem(player, "itfo_apple"),
            getPlayerItemCount(player, "itfo_apple"), giveItem(player, "itfo_apple", 1000),
        }
        local t = {}
        for i = 1, #r do t[i] = s(r[i]) end
        print("g1 " .. table.concat(t, " "))
    elseif step == "arrows" then
        local ok = true
        for i = 1, 65 do ok = givePlayerItem(player, "arrow", 1000) and ok end
        ok = givePlayerItem(player, "arrow", 535) and ok
        print("a1 " .. s(ok) .. " " .. s(givePlayerItem(player, "arrow", 1)) .. " " .. s(getPlayerItemCount(player, "arrow")))
    elseif step == "weapon" then
        print("w1 " .. s(setPlayerWeapon(player, "1h_sword_01")))
    elseif step == "commit" then
        print("c1 " .. s(completeWorldItemDrop(player, lastDrop + 1, true)) .. " " ..
              s(completeWorldItemDrop(player, lastDrop, true)))
    elseif step == "cancel" then
        print("x1 " .. s(completeWorldItemDrop(player, lastDrop, false)))
    end
end)
)";

// The starting sword is the one weapon that the drop test equips and gives away.
constexpr const char* kSettings = "[resources]\nautostart = velmar_rp\n[testing]\nstartingItems = 1h_sword_01\n";

// Returns the images of one drop in the order they arrived, so index 0 is the first state the
// client saw and the size tells how many images it got. The 64-bit drop id of a type 49 packet is
// at byte 7.
std::vector<ReceivedPacket> drops_seen(const TestClient& client, std::uint64_t drop) {
    std::vector<ReceivedPacket> found;
    for (const ReceivedPacket& packet : client.packets) {
        if (packet.type() == 49 && read_at<std::uint64_t>(packet, 7) == drop) found.push_back(packet);
    }
    return found;
}

// The counts are totals after a change, not differences: dropping the only sword gives 0, not -1.
std::vector<std::int64_t> counts_of(const TestClient& client, const std::string& code) {
    return inventory_set_counts(client, code);
}

class InventoryProcess : public DemoResourcePair {
protected:
    void SetUp() override { start(kScript, kSettings, {}, kResource); }

    std::string id(std::uint32_t player) const { return std::to_string(player); }
    std::uint32_t step_ = 0;
    // The number is raised before sending, so the steps of a test go out as 1, 2, 3. Pia sends
    // them, which makes her the player argument in the script.
    void run(const char* step) { send_run_step(*pia, ++step_, kResource, step); }
};

// Range, stale sequences and the rate limit are tried in turn on three drops, whose ids 1 to 3
// follow the order of the spawn calls.
TEST_F(InventoryProcess, SpawnedDropsArePickedUpWithin280Units) {
    run("spawn");
    ASSERT_TRUE(output_has("s1 ")) << server->child->output();
    EXPECT_TRUE(output_has("s1 true true true\n")) << server->child->output();
    EXPECT_TRUE(output_has("spawned 1 itfo_apple 1 280 0\n")) << server->child->output();
    EXPECT_TRUE(output_has("spawned 3 itfo_apple 1 70 " + id(pia_id) + "\n")) << server->child->output();
    // Drop 3 was spawned last, so its arrival at both clients is the sign that the earlier images
    // can be read.
    ASSERT_TRUE(pump([&] { return drops_seen(*vic, 3).size() == 1 && drops_seen(*pia, 3).size() == 1; }));
    const ReceivedPacket spawned = drops_seen(*vic, 1).at(0);
    EXPECT_EQ(spawned.bytes.size(), 63u);
    // Byte 15 holds the revision, which starts at 1. Byte 59 holds the flags, 5 while this drop is
    // live.
    EXPECT_EQ(read_at<std::uint32_t>(spawned, 15), 1u);
    EXPECT_EQ(read_at<std::uint16_t>(spawned, 59), 5);

    pia->send(pickup(pia_id, 1, 1, 1));  // exactly 280 units away
    pia->send(pickup(pia_id, 2, 2, 1));  // 280.01
    // Drop 3 lies within reach at x 70, so the repeated sequence 2 is what stops this one.
    pia->send(pickup(pia_id, 2, 3, 1));  // stale sequence: nothing at all
    ASSERT_TRUE(output_has("picked 1 " + id(pia_id) + " itfo_apple 1\n")) << server->child->output();
    ASSERT_TRUE(pump([&] { return drops_seen(*vic, 1).size() == 2 && drops_seen(*pia, 2).size() == 2; }));
    const ReceivedPacket claimed = drops_seen(*vic, 1).at(1);
    // A claim raises the revision from 1 to 2, writes the claimer at byte 39 and turns flags 5
    // into 12: the bit worth 1 goes and the bit worth 8 comes.
    EXPECT_EQ(read_at<std::uint32_t>(claimed, 15), 2u);
    EXPECT_EQ(read_at<std::uint32_t>(claimed, 39), pia_id);
    EXPECT_EQ(read_at<std::uint16_t>(claimed, 59), 12);
    EXPECT_EQ(read_at<std::uint32_t>(drops_seen(*pia, 2).at(1), 15), 1u);  // the unchanged image
    ASSERT_TRUE(pump([&] { return counts_of(*pia, "itfo_apple").size() == 2; }));
    // The granted pickup brings the count 1, and the refused one repeats it unchanged.
    EXPECT_EQ(counts_of(*pia, "itfo_apple"), (std::vector<std::int64_t>{1, 1}));
    // Vic has just the spawn image of drop 2, because the answer to a refused pickup goes to the
    // player who asked.
    EXPECT_EQ(drops_seen(*vic, 2).size(), 1u);

    // Twelve pickups a second: the thirteenth is not even counted. A fresh window first.
    pump([] { return false; }, 1100);
    // Drop 99 does not exist, yet these requests, with sequences 10 to 21, use up the window.
    for (std::uint32_t i = 0; i < 12; ++i) pia->send(pickup(pia_id, 10 + i, 99, 1));
    // Sequence 30 is new and drop 3 is live and near, which leaves the rate limit as the reason
    // for no pickup.
    pia->send(pickup(pia_id, 30, 3, 1));
    // The step works as a marker: it is sent after the pickups, so once its line is printed, a
    // missing "picked 3" means refusal and not delay.
    run("weapon");
    ASSERT_TRUE(output_has("w1 true\n")) << server->child->output();
    EXPECT_EQ(server->child->output().find("picked 3 "), std::string::npos);
}

TEST_F(InventoryProcess, GivingFollowsTheLimitsAndArguments) {
    run("give");
    ASSERT_TRUE(output_has("g1 ")) << server->child->output();
    // The gift of 2.5 adds as many as the removal without a count takes away, so 1 apple remains.
    // Removing 5 then fails as a whole instead of taking the last one, and the refused gifts leave
    // the count alone.
    EXPECT_TRUE(output_has("g1 true 1 true false false true false false false true 1 true\n"))
        << server->child->output();
    // Four of the calls changed the inventory: two gifts, one removal and the closing gift of
    // 1000.
    ASSERT_TRUE(pump([&] { return player_controls(*pia, kResource).size() >= 4; }));
    // A single call gives at most 1000, so the step needs 65 calls and one of 535 to reach 65 *
    // 1000 + 535 = 65535. The next single arrow is refused.
    run("arrows");
    EXPECT_TRUE(output_has("a1 true false 65535\n")) << server->child->output();
    // Refused here are two coordinates instead of three, a text in place of the flag, the player
    // ids 1.5 and 0, the number 100.5 where 100 passes, a coordinate of 1000001, a code of 65
    // characters, an unknown item and a test item at 150. The text "high" in that last place is
    // accepted.
    run("forms");
    EXPECT_TRUE(output_has("f1 true false true false false false false true false false false false true\n"))
        << server->child->output();
}

TEST_F(InventoryProcess, DropsShowOnlyOnceCommittedAndCancelsGiveBack) {
    // The sword is the equipped weapon; dropping the only one unequips it.
    run("weapon");
    ASSERT_TRUE(output_has("w1 true\n")) << server->child->output();
    pia->send(drop_request(pia_id, 1, "itmw_1h_sword_01", 1, 2));  // the client's count is wrong
    pia->send(drop_request(pia_id, 2, "itmw_1h_sword_01", 1, 1));
    // The refused request took no id, so the valid one is drop 1. The script sees the code without
    // the itmw_ prefix.
    ASSERT_TRUE(output_has("dropped 1 " + id(pia_id) + " 1h_sword_01 1\n")) << server->child->output();
    ASSERT_TRUE(pump([&] { return counts_of(*pia, "1h_sword_01").size() == 2; }));
    // The sword leaves the inventory when the drop is offered, before the script decides: 1 at
    // first, then 0.
    EXPECT_EQ(counts_of(*pia, "1h_sword_01"), (std::vector<std::int64_t>{1, 0}));
    run("cancel");
    ASSERT_TRUE(output_has("x1 true\n")) << server->child->output();
    EXPECT_TRUE(output_has("cancelled 1\n")) << server->child->output();
    ASSERT_TRUE(pump([&] { return counts_of(*pia, "1h_sword_01").size() == 3 && drops_seen(*pia, 1).size() == 1; }));
    EXPECT_EQ(counts_of(*pia, "1h_sword_01").back(), 1);
    std::vector<std::string> weapons;
    // Argument 1 of set_equipment is the weapon code. The empty one unequips the sword when it is
    // offered, and the second shows the cancel equipping it again.
    for (const PlayerControl& control : player_controls(*pia, "core")) {
        if (control.action == "set_equipment") weapons.push_back(control.arguments.at(1).as_string());
    }
    EXPECT_EQ(weapons, (std::vector<std::string>{"", "1h_sword_01"}));
    EXPECT_EQ(read_at<std::uint16_t>(drops_seen(*pia, 1).at(0), 59), 6);  // withdrawn

    // A committed drop reaches the others only then; a late joiner gets it in its bootstrap.
    pia->send(drop_request(pia_id, 3, "itmw_1h_sword_01", 1, 1));
    // The id of the cancelled drop is not used again, so this offer is drop 2.
    ASSERT_TRUE(output_has("dropped 2 " + id(pia_id) + " 1h_sword_01 1\n")) << server->child->output();
    pia->send(pickup(pia_id, 1, 2, 1));  // open transaction: ignored
    run("commit");
    // lastDrop + 1 is 3, an id with no open drop, so the first call fails and leaves drop 2 to be
    // committed by the second.
    ASSERT_TRUE(output_has("c1 false true\n")) << server->child->output();
    EXPECT_TRUE(output_has("committed 2\n")) << server->child->output();
    // Vic may get the withdrawal of drop 1 or nothing at all, but no image that shows it live.
    for (const ReceivedPacket& seen : drops_seen(*vic, 1)) EXPECT_EQ(read_at<std::uint16_t>(seen, 59), 6);
    ASSERT_TRUE(pump([&] { return drops_seen(*vic, 2).size() == 1; }));
    EXPECT_EQ(read_at<std::uint16_t>(drops_seen(*vic, 2).at(0), 59), 7);

    auto lia = server->join("Lia");
    bystanders.push_back(lia.get());
    const std::uint32_t lia_id = RunningServer::own_id(*lia);
    // items=1 counts drop 2 alone, as the withdrawn drop 1 is left out.
    ASSERT_TRUE(output_has("BOOTSTRAP_PACED player=" + id(lia_id) + " objects=0 prioritised=0 items=1 ms="))
        << server->child->output();
    ASSERT_TRUE(pump([&] { return drops_seen(*lia, 2).size() == 1; }));
    EXPECT_TRUE(drops_seen(*lia, 1).empty());
}

}  // namespace
}  // namespace QELMP::Test
