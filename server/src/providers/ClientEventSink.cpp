/*
 * Encodes a script event once and sends the bytes reliably, either to all admitted peers through
 * one shared ENet packet or to a single player. Both ways draw on the same sequence counter, so
 * one player may see gaps where events went to others.
 */
#include "providers/ClientEventSink.h"

#include <vector>

#include "protocol/ClientEvent.h"
#include "protocol/PacketSend.h"

namespace QELMP::Server {

namespace {

// One packet queued to every admitted peer; ENet frees it after the last delivery.
bool broadcast(PlayerSessionMap& sessions, const std::vector<std::uint8_t>& bytes) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr) return true;
    for (PlayerSession& session : sessions) {
        if (is_broadcast_eligible(session.peer)) enet_peer_send(session.peer, Net::kChannelReliable, packet);
    }
    // Each successful enet_peer_send raises the reference count. At zero no peer holds the packet,
    // so ENet would never free it.
    if (packet->referenceCount == 0) enet_packet_destroy(packet);
    return true;
}

}  // namespace

bool ClientEventSink::trigger_client_event(std::uint32_t player_id, const std::string& resource,
                                           const std::string& event, const ScriptValueList& arguments) {
    Net::ClientEvent message;
    message.sequence = ++sequence_;
    message.flags = Net::kClientEventFlagFromServer;
    message.channel = resource;
    message.event_name = event;
    message.arguments = arguments;
    std::vector<std::uint8_t> bytes;
    if (!Net::encode_event_arguments(message, bytes)) return false;

    if (player_id == 0) return broadcast(sessions_, bytes);
    for (PlayerSession& session : sessions_) {
        if (session.player_id != player_id) continue;
        // Goes on searching instead of failing, so a stale session does not hide a later connected
        // one with the same id.
        if (session.peer == nullptr || session.peer->state != ENET_PEER_STATE_CONNECTED) continue;
        return Net::send_packet(session.peer, Net::kChannelReliable, ENET_PACKET_FLAG_RELIABLE, bytes.data(),
                                bytes.size());
    }
    return false;
}

}  // namespace QELMP::Server
