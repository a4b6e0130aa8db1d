#include "world/npcs/NpcAppearance.h"

#include <algorithm>

#include "protocol/data/AppearanceTables.h"
#include "protocol/items/EquipmentControl.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/data/ItemTables.h"
#include "core/foundation/WireId.h"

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
    if (!armor.empty() && find_armor_index(armor) == 0) return false;
    return weapon.empty() || find_melee_weapon(weapon) != nullptr || find_ranged_weapon(weapon) != nullptr;
}

Net::EquipmentStatePacket make_npc_equipment_packet(const NpcEquipmentFields& npc) {
    Net::EquipmentStatePacket packet;
    packet.write<std::uint32_t, 7>(npc.id);
    packet.write<std::uint32_t, 11>(npc.revision);
    packet.write<std::uint64_t, 15>(npc.updated_ms);
    const bool armed = !npc.weapon.empty();
    const std::uint8_t equipped = armed ? weapon_kind_of_item(npc.weapon) : 0;
    std::uint16_t flags = 0;
    if (armed) {
        packet.write<std::uint8_t, 24>(equipped);
        packet.write<std::uint32_t, 28>(wire_id(npc.weapon));
        flags = 4;
    }
    if (npc.weapon_mode != 0) {
        flags = armed ? 7 : 3;
        const std::uint8_t drawn = npc.weapon_mode == kModeFist    ? 0
                                   : npc.weapon_mode == kModeMagic ? kMagicWeaponKind
                                                                   : equipped;
        packet.write<std::uint8_t, 23>(drawn);
    }
    packet.write<std::uint16_t, 26>(flags);
    return packet;
}

}  // namespace QELMP::Server
