#pragma once
// The players' items: equipment and weapons, the items they pick up and drop, consumables, and
// the rings and amulet they wear.
namespace QELMP::Server {

class PacketHandlerTable;
struct ServerParts;

// Type 9 reports, the weapon readback and the per-pass weapon steps; weapon modes read the spell
// held ready.
void install_equipment_control(ServerParts& parts, PacketHandlerTable& packets);
// Pickups and drops of the players, their drop transactions and what admission queues. After
// the admission.
void install_world_items(ServerParts& parts, PacketHandlerTable& packets);
// Type 29 requests, the scripts' answers settled every pass, the per-session expiry and effect
// ticks, and the quit of a player with a use pending.
void install_consumables(ServerParts& parts, PacketHandlerTable& packets);
// The clients' trinket reports, committed like the armor.
void install_trinkets(ServerParts& parts);

}  // namespace QELMP::Server
