#include "protocol/ReliablePacing.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace QELMP::Net {

namespace {

// The paced hosts; normally the game host alone.
std::vector<std::pair<const ENetHost*, ReliablePacing*>>& paced_hosts() {
    static std::vector<std::pair<const ENetHost*, ReliablePacing*>> hosts;
    return hosts;
}

bool reliable(const ENetPacket* packet) { return (packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0; }

// What ENet's window still takes: its size at the current throttle (at least one MTU, as ENet
// lets one command through whatever the throttle) less the reliable bytes in flight and those
// queued unsent. Queued commands are walked, so this is asked once per peer and round, not per send.
std::size_t window_room(const ENetPeer* peer) {
    const std::size_t window = std::max<std::size_t>(
        static_cast<std::size_t>(peer->packetThrottle) * peer->windowSize / ENET_PEER_PACKET_THROTTLE_SCALE, peer->mtu);
    std::size_t used = peer->reliableDataInTransit;
    auto* outgoing = const_cast<ENetList*>(&peer->outgoingCommands);
    for (ENetListIterator it = enet_list_begin(outgoing); it != enet_list_end(outgoing); it = enet_list_next(it)) {
        const auto* command = reinterpret_cast<const ENetOutgoingCommand*>(it);
        if (command->packet != nullptr && (command->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) != 0) {
            used += command->fragmentLength;
        }
    }
    return used >= window ? 0 : window - used;
}

// Drops the reference taken when the packet was put to wait.
void let_go(ENetPacket* packet) {
    if (--packet->referenceCount == 0) enet_packet_destroy(packet);
}

}  // namespace

struct ReliablePacing::Impl {
    struct Waiting {
        ENetPacket* packet = nullptr;
        std::uint8_t channel = 0;
    };
    struct PeerQueue {
        enet_uint32 connect_id = 0;
        std::deque<Waiting> packets;
        std::vector<std::uint32_t> per_channel;  // waiting packets by channel
        std::size_t room = 0;                    // window room left since it was last worked out
        bool room_known = false;
        bool listed = false;                     // in `backed_up`
    };

    explicit Impl(ENetHost& h) : host(h), peers(h.peerCount) {
        for (PeerQueue& queue : peers) queue.per_channel.assign(h.channelLimit, 0);
    }

    PeerQueue& queue_of(const ENetPeer* peer) { return peers[static_cast<std::size_t>(peer - host.peers)]; }

    // The queue of the peer's current connection; a slot reused by a new connection starts empty.
    PeerQueue& current_queue(const ENetPeer* peer) {
        PeerQueue& queue = queue_of(peer);
        if (queue.connect_id != peer->connectID) {
            drop(queue);
            queue.connect_id = peer->connectID;
            queue.room_known = false;
        }
        return queue;
    }

    void drop(PeerQueue& queue) {
        for (const Waiting& waiting : queue.packets) let_go(waiting.packet);
        queue.packets.clear();
        std::fill(queue.per_channel.begin(), queue.per_channel.end(), 0);
    }

    bool fits_now(PeerQueue& queue, const ENetPeer* peer, std::size_t length) {
        if (!queue.room_known || queue.room < length) {
            queue.room = window_room(peer);
            queue.room_known = true;
        }
        if (queue.room < length) return false;
        queue.room -= length;
        return true;
    }

    void hold(PeerQueue& queue, const ENetPeer* peer, std::uint8_t channel, ENetPacket* packet) {
        ++packet->referenceCount;
        queue.packets.push_back({packet, channel});
        ++queue.per_channel[channel];
        if (!queue.listed) {
            queue.listed = true;
            backed_up.push_back(static_cast<std::uint32_t>(peer - host.peers));
        }
    }

    void hand_front(PeerQueue& queue, ENetPeer* peer) {
        const Waiting waiting = queue.packets.front();
        queue.packets.pop_front();
        --queue.per_channel[waiting.channel];
        enet_peer_send(peer, waiting.channel, waiting.packet);
        let_go(waiting.packet);
    }

    // Hands the queue's front while it fits; with nothing in flight or unsent the front goes
    // whatever its size, so a packet larger than the window still leaves.
    void top_up(PeerQueue& queue, ENetPeer* peer) {
        std::size_t room = window_room(peer);
        bool idle = peer->reliableDataInTransit == 0 && room > 0;
        while (!queue.packets.empty()) {
            const Waiting& front = queue.packets.front();
            if (reliable(front.packet)) {
                const std::size_t length = front.packet->dataLength;
                if (length > room && !idle) break;
                room = length > room ? 0 : room - length;
                idle = false;
            }
            hand_front(queue, peer);
        }
        queue.room = room;
        queue.room_known = true;
    }

    ENetHost& host;
    std::vector<PeerQueue> peers;
    std::vector<std::uint32_t> backed_up;  // peers with packets waiting, in the order they backed up
};

ReliablePacing::ReliablePacing(ENetHost& host) : impl_(std::make_unique<Impl>(host)) {
    paced_hosts().emplace_back(&host, this);
}

ReliablePacing::~ReliablePacing() {
    auto& hosts = paced_hosts();
    hosts.erase(std::remove_if(hosts.begin(), hosts.end(), [this](const auto& entry) { return entry.second == this; }),
                hosts.end());
    for (Impl::PeerQueue& queue : impl_->peers) impl_->drop(queue);
}

ReliablePacing* ReliablePacing::of(const ENetPeer* peer) {
    if (peer == nullptr) return nullptr;
    for (const auto& [host, pacing] : paced_hosts()) {
        if (host == peer->host) return pacing;
    }
    return nullptr;
}

bool ReliablePacing::send(ENetPeer* peer, std::uint8_t channel, ENetPacket* packet) {
    // What ENet refuses is refused here too, and not kept.
    if (peer->state != ENET_PEER_STATE_CONNECTED || channel >= peer->channelCount ||
        packet->dataLength > impl_->host.maximumPacketSize) {
        return enet_peer_send(peer, channel, packet) == 0;
    }
    Impl::PeerQueue& queue = impl_->current_queue(peer);
    const bool waits_behind = queue.per_channel[channel] != 0;
    if (!reliable(packet)) {
        if (!waits_behind) return enet_peer_send(peer, channel, packet) == 0;
    } else if (queue.packets.empty() && impl_->fits_now(queue, peer, packet->dataLength)) {
        return enet_peer_send(peer, channel, packet) == 0;
    }
    impl_->hold(queue, peer, channel, packet);
    return true;
}

void ReliablePacing::top_up() {
    std::vector<std::uint32_t>& backed_up = impl_->backed_up;
    std::size_t kept = 0;
    for (const std::uint32_t index : backed_up) {
        ENetPeer* peer = &impl_->host.peers[index];
        Impl::PeerQueue& queue = impl_->peers[index];
        if (peer->state != ENET_PEER_STATE_CONNECTED || peer->connectID != queue.connect_id) {
            impl_->drop(queue);
        } else {
            impl_->top_up(queue, peer);
        }
        queue.listed = !queue.packets.empty();
        if (queue.listed) backed_up[kept++] = index;
    }
    backed_up.resize(kept);
}

void ReliablePacing::release(ENetPeer* peer) {
    if (peer == nullptr || peer->host != &impl_->host) return;
    Impl::PeerQueue& queue = impl_->current_queue(peer);
    while (!queue.packets.empty()) impl_->hand_front(queue, peer);
    queue.room_known = false;
}

std::size_t ReliablePacing::waiting(const ENetPeer* peer) const {
    if (peer == nullptr || peer->host != &impl_->host) return 0;
    const Impl::PeerQueue& queue = impl_->queue_of(peer);
    return queue.connect_id == peer->connectID ? queue.packets.size() : 0;
}

}  // namespace QELMP::Net
