/*
 * Lets a test act as a voice player and look afterwards at what the relay sent back. connect()
 * merely starts the handshake; the state flags and the list of received packets change in poll(),
 * so a test has to keep polling while it services the relay. The send functions flush at once, and
 * the query functions search the stored packets by kind and decode them on each call. It has no
 * locking and is meant to be driven from one thread.
 */
#pragma once
// A real voice client over ENet for the relay tests: one peer, every received packet kept.
#include <enet/enet.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/voice/VoicePackets.h"

namespace voice_test {

// A steady clock does not jump when the system time is changed, so differences and time-outs stay
// correct. The tests hand the same clock to the relay as its current time.
inline std::uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Gives the address in the form ENet stores it, ready to be compared or passed on; it is not meant
// for arithmetic.
inline std::uint32_t ipv4_host(const char* text) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, text);
    return address.host;
}

struct Received {
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> bytes;
};

class VoiceClient {
public:
    // `bind_ip` null: any local address; else the client's socket is bound to that address.
    explicit VoiceClient(const char* bind_ip = nullptr) {
        ENetAddress local{};
        ENetAddress* bind = nullptr;
        if (bind_ip != nullptr) {
            enet_address_set_host_ip(&local, bind_ip);
            local.port = 0;
            bind = &local;
        }
        // One outgoing peer and no bandwidth limits. ENet returns null if the socket cannot be
        // created or bound, which valid() reports.
        host_ = enet_host_create(bind, 1, QELMP::Net::kVoiceChannelCount, 0, 0);
    }
    ~VoiceClient() {
        if (host_ == nullptr) return;
        // A reset drops the connection without telling the other side, so to the relay a destroyed
        // client just falls silent. It has to come before the host is destroyed, because the peer
        // is part of the host's memory.
        if (peer_ != nullptr) enet_peer_reset(peer_);
        enet_host_destroy(host_);
    }
    // The client owns the ENet host; a copy would destroy it a second time.
    VoiceClient(const VoiceClient&) = delete;
    VoiceClient& operator=(const VoiceClient&) = delete;

    bool valid() const { return host_ != nullptr; }

    void connect(std::uint16_t port) {
        ENetAddress relay{};
        enet_address_set_host_ip(&relay, "127.0.0.1");
        relay.port = port;
        peer_ = enet_host_connect(host_, &relay, QELMP::Net::kVoiceChannelCount, 0);
    }

    void poll() {
        if (host_ == nullptr) return;
        ENetEvent event;
        // With a time-out of 0 the call never blocks, and the loop takes all waiting events. It
        // also sends queued data and acknowledgements, so a client that is not polled will not
        // keep its connection.
        while (enet_host_service(host_, &event, 0) > 0) {
            switch (event.type) {
                case ENET_EVENT_TYPE_CONNECT: connected_ = true; break;
                case ENET_EVENT_TYPE_RECEIVE:
                    // The bytes are copied because the packet belongs to the receiver and is
                    // destroyed right after.
                    received_.push_back(
                        {event.channelID,
                         std::vector<std::uint8_t>(event.packet->data, event.packet->data + event.packet->dataLength)});
                    enet_packet_destroy(event.packet);
                    break;
                case ENET_EVENT_TYPE_DISCONNECT:
                    connected_ = false;
                    // Stays true from here on, as nothing clears it. ENet raises the same event
                    // when a connection attempt fails, so this does not prove there was a
                    // connection before.
                    disconnected_ = true;
                    break;
                case ENET_EVENT_TYPE_NONE: break;
            }
        }
    }

    void send(std::uint8_t channel, const std::uint8_t* data, std::size_t size, bool reliable = true) {
        ENetPacket* packet = enet_packet_create(data, size, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
        // ENet takes the packet over only when the send succeeds; after a failure the caller still
        // has to free it.
        if (enet_peer_send(peer_, channel, packet) < 0) enet_packet_destroy(packet);
        enet_host_flush(host_);
    }
    template <std::size_t N>
    void send(std::uint8_t channel, const std::array<std::uint8_t, N>& bytes) {
        send(channel, bytes.data(), bytes.size());
    }

    void send_talk_state(std::uint32_t player_id, std::uint32_t sequence, std::uint8_t transmitting) {
        QELMP::Net::VoiceTalkStatePacket state;
        state.player_id = player_id;
        state.sequence = sequence;
        state.transmitting = transmitting;
        send(QELMP::Net::kVoiceControlChannel, state.encode());
    }

    // An audio frame of `payload_size` bytes whose payload bytes follow the sequence.
    std::vector<std::uint8_t> send_audio(std::uint32_t sequence, std::size_t payload_size = 40,
                                         std::uint8_t channel = QELMP::Net::kVoiceAudioChannel) {
        QELMP::Net::VoiceAudioPacket head;
        head.speaker_id = 0xDEADBEEF;  // the relay writes the real speaker over it
        head.sequence = sequence;
        // Each frame advances the time by 960 samples, which is 20 ms at 48 kHz: sequence 3 gets
        // 2880.
        head.timestamp = sequence * 960u;
        head.frame_mode = 2;
        head.frame_flags = 0x5A;
        std::vector<std::uint8_t> payload(payload_size);
        // Sequence 1 gives 1, 2, 3 and so on, wrapping after 255, so frames with different
        // sequences carry different payloads.
        for (std::size_t i = 0; i < payload_size; ++i) payload[i] = static_cast<std::uint8_t>(sequence + i);
        std::size_t total = 0;
        const auto bytes = head.encode(payload.data(), payload.size(), &total);
        send(channel, bytes.data(), total);
        // Returns exactly the bytes sent, header included, for comparison with what a listener
        // gets. The encoder's buffer is longer than the frame, hence the cut at total.
        return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(total));
    }

    bool connected() const { return connected_; }
    bool disconnected() const { return disconnected_; }
    const std::vector<Received>& received() const { return received_; }
    // Forgets all kinds of packet, so the authentication answer and the talking packets are gone
    // as well and their counts start again from zero.
    void clear_received() { received_.clear(); }

    std::vector<Received> of_kind(QELMP::Net::VoicePacketKind kind) const {
        std::vector<Received> found;
        for (const Received& packet : received_) {
            // The kind is read from the packet itself and not from its channel; packets in which
            // none can be read are skipped.
            const auto got = QELMP::Net::voice_packet_kind(packet.bytes.data(), packet.bytes.size());
            if (got && *got == static_cast<std::uint8_t>(kind)) found.push_back(packet);
        }
        return found;
    }

    std::optional<QELMP::Net::VoiceAuthResultPacket> auth_result() const {
        const auto found = of_kind(QELMP::Net::VoicePacketKind::AuthResult);
        // Empty until an answer has arrived, and also if the first answer cannot be decoded. Later
        // answers are not looked at.
        if (found.empty()) return std::nullopt;
        return QELMP::Net::VoiceAuthResultPacket::decode(found.front().bytes.data(), found.front().bytes.size());
    }

    std::vector<QELMP::Net::VoiceTalkingPacket> talking_packets() const {
        std::vector<QELMP::Net::VoiceTalkingPacket> list;
        for (const Received& packet : of_kind(QELMP::Net::VoicePacketKind::Talking)) {
            if (auto talking = QELMP::Net::VoiceTalkingPacket::decode(packet.bytes.data(), packet.bytes.size())) {
                list.push_back(*talking);
            }
        }
        return list;
    }

    std::size_t audio_count() const { return of_kind(QELMP::Net::VoicePacketKind::Audio).size(); }

private:
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    bool connected_ = false;
    bool disconnected_ = false;
    std::vector<Received> received_;
};

}  // namespace voice_test
