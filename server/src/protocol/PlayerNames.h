#pragma once
// The name packet (type 32) as the server sends it: whose name it is and the name itself.
#include <enet/enet.h>

#include "core/PlayerSession.h"
#include "protocol/Packets.h"

namespace QELMP::Server {

// The session's 28-byte name packet: its player id and its name after the name rule (trimmed,
// NUL-padded); a stored name that fails the rule goes out as an empty field.
Net::PlayerNamePacket build_player_name_packet(const PlayerSession& session);

// The session's name packet, reliable on channel 1, to one peer.
void send_player_name(ENetPeer* peer, const PlayerSession& session);

}  // namespace QELMP::Server
