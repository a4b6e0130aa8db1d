/*
 * Shutdown runs in two steps over ENet's peer array: the first call marks connected peers for
 * disconnection, and the second drives the host, since the queues and disconnects only move while
 * it is serviced. Without the first, connected peers would hold the second until its deadline.
 */
#include "core/process/GameHostFarewell.h"

#include <enet/enet.h>

#include "core/foundation/SteadyClock.h"
#include "protocol/packets/ReliablePacing.h"

namespace QELMP::Server {

namespace {

constexpr enet_uint32 kServiceWaitMs = 5;

// Peers still in the connection handshake count as gone, so a half-open connection does not
// prolong the wait.
bool still_there(const ENetPeer& peer) {
    switch (peer.state) {
        case ENET_PEER_STATE_CONNECTED:
        case ENET_PEER_STATE_DISCONNECT_LATER:
        case ENET_PEER_STATE_DISCONNECTING:
        case ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT:
        // A zombie's disconnect event is still undelivered; a further service call dispatches it
        // and frees the slot.
        case ENET_PEER_STATE_ZOMBIE: return true;
        default: return false;
    }
}

bool any_peer_there(const ENetHost& host) {
    for (std::size_t i = 0; i < host.peerCount; ++i) {
        if (still_there(host.peers[i])) return true;
    }
    return false;
}

}  // namespace

void disconnect_peers_after_their_queues(ENetHost& host, std::uint32_t reason) {
    for (std::size_t i = 0; i < host.peerCount; ++i) {
        ENetPeer& peer = host.peers[i];
        if (peer.state != ENET_PEER_STATE_CONNECTED) continue;
        // The disconnection waits only for what ENet holds, so what is still paced goes to it now.
        if (Net::ReliablePacing* pacing = Net::ReliablePacing::of(&peer)) pacing->release(&peer);
        enet_peer_disconnect_later(&peer, reason);
    }
}

void service_until_peers_gone(ENetHost& host, std::uint32_t reason, std::uint32_t bound_ms) {
    const std::uint64_t deadline = steady_now_ms() + bound_ms;
    ENetEvent event;
    while (any_peer_there(host) && steady_now_ms() < deadline) {
        // Time-outs and errors both land here, and the deadline ends the loop if errors persist.
        if (enet_host_service(&host, &event, kServiceWaitMs) <= 0) continue;
        if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        // Left connected, a newcomer would keep the loop running until the deadline.
        if (event.type == ENET_EVENT_TYPE_CONNECT) enet_peer_disconnect(event.peer, reason);
    }
}

}  // namespace QELMP::Server
