// The monster step over a navigation of 50000 static blockers (100-unit boxes 2000 units apart):
//   - update with 1024 and 4096 scavengers chasing and striking 128 players (8 or 32 each, on
//     rings around their player), 16 ms apart;
//   - update with 4096 idle monsters and nobody in range;
//   - the 100 ms streaming pass of 4096 monsters to 128 viewers that already stream what they
//     see (real ENet peers on loopback; the first pass's sends are discarded untimed).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "LoopbackPlayers.h"
#include "MonsterBenchSupport.h"
#include "protocol/monsters/MonsterBroadcast.h"
#include "world/monsters/MonsterSystem.h"
#include "world/navigation/MonsterNavigation.h"

using namespace QELMP::Server;
using QELMP::Bench::player_x;
using QELMP::Bench::player_y;
using QELMP::Bench::shared_blocker_map;

namespace {

constexpr int kPlayers = 128;
constexpr std::uint16_t kScavenger = 1;
constexpr double kSyncDistance = 5000.0;

std::vector<MonsterPlayerView> player_views() {
    std::vector<MonsterPlayerView> views;
    for (int p = 0; p < kPlayers; ++p) views.push_back({std::uint32_t(p + 1), player_x(p), player_y(p), 0.0f, 1, 0});
    return views;
}

// `per_player` monsters on rings of 16 around each player, 500 units out and 150 further per ring.
std::size_t spawn_rings(MonsterSystem& monsters, int per_player, bool aggressive) {
    for (int p = 0; p < kPlayers; ++p) {
        for (int k = 0; k < per_player; ++k) {
            const double radius = 500.0 + (k / 16) * 150.0;
            const double angle = (k % 16) * 3.14159265358979 / 8.0 + (k / 16) * 0.2;
            monsters.spawn({kScavenger, 0, static_cast<float>(player_x(p) + radius * std::cos(angle)),
                            static_cast<float>(player_y(p) + radius * std::sin(angle)), 0.0f, 0.0f,
                            std::uint8_t(aggressive ? 1 : 0), 0, 0},
                           1);
        }
    }
    return monsters.present_count();
}

void run_updates(benchmark::State& state, int per_player, bool aggressive, bool with_players) {
    MonsterSystem monsters(shared_blocker_map());
    const std::size_t spawned = spawn_rings(monsters, per_player, aggressive);
    const std::vector<MonsterPlayerView> views = with_players ? player_views() : std::vector<MonsterPlayerView>{};
    std::uint64_t now = 1;
    for (int i = 0; i < 60; ++i) monsters.update(views, now += 16, {});  // into the chase
    std::size_t attacks = 0;
    for (auto _ : state) {
        MonsterUpdateResult result = monsters.update(views, now += 16, {});
        attacks += result.attacks.size();
        benchmark::DoNotOptimize(result.states.data());
    }
    state.counters["monsters"] = double(spawned);
    state.counters["attacks/step"] = double(attacks) / double(state.iterations());
}

void BM_MonsterUpdateChasing1024(benchmark::State& state) { run_updates(state, 8, true, true); }
void BM_MonsterUpdateChasing4096(benchmark::State& state) { run_updates(state, 32, true, true); }
void BM_MonsterUpdateIdle4096(benchmark::State& state) { run_updates(state, 32, false, false); }
BENCHMARK(BM_MonsterUpdateChasing1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonsterUpdateChasing4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonsterUpdateIdle4096)->Unit(benchmark::kMillisecond);

void BM_StreamMonstersToPlayers(benchmark::State& state) {
    QELMP::Bench::LoopbackPlayers peers;
    if (!peers.connect(kPlayers)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    MonsterSystem monsters(shared_blocker_map());
    spawn_rings(monsters, 32, false);
    int p = 0;
    for (PlayerSession* viewer : peers.players) {
        viewer->has_snapshot = true;
        viewer->snapshot.set(QELMP::Net::PlayerMovementPacket::x, player_x(p));
        viewer->snapshot.set(QELMP::Net::PlayerMovementPacket::y, player_y(p));
        ++p;
    }
    const MonsterNameplateTable nameplates;
    const MonsterAudience audience{peers.sessions, nameplates, kSyncDistance};
    stream_monsters_to_players(audience, monsters);
    peers.discard_sent();
    for (auto _ : state) stream_monsters_to_players(audience, monsters);
    state.counters["monsters"] = double(monsters.present_count());
}
BENCHMARK(BM_StreamMonstersToPlayers)->Unit(benchmark::kMillisecond);

}  // namespace
