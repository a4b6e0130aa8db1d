#include "protocol/packets/ReliablePacing.h"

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

// ENet's window at the peer's current throttle; at least one MTU, as ENet lets one command
// through whatever the throttle.
std::size_t window_bytes(const ENetPeer* peer) {
    return std::max<std::size_t>(
        static_cast<std::size_t>(peer->packetThrottle) * peer->windowSize / ENET_PEER_PACKET_THROTTLE_SCALE, peer->mtu);
}

// Reliable commands sent and not yet acknowledged, those queued again for a resend among them:
// ENet counts them per channel in its reliable windows.
std::size_t commands_in_flight(const ENetPeer* peer) {
    std::size_t count = 0;
    for (std::size_t c = 0; c < peer->channelCount; ++c) {
        for (const enet_uint16 window : peer->channels[c].reliableWindows) count += window;
    }
    return count;
}

// Drops the reference taken when the packet was put to wait.
void let_go(ENetPacket* packet) {
    if (--packet->referenceCount == 0) enet_packet_destroy(packet);
}

}  // namespace

std::size_t paced_commands_in_flight(const ENetPeer* peer) {
    return std::clamp<std::size_t>(static_cast<std::size_t>(peer->roundTripTime) * kPacedCommandsPerMs,
                                   kPacedCommandsInFlight, kPacedCommandsCeiling);
}

struct ReliablePacing::Impl {
    struct Waiting {
        ENetPacket* packet = nullptr;
        std::uint8_t channel = 0;
    };
    struct PeerQueue {
        enet_uint32 connect_id = 0;
        std::deque<Waiting> packets;
        std::vector<std::uint32_t> per_channel;  // waiting packets by channel
        // Reliable packets handed to ENet since the last send round began, in commands and bytes:
        // ENet holds them unsent until that round. Stale when `round` is not the host's.
        std::uint64_t round = 0;
        std::size_t unsent_commands = 0;
        std::size_t unsent_bytes = 0;
        bool listed = false;      // in `backed_up`
        std::size_t bytes = 0;    // what `packets` hold, with kWaitingPacketOverheadBytes each
        bool overflowed = false;  // over a bound: takes nothing more
    };

    Impl(ENetHost& h, BacklogLimits l) : host(h), limits(l), peers(h.peerCount) {
        for (PeerQueue& queue : peers) queue.per_channel.assign(h.channelLimit, 0);
    }

    PeerQueue& queue_of(const ENetPeer* peer) { return peers[static_cast<std::size_t>(peer - host.peers)]; }

    // The queue of the peer's current connection; a slot reused by a new connection starts empty.
    PeerQueue& current_queue(const ENetPeer* peer) {
        PeerQueue& queue = queue_of(peer);
        if (queue.connect_id != peer->connectID) {
            drop(queue);
            queue.connect_id = peer->connectID;
            queue.overflowed = false;
        }
        if (queue.round != send_round) {
            queue.round = send_round;
            queue.unsent_commands = 0;
            queue.unsent_bytes = 0;
        }
        return queue;
    }

    void drop(PeerQueue& queue) {
        for (const Waiting& waiting : queue.packets) let_go(waiting.packet);
        queue.packets.clear();
        std::fill(queue.per_channel.begin(), queue.per_channel.end(), 0);
        total_bytes -= queue.bytes;
        queue.bytes = 0;
    }

    static std::size_t held_bytes(const ENetPacket* packet) { return packet->dataLength + kWaitingPacketOverheadBytes; }

    // The peer's queue goes and the peer is listed for the main loop to drop.
    void overflow(std::size_t index, BacklogOverflow::Bound bound) {
        PeerQueue& queue = peers[index];
        ENetPeer* peer = &host.peers[index];
        overflowed.push_back({peer, queue.connect_id, bound, queue.packets.size(), queue.bytes});
        queue.overflowed = true;
        drop(queue);
    }

    // Room for `bytes` more for the peer at `index`: over its own bound it overflows (false);
    // over the total, the peer with the most waiting overflows, which may be this one.
    bool make_room(std::size_t index, std::size_t bytes) {
        if (peers[index].bytes + bytes > limits.per_peer_bytes) {
            overflow(index, BacklogOverflow::Bound::PerPeer);
            return false;
        }
        while (total_bytes + bytes > limits.total_bytes) {
            std::size_t largest = index;
            for (const std::uint32_t other : backed_up) {
                if (!peers[other].overflowed && peers[other].bytes > peers[largest].bytes) largest = other;
            }
            overflow(largest, BacklogOverflow::Bound::Total);
            if (largest == index) return false;
        }
        return true;
    }

    // Whether ENet would send a reliable packet of `length` at its next round without holding it
    // back: the bytes fit the window beside those in flight and unsent, and the commands fit
    // the peer's paced bound beside those in flight and unsent. A peer with nothing in flight or
    // unsent takes its next packet whatever its size, so one larger than the window still leaves.
    static bool fits(const PeerQueue& queue, const ENetPeer* peer, std::size_t length) {
        const std::size_t commands = commands_in_flight(peer) + queue.unsent_commands;
        if (commands == 0) return true;
        if (commands >= paced_commands_in_flight(peer)) return false;
        return peer->reliableDataInTransit + queue.unsent_bytes + length <= window_bytes(peer);
    }

    static void count_handed(PeerQueue& queue, const ENetPacket* packet) {
        if (!reliable(packet)) return;
        ++queue.unsent_commands;
        queue.unsent_bytes += packet->dataLength;
    }

    // False, keeping nothing, when the packet would take the peer or all peers over a bound.
    bool hold(PeerQueue& queue, const ENetPeer* peer, std::uint8_t channel, ENetPacket* packet) {
        const std::size_t bytes = held_bytes(packet);
        if (!make_room(static_cast<std::size_t>(peer - host.peers), bytes)) return false;
        queue.bytes += bytes;
        total_bytes += bytes;
        ++packet->referenceCount;
        queue.packets.push_back({packet, channel});
        ++queue.per_channel[channel];
        if (!queue.listed) {
            queue.listed = true;
            backed_up.push_back(static_cast<std::uint32_t>(peer - host.peers));
        }
        return true;
    }

    void hand_front(PeerQueue& queue, ENetPeer* peer) {
        const Waiting waiting = queue.packets.front();
        queue.packets.pop_front();
        --queue.per_channel[waiting.channel];
        const std::size_t bytes = held_bytes(waiting.packet);
        queue.bytes -= bytes;
        total_bytes -= bytes;
        if (enet_peer_send(peer, waiting.channel, waiting.packet) == 0) count_handed(queue, waiting.packet);
        let_go(waiting.packet);
    }

    // Hands the queue's front while it fits.
    void top_up(PeerQueue& queue, ENetPeer* peer) {
        while (!queue.packets.empty()) {
            const ENetPacket* front = queue.packets.front().packet;
            if (reliable(front) && !fits(queue, peer, front->dataLength)) break;
            hand_front(queue, peer);
        }
    }

    ENetHost& host;
    BacklogLimits limits;
    std::uint64_t send_round = 1;  // +1 whenever ENet has sent what it held
    std::vector<PeerQueue> peers;
    std::vector<std::uint32_t> backed_up;  // peers with packets waiting, in the order they backed up
    std::size_t total_bytes = 0;           // what all queues hold
    std::vector<BacklogOverflow> overflowed;
};

ReliablePacing::ReliablePacing(ENetHost& host, BacklogLimits limits) : impl_(std::make_unique<Impl>(host, limits)) {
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
    // A peer over its bound is on its way out.
    if (queue.overflowed) return false;
    const bool waits_behind = queue.per_channel[channel] != 0;
    if (!reliable(packet)) {
        if (!waits_behind) return enet_peer_send(peer, channel, packet) == 0;
    } else if (queue.packets.empty() && Impl::fits(queue, peer, packet->dataLength)) {
        if (enet_peer_send(peer, channel, packet) != 0) return false;
        Impl::count_handed(queue, packet);
        return true;
    }
    return impl_->hold(queue, peer, channel, packet);
}

bool ReliablePacing::passes_unreliable(ENetPeer* peer, std::uint8_t channel) {
    if (peer->state != ENET_PEER_STATE_CONNECTED || channel >= peer->channelCount) return true;
    return impl_->current_queue(peer).per_channel[channel] == 0;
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
            impl_->top_up(impl_->current_queue(peer), peer);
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
}

void ReliablePacing::sent() { ++impl_->send_round; }

std::size_t ReliablePacing::backlog(const ENetPeer* peer) const {
    if (peer == nullptr || peer->host != &impl_->host) return 0;
    const Impl::PeerQueue& queue = impl_->queue_of(peer);
    const bool current = queue.connect_id == peer->connectID;
    const std::size_t unsent = current && queue.round == impl_->send_round ? queue.unsent_commands : 0;
    return (current ? queue.packets.size() : 0) + unsent + commands_in_flight(peer);
}

std::size_t ReliablePacing::waiting_bytes(const ENetPeer* peer) const {
    if (peer == nullptr || peer->host != &impl_->host) return 0;
    const Impl::PeerQueue& queue = impl_->queue_of(peer);
    return queue.connect_id == peer->connectID ? queue.bytes : 0;
}

std::size_t ReliablePacing::total_waiting_bytes() const { return impl_->total_bytes; }

std::vector<BacklogOverflow> ReliablePacing::take_overflowed() {
    std::vector<BacklogOverflow> taken;
    taken.swap(impl_->overflowed);
    return taken;
}

std::size_t ReliablePacing::waiting(const ENetPeer* peer) const {
    if (peer == nullptr || peer->host != &impl_->host) return 0;
    const Impl::PeerQueue& queue = impl_->queue_of(peer);
    return queue.connect_id == peer->connectID ? queue.packets.size() : 0;
}

}  // namespace QELMP::Net
