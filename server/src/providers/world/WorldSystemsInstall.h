#pragma once
// The world's simulations: spell and ranged replication, monsters, NPCs with their audience and
// combat, and the collider grid. None of them can fail here.
namespace QELMP::Server {

struct ServerParts;

void install_world_systems(ServerParts& parts);

}  // namespace QELMP::Server
