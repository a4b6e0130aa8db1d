/*
 * Checks the rules that decide a melee hit, with fixed inputs and no server or network. Facing is
 * tested first, since blocking depends on it: a target blocks only an attacker it faces. Damage is
 * then summed per kind, and a block is taken from a valid state that each case breaks in one
 * respect. The last test fills a hit packet from an NPC's position, yaw and armor, and fills the
 * same packet again to show that old values are replaced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/combat/CombatHit.h"
#include "protocol/combat/CombatRules.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/npcs/NpcRecord.h"

namespace QELMP::Server {
namespace {

// Kind 1 with flag 0x02 is a drawn weapon that can block. The block test clears the flags to get
// the sheathed version of the same weapon.
Net::EquipmentStatePacket sword_out() {
    Net::EquipmentStatePacket equipment;
    equipment.set(Net::EquipmentStatePacket::weapon_kind, 1);
    equipment.set(Net::EquipmentStatePacket::flags, 0x02);
    return equipment;
}

// Arguments are yaw, then the offset to the other person. At yaw 90 the facing vector is (0, 1),
// so an offset of (0, 50) lies in front and (0, -50) behind.
TEST(CombatRulesTest, FacingIsCosYawSinYawInDegrees) {
    // A target at yaw 0 faces +x: someone 100 units behind it is not in front.
    EXPECT_FALSE(in_front_half(0.0, -100.0, 0.0));
    EXPECT_TRUE(in_front_half(0.0, 100.0, 0.0));
    EXPECT_TRUE(in_front_half(90.0, 0.0, 50.0));
    EXPECT_FALSE(in_front_half(90.0, 0.0, -50.0));
    EXPECT_NEAR(*facing_cosine(90.0, 0.0, 10.0), 1.0, 1e-9);
    // Yaw 0 against an offset of (10, 10) is 45 degrees: 10 / sqrt(200) = 0.707.
    EXPECT_NEAR(*facing_cosine(0.0, 10.0, 10.0), std::sqrt(0.5), 1e-9);
    // No cosine is returned when there is no usable direction, so callers have to check before
    // they dereference it.
    EXPECT_FALSE(facing_cosine(0.0, 0.5, 0.0));  // closer than a unit
    EXPECT_FALSE(facing_cosine(0.0, std::numeric_limits<double>::infinity(), 0.0));
    EXPECT_FALSE(facing_cosine(std::numeric_limits<double>::quiet_NaN(), 10.0, 0.0));
}

// Each kind gives attack minus protection, but not less than zero. The first row yields 50 - 20 =
// 30; its 0 against 100 and 10 against 30 add nothing and take nothing away. In the fourth row
// 180000 is cut to 100000. A NaN attack counts as no damage, so the minimum applies.
TEST(CombatRulesTest, DamageOverProtectionSumsKindsWithinMinimumAndCap) {
    struct Case {
        std::array<float, 7> attack;
        std::array<float, 7> protection;
        float minimum;
        float expected;
    };
    const Case cases[] = {
        {{50, 0, 0, 10, 0, 0, 0}, {20, 100, 0, 30, 0, 0, 0}, 1.0f, 30.0f},  // a stronger kind saves no other
        {{5, 0, 0, 0, 0, 0, 0}, {20, 0, 0, 0, 0, 0, 0}, 1.0f, 1.0f},
        {{0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, 0.0f, 0.0f},
        {{90000, 90000, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, 1.0f, 100000.0f},
        {{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, 1.0f, 1.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(sum_damage_over_protection(c.attack, c.protection, c.minimum), c.expected);
}

TEST(CombatRulesTest, BlockHoldsOnlyForAFreshStanceFacingTheAttacker) {
    // Raised at 900 and tested at 1000 with a snapshot from 950, so the unchanged base state is
    // both begun and fresh.
    const BlockState raised{.sequence = 4, .since_ms = 900, .weapon_kind = 1, .blocking = true};
    const BlockState lowered{.sequence = 5, .since_ms = 900, .weapon_kind = 1, .blocking = false};
    const Net::EquipmentStatePacket sword = sword_out();
    Net::EquipmentStatePacket sheathed = sword;
    sheathed.set(Net::EquipmentStatePacket::flags, 0);
    // Builds a state that blocks when the stance is raised. Each case then changes one condition,
    // so a wrong result points to that condition. The equipment is passed by address and must
    // outlive the test state.
    auto base = [&](const BlockState& block) {
        return BlockTest{.block = block,
                         .attacker_weapon_kind = 1,
                         .target_equipment = &sword,
                         .target_alive = true,
                         .target_in_hit_stun = false,
                         .target_has_snapshot = true,
                         .target_snapshot_ms = 950,
                         .target_yaw = 0.0f,
                         .dx = 100.0,
                         .dy = 0.0,
                         .now_ms = 1000};
    };
    using Change = void (*)(BlockTest&);
    struct Case {
        const char* name;
        const BlockState* block;
        // A plain function pointer, so the lambdas in the table cannot capture local variables.
        Change change;
        bool blocks;
    };
    // The 60 degree limit is a cosine of 0.5: the offset (50, 80) gives 0.53 and blocks, (40, 80)
    // gives 0.45 and does not. In the snapshot case the time also moves to 1001, which is still
    // after the stance began, so only the age can fail. In the 899 case the snapshot moves along,
    // so that it does not lie in the future.
    const Case cases[] = {
        {"attacker ahead", &raised, [](BlockTest&) {}, true},
        {"stance lowered", &lowered, [](BlockTest&) {}, false},
        {"attacker behind", &raised, [](BlockTest& t) { t.dx = -100.0; }, false},
        {"within 60 degrees", &raised, [](BlockTest& t) { t.dx = 50.0, t.dy = 80.0; }, true},   // about 58
        {"beyond 60 degrees", &raised, [](BlockTest& t) { t.dx = 40.0, t.dy = 80.0; }, false},  // about 63
        {"holds nothing", &raised, [](BlockTest& t) { t.target_equipment = nullptr; }, false},
        {"arrow", &raised, [](BlockTest& t) { t.attacker_weapon_kind = 7; }, false},
        {"snapshot 1001 ms old", &raised, [](BlockTest& t) { t.target_snapshot_ms = 0, t.now_ms = 1001; }, false},
        {"in hit-stun", &raised, [](BlockTest& t) { t.target_in_hit_stun = true; }, false},
        {"before the stance began", &raised, [](BlockTest& t) { t.now_ms = 899, t.target_snapshot_ms = 899; }, false},
        {"attacker on top of the target", &raised, [](BlockTest& t) { t.dx = 0.5; }, false},
    };
    for (const Case& c : cases) {
        BlockTest test = base(*c.block);
        c.change(test);
        EXPECT_EQ(target_blocks(test), c.blocks) << c.name;
    }
    // Stands outside the table because it needs the local `sheathed`.
    BlockTest put_away = base(raised);
    put_away.target_equipment = &sheathed;
    EXPECT_FALSE(target_blocks(put_away)) << "weapon sheathed";
}

TEST(CombatRulesTest, NpcHitGeometryPointsFromTheAttackerAndMarksArmorAndDeath) {
    NpcRecord npc;
    npc.x = 100.0f;
    npc.y = 0.0f;
    npc.z = 10.0f;
    npc.yaw = 180.0f;  // facing the attacker at the origin
    npc.armor = "itar_pal_h";
    Net::CombatHitPacket hit;
    // The attacker stands at the origin and the NPC at x = 100, so the push points along +x. The
    // height is the NPC's z of 10 plus 25.
    fill_combat_hit_geometry(hit, npc, true, 0.0f, 0.0f);
    EXPECT_EQ(hit.get(Net::CombatHitPacket::flags), 7);
    EXPECT_EQ(hit.get(Net::CombatHitPacket::reaction), 3);
    EXPECT_EQ(hit.get(Net::CombatHitPacket::impact), 1);
    EXPECT_EQ(hit.get(Net::CombatHitPacket::hit_side), 2);  // struck in the face, pushed backwards
    EXPECT_EQ(hit.get(Net::CombatHitPacket::stagger_ms), 1633u);
    EXPECT_FLOAT_EQ(hit.get(Net::CombatHitPacket::height), 35.0f);
    EXPECT_FLOAT_EQ(hit.get(Net::CombatHitPacket::direction_x), 1.0f);

    // The attacker's position now equals the NPC's and gives no direction. Yaw 180 supplies it
    // instead: cos 180 = -1. Flags, reaction and impact drop from the first call's values, so the
    // function must write them even when they are zero or low.
    npc.armor.clear();
    fill_combat_hit_geometry(hit, npc, false, 100.0f, 0.0f);  // on top of it: the NPC's own facing
    EXPECT_EQ(hit.get(Net::CombatHitPacket::flags), 2);
    EXPECT_EQ(hit.get(Net::CombatHitPacket::reaction), 0);
    EXPECT_EQ(hit.get(Net::CombatHitPacket::impact), 0);
    EXPECT_FLOAT_EQ(hit.get(Net::CombatHitPacket::direction_x), -1.0f);
}

}  // namespace
}  // namespace QELMP::Server
