#pragma once
// Raw ENet endpoints on 127.0.0.1 for tests: a bare client that records what it receives, and a
// helper to pump several hosts until a condition holds. Header-only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace QELMP::TestNet {

inline void ensure_enet() {
    static const int initialised = [] {
        if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
        return 1;
    }();
    (void)initialised;
}

// Binds a UDP socket to 127.0.0.1 on a port the kernel picks, and gives that address as ENet
// names it (host in network order, port in host order).
inline ENetAddress bind_to_loopback(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("bind failed");
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ENetAddress bound{};
    bound.host = address.sin_addr.s_addr;
    bound.port = ntohs(address.sin_port);
    return bound;
}

// A server host on 127.0.0.1 on a port the kernel picks (read it from host->address.port);
// null when ENet could not make one.
inline ENetHost* create_loopback_host(std::size_t peers, std::size_t channels) {
    ensure_enet();
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = 0;
    return enet_host_create(&address, peers, channels, 0, 0);
}

struct ReceivedPacket {
    std::uint8_t channel = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> bytes;
};

// Records the events waiting on a test client's host (waits up to `wait_ms` for the first one):
// connection, received packets and the disconnect with its data.
template <typename Record>
void drain_client_events(ENetHost* host, std::uint32_t wait_ms, Record& record) {
    ENetEvent event;
    while (enet_host_service(host, &event, wait_ms) > 0) {
        wait_ms = 0;
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT: record.connected = true; break;
            case ENET_EVENT_TYPE_RECEIVE: {
                typename decltype(record.packets)::value_type packet;
                packet.channel = event.channelID;
                packet.flags = event.packet->flags;
                packet.bytes.assign(event.packet->data, event.packet->data + event.packet->dataLength);
                record.packets.push_back(std::move(packet));
                enet_packet_destroy(event.packet);
                break;
            }
            case ENET_EVENT_TYPE_DISCONNECT:
                record.disconnected = true;
                record.disconnect_data = event.data;
                break;
            default: break;
        }
    }
}

// Services `step` (which must not block for long) until `done` holds or `timeout_ms` passes.
inline bool pump_until(const std::function<void()>& step, const std::function<bool()>& done, int timeout_ms = 2000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        step();
    }
    return true;
}

// One ENet client host with one peer toward a server on 127.0.0.1.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, std::size_t channels = 3) {
        ensure_enet();
        host_ = enet_host_create(nullptr, 1, channels, 0, 0);
        if (host_ == nullptr) throw std::runtime_error("client host creation failed");
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = port;
        peer_ = enet_host_connect(host_, &address, channels, 0);
        if (peer_ == nullptr) throw std::runtime_error("client connect failed");
    }
    ~RawClient() {
        if (host_ != nullptr) enet_host_destroy(host_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Handles every event waiting now (waits up to `timeout_ms` for the first one).
    void service(std::uint32_t timeout_ms = 0) { drain_client_events(host_, timeout_ms, *this); }

    void send(const std::vector<std::uint8_t>& bytes, std::uint8_t channel = 1, bool reliable = true) {
        ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
        if (enet_peer_send(peer_, channel, packet) != 0) enet_packet_destroy(packet);
        enet_host_flush(host_);
    }

    void disconnect() {
        enet_peer_disconnect(peer_, 0);
        enet_host_flush(host_);
    }

    ENetHost* host() const { return host_; }
    ENetPeer* peer() const { return peer_; }

    bool connected = false;
    bool disconnected = false;
    std::uint32_t disconnect_data = 0;
    std::vector<ReceivedPacket> packets;

private:
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
};

// A game packet image: header (magic, version, type) and a zero body of `length` bytes in all.
inline std::vector<std::uint8_t> game_packet(std::uint8_t type, std::size_t length, std::uint16_t version = 42,
                                             std::uint32_t magic = 0x504D4C51u) {
    std::vector<std::uint8_t> bytes(length, 0);
    std::uint8_t header[7];
    std::memcpy(header, &magic, 4);
    std::memcpy(header + 4, &version, 2);
    header[6] = type;
    std::memcpy(bytes.data(), header, length < 7 ? length : 7);
    return bytes;
}

template <class T>
std::vector<std::uint8_t> with_field(std::vector<std::uint8_t> bytes, std::size_t offset, T value) {
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(bytes.data() + offset, &value, sizeof(T));
    return bytes;
}

}  // namespace QELMP::TestNet
