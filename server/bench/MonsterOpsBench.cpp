// The monster operations on the hot paths of every main-loop pass:
//   - collect_capsules over a full table of 4096 monsters (the projectile steps build it on
//     every pass);
//   - broadcast_monster_state of one periodic image to 1024 viewers that all stream the monster
//     (real ENet peers on loopback; what a call queues is discarded untimed).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "LoopbackPlayers.h"
#include "protocol/monsters/MonsterBroadcast.h"
#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"

using namespace QELMP::Server;

namespace {

constexpr int kMonsterSide = 64;  // 64 x 64 = 4096
constexpr float kMonsterSpacing = 200.0f;
constexpr std::size_t kViewers = 1024;
constexpr double kSyncDistance = 15000.0;

void BM_CollectCapsules(benchmark::State& state) {
    MonsterSystem monsters(nullptr);
    for (int i = 0; i < kMonsterSide * kMonsterSide; ++i) {
        monsters.spawn({25, 0, float(i % kMonsterSide) * kMonsterSpacing, float(i / kMonsterSide) * kMonsterSpacing,
                        0.0f, 0.0f, 1, 0, 0},
                       0);
    }
    if (monsters.present_count() != kMaxMonsters) {
        state.SkipWithError("the table did not fill");
        return;
    }
    for (auto _ : state) {
        std::vector<ActorCapsule> capsules = monsters.collect_capsules();
        benchmark::DoNotOptimize(capsules.data());
    }
}
BENCHMARK(BM_CollectCapsules)->Unit(benchmark::kMicrosecond);

void BM_BroadcastMonsterState(benchmark::State& state) {
    QELMP::Bench::LoopbackPlayers peers;
    if (!peers.connect(kViewers)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    MonsterSystem monsters(nullptr);
    const auto image = monsters.spawn({3, 0, 0.0f, 0.0f, 0.0f, 0.0f, 1, 0, 0}, 0);
    const std::uint64_t id = MonsterImage::id(*image);
    for (PlayerSession* viewer : peers.players) {
        viewer->has_snapshot = true;
        viewer->snapshot.set(QELMP::Net::PlayerMovementPacket::x, float(viewer->player_id % 32) * 100.0f);
        viewer->snapshot.set(QELMP::Net::PlayerMovementPacket::y, float(viewer->player_id / 32) * 100.0f);
        viewer->streamed_monster_ids.insert(id);
    }
    const MonsterNameplateTable nameplates;
    const MonsterAudience audience{peers.sessions, nameplates, kSyncDistance};
    for (auto _ : state) {
        broadcast_monster_state(audience, 0u, *image, 0);
        state.PauseTiming();
        peers.discard_sent();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BroadcastMonsterState)->Unit(benchmark::kMicrosecond);

}  // namespace
