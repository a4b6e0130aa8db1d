// The drop table's own rules: what a spawn refuses, the yaw it stores, the claim codes and the
// live-drop limit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/foundation/WireId.h"
#include "world/items/WorldItemDropTable.h"

namespace QELMP::Server {
namespace {

// Tests the drop table on its own, without a server or sessions: requests go in as plain values,
// and the returned images and claim codes are compared. The helper builds a request for one apple
// that the table accepts, and the tests then spoil one field or choose another x or yaw. The table
// keeps ids, revisions and liveness, so within a test the order of spawns, claims and withdrawals
// decides what later calls return.
WorldItemSpawnRequest apple(float x = 0.0f, float yaw = 0.0f) {
    return WorldItemSpawnRequest{wire_id("itfo_apple"), 1, 7, x, 0.0f, 0.0f, yaw, 1};
}

TEST(WorldItemDropTable, SpawnRefusesBadRequestsAndReducesTheYaw) {
    WorldItemDropTable table;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    WorldItemSpawnRequest zero = apple();
    zero.count = 0;
    WorldItemSpawnRequest many = apple();
    many.count = 1001;
    WorldItemSpawnRequest unknown = apple();
    unknown.item = 0xFFFFFFF0u;
    for (const WorldItemSpawnRequest& bad : {zero, many, unknown, apple(0.0f, nan), apple(nan)}) {
        EXPECT_FALSE(table.spawn(bad, 1));
    }
    // The yaw is brought into the range from -180 up to, but not including, 180: 540 - 720 = -180,
    // 200 - 360 = -160, and 90 stays as it is.
    const struct { float given, stored; } yaws[] = {{540.0f, -180.0f}, {200.0f, -160.0f}, {90.0f, 90.0f}};
    for (const auto& yaw : yaws) {
        const auto image = table.spawn(apple(0.0f, yaw.given), 5);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->get(Net::WorldItemDropPacket::yaw), yaw.stored);
        EXPECT_EQ(image->get(Net::WorldItemDropPacket::flags), 7);
    }
    EXPECT_EQ((table.find(1)->get(Net::WorldItemDropPacket::drop_id)), 1u);  // refusals take no id
}

TEST(WorldItemDropTable, ClaimCodesAndWithdrawal) {
    WorldItemDropTable table;
    table.spawn(apple(280.0f), 1);
    table.spawn(apple(280.01f), 1);
    table.spawn(apple(), 1);
    using Code = WorldItemClaimCode;
    // The rows share one table, so their order matters: the fifth claims drop 1, and the sixth
    // then finds it not live. Liveness is tested before the revision, because the sixth still
    // names the old revision 1 and gets not_live, not revision_mismatch.
    const struct {
        std::uint32_t player;
        std::uint64_t drop;
        std::uint32_t revision;
        Code code;
        bool image;
    } cases[] = {
        {0, 1, 1, Code::invalid, false},          {3, 9, 1, Code::no_drop, false}, {3, 2, 1, Code::too_far, true},
        {3, 1, 2, Code::revision_mismatch, true}, {3, 1, 1, Code::claimed, true},  {4, 1, 1, Code::not_live, true},
    };
    for (const auto& c : cases) {
        const WorldItemClaimResult result = table.claim(c.player, c.drop, c.revision, 9, 0.0f, 0.0f, 0.0f);
        EXPECT_EQ(result.code, c.code) << c.drop;
        EXPECT_EQ(result.image.has_value(), c.image) << c.drop;
    }
    const auto claimed = table.find(1);
    EXPECT_EQ(claimed->get(Net::WorldItemDropPacket::revision), 2u);
    EXPECT_EQ(claimed->get(Net::WorldItemDropPacket::claimer_id), 3u);
    EXPECT_EQ(claimed->get(Net::WorldItemDropPacket::flags), 14);
    EXPECT_FALSE(table.withdraw(1, 2, 10));  // claimed is final
    EXPECT_FALSE(table.withdraw(3, 2, 10));  // wrong revision
    const auto withdrawn = table.withdraw(3, 1, 10);
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->get(Net::WorldItemDropPacket::flags), 6);
    EXPECT_EQ(table.claim(3, 3, 2, 11, 0.0f, 0.0f, 0.0f).code, Code::not_live);
    // Drop 1 is claimed and drop 3 withdrawn, so the snapshot holds drop 2 alone.
    ASSERT_EQ(table.snapshot().size(), 1u);
    EXPECT_EQ((table.snapshot()[0].get(Net::WorldItemDropPacket::drop_id)), 2u);
}

TEST(WorldItemDropTable, AtMost16384LiveDrops) {
    WorldItemDropTable table;
    for (std::size_t i = 0; i < kMaxLiveWorldItemDrops; ++i) ASSERT_TRUE(table.spawn(apple(), 1));
    EXPECT_FALSE(table.spawn(apple(), 1));
    // The limit counts live drops, so one claim makes room for one spawn. The new drop gets the
    // next number and not the freed id 5, and the refused spawn used none up.
    EXPECT_EQ(table.claim(3, 5, 1, 2, 0.0f, 0.0f, 0.0f).code, WorldItemClaimCode::claimed);
    const auto next = table.spawn(apple(), 3);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->get(Net::WorldItemDropPacket::drop_id), kMaxLiveWorldItemDrops + 1);
}

}  // namespace
}  // namespace QELMP::Server
