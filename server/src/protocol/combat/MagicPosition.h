#pragma once
// update_magic_position: the player's stored pose, health and protections, and with a
// progression its mana, maximum mana and magic circle, handed to the magic replication. Nothing
// for a session without a movement snapshot, and nothing new while neither these inputs nor the
// record changed since (PoseRefreshGate). While magic is disabled no pose is stored (nothing reads
// it then), only the mana and circle. Main thread only.
#include <cstdint>
#include <vector>

#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class MagicReplication;

// True when the refresh ran (its gate was due).
bool update_magic_position(MagicReplication& magic, const PlayerSession& session);
// Why update_magic_position would run now (see pose_refresh_due_input), or null.
const char* magic_position_due_input(const MagicReplication& magic, const PlayerSession& session);
// The pass's refresh (MagicGameplay::refresh_poses): update_magic_position for the joined
// sessions the pose marks hold (PoseSweep.h). `changed` is a buffer for the replication's changed
// records.
void sweep_magic_positions(MagicReplication& magic, PlayerSessionMap& sessions, std::uint64_t now_ms,
                           std::vector<std::uint32_t>& changed);

}  // namespace QELMP::Server
