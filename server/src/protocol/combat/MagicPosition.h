#pragma once
// update_magic_position: the player's stored pose, health and protections, and with a
// progression its mana, maximum mana and magic circle, handed to the magic replication. Nothing
// for a session without a movement snapshot, and nothing new while neither these inputs nor the
// record changed since (PoseRefreshGate). Main thread only.
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class MagicReplication;

void update_magic_position(MagicReplication& magic, const PlayerSession& session);

}  // namespace QELMP::Server
