/*
 * Owns the ENet host that voice clients connect to, from creation to teardown. start_voice_relay
 * opens it from the stored config, service_voice_relay is then called repeatedly to pump its
 * events, and stop, which the destructor also runs, disconnects the peers and frees it. A null
 * host marks a relay that is not running, so servicing or stopping one does nothing, and a stopped
 * relay can be started again.
 */
#include "protocol/VoiceRelay.h"

#include <enet/enet.h>

#include <algorithm>
#include <cstdio>

namespace QELMP::Server {

namespace {

// The most peers ENet's 12-bit peer ids allow; enet_host_create fails for a larger count.
constexpr std::uint64_t kMaxPeers = 4095;
constexpr std::size_t kVoiceChannels = 2;
constexpr std::uint32_t kLargestVoicePacket = 768;
constexpr std::uint32_t kWaitingDataPerPeer = 98304;
constexpr int kEventsPerService = 256;

}  // namespace

struct VoiceRelay::Impl {
    VoiceConfig config;
    std::int64_t maxPlayers = 0;
    ENetHost* host = nullptr;
    bool started = false;
};

VoiceRelay::VoiceRelay(VoiceConfig config, std::int64_t maxPlayers) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->maxPlayers = maxPlayers;
}

VoiceRelay::~VoiceRelay() { stop(); }

bool VoiceRelay::started() const { return impl_->started; }

void VoiceRelay::stop() {
    Impl& r = *impl_;
    if (r.host == nullptr) return;
    for (std::size_t i = 0; i < r.host->peerCount; ++i) {
        ENetPeer& peer = r.host->peers[i];
        if (peer.state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect(&peer, 0);
    }
    // For connected peers enet_peer_disconnect only queues the notice; the flush sends it before
    // the host is destroyed. No acknowledgement is awaited.
    enet_host_flush(r.host);
    enet_host_destroy(r.host);
    r.host = nullptr;
    r.started = false;
}

bool start_voice_relay(VoiceRelay& relay) {
    VoiceRelay::Impl& r = *relay.impl_;
    if (!r.config.enabled) {
        std::printf("Voice relay: disabled\n");
        // Being disabled counts as success, so a true result does not prove that started() is
        // true.
        return true;
    }
    if (r.started) return true;
    ENetAddress address{};
    address.port = r.config.port;
    if (r.config.bind == "*" || r.config.bind == "0.0.0.0") {
        address.host = ENET_HOST_ANY;
    } else if (enet_address_set_host(&address, r.config.bind.c_str()) != 0) {
        std::fprintf(stderr, "Voice relay cannot resolve bind address: %s\n", r.config.bind.c_str());
        return false;
    }
    const std::uint64_t wanted = static_cast<std::uint64_t>(r.maxPlayers + static_cast<std::int64_t>(r.config.maxPendingHandshakes));
    // 100 players plus 32 pending handshakes give 132 slots; a sum of 5000 is cut to 4095.
    const std::size_t peers = static_cast<std::size_t>(std::min(wanted, kMaxPeers));
    r.host = enet_host_create(&address, peers, kVoiceChannels, 0, 0);
    if (r.host == nullptr) {
        std::fprintf(stderr, "Voice relay failed to bind %s:%u\n", r.config.bind.c_str(), static_cast<unsigned>(r.config.port));
        return false;
    }
    r.host->duplicatePeers = static_cast<std::size_t>(std::min<std::uint64_t>(r.config.maxConnectionsPerIp, kMaxPeers));
    r.host->maximumPacketSize = kLargestVoicePacket;
    r.host->maximumWaitingData = kWaitingDataPerPeer;
    r.started = true;
    std::printf("Voice relay: listening on %s:%u codec=Opus transport=zpl-c/enet\n", r.config.bind.c_str(),
                static_cast<unsigned>(r.config.port));
    return true;
}

void service_voice_relay(VoiceRelay& relay, std::uint64_t /*nowMs*/) {
    VoiceRelay::Impl& r = *relay.impl_;
    if (r.host == nullptr) return;
    // Tickets, authentication, heartbeats and forwarding arrive with the voice protocol; until
    // then the relay keeps its host serviced and lets nothing through.
    ENetEvent event;
    // The zero timeout returns at once when nothing is pending, and the cap keeps a flood from
    // holding up the caller; remaining events wait for the next call.
    for (int handled = 0; handled < kEventsPerService && enet_host_service(r.host, &event, 0) > 0; ++handled) {
        // ENet hands over ownership of a received packet, so it must be destroyed here or it would
        // leak.
        if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
}

}  // namespace QELMP::Server
