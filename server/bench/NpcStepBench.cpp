// The NPC step among 128 player poses and 512 monster capsules on an open navigation, 16 ms of
// simulated time apart:
//   - update with 1024 NPCs walking looping two-point routes; budget 2 ms;
//   - update with 8192 NPCs walking looping routes; budget 6 ms;
//   - update with 8192 idle NPCs; budget 1 ms;
//   - update with 1024 fist fighters chasing their players from 3000 units out (path replanned
//     every 750 ms each); budget 3 ms;
//   - the 100 ms snapshot pass of 8192 NPCs to 128 viewers on real loopback ENet peers that
//     already stream what they see (the first pass's sends are discarded untimed); budget 3 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "LoopbackPlayers.h"
#include "NpcBenchSupport.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

using namespace QELMP::Server;
using QELMP::Bench::npc_spawn_at;
using QELMP::Bench::open_navigation;
using QELMP::Bench::spawn_fist_fighter;

namespace {

constexpr int kPlayers = 128;
constexpr float kPlayerSpacing = 8000.0f;  // 16 x 8 players
constexpr int kMonsters = 512;
constexpr int kNpcColumns = 128;
constexpr float kNpcSpacing = 400.0f;
constexpr float kLeg = 200.0f;
constexpr float kWalkSpeed = 150.0f;
constexpr int kFightersPerPlayer = 8;
constexpr double kChaseRadius = 3000.0;
constexpr double kSyncDistance = 5000.0;
constexpr std::uint64_t kStepMs = 16;

float player_x(int p) { return float(p % 16) * kPlayerSpacing + 100.0f; }
float player_y(int p) { return float(p / 16) * kPlayerSpacing + 100.0f; }

std::vector<NpcPlayerPose> player_poses() {
    std::vector<NpcPlayerPose> poses;
    for (int p = 0; p < kPlayers; ++p)
        poses.push_back({std::uint32_t(p + 1), player_x(p), player_y(p), 0, 1, 45, 90, 1, 0});
    return poses;
}

// Spread over the same field as the NPCs, off their lanes.
std::vector<ActorCapsule> monster_capsules() {
    std::vector<ActorCapsule> capsules;
    for (int m = 0; m < kMonsters; ++m) {
        const float x = float(m % 32) * 1600.0f + 200.0f;
        const float y = float(m / 32) * 1600.0f + 200.0f;
        capsules.push_back({(std::uint64_t{1} << 33) + 1 + m, x, y, 0, 40, 80, kColliderKindMonster, 0});
    }
    return capsules;
}

// `count` NPCs on a grid 400 units apart; walkers loop between their place and 200 units on.
void spawn_grid(NpcSystem& npcs, std::size_t count, bool walking) {
    for (std::size_t i = 0; i < count; ++i) {
        const float x = float(i % kNpcColumns) * kNpcSpacing + 300.0f;
        const float y = float(i / kNpcColumns) * kNpcSpacing + 300.0f;
        const auto npc = npcs.spawn(npc_spawn_at(x, y), 1);
        if (!npc || !walking) continue;
        const NpcRoutePoint route[] = {{x + kLeg, y, 0, 0, 0, 0}, {x, y, 0, 0, 0, 0}};
        npcs.set_route(npc->id, route, true, 0, kWalkSpeed, 1);
    }
}

void run_steps(benchmark::State& state, NpcSystem& npcs, std::uint64_t warm_steps) {
    const std::vector<NpcPlayerPose> poses = player_poses();
    const std::vector<ActorCapsule> monsters = monster_capsules();
    std::uint64_t now = 1;
    for (std::uint64_t i = 0; i < warm_steps; ++i) npcs.update(now += kStepMs, poses, monsters);
    std::size_t reported = 0, swings = 0;
    for (auto _ : state) {
        NpcUpdateResult result = npcs.update(now += kStepMs, poses, monsters);
        reported += result.records.size();
        swings += result.meleeAttacks.size();
        benchmark::DoNotOptimize(result.records.data());
        npcs.recycle(std::move(result));
    }
    state.counters["npcs"] = double(npcs.count());
    state.counters["reported/step"] = double(reported) / double(state.iterations());
    state.counters["swings/step"] = double(swings) / double(state.iterations());
}

void BM_NpcUpdateLooping1024(benchmark::State& state) {
    NpcSystem npcs(open_navigation());
    spawn_grid(npcs, 1024, true);
    run_steps(state, npcs, 10);
}
BENCHMARK(BM_NpcUpdateLooping1024)->Unit(benchmark::kMillisecond);

void BM_NpcUpdateWalking8192(benchmark::State& state) {
    NpcSystem npcs(open_navigation());
    spawn_grid(npcs, kMaxNpcs, true);
    run_steps(state, npcs, 10);
}
BENCHMARK(BM_NpcUpdateWalking8192)->Unit(benchmark::kMillisecond);

void BM_NpcUpdateIdle8192(benchmark::State& state) {
    NpcSystem npcs(open_navigation());
    spawn_grid(npcs, kMaxNpcs, false);
    run_steps(state, npcs, 10);
}
BENCHMARK(BM_NpcUpdateIdle8192)->Unit(benchmark::kMillisecond);

void BM_NpcUpdateChasing1024(benchmark::State& state) {
    NpcSystem npcs(open_navigation());
    for (int p = 0; p < kPlayers; ++p) {
        for (int k = 0; k < kFightersPerPlayer; ++k) {
            const double angle = k * 3.14159265358979 / 4.0;
            spawn_fist_fighter(npcs, static_cast<float>(player_x(p) + kChaseRadius * std::cos(angle)),
                               static_cast<float>(player_y(p) + kChaseRadius * std::sin(angle)), std::uint32_t(p + 1));
        }
    }
    run_steps(state, npcs, 2);
}
BENCHMARK(BM_NpcUpdateChasing1024)->Unit(benchmark::kMillisecond);

void BM_StreamNpcsToPlayers8192(benchmark::State& state) {
    QELMP::Bench::LoopbackPlayers peers;
    if (!peers.connect(kPlayers)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    NpcSystem npcs(open_navigation());
    spawn_grid(npcs, kMaxNpcs, false);
    int p = 0;
    for (PlayerSession* viewer : peers.players) {
        viewer->has_snapshot = true;
        viewer->snapshot.set(QELMP::Net::PlayerMovementPacket::x, float(p % 16) * 3200.0f);
        viewer->snapshot.set(QELMP::Net::PlayerMovementPacket::y, float(p / 16) * 3200.0f);
        ++p;
    }
    const NpcAudience audience{peers.sessions, npcs, kSyncDistance};
    stream_npcs_to_players(audience, 1);
    peers.discard_sent();
    std::uint64_t now = 1;
    for (auto _ : state) stream_npcs_to_players(audience, now += 100);
    std::size_t streamed = 0;
    for (const PlayerSession* viewer : peers.players) streamed += viewer->streamed_npc_ids.size();
    state.counters["npcs"] = double(npcs.count());
    state.counters["streamed/viewer"] = double(streamed) / kPlayers;
}
BENCHMARK(BM_StreamNpcsToPlayers8192)->Unit(benchmark::kMillisecond);

}  // namespace
