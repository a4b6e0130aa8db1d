/*
 * Passes a combat hit straight to the shared reliable send, returning no result.
 */
#include "protocol/combat/CombatHitSend.h"

#include "protocol/packets/PacketSend.h"

namespace QELMP::Server {

void send_combat_hit(ENetPeer* peer, const Net::CombatHitPacket& hit) { Net::send_reliable(peer, hit); }

}  // namespace QELMP::Server
