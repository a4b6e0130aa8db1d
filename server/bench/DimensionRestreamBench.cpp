// The re-stream pass that follows every accepted move between dimensions: every viewer against
// every other player, every NPC and every monster, then the mount, climb and acrobatics passes.
// N admitted players and M NPCs spread over a 1 km square (100000 engine units a side) with the
// default sync distance of 15000, so each viewer has a few percent of them in range. Before each
// timed pass one player moves to the other of two dimensions, as the accepted move would, so the
// pass streams it out of its old neighbours and in to nobody (and back on the next pass). Budget:
// 500 players and 2048 NPCs within a quarter of the 16 ms step, 4 ms. Real ENet peers on
// loopback; what a pass queues is taken off the server's peers untimed.
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <cmath>
#include <memory>
#include <random>

#include "LoopbackPlayers.h"
#include "protocol/clientevents/ClientEventSequence.h"
#include "protocol/monsters/MonsterBroadcast.h"
#include "protocol/movement/DimensionRestream.h"
#include "protocol/movement/MovementRelay.h"
#include "protocol/native/NativeFeatureSenders.h"
#include "protocol/native/NativeSync.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "world/monsters/MonsterSystem.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

using namespace QELMP;

namespace {

constexpr double kSyncDistance = 15000.0;
constexpr double kTownSide = 100000.0;

struct Town {
    Bench::LoopbackPlayers peers;
    std::shared_ptr<Server::MonsterNavigation> navigation =
        std::make_shared<Server::MonsterNavigation>(Server::MonsterNavigation::make_test_navigation({}, {}));
    Server::NpcSystem npcs{navigation};
    Server::MonsterSystem monsters{navigation};
    Server::MonsterNameplateTable nameplates;
    Server::ClientEventSequence sequence;
    std::unique_ptr<Server::NativeFeatureSenders> senders;
    std::unique_ptr<Server::NativeSync> native;
    std::unique_ptr<Server::MovementRelay> relay;
    std::unique_ptr<Server::NpcAudience> npc_audience;
    std::unique_ptr<Server::MonsterAudience> monster_audience;
    std::uint64_t now = 0;

    bool set_up(std::size_t players, std::size_t npc_count) {
        if (!peers.connect(players)) return false;
        std::mt19937 random(20261217);
        std::uniform_real_distribution<double> coordinate(0.0, kTownSide);
        for (Server::PlayerSession* session : peers.players) {
            Net::PlayerMovementPacket& s = session->snapshot;
            s.set(Net::PlayerMovementPacket::player_id, session->player_id);
            s.set(Net::PlayerMovementPacket::x, static_cast<float>(coordinate(random)));
            s.set(Net::PlayerMovementPacket::y, static_cast<float>(coordinate(random)));
            session->has_snapshot = true;
            session->client_feature_level = 9;
        }
        // A grid, so that no two NPC capsules meet.
        const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(npc_count))));
        const double spacing = kTownSide / static_cast<double>(side);
        for (std::size_t i = 0; i < npc_count; ++i) {
            Server::NpcSpawnRequest request;
            request.ownerResource = "bench";
            request.name = "Guard";
            request.skin = "default";
            request.x = static_cast<float>(static_cast<double>(i % side) * spacing);
            request.y = static_cast<float>(static_cast<double>(i / side) * spacing);
            if (!npcs.spawn(request, 0)) return false;
        }
        senders = std::make_unique<Server::NativeFeatureSenders>(peers.sessions, sequence);
        native =
            std::make_unique<Server::NativeSync>(Server::NativeSyncServices{peers.sessions, *senders, kSyncDistance});
        relay = std::make_unique<Server::MovementRelay>(peers.sessions, kSyncDistance);
        npc_audience = std::make_unique<Server::NpcAudience>(Server::NpcAudience{peers.sessions, npcs, kSyncDistance});
        monster_audience = std::make_unique<Server::MonsterAudience>(
            Server::MonsterAudience{peers.sessions, nameplates, kSyncDistance});
        now = Bench::steady_ms();
        return true;
    }

    Server::DimensionRestream restream() const {
        return {relay.get(), npc_audience.get(), monster_audience.get(), &monsters, native.get()};
    }
};

void BM_DimensionRestreamPass(benchmark::State& state) {
    const auto players = static_cast<std::size_t>(state.range(0));
    const auto npc_count = static_cast<std::size_t>(state.range(1));
    enet_initialize();
    Bench::QuietStdout quiet;
    Town town;
    if (!town.set_up(players, npc_count)) {
        state.SkipWithError("town set-up failed");
        return;
    }
    const Server::DimensionRestream restream = town.restream();
    // Untimed: the first pass streams everybody in to everybody in range; freeing its millions of
    // packets leaves the allocator a consolidation to do, which the next two passes take on.
    Server::PlayerSession& mover = *town.peers.players.front();
    for (int pass = 0; pass < 3; ++pass) {
        if (pass > 0) mover.dimension = mover.dimension == 0 ? 1 : 0;
        Server::restream_after_dimension_change(restream, town.now);
        town.peers.discard_sent();
    }

    std::size_t packets = 0;
    std::size_t passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mover.dimension = mover.dimension == 0 ? 1 : 0;
        town.now += 16;
        state.ResumeTiming();

        Server::restream_after_dimension_change(restream, town.now);

        state.PauseTiming();
        packets += town.peers.discard_sent();
        ++passes;
        state.ResumeTiming();
    }
    state.counters["packets_per_pass"] = passes == 0 ? 0.0 : static_cast<double>(packets) / static_cast<double>(passes);
}

BENCHMARK(BM_DimensionRestreamPass)
    ->ArgsProduct({{100, 500, 1000}, {1000, 8192}})
    ->Args({500, 2048})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
