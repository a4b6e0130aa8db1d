// The armor commit on a real game host, for the paths no client request reaches: the slot word
// without bit 24 and the re-check after an item left the inventory.
#include <gtest/gtest.h>

#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/players/Appearance.h"
#include "protocol/players/Progression.h"
#include "relay/RelayWorld.h"

namespace QELMP::Server {
namespace {

using RelayTest::RelayWorld;

constexpr std::uint64_t kNow = 50000;

std::uint8_t stored_armor_index(const PlayerSession& session) {
    return session.state_images.appearance.get(Net::AppearanceStatePacket::armor_index);
}

class ArmorCommit : public ::testing::Test {
protected:
    ArmorCommit() : player(world.join("Pia")), viewer(world.join("Vic")) {
        viewer.streamed_ids.insert(player.player_id);
        for (const char* code : {"guard", "rogue", "grd_armor_top_h_01", "grd_armor_mid_h_01"}) {
            player.inventory[code] = 1;
        }
        EXPECT_TRUE(apply_armor_change(services, player, "guard", 0, upgrade_slot_word({13, 7, 0})));
        world.drain_all();
    }

    std::uint32_t revision() const { return player.state_images.appearance.get(Net::AppearanceStatePacket::revision); }

    RelayWorld world;
    PlayerSession& player;
    PlayerSession& viewer;
    ArmorChangeServices services{world.host.sessions, [] { return kNow; }};
};

TEST_F(ArmorCommit, SlotsAreKeptForTheSameArmorAndClearedForAnother) {
    ASSERT_TRUE(apply_armor_change(services, player, "guard", 0, 0));
    EXPECT_EQ(stored_upgrade_slots(player), (ArmorUpgradeSlots{13, 7, 0}));
    ASSERT_TRUE(apply_armor_change(services, player, "rogue", 0, 0));
    EXPECT_EQ(stored_upgrade_slots(player), ArmorUpgradeSlots());
    EXPECT_EQ(stored_armor_index(player), 2);
}

TEST_F(ArmorCommit, RefusedCommitsChangeNothing) {
    const std::uint32_t before = revision();
    // Unowned armor, a piece of another armor, a slot value beyond the table.
    EXPECT_FALSE(apply_armor_change(services, player, "templar", 0, 0));
    EXPECT_FALSE(apply_armor_change(services, player, "rogue", 0, upgrade_slot_word({13, 0, 0})));
    EXPECT_FALSE(apply_armor_change(services, player, "guard", 0, kUpgradeSlotsGiven | 85u));
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(player.armor_code, "guard");
    EXPECT_TRUE(RelayWorld::sent(player).empty());
}

TEST_F(ArmorCommit, LosingAWornPieceClearsItsSlotAndCommits) {
    const std::uint32_t before = revision();
    revalidate_upgrade_slots(services, player);  // everything still owned
    EXPECT_EQ(revision(), before);
    EXPECT_TRUE(RelayWorld::sent(player).empty());

    player.inventory.erase("grd_armor_top_h_01");
    revalidate_upgrade_slots(services, player);
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(stored_upgrade_slots(player), (ArmorUpgradeSlots{0, 7, 0}));
    for (PlayerSession* receiver : {&player, &viewer}) {
        const auto sent = RelayWorld::sent(*receiver);
        ASSERT_EQ(sent.size(), 2u);  // the state, then the progression snapshot
        EXPECT_EQ(sent[0].bytes.size(), 38u);
        EXPECT_EQ(sent[0].at<std::uint32_t>(31), 0u);
        EXPECT_EQ(sent[1].bytes.size(), 521u);
    }
}

TEST_F(ArmorCommit, EquipmentStatsCountOnlyOwnedPiecesWithARegistry) {
    // The registry lends the armor's own stats (edge 10) and each owned piece's (edge 40).
    const ItemTypeRegistry registry = ItemTypeRegistry::build(false);
    player.inventory["grd_armor_top_h_02"] = 1;
    ASSERT_TRUE(apply_armor_change(services, player, "guard", 0, upgrade_slot_word({14, 0, 0})));
    EXPECT_FALSE(equipment_stats(player).has_value());  // no registry
    player.item_types = &registry;
    ASSERT_TRUE(equipment_stats(player).has_value());
    EXPECT_EQ(equipment_stats(player)->stats[0], 50.0f);
    player.inventory.erase("grd_armor_top_h_02");
    EXPECT_EQ(equipment_stats(player)->stats[0], 10.0f);
    EXPECT_EQ(stored_upgrade_slots(player), (ArmorUpgradeSlots{14, 0, 0}));  // not stored back
}

}  // namespace
}  // namespace QELMP::Server
