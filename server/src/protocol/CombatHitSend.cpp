/*
 * Sends one combat hit packet to one peer through Net::send_reliable.
 */
#include "protocol/CombatHitSend.h"

#include "protocol/PacketSend.h"

namespace QELMP::Server {

void send_combat_hit(ENetPeer* peer, const Net::CombatHitPacket& hit) { Net::send_reliable(peer, hit); }

}  // namespace QELMP::Server
