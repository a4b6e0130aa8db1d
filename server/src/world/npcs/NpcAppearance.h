#pragma once
// What an NPC may wear and how its equipment is described to the clients. The NPC system uses
// these on spawn and on every appearance change. Any thread; no state.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/packets/records/ItemRecords.h"

namespace QELMP::Server {

// Skin "nameless_hero", "default" or a character skin name (exact); armor empty or a table
// armor; weapon empty or a melee or ranged weapon code.
bool is_valid_npc_appearance(std::string_view skin, std::string_view armor, std::string_view weapon);

// The fields of an NPC's record that its equipment state is made of.
struct NpcEquipmentFields {
    std::uint32_t id = 0;
    std::uint32_t revision = 0;
    std::uint64_t updated_ms = 0;
    std::string weapon;             // empty: none
    std::uint32_t weapon_mode = 0;  // 0 none, 1 fist, 5 magic, otherwise the weapon drawn
};

Net::EquipmentStatePacket make_npc_equipment_packet(const NpcEquipmentFields& npc);

}  // namespace QELMP::Server
