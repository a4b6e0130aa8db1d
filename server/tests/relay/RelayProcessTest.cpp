// The relay in the real server process: real test clients are admitted by the built binary (its
// global ban cache seeded with a current signed snapshot), report their movement and see each
// other move, and a name change reaches everyone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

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
    EXPECT_NE(server.child->output().find("PLAYER_NAME player=" + std::to_string(bob_id) + " name=Robert source=client\n"),
              std::string::npos)
        << server.child->output();
}

}  // namespace
}  // namespace QELMP::RelayTest
