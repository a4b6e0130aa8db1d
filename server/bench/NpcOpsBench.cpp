// The NPC operations the main loop and the scripts lean on:
//   - snapshot of a full table of 8192 NPCs (the 100 ms streaming pass and the projectile target
//     lists take it); budget 2 ms;
//   - set_route of 1024 straight legs of 1000 units (one script call, a path search per leg);
//     budget 20 ms;
//   - can_see_player of one NPC and one pose; budget 2 us.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "NpcBenchSupport.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

using namespace QELMP::Server;
using QELMP::Bench::npc_spawn_at;
using QELMP::Bench::open_navigation;

namespace {

constexpr int kNpcSide = 128;  // 128 x 64 = 8192
constexpr float kNpcSpacing = 200.0f;
constexpr std::size_t kRouteLegs = 1024;
constexpr float kLegLength = 1000.0f;

void BM_NpcSnapshot(benchmark::State& state) {
    NpcSystem npcs(open_navigation());
    for (std::size_t i = 0; i < kMaxNpcs; ++i) {
        npcs.spawn(npc_spawn_at(float(i % kNpcSide) * kNpcSpacing, float(i / kNpcSide) * kNpcSpacing), 0);
    }
    if (npcs.count() != kMaxNpcs) {
        state.SkipWithError("the table did not fill");
        return;
    }
    for (auto _ : state) {
        std::vector<NpcRecord> records = npcs.snapshot();
        benchmark::DoNotOptimize(records.data());
    }
}
BENCHMARK(BM_NpcSnapshot)->Unit(benchmark::kMillisecond);

void BM_NpcSetRoute(benchmark::State& state) {
    NpcSystem npcs(open_navigation());
    const std::uint32_t id = npcs.spawn(npc_spawn_at(0, 0), 0)->id;
    // Back and forth along one line: every leg is 1000 units straight.
    std::vector<NpcRoutePoint> points(kRouteLegs);
    for (std::size_t i = 0; i < kRouteLegs; ++i) points[i].x = (i % 2 == 0) ? kLegLength : 0.0f;
    std::uint64_t now = 1;
    for (auto _ : state) {
        const auto record = npcs.set_route(id, points, false, 0, 100.0f, ++now);
        if (!record) state.SkipWithError("the route was refused");
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_NpcSetRoute)->Unit(benchmark::kMillisecond);

void BM_NpcCanSeePlayer(benchmark::State& state) {
    NpcSystem npcs(open_navigation());
    const std::uint32_t id = npcs.spawn(npc_spawn_at(0, 0), 0)->id;
    const NpcPlayerPose pose{7, 300, 40, 0, 1, 45, 90, 1, 0};
    if (!npcs.can_see_player(id, pose, 5, 90)) {
        state.SkipWithError("the NPC does not see the pose");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(npcs.can_see_player(id, pose, 5, 90));
}
BENCHMARK(BM_NpcCanSeePlayer)->Unit(benchmark::kNanosecond);

}  // namespace
