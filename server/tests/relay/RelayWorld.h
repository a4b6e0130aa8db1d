#pragma once
// Players on a real game host for relay tests: each player is a real ENet client connected over
// 127.0.0.1 whose server-side session is marked admitted. What the server hands to a player's
// peer is read back from the peer's outgoing queue before anything is flushed, so a test sees
// every packet with its channel and flags in the exact order it was queued.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "protocol/movement/MovementRelay.h"
#include "protocol/packets/Packets.h"
#include "protocol/sessions/PlayerSession.h"
#include "support/EnetLoopback.h"
#include "support/ReceivePathHost.h"

namespace QELMP::RelayTest {

struct SentPacket {
    std::uint8_t channel = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> bytes;

    std::uint8_t type() const { return bytes.size() >= 7 ? bytes[6] : 0; }
    template <class T>
    T at(std::size_t offset) const {
        T value{};
        if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }
    bool reliable() const { return (flags & ENET_PACKET_FLAG_RELIABLE) != 0; }
};

// Takes every packet queued to `peer` out of its outgoing queue, oldest first.
inline std::vector<SentPacket> drain_outgoing(ENetPeer* peer) {
    std::vector<SentPacket> packets;
    while (!enet_list_empty(&peer->outgoingCommands)) {
        auto* command = static_cast<ENetOutgoingCommand*>(enet_list_remove(enet_list_begin(&peer->outgoingCommands)));
        if (ENetPacket* packet = command->packet; packet != nullptr) {
            packets.push_back({command->command.header.channelID, packet->flags,
                               std::vector<std::uint8_t>(packet->data, packet->data + packet->dataLength)});
            if (--packet->referenceCount == 0) enet_packet_destroy(packet);
        }
        enet_free(command);
    }
    return packets;
}

inline std::vector<std::uint8_t> types_of(const std::vector<SentPacket>& packets) {
    std::vector<std::uint8_t> types;
    for (const SentPacket& packet : packets) types.push_back(packet.type());
    return types;
}

class RelayWorld {
public:
    explicit RelayWorld(double sync_distance = 15000.0) : relay(host.sessions, sync_distance) {}

    // A connected, admitted player (user data set, health 100).
    Server::PlayerSession& join(const std::string& name = {}) {
        clients.push_back(std::make_unique<TestNet::RawClient>(host.port()));
        Server::PlayerSession& session = host.join(*clients.back());
        session.name = name.empty() ? "Player" + std::to_string(session.player_id) : name;
        session.health = 100.0f;
        drain_outgoing(session.peer);
        return session;
    }

    // Stores a snapshot at `time_ms` (mode 1, no flags, no velocity unless given).
    static void place(Server::PlayerSession& session, float x, float y, float z, std::uint64_t time_ms,
                      std::uint8_t mode = 1, std::uint16_t flags = 0, float vx = 0.0f, float vy = 0.0f,
                      float vz = 0.0f) {
        Net::PlayerMovementPacket& s = session.snapshot;
        s.set(Net::PlayerMovementPacket::player_id, session.player_id);
        s.set(Net::PlayerMovementPacket::x, x);
        s.set(Net::PlayerMovementPacket::y, y);
        s.set(Net::PlayerMovementPacket::z, z);
        s.set(Net::PlayerMovementPacket::velocity_x, vx);
        s.set(Net::PlayerMovementPacket::velocity_y, vy);
        s.set(Net::PlayerMovementPacket::velocity_z, vz);
        s.set(Net::PlayerMovementPacket::speed, std::sqrt(vx * vx + vy * vy));
        s.set(Net::PlayerMovementPacket::movement_mode, mode);
        s.set(Net::PlayerMovementPacket::flags, flags);
        session.has_snapshot = true;
        session.snapshot_ms = time_ms;
    }

    static std::vector<SentPacket> sent(const Server::PlayerSession& session) { return drain_outgoing(session.peer); }

    void drain_all() {
        for (const Server::PlayerSession& session : host.sessions) drain_outgoing(session.peer);
    }

    TestNet::ReceivePathHost host;
    std::vector<std::unique_ptr<TestNet::RawClient>> clients;
    Server::MovementRelay relay;
};

}  // namespace QELMP::RelayTest
