// The NPC streaming pass that the 100 ms timer and every dimension move run, against a real game
// host with one viewer on a loopback client: which NPCs a viewer has streamed in after a pass
// (in range, in its dimension, kept out to 1.15 times the distance), and that new ones arrive
// in ascending id order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "protocol/npcs/NpcBroadcast.h"
#include "support/ReceivePathHost.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Test {
namespace {

constexpr double kSync = 1000.0;

struct Fixture {
    Fixture()
        : npcs(std::make_shared<Server::MonsterNavigation>(Server::MonsterNavigation::make_test_navigation({}, {}))),
          client(game.port()) {
        viewer = &game.join(client);
        place(0, 0, 0);
    }
    void place(float x, float y, float z) {
        viewer->has_snapshot = true;
        viewer->snapshot.set(Net::PlayerMovementPacket::x, x);
        viewer->snapshot.set(Net::PlayerMovementPacket::y, y);
        viewer->snapshot.set(Net::PlayerMovementPacket::z, z);
    }
    std::uint32_t spawn(float x, float y, float z, std::uint32_t dimension = 0) {
        Server::NpcSpawnRequest request;
        request.ownerResource = "test";
        request.name = "Guard";
        request.skin = "default";
        request.x = x;
        request.y = y;
        request.z = z;
        request.dimension = dimension;
        const auto npc = npcs.spawn(request, ++clock);
        EXPECT_TRUE(npc) << x << " " << y << " " << z;
        return npc ? npc->id : 0;
    }
    void pass() { Server::stream_npcs_to_players(Server::NpcAudience{game.sessions, npcs, kSync}, ++clock); }
    // The NPC ids of the stream-ins (type 4) the viewer received, in arrival order.
    std::vector<std::uint32_t> stream_ins() {
        TestNet::pump_until(
            [&] {
                client.service(1);
                game.service();
            },
            [] { return false; }, 150);
        std::vector<std::uint32_t> ids;
        for (const auto& packet : client.packets) {
            std::uint32_t id = 0;
            if (packet.bytes.size() >= 11 && packet.bytes[6] == 4) std::memcpy(&id, packet.bytes.data() + 7, 4);
            if (id != 0) ids.push_back(id);
        }
        return ids;
    }

    TestNet::ReceivePathHost game;
    Server::NpcSystem npcs;
    TestNet::RawClient client;
    Server::PlayerSession* viewer = nullptr;
    std::uint64_t clock = 1000;
};

TEST(NpcStreamPass, KeepsWhatTheViewerSeesWithHysteresis) {
    Fixture f;
    const struct {
        float x, y, z;
        std::uint32_t dimension;
        bool streamed_before;
        bool streamed_after;
        const char* what;
    } cases[] = {
        {999, 0, 0, 0, false, true, "within the distance"},
        {-999, 0, 0, 0, false, true, "within it on the negative side"},
        {-700, -700, 0, 0, false, true, "within it across two cell borders"},
        {0, 1001, 0, 0, false, false, "just beyond it"},
        {-660, 880, 0, 0, true, true, "streamed in and within 1.15 times it"},
        {0, -1149, 0, 0, true, true, "streamed in and just within 1.15 times it"},
        {1200, 0, 0, 0, true, false, "streamed in and beyond 1.15 times it"},
        {300, 0, 0, 1, false, false, "in another dimension"},
        {-300, 0, 0, 1, true, false, "streamed in, then moved to another dimension"},
    };
    std::vector<std::uint32_t> ids;
    // Those streamed in beforehand start side by side near the viewer.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ids.push_back(cases[i].streamed_before ? f.spawn(100.0f * float(i), 200, 0) : 0);
    }
    f.pass();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        if (ids[i] == 0) {
            ids[i] = f.spawn(c.x, c.y, c.z, c.dimension);
        } else {
            ASSERT_TRUE(f.npcs.set_position(ids[i], c.x, c.y, c.z, 0, ++f.clock));
            ASSERT_TRUE(f.npcs.set_dimension(ids[i], c.dimension, ++f.clock));
        }
    }
    f.pass();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(f.viewer->streamed_npc_ids.contains(ids[i]), cases[i].streamed_after) << cases[i].what;
    }

    // A viewer without a usable position loses them all.
    f.place(std::numeric_limits<float>::quiet_NaN(), 0, 0);
    f.pass();
    EXPECT_TRUE(f.viewer->streamed_npc_ids.empty());
}

TEST(NpcStreamPass, NewNpcsArriveInAscendingIdOrder) {
    Fixture f;
    f.place(100000, 0, 0);
    std::vector<std::uint32_t> ids;
    // Spread over several cells, so that the grid's order is not the id order.
    for (const float x : {100900.0f, 99100.0f, 100000.0f, 100500.0f, 99500.0f}) ids.push_back(f.spawn(x, 0, 0));
    f.pass();
    EXPECT_EQ(f.stream_ins(), ids);
}

}  // namespace
}  // namespace QELMP::Test
