#include "protocol/PlayerNames.h"

#include <cstring>

#include "admission/HandshakeFields.h"
#include "protocol/PacketSend.h"

namespace QELMP::Server {

Net::PlayerNamePacket build_player_name_packet(const PlayerSession& session) {
    Net::PlayerNamePacket packet;
    packet.write<std::uint32_t, 7>(session.player_id);
    // The rule leaves at most 16 bytes, so the 17-byte field always ends with a NUL.
    if (const auto name = normalize_player_name(session.name)) {
        std::memcpy(packet.data() + 11, name->data(), name->size());
    }
    return packet;
}

void send_player_name(ENetPeer* peer, const PlayerSession& session) {
    Net::send_reliable(peer, build_player_name_packet(session));
}

}  // namespace QELMP::Server
