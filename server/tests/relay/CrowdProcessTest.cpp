// A crowd in the real server process: 50 admitted test clients start moving in the same moment,
// in one spot. Every client gets every other one streamed in, each stream-in whole and in its
// fixed order, nobody is dropped, and the console still answers; the same through a delayed, lossy
// link. Bounded: the whole exchange has 20 s.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admission/RunningServer.h"
#include "relay/RelayClients.h"
#include "support/LossyLink.h"

namespace QELMP::RelayTest {
namespace {

using namespace std::chrono_literals;
using QELMP::Test::RunningServer;
using QELMP::Test::TestClient;

constexpr std::size_t kCrowd = 50;

// The faults in what `client` received about the other players, given their ids.
std::vector<std::string> stream_in_faults(const TestClient& client, const std::vector<std::uint32_t>& others) {
    std::vector<std::string> faults;
    const std::vector<std::uint8_t> order = admitted_stream_in();
    for (const std::uint32_t id : others) {
        const std::size_t count = count_about(client, 4, id);
        if (count != 1) {
            faults.push_back(std::to_string(count) + " stream-ins of " + std::to_string(id));
            continue;
        }
        // Movement (channel 0) before the stream-in is not checked here: ENet orders each channel on
        // its own, and a reliable stream-in held back by a full window lets a later unreliable
        // movement overtake it on a loaded machine. The relay's send order is checked in-process.
        std::size_t at = 0;
        while (!about(client.packets[at], 4, id)) ++at;
        // The pair's packets on channel 1 come as one block: nothing of another pair between them.
        std::vector<std::uint8_t> types;
        for (std::size_t i = at; i < client.packets.size() && types.size() < order.size(); ++i) {
            if (client.packets[i].channel != 1) continue;
            types.push_back(client.packets[i].type());
        }
        if (types != order) faults.push_back("stream-in of " + std::to_string(id) + " out of order");
    }
    return faults;
}

// Joins the crowd one after another (on loopback a join takes a few milliseconds).
std::vector<std::unique_ptr<TestClient>> join_in_turn(std::uint16_t port) {
    std::vector<std::unique_ptr<TestClient>> clients;
    const auto service_all = [&] {
        for (auto& c : clients) c->service(0);
    };
    for (std::size_t i = 0; i < kCrowd; ++i) {
        auto client = std::make_unique<TestClient>(port, "Crowd" + std::to_string(i));
        client->set_pump(service_all);
        client->run_handshake({}, {}, 5000);
        client->wait_until([&] { return client->count_type(64) > 0; }, 3000);
        client->set_pump({});
        clients.push_back(std::move(client));
    }
    return clients;
}

// Joins the crowd in parallel, a few at a time on each thread: through a delayed, lossy link
// each join waits for round trips and resends.
std::vector<std::unique_ptr<TestClient>> join_together(std::uint16_t port) {
    constexpr std::size_t kThreads = 25;
    std::vector<std::unique_ptr<TestClient>> clients(kCrowd);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&clients, port, t] {
            for (std::size_t i = t; i < kCrowd; i += kThreads) {
                auto client = std::make_unique<TestClient>(port, "Crowd" + std::to_string(i));
                client->set_pump([&clients, t, i] {
                    for (std::size_t k = t; k < i; k += kThreads) clients[k]->service(0);
                });
                client->run_handshake({}, {}, 20000);
                client->wait_until([&] { return client->count_type(64) > 0; }, 10000);
                client->set_pump({});
                clients[i] = std::move(client);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return clients;
}

void run_crowd(RunningServer& server, std::vector<std::unique_ptr<TestClient>> clients) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < kCrowd; ++i) {
        ids.push_back(RunningServer::own_id(*clients[i]));
        ASSERT_NE(ids.back(), 0u) << "client " << i << "\n" << server.child->output();
    }
    const auto service_all = [&] {
        for (auto& c : clients) c->service(0);
    };

    std::vector<Walker> walkers(kCrowd);
    for (std::size_t i = 0; i < kCrowd; ++i) walkers[i].report(*clients[i], 10.0f * i, 0.0f, 0.0f);
    const auto everyone_streamed = [&] {
        for (std::size_t i = 0; i < kCrowd; ++i) {
            for (std::size_t k = 0; k < kCrowd; ++k) {
                if (k != i && count_about(*clients[i], 4, ids[k]) == 0) return false;
            }
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto next_report = std::chrono::steady_clock::now();
    while (!everyone_streamed() && std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() >= next_report) {  // keep the snapshots fresh
            for (std::size_t i = 0; i < kCrowd; ++i) walkers[i].report(*clients[i], 10.0f * i, 0.0f, 0.0f);
            next_report += 100ms;
        }
        service_all();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(everyone_streamed()) << server.child->output().substr(0, 4000);
    // A few more passes of movement, then the checks.
    const auto settle = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < settle) service_all();

    for (std::size_t i = 0; i < kCrowd; ++i) {
        EXPECT_FALSE(clients[i]->disconnected) << "client " << i;
        std::vector<std::uint32_t> others;
        for (std::size_t k = 0; k < kCrowd; ++k) {
            if (k != i) others.push_back(ids[k]);
        }
        const auto faults = stream_in_faults(*clients[i], others);
        EXPECT_TRUE(faults.empty()) << "client " << i << ": " << faults.size() << " faults, first: " << faults.front();
    }
    EXPECT_EQ(server.quit(), 0) << server.child->output().substr(0, 4000);
}

constexpr const char* kCrowdConfig =
    "[security]\nmaxConnectionsPerIp = 100\nconnectionAttemptsPerMinute = 1000\npreAuthPacketsPerSecond = 1000\n";

TEST(CrowdProcess, FiftyClientsStartingAtOnceAreAllStreamedInWholeAndNobodyIsDropped) {
    RunningServer server({}, kCrowdConfig);
    ASSERT_TRUE(server.ready) << server.child->output();
    run_crowd(server, join_in_turn(server.folder.gamePort));
}

TEST(CrowdProcess, TheSameThroughFivePercentLossAndEightyMillisecondRoundTrips) {
    RunningServer server({}, kCrowdConfig);
    ASSERT_TRUE(server.ready) << server.child->output();
    QELMP::Test::LossyLink link(server.folder.gamePort, QELMP::Test::LinkShape::symmetric(0.05, 80, 5, 50));
    run_crowd(server, join_together(link.port()));
    EXPECT_GT(link.counts().dropped_to_client, 0u);
}

}  // namespace
}  // namespace QELMP::RelayTest
