#pragma once
// A game host on 127.0.0.1 (free port) whose connect, disconnect and receive events go to a
// ReceivePath, the way the server's main loop routes them. Header-only.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <enet/enet.h>

#include "core/sessions/ReceivePath.h"
#include "protocol/packets/Packets.h"
#include "protocol/sessions/PlayerSession.h"
#include "support/EnetLoopback.h"

namespace QELMP::TestNet {

class ReceivePathHost {
public:
    // Room for the crowds of the relay's pacing tests.
    static constexpr std::size_t kPeers = 128;

    explicit ReceivePathHost(const Server::ConnectSettings& settings = {}) : path(sessions, settings) {
        ensure_enet();
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = 0;
        host = enet_host_create(&address, kPeers, Net::kGameChannelCount, 0, 0);
        if (host == nullptr) throw std::runtime_error("game host creation failed");
    }
    ~ReceivePathHost() { enet_host_destroy(host); }
    ReceivePathHost(const ReceivePathHost&) = delete;
    ReceivePathHost& operator=(const ReceivePathHost&) = delete;

    std::uint16_t port() const { return host->address.port; }

    void service() {
        ENetEvent event;
        while (enet_host_service(host, &event, 0) > 0) {
            switch (event.type) {
                case ENET_EVENT_TYPE_CONNECT: path.on_peer_connect(event.peer); break;
                case ENET_EVENT_TYPE_DISCONNECT: path.on_peer_disconnect(event); break;
                case ENET_EVENT_TYPE_RECEIVE:
                    path.dispatch_game_packet(event.peer, event.channelID, event.packet);
                    break;
                default: break;
            }
        }
    }

    // Connects `client` and returns the server-side peer of its new session.
    ENetPeer* connect(RawClient& client) {
        const std::size_t before = sessions.size();
        const bool ok = pump_until(
            [&] {
                client.service(1);
                service();
            },
            [&] { return client.connected && sessions.size() > before; });
        if (!ok) throw std::runtime_error("loopback connection did not complete");
        ENetPeer* newest = nullptr;
        for (auto& session : sessions) newest = session.peer;
        return newest;
    }

    // Connects `client` and marks its session admitted (user data set, joined).
    Server::PlayerSession& join(RawClient& client) {
        ENetPeer* peer = connect(client);
        Server::PlayerSession& session = *sessions.find(peer);
        Server::set_peer_player_id(peer, session.player_id);
        session.joined = true;
        return session;
    }

    // The packet types `client` received since `seen` (then moved past them), after servicing both
    // ends for `wait_ms`.
    std::vector<std::uint8_t> packet_types_since(RawClient& client, std::size_t& seen, int wait_ms = 150) {
        pump_until(
            [&] {
                client.service(1);
                service();
            },
            [] { return false; }, wait_ms);
        std::vector<std::uint8_t> types;
        for (std::size_t i = seen; i < client.packets.size(); ++i) types.push_back(client.packets[i].bytes[6]);
        seen = client.packets.size();
        return types;
    }

    Server::PlayerSessionMap sessions;
    Server::ReceivePath path;
    ENetHost* host = nullptr;
};

}  // namespace QELMP::TestNet
