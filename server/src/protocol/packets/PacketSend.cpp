#include "protocol/packets/PacketSend.h"

#include <algorithm>
#include <utility>

#include "protocol/packets/DatagramBatch.h"
#include "protocol/packets/ReliablePacing.h"

namespace QELMP::Net {

namespace {

bool queue_packet(ENetPeer* peer, std::uint8_t channel, ENetPacket* packet) {
    if (ReliablePacing* pacing = ReliablePacing::of(peer)) return pacing->send(peer, channel, packet);
    return enet_peer_send(peer, channel, packet) == 0;
}

}  // namespace

bool send_packet(ENetPeer* peer, std::uint8_t channel, std::uint32_t flags, const void* data, std::size_t length) {
    if (peer == nullptr) return false;
    ENetPacket* packet = enet_packet_create(data, length, flags);
    if (packet == nullptr) return false;
    // ENet keeps a queued packet and frees it once delivered; a refused one is still ours.
    if (!queue_packet(peer, channel, packet)) {
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

std::size_t reliable_backlog(const ENetPeer* peer, std::size_t limit) {
    if (peer == nullptr) return 0;
    if (const ReliablePacing* pacing = ReliablePacing::of(peer)) return std::min(pacing->backlog(peer), limit);
    std::size_t count = 0;
    auto* outgoing = const_cast<ENetList*>(&peer->outgoingCommands);
    for (ENetListIterator it = enet_list_begin(outgoing); it != enet_list_end(outgoing) && count < limit;
         it = enet_list_next(it)) {
        const auto* command = reinterpret_cast<const ENetOutgoingCommand*>(it);
        if ((command->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) != 0) ++count;
    }
    auto* sent = const_cast<ENetList*>(&peer->sentReliableCommands);
    for (ENetListIterator it = enet_list_begin(sent); it != enet_list_end(sent) && count < limit;
         it = enet_list_next(it)) {
        ++count;
    }
    return count;
}

namespace {

ReliablePacing* pacing_of(ENetHost* host) {
    return host != nullptr && host->peerCount != 0 ? ReliablePacing::of(&host->peers[0]) : nullptr;
}

}  // namespace

void keep_throttle_open(ENetPeer* peer) {
    if (peer == nullptr) return;
    peer->packetThrottleDeceleration = 0;
    peer->packetThrottleLimit = ENET_PEER_PACKET_THROTTLE_SCALE;
    peer->packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;
}

int service_host(ENetHost* host, ENetEvent* event, enet_uint32 timeout_ms) {
    ReliablePacing* pacing = pacing_of(host);
    if (pacing != nullptr) pacing->top_up();
    HostSendBatch batch(host);
    int result = enet_host_service(host, event, timeout_ms);
    // A send that failed outright fails the service, as in ENet's own send round.
    if (batch.finish() < 0 && result == 0) result = -1;
    if (pacing != nullptr) pacing->sent();
    return result;
}

// No top-up here: a window only opens when acknowledgements arrive, in a host service.
void flush_host(ENetHost* host) {
    if (host == nullptr) return;
    HostSendBatch batch(host);
    enet_host_flush(host);
    batch.finish();
    if (ReliablePacing* pacing = pacing_of(host)) pacing->sent();
}

namespace {

// The peer slots queued to by runs since the last flush_queued_runs, on this thread.
struct QueuedRunWindow {
    const ENetHost* host = nullptr;
    std::size_t first = 0;
    std::size_t last = 0;
    bool whole = false;  // runs of more than one host
};
thread_local constinit QueuedRunWindow tQueuedRunWindow{};

void note_queued_run(const ENetPeer* peer) {
    if (peer == nullptr || peer->host == nullptr) return;
    const ENetHost* host = peer->host;
    const auto slot = static_cast<std::size_t>(peer - host->peers);
    QueuedRunWindow& window = tQueuedRunWindow;
    if (window.host == nullptr) {
        window.host = host;
        window.first = window.last = slot;
    } else if (window.host != host) {
        window.whole = true;
    } else {
        window.first = std::min(window.first, slot);
        window.last = std::max(window.last, slot);
    }
}

}  // namespace

void flush_queued_runs(ENetHost* host) {
    const QueuedRunWindow window = std::exchange(tQueuedRunWindow, QueuedRunWindow{});
    if (host == nullptr) return;
    if (window.host != host || window.whole || window.last >= host->peerCount) {
        flush_host(host);
        return;
    }
    HostSendBatch batch(host, SenderHandOver::WhenFilled);
    // ENet's send round walks host->peers[0, peerCount): for this flush, the window of them.
    ENetPeer* const peers = host->peers;
    const std::size_t peerCount = host->peerCount;
    host->peers = peers + window.first;
    host->peerCount = window.last - window.first + 1;
    enet_host_flush(host);
    host->peers = peers;
    host->peerCount = peerCount;
    batch.finish();
    if (ReliablePacing* pacing = pacing_of(host)) pacing->sent();
}

void send_catalog_announce(ENetPeer* peer, const ResourceCatalogAnnouncePacket& packet) {
    send_packet(peer, kChannelCatalog, ENET_PACKET_FLAG_RELIABLE, packet.data(), packet.size());
}

SharedPacket::SharedPacket(std::uint8_t channel, std::uint32_t flags, const void* data, std::size_t length)
    : packet_(enet_packet_create(data, length, flags)), channel_(channel) {
    if (packet_ != nullptr) ++packet_->referenceCount;
}

SharedPacket::~SharedPacket() { release(); }

SharedPacket::SharedPacket(SharedPacket&& other) noexcept : packet_(other.packet_), channel_(other.channel_) {
    other.packet_ = nullptr;
}

SharedPacket& SharedPacket::operator=(SharedPacket&& other) noexcept {
    if (this != &other) {
        release();
        packet_ = other.packet_;
        channel_ = other.channel_;
        other.packet_ = nullptr;
    }
    return *this;
}

void SharedPacket::release() {
    if (packet_ != nullptr && --packet_->referenceCount == 0) enet_packet_destroy(packet_);
    packet_ = nullptr;
}

bool SharedPacket::send_to(ENetPeer* peer) {
    return peer != nullptr && packet_ != nullptr && queue_packet(peer, channel_, packet_);
}

namespace {

// How many sends ahead send_all fetches a packet's header: one send is a few hundred cycles of
// ENet's queueing, enough to cover a cache miss one or two sends early.
constexpr std::size_t kHeaderPrefetchAhead = 4;

// ENet writes the packet's reference count when it queues it, so the header is fetched for writing.
void prefetch_header(const ENetPacket* packet) { __builtin_prefetch(packet, 1); }

}  // namespace

PeerSendRun::PeerSendRun(ENetPeer* peer) : peer_(peer), pacing_(ReliablePacing::of(peer)) { note_queued_run(peer); }

bool PeerSendRun::send(const SharedPacket& shared) {
    ENetPacket* packet = shared.packet_;
    if (peer_ == nullptr || packet == nullptr) return false;
    const bool unreliable = (packet->flags & ENET_PACKET_FLAG_RELIABLE) == 0;
    if (pacing_ == nullptr || (unreliable && straight_channel_ == shared.channel_)) {
        return enet_peer_send(peer_, shared.channel_, packet) == 0;
    }
    // An unreliable packet that went straight leaves the pacing as it was, so the answer holds for
    // the run's next ones on the channel; anything else is asked again.
    straight_channel_ = unreliable && pacing_->passes_unreliable(peer_, shared.channel_) ? shared.channel_ : -1;
    if (straight_channel_ >= 0) return enet_peer_send(peer_, shared.channel_, packet) == 0;
    return pacing_->send(peer_, shared.channel_, packet);
}

void PeerSendRun::send_all(std::span<const SharedPacket* const> packets) {
    const std::size_t ahead = std::min(packets.size(), kHeaderPrefetchAhead);
    for (std::size_t k = 0; k < ahead; ++k) prefetch_header(packets[k]->packet_);
    for (std::size_t k = 0; k < packets.size(); ++k) {
        if (k + ahead < packets.size()) prefetch_header(packets[k + ahead]->packet_);
        send(*packets[k]);
    }
}

}  // namespace QELMP::Net

namespace QELMP::Server {

void send_reject(ENetPeer* peer, std::uint8_t reason, std::string_view message) {
    if (peer == nullptr) return;
    Net::send_reliable(peer, Net::make_reject_packet(reason, message));
    // The disconnection waits only for what ENet holds, so everything still paced goes to it now.
    if (Net::ReliablePacing* pacing = Net::ReliablePacing::of(peer)) pacing->release(peer);
    enet_peer_disconnect_later(peer, reason);
}

}  // namespace QELMP::Server
