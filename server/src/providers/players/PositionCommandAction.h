#pragma once
// The position commands of the player actions ("set_position", "spawn"): checked, queued with a
// fresh sequence and sent at once when the player has a snapshot, else at the first snapshot.
#include "providers/players/PlayerActions.h"

namespace QELMP::Server {

bool queue_position_command(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                            const std::string& action, const ScriptValueList& arguments);

}  // namespace QELMP::Server
