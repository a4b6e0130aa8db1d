// The relay in the real server process: real test clients are admitted by the built binary (its
// global ban cache seeded with a current signed snapshot), report their movement and see each
// other move, and a name change reaches everyone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "admission/RunningServer.h"
#include "relay/RelayClients.h"

namespace QELMP::RelayTest {
namespace {

using namespace std::chrono_literals;
using QELMP::Test::RunningServer;
using QELMP::Test::TestClient;

TEST(RelayProcess, PlayersSeeEachOtherMoveAndLearnANewName) {
    RunningServer server;
    ASSERT_TRUE(server.ready) << server.child->output();
    auto alice = server.join("Alice");
    auto bob = server.join("Bob");
    const std::uint32_t alice_id = RunningServer::own_id(*alice);
    const std::uint32_t bob_id = RunningServer::own_id(*bob);
    ASSERT_NE(alice_id, 0u) << server.child->output();
    ASSERT_NE(bob_id, 0u) << server.child->output();
    const auto both = [&](const std::function<bool()>& done, int timeout_ms = 3000) {
        return bob->wait_until(
            [&] {
                alice->service(0);
                return done();
            },
            timeout_ms);
    };

    Walker alice_walk, bob_walk;
    alice_walk.report(*alice, 0.0f, 0.0f, 0.0f);
    bob_walk.report(*bob, 100.0f, 0.0f, 0.0f);
    ASSERT_TRUE(both([&] { return count_about(*bob, 4, alice_id) > 0 && count_about(*alice, 4, bob_id) > 0; }))
        << server.child->output();
    const auto block = reliable_from(*bob, last_about(*bob, 4, alice_id), 10);
    EXPECT_EQ(types_of(block), admitted_stream_in());

    for (int step = 1; step <= 4; ++step) {
        alice_walk.report(*alice, 0.0f, 20.0f * step, 0.0f);
        both([] { return false; }, 60);  // a few passes of the relay
    }
    ASSERT_TRUE(both([&] {
        const auto moves = movement_about(*bob, alice_id);
        return !moves.empty() && read_at<float>(moves.back(), 27) > 79.0f;
    }));
    const auto moves = movement_about(*bob, alice_id);
    EXPECT_EQ(moves.back().bytes.size(), 67u);
    EXPECT_EQ(moves.back().flags & ENET_PACKET_FLAG_RELIABLE, 0u);

    std::vector<std::uint8_t> request = QELMP::Test::build_packet(32, 28);
    const std::string wanted = "Robert";
    std::copy(wanted.begin(), wanted.end(), request.begin() + 11);
    bob->send(request);
    const auto renamed = [&](const TestClient& client) {
        const std::size_t at = last_about(client, 32, bob_id);
        return at != std::string::npos && name_in(client.packets[at]) == wanted;
    };
    ASSERT_TRUE(both([&] { return renamed(*alice) && renamed(*bob); })) << server.child->output();

    EXPECT_EQ(server.quit(), 0) << server.child->output();
    EXPECT_NE(server.child->output().find("PLAYER_NAME player=" + std::to_string(bob_id) +
                                          " name=Robert source=client\n"),
              std::string::npos)
        << server.child->output();
}

// A receiver whose acknowledgements come late (its round trip grows, as on a congested path or a
// loaded server) still gets the movement of every relay pass: the game host sheds nothing through
// ENet's unreliable throttle, which would drop a share of every pass's movement for such a peer.
TEST(RelayProcess, AReceiverWithLateAcknowledgementsStillGetsEveryPassesMovement) {
    RunningServer server;
    ASSERT_TRUE(server.ready) << server.child->output();
    auto alice = server.join("Alice");
    auto bob = server.join("Bob");
    const std::uint32_t alice_id = RunningServer::own_id(*alice);
    ASSERT_NE(alice_id, 0u) << server.child->output();
    Walker alice_walk, bob_walk;
    auto last_report = std::chrono::steady_clock::now();
    const auto keep_alice_fresh = [&] {
        alice->service(0);
        if (std::chrono::steady_clock::now() - last_report < 100ms) return;
        alice_walk.report(*alice, 0.0f, 0.0f, 0.0f);
        last_report = std::chrono::steady_clock::now();
    };
    alice_walk.report(*alice, 0.0f, 0.0f, 0.0f);
    bob_walk.report(*bob, 100.0f, 0.0f, 0.0f);
    ASSERT_TRUE(bob->wait_until(
        [&] {
            keep_alice_fresh();
            return count_about(*bob, 4, alice_id) > 0;
        },
        3000))
        << server.child->output();

    // Each accepted resync streams Alice in again, reliably; Bob acknowledges it only 600 ms later,
    // above the 500 ms that ENet assumes of a new peer's round trip, so every acknowledgement shows
    // the server a round trip far above the last.
    for (std::uint32_t request = 1; request <= 4; ++request) {
        std::vector<std::uint8_t> resync = QELMP::Test::build_packet(31, 23);
        std::memcpy(resync.data() + 11, &request, 4);
        bob->send(resync);
        bob->service(0);
        const auto resume = std::chrono::steady_clock::now() + 600ms;
        while (std::chrono::steady_clock::now() < resume) {
            keep_alice_fresh();
            std::this_thread::sleep_for(1ms);
        }
        bob->service(0);
    }

    const std::size_t from = bob->packets.size();
    ASSERT_TRUE(bob->wait_until(
        [&] {
            keep_alice_fresh();
            return movement_about(*bob, alice_id, from).size() >= 40;
        },
        5000))
        << server.child->output();
    const auto moves = movement_about(*bob, alice_id, from);
    std::vector<std::uint32_t> gaps;  // relay sequences missing between two received passes
    for (std::size_t i = 1; i < moves.size(); ++i) {
        const auto before = read_at<std::uint32_t>(moves[i - 1], 11), after = read_at<std::uint32_t>(moves[i], 11);
        if (after != before + 1) gaps.push_back(after - before - 1);
    }
    EXPECT_TRUE(gaps.empty()) << gaps.size() << " gaps in " << moves.size() << " passes, first of "
                              << (gaps.empty() ? 0u : gaps.front());
    EXPECT_FALSE(bob->disconnected);
    EXPECT_EQ(server.quit(), 0) << server.child->output();
}

}  // namespace
}  // namespace QELMP::RelayTest
