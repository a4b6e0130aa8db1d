#include "protocol/PacketSend.h"

namespace QELMP::Net {

bool send_packet(ENetPeer* peer, std::uint8_t channel, std::uint32_t flags, const void* data,
                 std::size_t length) {
    if (peer == nullptr) return false;
    ENetPacket* packet = enet_packet_create(data, length, flags);
    if (packet == nullptr) return false;
    // ENet keeps a queued packet and frees it once delivered; a refused one is still ours.
    if (enet_peer_send(peer, channel, packet) != 0) {
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

void send_catalog_announce(ENetPeer* peer, const ResourceCatalogAnnouncePacket& packet) {
    send_packet(peer, kChannelCatalog, ENET_PACKET_FLAG_RELIABLE, packet.data(), packet.size());
}

}  // namespace QELMP::Net

namespace QELMP::Server {

void send_reject(ENetPeer* peer, std::uint8_t reason, std::string_view message) {
    if (peer == nullptr) return;
    Net::send_reliable(peer, Net::make_reject_packet(reason, message));
    enet_peer_disconnect_later(peer, reason);
}

}  // namespace QELMP::Server
