// The NPC appearance rule and the equipment state an NPC's weapon and mode make.
#include <gtest/gtest.h>

#include "core/foundation/WireId.h"
#include "world/npcs/NpcAppearance.h"

namespace QELMP::Server {
namespace {

// Tables of cases drive two checks on NPCs: whether a skin, an armor and a weapon code go
// together, and which equipment packet a weapon and a weapon mode produce. Each row carries its
// own expected result, and the failure messages print the row's inputs, as the loops run many rows
// through the same line. No server or shared state is involved, so rows can be added in any order.
TEST(NpcAppearance, SkinArmorAndWeaponRule) {
    struct Case {
        const char* skin;
        const char* armor;
        const char* weapon;
        bool valid;
    };
    // Case matters: the same skin passes as saturas and fails as Saturas. The code itfo_apple is
    // refused both as armor and as weapon.
    const Case cases[] = {
        {"saturas", "", "", true},
        {"Saturas", "", "", false},
        {"nameless_hero", "", "", true},
        {"xardas", "guard", "", true},
        {"default", "itfo_apple", "", false},
        {"default", "", "1h_sword_01", true},
        {"default", "", "bow_long_01", true},
        {"default", "", "guard", false},
        {"default", "", "itfo_apple", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_npc_appearance(c.skin, c.armor, c.weapon), c.valid)
            << c.skin << "/" << c.armor << "/" << c.weapon;
    }
}

TEST(NpcAppearance, EquipmentPacketByWeaponAndMode) {
    struct Case {
        const char* weapon;
        std::uint32_t mode;
        std::uint8_t weapon_kind;
        std::uint8_t equipped_kind;
        std::uint16_t flags;
    };
    // The flags add up: 3 for fists or a drawn weapon, 4 for having a weapon, so a drawn bow gives
    // 3 + 4 = 7. In the bow rows equipped_kind stays 7, while weapon_kind follows the mode: 0, 7,
    // then 9.
    const Case cases[] = {
        {"", 1, 0, 0, 3},  // fists, nothing held
        {"", 0, 0, 0, 0},
        {"bow_long_01", 0, 0, 7, 4},  // carried, not drawn
        {"bow_long_01", 3, 7, 7, 7},
        {"bow_long_01", 5, 9, 7, 7},  // casting
    };
    for (const Case& c : cases) {
        const auto packet = make_npc_equipment_packet(
            {.id = 40, .revision = 3, .updated_ms = 99, .weapon = c.weapon, .weapon_mode = c.mode});
        EXPECT_EQ(packet.get(Net::EquipmentStatePacket::player_id), 40u);
        EXPECT_EQ(packet.get(Net::EquipmentStatePacket::sequence), 3u);
        EXPECT_EQ(packet.get(Net::EquipmentStatePacket::weapon_kind), c.weapon_kind) << c.weapon << " " << c.mode;
        EXPECT_EQ(packet.get(Net::EquipmentStatePacket::equipped_kind), c.equipped_kind) << c.weapon << " " << c.mode;
        EXPECT_EQ(packet.get(Net::EquipmentStatePacket::flags), c.flags) << c.weapon << " " << c.mode;
        // An NPC without a weapon must send item id 0, so the empty code is not passed to wire_id.
        EXPECT_EQ(packet.get(Net::EquipmentStatePacket::item_id), *c.weapon != 0 ? wire_id(c.weapon) : 0u);
    }
}

}  // namespace
}  // namespace QELMP::Server
