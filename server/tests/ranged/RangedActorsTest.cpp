// Ranged records: development ammunition, poses, weapons from the equipment and the weapon
// control, and what removal and dimension changes end.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ranged/RangedBench.h"

namespace QELMP::RangedTest {
namespace {

// Base time in milliseconds; the tests add offsets to it, so T + 8000 is eight seconds later.
constexpr std::uint64_t T = 50000;

// A copy: the results are mostly a temporary that ends with the call's full expression.
Net::RangedWeaponStatePacket only_weapon_state(const RangedResults& results) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a packet. On a wrong count the test is marked failed and goes on, with a default
    // packet if the list was empty.
    EXPECT_EQ(results.size(), 1u);
    const auto* packet = results.empty() ? nullptr : packet_of<Net::RangedWeaponStatePacket>(results[0]);
    return packet != nullptr ? *packet : Net::RangedWeaponStatePacket{};
}

std::uint8_t draw_state_of(const Net::RangedWeaponStatePacket& p) {
    return p.get(Net::RangedWeaponStatePacket::draw_state);
}

// Ammunition is kept by weapon mode: 7 holds the arrows, 8 the bolts. Mode 5 has no count, so
// reading it gives nullopt and setting it is refused, as it is for actor 0.
TEST(RangedActors, NewRecordsHoldTheDevelopmentAmmunitionOnlyWhenGranted) {
    for (const bool grant : {true, false}) {
        Server::RangedConfig config;
        config.grantDevelopmentAmmo = grant;
        config.developmentArrowCount = 30;
        config.developmentBoltCount = 20;
        Server::RangedReplication ranged;
        ranged.init(config);
        ranged.add_actor(9, T);
        // An empty optional does not equal 0, so without the grant this still proves that the
        // record exists and holds a count of zero.
        EXPECT_EQ(ranged.ammo(9, 7), grant ? 30 : 0);
        EXPECT_EQ(ranged.ammo(9, 8), grant ? 20 : 0);
        EXPECT_FALSE(ranged.ammo(9, 5).has_value());
        EXPECT_FALSE(ranged.ammo(10, 7).has_value());
        EXPECT_FALSE(ranged.set_ammo(9, 5, 3));
        EXPECT_FALSE(ranged.set_ammo(0, 7, 3));
    }
}

// Poses at 100 and 200 leave 200 as the current one. Both bad poses carry time 300, so if either
// were taken the current time would show it. The late pose at 150 then replaces 200, but 200 does
// not move into the previous slot, which stays at 100.
TEST(RangedActors, PosesOutOfRangeAreIgnoredAndAnOlderOneKeepsThePreviousPose) {
    Bench bench;
    bench.pose(100);
    bench.pose(200);
    Server::RangedActorPose bad;
    bad.actor_id = kShooter;
    bad.time_ms = 300;
    bad.protections[6] = -1.0f;  // energy
    bench.ranged.update_actor_pose(bad);
    // The energy is valid again, so the NaN position is the one reason left to ignore the pose.
    bad.protections[6] = 0.0f;
    bad.x = std::numeric_limits<float>::quiet_NaN();
    bench.ranged.update_actor_pose(bad);
    EXPECT_EQ(bench.actor().pose.time_ms, 200u);

    bench.pose(150);
    EXPECT_EQ(bench.actor().pose.time_ms, 150u);
    EXPECT_EQ(bench.actor().previous_pose.time_ms, 100u);
    EXPECT_TRUE(bench.actor().previous_valid);
}

// The repeat at T + 1 returns no result because nothing changed. Clearing the weapon with mode 0
// makes the same call at T + 3 a change again, and it reports the drawn state 2 once more.
TEST(RangedActors, TheSameWeaponTwiceIsNoChangeUntilItWasPutAway) {
    Bench bench;
    EXPECT_EQ(draw_state_of(only_weapon_state(bench.ranged.set_weapon_state(kShooter, 7, kBow, true, T))), 2);
    EXPECT_TRUE(bench.ranged.set_weapon_state(kShooter, 7, kBow, true, T + 1).empty());
    // The helper returns by value, and binding that to a const reference keeps the copy alive to
    // the end of the test.
    const auto& cleared = only_weapon_state(bench.ranged.handle_weapon_mode(kShooter, 0, 0, T + 2));
    EXPECT_EQ(draw_state_of(cleared), 17);
    EXPECT_EQ((cleared.get(Net::RangedWeaponStatePacket::flags)), 0x80);
    EXPECT_EQ((cleared.get(Net::RangedWeaponStatePacket::weapon_mode)), 0);
    EXPECT_EQ(draw_state_of(only_weapon_state(bench.ranged.set_weapon_state(kShooter, 7, kBow, true, T + 3))), 2);
    // Weapon calls without a mode, item or actor change nothing.
    EXPECT_TRUE(bench.ranged.set_weapon_state(kShooter, 6, kBow, true, T + 4).empty());
    EXPECT_TRUE(bench.ranged.set_weapon_state(kShooter, 7, 0, true, T + 4).empty());
    EXPECT_TRUE(bench.ranged.set_weapon_state(0, 7, kBow, true, T + 4).empty());
    EXPECT_TRUE(bench.ranged.handle_weapon_mode(0, 0, 0, T + 4).empty());
}

// Being loaded belongs to the weapon in hand, not to its being drawn: holstering and drawing the
// crossbow keeps the bolt, while setting a bow clears it.
TEST(RangedActors, ALoadedCrossbowKeepsItsBoltUntilTheWeaponChanges) {
    Bench bench;
    bench.ready(8, T, 5);
    // The request only begins the loading; the update two seconds later completes it.
    bench.send({.kind = 14, .mode = 8}, T);
    bench.ranged.update(T + 2000, nullptr, 0);
    ASSERT_EQ(bench.actor().loaded, 1);
    // Holstered and drawn again, it is still loaded.
    EXPECT_EQ(draw_state_of(only_weapon_state(bench.ranged.set_weapon_state(kShooter, 8, kCrossbow, false, T + 2001))),
              1);
    const auto& drawn = only_weapon_state(bench.ranged.set_weapon_state(kShooter, 8, kCrossbow, true, T + 2002));
    // A loaded crossbow comes out in state 15 with flag 0x08, where the bow in these tests comes
    // out in state 2.
    EXPECT_EQ(draw_state_of(drawn), 15);
    EXPECT_NE((drawn.get(Net::RangedWeaponStatePacket::flags)) & 0x08, 0);
    // A bow in its place unloads it.
    EXPECT_EQ(draw_state_of(only_weapon_state(bench.ranged.set_weapon_state(kShooter, 7, kBow, true, T + 2003))), 2);
    EXPECT_EQ(bench.actor().loaded, 0);
}

// The weapon argument is what is in hand, the equipped one what is worn: a bow on the back is 0
// and 7.
Net::EquipmentStatePacket equipment(std::uint32_t sequence, std::uint8_t weapon, std::uint8_t equipped,
                                    std::uint16_t flags, std::uint32_t item) {
    Net::EquipmentStatePacket p;
    p.set(Net::EquipmentStatePacket::sequence, sequence);
    p.set(Net::EquipmentStatePacket::weapon_kind, weapon);
    p.set(Net::EquipmentStatePacket::equipped_kind, equipped);
    p.set(Net::EquipmentStatePacket::flags, flags);
    p.set(Net::EquipmentStatePacket::item_id, item);
    return p;
}

// The rows share one bench and depend on their order. The stale row reuses sequence 2, which the
// row before it has spent. The melee row returns nothing and leaves the bow set, which is why the
// first empty-handed row still has a weapon to clear and the second has none.
TEST(RangedActors, EquipmentReportsArmClearOrLeaveTheRangedWeapon) {
    Bench bench;
    struct Report {
        const char* what;
        Net::EquipmentStatePacket packet;
        int results;     // type 48 results
        int draw_state;  // of the one result
    };
    const Report reports[] = {
        {"bow drawn", equipment(1, 7, 7, 6, kBow), 1, 2},
        {"the same again: the current state", equipment(2, 7, 7, 6, kBow), 1, 2},
        {"stale sequence", equipment(2, 0, 0, 0, 0), 0, 0},
        {"flags 8", equipment(3, 0, 0, 8, 0), 0, 0},
        {"a melee weapon in hand", equipment(4, 1, 1, 6, Server::wire_id("1h_sword_01")), 0, 0},
        {"nothing held", equipment(5, 0, 0, 0, 0), 1, 17},
        {"nothing held again", equipment(6, 0, 0, 0, 0), 0, 0},
        {"a bow on the back", equipment(7, 0, 7, 4, kBow), 1, 1},
    };
    for (const Report& r : reports) {
        SCOPED_TRACE(r.what);
        const RangedResults results = bench.ranged.handle_weapon_input(kShooter, r.packet, T);
        // ASSERT, because results[0] is read below and later rows build on this one.
        ASSERT_EQ(results.size(), static_cast<std::size_t>(r.results));
        if (r.results == 1) {
            EXPECT_EQ(results[0].audience, 2);
            EXPECT_EQ(draw_state_of(*packet_of<Net::RangedWeaponStatePacket>(results[0])), r.draw_state);
        }
    }
    // The flags of the last accepted report, the bow on the back.
    EXPECT_EQ(bench.actor().weapon_flags, 4);
}

// A dimension change returns the removals first, in the order of firing, and then one reset of the
// shooter. The actor survives it, but removing the actor returns just the arrow's removal.
TEST(RangedActors, RemovalAndDimensionChangesEndTheArrowsInFlight) {
    Bench bench;
    bench.ready(7, T);
    bench.send({.kind = 11, .shot_id = 1, .draw_id = 9}, T);
    bench.send({.kind = 11, .shot_id = 2, .draw_id = 9}, T + 300);
    ASSERT_EQ(bench.ranged.projectile_count(), 2u);

    const RangedResults moved = bench.ranged.change_dimension(kShooter, 4, T + 400);
    ASSERT_EQ(moved.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* removal = packet_of<Net::RangedProjectileRemovePacket>(moved[i]);
        ASSERT_NE(removal, nullptr);
        EXPECT_EQ((removal->get(Net::RangedProjectileRemovePacket::projectile_id)), i + 1);
        EXPECT_EQ((removal->get(Net::RangedProjectileRemovePacket::reason)), 4);
        EXPECT_EQ(moved[i].audience, 2);
    }
    const auto* reset = packet_of<Net::RangedActorStatePacket>(moved[2]);
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ((reset->get(Net::RangedActorStatePacket::draw_state)), 16);
    // The reset names the draw it ends, 9, although the record itself is already back at 0.
    EXPECT_EQ((reset->get(Net::RangedActorStatePacket::draw_id)), 9u);
    EXPECT_EQ(bench.actor().draw_id, 0u);
    EXPECT_EQ(bench.actor().pose.dimension, 4u);
    EXPECT_EQ(bench.ranged.projectile_count(), 0u);

    bench.pose(T + 500);
    // No weapon is set again here: the bow stays armed across the dimension change, so this shot
    // flies and gives the removal below one arrow to end.
    bench.send({.kind = 11, .shot_id = 3}, T + 700);
    const RangedResults removed = bench.ranged.remove_actor(kShooter, T + 800);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(
        (packet_of<Net::RangedProjectileRemovePacket>(removed[0])->get(Net::RangedProjectileRemovePacket::reason)), 4);
    EXPECT_FALSE(bench.ranged.has_actor(kShooter));
}

// The limit is exclusive: an arrow fired at T is alive at T + 7999 and gone at T + 8000. The
// snapshot applies it by itself, so it leaves out the expired arrow while the arrow is still
// counted; the update is what deletes it and reports reason 2.
TEST(RangedActors, ArrowsThatNeverLandExpireAfterEightSeconds) {
    Bench bench;
    bench.ready(7, T);
    bench.send({.kind = 11, .shot_id = 1}, T);
    EXPECT_EQ(bench.ranged.build_projectile_snapshot(kShooter, T + 7999).size(), 1u);
    EXPECT_TRUE(bench.ranged.build_projectile_snapshot(kShooter, T + 8000).empty());
    bench.ranged.update(T + 7999, nullptr, 0);
    ASSERT_EQ(bench.ranged.projectile_count(), 1u);
    const RangedResults expired = bench.ranged.update(T + 8000, nullptr, 0);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(
        (packet_of<Net::RangedProjectileRemovePacket>(expired[0])->get(Net::RangedProjectileRemovePacket::reason)), 2);
    EXPECT_EQ(bench.ranged.projectile_count(), 0u);
}

}  // namespace
}  // namespace QELMP::RangedTest
