#pragma once
// Admitted players on real ENet peers for the benchmarks of the per-pass senders: one server
// host and one client host on loopback holding N game connections, each server peer with a
// joined session. What a pass queues is taken off the server's peers untimed, without sending it.
#include <enet/enet.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "protocol/packets/Packets.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Bench {

// Frees what the server queued to a peer, as if it had been sent.
inline std::size_t discard_outgoing(ENetPeer* peer) {
    std::size_t packets = 0;
    while (!enet_list_empty(&peer->outgoingCommands)) {
        auto* command = static_cast<ENetOutgoingCommand*>(enet_list_remove(enet_list_begin(&peer->outgoingCommands)));
        if (ENetPacket* packet = command->packet; packet != nullptr) {
            ++packets;
            if (--packet->referenceCount == 0) enet_packet_destroy(packet);
        }
        enet_free(command);
    }
    return packets;
}

struct LoopbackPlayers {
    ENetHost* server = nullptr;
    ENetHost* clients = nullptr;
    Server::PlayerSessionMap sessions;
    std::vector<Server::PlayerSession*> players;

    LoopbackPlayers() = default;
    LoopbackPlayers(const LoopbackPlayers&) = delete;
    LoopbackPlayers& operator=(const LoopbackPlayers&) = delete;
    ~LoopbackPlayers() {
        if (clients != nullptr) enet_host_destroy(clients);
        if (server != nullptr) enet_host_destroy(server);
    }

    // Connects `count` peers and gives each a joined session with ids from 1.
    bool connect(std::size_t count) {
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        server = enet_host_create(&address, count, Net::kGameChannelCount, 0, 0);
        clients = enet_host_create(nullptr, count, Net::kGameChannelCount, 0, 0);
        if (server == nullptr || clients == nullptr) return false;
        address.port = server->address.port;
        for (std::size_t i = 0; i < count; ++i) {
            if (enet_host_connect(clients, &address, Net::kGameChannelCount, 0) == nullptr) return false;
        }
        std::uint32_t next_id = 1;
        const std::uint64_t until = steady_ms() + 30000;
        while (players.size() < count) {
            if (steady_ms() > until) return false;
            ENetEvent event;
            while (enet_host_service(server, &event, 0) > 0) {
                if (event.type != ENET_EVENT_TYPE_CONNECT) continue;
                Server::PlayerSession& session = sessions.find_or_create(event.peer);
                session.player_id = next_id++;
                session.joined = true;
                session.health = 100.0f;
                session.name = "Player" + std::to_string(session.player_id);
                Server::set_peer_player_id(event.peer, session.player_id);
                players.push_back(&session);
            }
            while (enet_host_service(clients, &event, 0) > 0) {
                if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::size_t discard_sent() {
        std::size_t packets = 0;
        for (Server::PlayerSession* session : players) packets += discard_outgoing(session->peer);
        return packets;
    }
};

}  // namespace QELMP::Bench
