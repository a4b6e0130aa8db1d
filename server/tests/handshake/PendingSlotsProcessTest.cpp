// The server binary under connections that never send a hello: 16 loopback addresses with 32
// connections each, reconnecting whenever one ends, do not keep real players from three other
// addresses out, and while the slots are short the silent ones are refused at the hello deadline.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "admission/RunningServer.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;

constexpr int kAttackAddresses = 16;
constexpr int kConnectionsEach = 32;

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Connects every peer of 16 hosts (127.0.0.10 to .25) and keeps them connected, answering what
// ENet answers by itself, sending nothing; a peer that ends connects again.
class SilentAttack {
public:
    explicit SilentAttack(std::uint16_t port) : thread_([this, port] { run(port); }) {}
    ~SilentAttack() {
        stop_ = true;
        thread_.join();
    }

private:
    void run(std::uint16_t port) {
        ENetAddress server{};
        enet_address_set_host_ip(&server, "127.0.0.1");
        server.port = port;
        std::vector<ENetHost*> hosts;
        for (int i = 0; i < kAttackAddresses; ++i) {
            ENetAddress bind{};
            enet_address_set_host_ip(&bind, ("127.0.0." + std::to_string(10 + i)).c_str());
            ENetHost* host = enet_host_create(&bind, kConnectionsEach, kClientChannelCount, 0, 0);
            if (host == nullptr) continue;
            hosts.push_back(host);
            for (int c = 0; c < kConnectionsEach; ++c) enet_host_connect(host, &server, kClientChannelCount, 0);
        }
        while (!stop_) {
            for (ENetHost* host : hosts) {
                ENetEvent event;
                while (enet_host_service(host, &event, 0) > 0) {
                    if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                        enet_host_connect(host, &server, kClientChannelCount, 0);
                    } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                        enet_packet_destroy(event.packet);
                    }
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        for (ENetHost* host : hosts) enet_host_destroy(host);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(PendingSlotsProcess, ConnectionsThatNeverSendAHelloDoNotKeepRealPlayersOut) {
    // Only the pending slots stand in the attack's way: the address limits hold it to 32
    // connections an address, and the attempt rate is left open.
    RunningServer server({}, "[security]\nconnectionAttemptsPerMinute = 100000\n");
    ASSERT_TRUE(server.ready) << server.child->output();
    {
        SilentAttack attack(server.folder.gamePort);
        // The attack holds at least half of the 128 slots before anyone real arrives.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (count_of(server.child->output(), "\nCONNECT_PENDING ") < 64 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(count_of(server.child->output(), "\nCONNECT_PENDING "), 64u) << server.child->output();

        for (int i = 0; i < 3; ++i) {
            TestClient player(server.folder.gamePort, SourceAddress{"127.0.0." + std::to_string(200 + i)},
                              "Real" + std::to_string(i));
            const TestClient::Outcome outcome = player.run_handshake({}, {}, 10000);
            EXPECT_GT(player.count_type(kTypeJoinAccepted), 0u)
                << "player " << i << " joins beside the attack"
                << (outcome.reject ? ": " + outcome.reject->message : std::string());
        }
        // While the slots are short, a connection that sent nothing is refused at the deadline.
        EXPECT_TRUE(server.child->wait_for_output("message=\"Client hello timed out.\"", 30s))
            << server.child->output();
    }
    EXPECT_EQ(server.quit(), 0);
}

}  // namespace
}  // namespace QELMP::Test
