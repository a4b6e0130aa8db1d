#pragma once
// A hit on an NPC told to the players that see it: the combat hit notification (type 12) from the
// NPC's record after the hit, reliable on channel 1. Main thread only.
#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/packets/records/MeleeRecords.h"
#include "world/npcs/NpcRecord.h"

namespace QELMP::Server {

// Nothing when the NPC is gone or no longer in the record's dimension; otherwise to every
// admitted, connected session in its dimension that has it streamed in.
void send_npc_combat_hit(const NpcAudience& audience, const NpcRecord& npc, const Net::CombatHitPacket& hit);

}  // namespace QELMP::Server
