// Real ENet clients, each bound to its own loopback source address, connect to a game host whose
// events go through the receive path with the traffic guard installed.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "admission/traffic/TrafficGuard.h"
#include "core/foundation/SteadyClock.h"
#include "providers/admission/TrafficGuardHooks.h"
#include "support/EnetLoopback.h"
#include "support/ReceivePathHost.h"

namespace QELMP::Server {
namespace {

std::uint32_t ipv4(const char* text) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, text);
    return address.host;
}

// An ENet client whose datagrams leave from `source` (any 127.x.y.z works on loopback).
class BoundClient {
public:
    BoundClient(const char* source, std::uint16_t server_port) {
        TestNet::ensure_enet();
        ENetAddress local{};
        enet_address_set_host_ip(&local, source);
        local.port = 0;
        host_ = enet_host_create(&local, 1, Net::kGameChannelCount, 0, 0);
        if (host_ == nullptr) throw std::runtime_error(std::string("cannot bind ") + source);
        ENetAddress remote{};
        enet_address_set_host_ip(&remote, "127.0.0.1");
        remote.port = server_port;
        peer_ = enet_host_connect(host_, &remote, Net::kGameChannelCount, 0);
        if (peer_ == nullptr) throw std::runtime_error("connect failed");
    }
    ~BoundClient() { enet_host_destroy(host_); }
    BoundClient(const BoundClient&) = delete;
    BoundClient& operator=(const BoundClient&) = delete;

    void service() {
        ENetEvent event;
        while (enet_host_service(host_, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) connected = true;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        }
    }
    void send(const std::vector<std::uint8_t>& bytes) {
        ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        if (enet_peer_send(peer_, 0, packet) != 0) enet_packet_destroy(packet);
        enet_host_flush(host_);
    }
    void disconnect() {
        enet_peer_disconnect(peer_, 0);
        enet_host_flush(host_);
    }
    // Source address and port as the server's peer sees them.
    std::pair<std::uint32_t, std::uint16_t> endpoint() const { return {host_->address.host, host_->address.port}; }

    bool connected = false;

private:
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
};

// The game host with the guard plugged in; counts the connect events the guard was asked about.
// Its quit gives the slot back and ends the record, as the server's player quit does.
class GuardedHost {
public:
    explicit GuardedHost(const SecurityConfig& config) : guard(config) {
        install_traffic_guard(server.path, guard, server.sessions);
        server.path.hooks().handle_player_quit = [this](ENetPeer* peer) {
            guard.release_peer(peer, steady_now_ms());
            return erase_session_of_peer(server.sessions, peer);
        };
        auto admit = server.path.hooks().admit_connection;
        server.path.hooks().admit_connection = [this, admit](std::uint32_t address, ENetPeer* peer, std::uint64_t now) {
            ++admissions;
            return admit(address, peer, now);
        };
    }

    bool pump_until(std::vector<std::unique_ptr<BoundClient>>& clients, const std::function<bool()>& done) {
        return TestNet::pump_until(
            [&] {
                for (auto& c : clients) c->service();
                server.service();
                enet_host_flush(server.host);
            },
            done, 3000);
    }

    std::map<std::uint32_t, int> sessions_by_address() {
        std::map<std::uint32_t, int> counts;
        for (const PlayerSession& s : server.sessions) ++counts[s.peer->address.host];
        return counts;
    }

    bool has_session(const BoundClient& client) {
        for (const PlayerSession& s : server.sessions)
            if (std::make_pair(s.peer->address.host, s.peer->address.port) == client.endpoint()) return true;
        return false;
    }

    TestNet::ReceivePathHost server;
    TrafficGuard guard;
    int admissions = 0;
};

TEST(TrafficGuardLoopback, ClientsFromSeveralSourceAddressesHitThePerAddressLimit) {
    SecurityConfig config;
    config.maxConnectionsPerIp = 2;
    GuardedHost host(config);
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

    std::vector<std::unique_ptr<BoundClient>> clients;
    for (const char* source : sources)
        for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<BoundClient>(source, host.server.port()));
    ASSERT_TRUE(host.pump_until(clients, [&] { return host.admissions == 9; })) << host.admissions;

    EXPECT_EQ(host.server.sessions.size(), 6u);
    for (const char* source : sources) EXPECT_EQ(host.sessions_by_address()[ipv4(source)], 2) << source;
    const TrafficGuard::Stats stats = host.guard.take_stats();
    EXPECT_EQ(stats.acceptedConnections, 6u);
    EXPECT_EQ(stats.rejectedConnections, 3u);
    EXPECT_EQ(stats.blockedAddresses, 0u);

    // A client that leaves gives its address's slot back.
    BoundClient* leaving = nullptr;
    for (auto& c : clients)
        if (c->endpoint().first == ipv4("127.0.0.2") && host.has_session(*c)) leaving = c.get();
    ASSERT_NE(leaving, nullptr);
    leaving->disconnect();
    ASSERT_TRUE(host.pump_until(clients, [&] { return host.server.sessions.size() == 5; }));

    clients.push_back(std::make_unique<BoundClient>("127.0.0.2", host.server.port()));
    ASSERT_TRUE(host.pump_until(clients, [&] { return host.admissions == 10; }));
    EXPECT_TRUE(host.has_session(*clients.back()));
    EXPECT_EQ(host.sessions_by_address()[ipv4("127.0.0.2")], 2);
    clients.push_back(std::make_unique<BoundClient>("127.0.0.2", host.server.port()));
    ASSERT_TRUE(host.pump_until(clients, [&] { return host.admissions == 11; }));
    EXPECT_FALSE(host.has_session(*clients.back()));
}

TEST(TrafficGuardLoopback, MalformedPacketsEndTheSessionAndFreeTheSlot) {
    SecurityConfig config;
    config.maxConnectionsPerIp = 1;
    GuardedHost host(config);

    // ENet gives a new connection the lowest free peer slot, and a reused handle loses its old
    // guard entry anyway. So an earlier client takes the first slot and leaves: the next client
    // then reuses that slot, not the reset one, and only the quit can have freed the reset one.
    std::vector<std::unique_ptr<BoundClient>> clients;
    clients.push_back(std::make_unique<BoundClient>("127.0.0.6", host.server.port()));
    ASSERT_TRUE(host.pump_until(clients, [&] { return host.server.sessions.size() == 1; }));
    clients.push_back(std::make_unique<BoundClient>("127.0.0.5", host.server.port()));
    ASSERT_TRUE(host.pump_until(clients, [&] { return clients[1]->connected && host.server.sessions.size() == 2; }));
    clients[0]->disconnect();
    ASSERT_TRUE(host.pump_until(clients, [&] { return host.server.sessions.size() == 1; }));

    // Shorter than a header: invalid. The fourth within 10 s disconnects the peer.
    for (int i = 0; i < 4; ++i) clients[1]->send({1, 2, 3});
    ASSERT_TRUE(host.pump_until(clients, [&] { return host.server.sessions.empty(); }));
    const TrafficGuard::Stats stats = host.guard.take_stats();
    EXPECT_EQ(stats.invalidPackets, 4u);
    EXPECT_EQ(stats.disconnectedPeers, 1u);

    clients.push_back(std::make_unique<BoundClient>("127.0.0.5", host.server.port()));
    ASSERT_TRUE(host.pump_until(clients, [&] { return host.admissions == 3; }));
    EXPECT_TRUE(host.has_session(*clients.back())) << "the reset peer's slot was released";
}

}  // namespace
}  // namespace QELMP::Server
