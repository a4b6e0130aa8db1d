#pragma once
// The permissions reach the scripts through the resource manager: a player's and a resource's
// rights, the operator commands a script queues for a player, and the event that tells the
// scripts a player's groups changed.
#include <cstdint>

namespace QELMP::Server {

struct ServerParts;

// Installs the permission callbacks of the resource manager (after the command queue exists).
void install_permission_hooks(ServerParts& parts);
// Raises "onPlayerPermissionsChange" (player, the player's groups joined by ",").
void raise_player_groups_changed(ServerParts& parts, std::uint32_t player);

}  // namespace QELMP::Server
