// The game socket's sender threads in the real server process: a crowd gets every relay pass of
// every other player in order through two senders (ENet drops an unreliable packet that arrives
// behind a newer one, so a reordered send shows as a gap in the relay sequence), and a sender held
// back fills its bounded queue, the loop waits for it, and once it sends again no pass is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admission/RunningServer.h"
#include "relay/RelayClients.h"
#include "support/TempDir.h"

namespace QELMP::RelayTest {
namespace {

using namespace std::chrono_literals;
using QELMP::Test::RunningServer;
using QELMP::Test::TestClient;

constexpr const char* kCrowdSecurity =
    "[security]\nmaxConnectionsPerIp = 100\nconnectionAttemptsPerMinute = 1000\npreAuthPacketsPerSecond = 1000\n";

// The server's threads named as game socket senders.
std::size_t sender_threads_of(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("qelmp-send", 0) == 0) ++count;
    }
    return count;
}

struct Crowd {
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<std::uint32_t> ids;
};

// Joins `size` clients in turn.
void join_crowd(RunningServer& server, std::size_t size, Crowd& crowd) {
    for (std::size_t i = 0; i < size; ++i) {
        auto client = std::make_unique<TestClient>(server.folder.gamePort, "Sender" + std::to_string(i));
        client->set_pump([&crowd] {
            for (auto& c : crowd.clients) c->service(0);
        });
        client->run_handshake({}, {}, 5000);
        client->wait_until([&] { return client->count_type(64) > 0; }, 3000);
        client->set_pump({});
        crowd.ids.push_back(RunningServer::own_id(*client));
        crowd.clients.push_back(std::move(client));
    }
}

// The faults in what each client received of the others' movement from `from[i]` on: a relay
// sequence that does not follow the one before (a reordered or lost send), or fewer than `wanted`.
std::vector<std::string> order_faults(const Crowd& crowd, const std::vector<std::size_t>& from, std::size_t wanted) {
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < crowd.clients.size(); ++i) {
        for (std::size_t k = 0; k < crowd.clients.size(); ++k) {
            if (k == i) continue;
            const auto moves = movement_about(*crowd.clients[i], crowd.ids[k], from[i]);
            const std::string pair = std::to_string(k) + " to " + std::to_string(i);
            if (moves.size() < wanted) faults.push_back(pair + ": " + std::to_string(moves.size()) + " passes");
            for (std::size_t m = 1; m < moves.size(); ++m) {
                const auto before = read_at<std::uint32_t>(moves[m - 1], 11);
                const auto after = read_at<std::uint32_t>(moves[m], 11);
                if (after != before + 1) {
                    faults.push_back(pair + ": " + std::to_string(before) + " then " + std::to_string(after));
                    break;
                }
            }
        }
    }
    return faults;
}

bool everyone_has(const Crowd& crowd, const std::vector<std::size_t>& from, std::size_t wanted) {
    for (std::size_t i = 0; i < crowd.clients.size(); ++i) {
        for (std::size_t k = 0; k < crowd.clients.size(); ++k) {
            if (k != i && movement_about(*crowd.clients[i], crowd.ids[k], from[i]).size() < wanted) return false;
        }
    }
    return true;
}

bool everyone_streamed(const Crowd& crowd) {
    for (std::size_t i = 0; i < crowd.clients.size(); ++i) {
        for (std::size_t k = 0; k < crowd.clients.size(); ++k) {
            if (k != i && count_about(*crowd.clients[i], 4, crowd.ids[k]) == 0) return false;
        }
    }
    return true;
}

std::vector<std::size_t> received_so_far(const Crowd& crowd) {
    std::vector<std::size_t> at;
    for (const auto& client : crowd.clients) at.push_back(client->packets.size());
    return at;
}

TEST(SendThreadsProcess, ACrowdGetsEveryPassOfEveryOtherInOrderThroughTwoSenders) {
    RunningServer server({}, std::string("[server]\nsendThreads = 2\n") + kCrowdSecurity);
    ASSERT_TRUE(server.ready) << server.child->output();
    EXPECT_EQ(sender_threads_of(server.child->pid()), 2u);
    Crowd crowd;
    join_crowd(server, 12, crowd);
    StandingClients standing(crowd.clients);
    standing.report_positions();
    ASSERT_TRUE(standing.pump([&] { return everyone_streamed(crowd); }, 15000)) << server.child->output();

    const std::vector<std::size_t> from = received_so_far(crowd);
    ASSERT_TRUE(standing.pump([&] { return everyone_has(crowd, from, 40); }, 15000)) << server.child->output();
    const auto faults = order_faults(crowd, from, 40);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    for (const auto& client : crowd.clients) EXPECT_FALSE(client->disconnected);
    EXPECT_EQ(server.quit(), 0) << server.child->output();
}

// Held back, a sender's queue fills to its limit and the main thread waits there instead of
// queueing more or dropping part of a pass: the loop runs no pass meanwhile, and once the senders
// go on, both at once with several passes queued, every receiver gets every pass that was made,
// in order.
TEST(SendThreadsProcess, AHeldSenderFillsItsQueueAndTheLoopWaitsWithoutLosingPartOfAPass) {
    QELMP::Test::TempDir scratch;
    const std::filesystem::path hold = scratch.path() / "hold-send";
    RunningServer server({}, std::string("[server]\nsendThreads = 2\n") + kCrowdSecurity +
                                 "[testing]\nholdSendFile = " + hold.string() + "\nsendQueueBatches = 4\n");
    ASSERT_TRUE(server.ready) << server.child->output();
    Crowd crowd;
    join_crowd(server, 3, crowd);
    StandingClients standing(crowd.clients);
    standing.report_positions();
    ASSERT_TRUE(standing.pump([&] { return everyone_streamed(crowd); }, 10000)) << server.child->output();

    const std::vector<std::size_t> from = received_so_far(crowd);
    ASSERT_TRUE(standing.pump([&] { return everyone_has(crowd, from, 5); }, 10000)) << server.child->output();
    std::ofstream(hold) << "held\n";
    ASSERT_TRUE(standing.pump(
        [&] { return server.child->output().find("[testing] send queue full at 4 batches") != std::string::npos; },
        10000))
        << server.child->output();
    EXPECT_NE(server.child->output().find("[testing] send thread held"), std::string::npos);
    std::filesystem::remove(hold);
    ASSERT_TRUE(standing.pump(
        [&] { return server.child->output().find("[testing] send thread released") != std::string::npos; }, 10000))
        << server.child->output();

    ASSERT_TRUE(standing.pump([&] { return everyone_has(crowd, from, 40); }, 10000)) << server.child->output();
    const auto faults = order_faults(crowd, from, 40);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    for (const auto& client : crowd.clients) EXPECT_FALSE(client->disconnected);
    EXPECT_EQ(server.quit(), 0) << server.child->output();
}

}  // namespace
}  // namespace QELMP::RelayTest
