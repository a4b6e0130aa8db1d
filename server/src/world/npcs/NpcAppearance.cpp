/*
 * Checks the names an NPC may wear against the appearance and item tables, and builds its
 * equipment packet from a few record fields. The checks answer yes or no, while the packet builder
 * assumes an accepted weapon and tests nothing itself.
 */
#include "world/npcs/NpcAppearance.h"

#include <algorithm>

#include "core/foundation/WireId.h"
#include "protocol/data/AppearanceTables.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/data/ItemTables.h"
#include "protocol/items/EquipmentControl.h"

namespace QELMP::Server {

namespace {

constexpr std::uint32_t kModeFist = 1;
constexpr std::uint32_t kModeMagic = 5;
constexpr std::uint8_t kMagicWeaponKind = 9;

bool known_skin(std::string_view skin) {
    if (skin == "nameless_hero" || skin == "default") return true;
    const auto skins = character_skin_table();
    return std::find(skins.begin(), skins.end(), skin) != skins.end();
}

}  // namespace

bool is_valid_npc_appearance(std::string_view skin, std::string_view armor, std::string_view weapon) {
    if (!known_skin(skin)) return false;
    // Index 0 stands for an armor the table does not have, so a non-empty name with that index is
    // refused.
    if (!armor.empty() && find_armor_index(armor) == 0) return false;
    return weapon.empty() || find_melee_weapon(weapon) != nullptr || find_ranged_weapon(weapon) != nullptr;
}

Net::EquipmentStatePacket make_npc_equipment_packet(const NpcEquipmentFields& npc) {
    Net::EquipmentStatePacket packet;
    packet.set(Net::EquipmentStatePacket::player_id, npc.id);
    packet.set(Net::EquipmentStatePacket::sequence, npc.revision);
    packet.set(Net::EquipmentStatePacket::server_time_ms, npc.updated_ms);
    const bool armed = !npc.weapon.empty();
    const std::uint8_t equipped = armed ? weapon_kind_of_item(npc.weapon) : 0;
    std::uint16_t flags = 0;
    if (armed) {
        packet.set(Net::EquipmentStatePacket::equipped_kind, equipped);
        packet.set(Net::EquipmentStatePacket::item_id, wire_id(npc.weapon));
        flags = 4;
    }
    if (npc.weapon_mode != 0) {
        // An armed NPC sends 4 with no mode and 7 with one; an unarmed NPC sends 0 or 3. A fist
        // mode reports drawn kind 0 even when a weapon is worn, which equipped_kind still names.
        flags = armed ? 7 : 3;
        const std::uint8_t drawn = npc.weapon_mode == kModeFist    ? 0
                                   : npc.weapon_mode == kModeMagic ? kMagicWeaponKind
                                                                   : equipped;
        packet.set(Net::EquipmentStatePacket::weapon_kind, drawn);
    }
    packet.set(Net::EquipmentStatePacket::flags, flags);
    return packet;
}

}  // namespace QELMP::Server
