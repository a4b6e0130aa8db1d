/*
 * Sends one combat hit notification about an NPC to the players who have it streamed in, after
 * comparing the passed record with the NPC's current one.
 */
#include "protocol/combat/NpcCombatHit.h"

#include "protocol/packets/PacketSend.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

void send_npc_combat_hit(const NpcAudience& audience, const NpcRecord& npc, const Net::CombatHitPacket& hit) {
    const std::optional<NpcRecord> current = audience.npcs.find(npc.id);
    if (!current || current->dimension != npc.dimension) return;
    for (PlayerSession& viewer : audience.sessions) {
        if (!is_broadcast_eligible(viewer.peer) || viewer.dimension != npc.dimension) continue;
        if (viewer.streamed_npc_ids.contains(npc.id)) Net::send_reliable(viewer.peer, hit);
    }
}

}  // namespace QELMP::Server
