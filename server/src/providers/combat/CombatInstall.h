#pragma once
// The players' fights: bows and crossbows, spells, melee, and what spells, arrows and bolts strike
// besides the players.
namespace QELMP::Server {

class PacketHandlerTable;
struct ServerParts;

// Shot requests, aim and impact reports of the players' bows and crossbows, with the arrow and
// bolt counts kept in the inventory; the equipment, movement, relay, quit and main loop hooks
// reach the ranged replication through it.
void install_ranged_combat(ServerParts& parts, PacketHandlerTable& packets);
// The client magic packets, the players' poses for the spells, their magic state at stream-in
// and the per-pass projectile step. After the movement relay.
void install_magic(ServerParts& parts, PacketHandlerTable& packets);
// The target list of monsters and NPCs, the hits on them, and the health of the players they
// strike. After the magic, the ranged combat and the life states.
void install_projectile_hits(ServerParts& parts);
// Melee attacks on players and NPCs (type 11) and hits on monsters (type 52); the mount sync tells
// whether a struck player rides. After the movement services and the life states.
void install_melee(ServerParts& parts, PacketHandlerTable& packets);

}  // namespace QELMP::Server
