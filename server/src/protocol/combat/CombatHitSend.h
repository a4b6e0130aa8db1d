#pragma once
// The combat hit notification (type 12) leaves the server one way, whoever struck whom: the whole
// 78-byte record, reliable on channel 1, to one peer per call.
#include <enet/enet.h>

#include "protocol/packets/records/MeleeRecords.h"

namespace QELMP::Server {

void send_combat_hit(ENetPeer* peer, const Net::CombatHitPacket& hit);

}  // namespace QELMP::Server
