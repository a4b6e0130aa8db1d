// The world steps of one main-loop pass in which both 16 ms steps are due, in the loop's order and
// with the collider and target lists built as the loop builds them: the NPC step (monster
// capsules as its extra colliders), the monster step (the players' and NPCs' capsules as its
// extra colliders), then the magic and the ranged projectile step (monster and NPC capsules as
// their targets). 128 players 8000 units apart; around 125 of them 8 chasing scavengers each
// (1000, on rings 500 units out) and 4 NPC fist fighters each (500, 3000 units out); 250 fire
// bolts and 250 arrows in the air over their own shooters, flying straight up so none ends. The
// navigation has the monster benchmark's 50000 static blockers. The sends of the results are not
// part of this (the stream and dispatch benchmarks measure them). Goal: 1 ms per pass.
//
// Beside it, the monster step alone at a constant density (8 scavengers around each player) for
// 1024, 2048 and 4096 monsters: the time per monster stays about flat when the step is linear
// (what still grows is the cache: the records of 4096 monsters outgrow a core's own); and about
// 960 scavengers in one crowd around a single player (one group).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "MonsterBenchSupport.h"
#include "NpcBenchSupport.h"
#include "ProjectileBenchSupport.h"
#include "protocol/combat/ProjectileHits.h"
#include "world/monsters/MonsterSystem.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

using namespace QELMP::Server;
using QELMP::Bench::player_x;
using QELMP::Bench::player_y;
using QELMP::Bench::shared_blocker_map;

namespace {

constexpr int kPlayers = 128;
constexpr int kPlayersChased = 125;
constexpr int kMonstersPerPlayer = 8;
constexpr int kNpcsPerPlayer = 4;
constexpr double kNpcChaseRadius = 3000.0;
constexpr int kProjectilesEach = 250;
constexpr std::uint16_t kScavenger = 1;
constexpr std::uint64_t kStepMs = 16;
constexpr float kPlayerRadius = 35.0f;
constexpr float kPlayerHalfHeight = 90.0f;

std::vector<MonsterPlayerView> monster_views(int players) {
    std::vector<MonsterPlayerView> views;
    for (int p = 0; p < players; ++p) views.push_back({std::uint32_t(p + 1), player_x(p), player_y(p), 0.0f, 1, 0});
    return views;
}

std::vector<NpcPlayerPose> npc_poses() {
    std::vector<NpcPlayerPose> poses;
    for (int p = 0; p < kPlayers; ++p) {
        poses.push_back({std::uint32_t(p + 1), player_x(p), player_y(p), 0, 1, kPlayerRadius, kPlayerHalfHeight, 1, 0});
    }
    return poses;
}

// `per_player` scavengers on rings of 16 around each of the first `players`, 500 units out.
void spawn_monsters(MonsterSystem& monsters, int players, int per_player) {
    for (int p = 0; p < players; ++p) {
        for (int k = 0; k < per_player; ++k) {
            const double radius = 500.0 + (k / 16) * 150.0;
            const double angle = (k % 16) * 3.14159265358979 / 8.0 + (k / 16) * 0.2;
            monsters.spawn({kScavenger, 0, static_cast<float>(player_x(p) + radius * std::cos(angle)),
                            static_cast<float>(player_y(p) + radius * std::sin(angle)), 0.0f, 0.0f, 1, 0, 0},
                           1);
        }
    }
}

void spawn_fighters(NpcSystem& npcs) {
    for (int p = 0; p < kPlayersChased; ++p) {
        for (int k = 0; k < kNpcsPerPlayer; ++k) {
            const double angle = k * 3.14159265358979 / 2.0 + 0.4;
            QELMP::Bench::spawn_fist_fighter(npcs, static_cast<float>(player_x(p) + kNpcChaseRadius * std::cos(angle)),
                                             static_cast<float>(player_y(p) + kNpcChaseRadius * std::sin(angle)),
                                             std::uint32_t(p + 1));
        }
    }
}

// What the projectile steps aim at: the monsters' capsules, then every living NPC's.
void projectile_targets(const MonsterSystem& monsters, const NpcSystem& npcs, std::vector<ActorCapsule>& out) {
    out.clear();
    monsters.append_capsules(out);
    npcs.append_capsules_by_id(out, kProjectileTargetNpc);
}

void mix(std::uint64_t& digest, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) digest = (digest ^ bytes[i]) * 1099511628211ull;
}

template <class T>
void mix_value(std::uint64_t& digest, const T& value) {
    mix(digest, &value, sizeof value);
}

void mix_hits(std::uint64_t& digest, const std::vector<MonsterProjectileHit>& hits) {
    for (const MonsterProjectileHit& hit : hits) {
        mix_value(digest, hit.target_id);
        mix_value(digest, hit.attacker_id);
        mix_value(digest, hit.damage);
    }
}

// Field by field: a capsule has padding.
void mix_capsules(std::uint64_t& digest, const std::vector<ActorCapsule>& capsules) {
    for (const ActorCapsule& c : capsules) {
        mix_value(digest, c.id);
        for (const float v : {c.x, c.y, c.z, c.radius, c.half_height}) mix_value(digest, v);
        mix_value(digest, c.kind);
        mix_value(digest, c.dimension);
    }
}

void mix_npc_records(std::uint64_t& digest, const NpcUpdateResult& result) {
    for (const NpcRecordUpdate& u : result.records) {
        const NpcRecord& r = u.record;
        for (const float v : {r.x, r.y, r.z, r.yaw, r.velocity[0], r.velocity[1], r.velocity[2], r.speed, r.health}) {
            mix_value(digest, v);
        }
        mix_value(digest, r.id);
        mix_value(digest, r.revision);
        mix_value(digest, r.updatedMs);
        mix(digest, r.name.data(), r.name.size());
        mix(digest, r.actionState.data(), r.actionState.size());
        mix_value(digest, u.changed);
        mix_value(digest, u.actionStateChanged);
    }
    digest ^= result.meleeAttacks.size() * 31 + result.interactions.size();
}

struct World {
    MonsterSystem monsters{shared_blocker_map()};
    NpcSystem npcs{shared_blocker_map()};
    MagicReplication magic;
    RangedReplication ranged;
    std::vector<MonsterPlayerView> views = monster_views(kPlayers);
    std::vector<NpcPlayerPose> poses = npc_poses();
    std::vector<ActorCapsule> npc_extra, monster_extra, targets;
    std::uint64_t step_now = 1;
    std::uint64_t spell_now = QELMP::Bench::kStart + 701;
    std::uint64_t arrow_now = 0;
    std::size_t states = 0;
    // A digest of everything the passes report, so that two builds can be shown to agree (off
    // in the timed run: it costs about as much as a step).
    bool digesting = false;
    std::uint64_t digest = 1469598103934665603ull;
    // Seconds spent in each part, for the counters.
    double npc_s = 0.0, monster_s = 0.0, projectile_s = 0.0;

    World() {
        spawn_monsters(monsters, kPlayersChased, kMonstersPerPlayer);
        spawn_fighters(npcs);
        MagicConfig magic_config;
        magic_config.enabled = true;
        magic_config.grantDevelopmentSpells = true;
        magic.init(magic_config);
        magic.set_item_types(&QELMP::Bench::far_reaching());
        QELMP::Bench::launch_fire_bolts(magic, kProjectilesEach);
        RangedConfig ranged_config;
        ranged_config.maxShotsPerSecond = 30;
        ranged.init(ranged_config);
        ranged.set_item_types(&QELMP::Bench::far_reaching());
        arrow_now = QELMP::Bench::shoot_arrows(ranged, kProjectilesEach);
    }

    // One pass with both steps due; the projectiles' clocks move one 1 ms pass on.
    void pass() {
        using Clock = std::chrono::steady_clock;
        const auto seconds = [](Clock::time_point from, Clock::time_point to) {
            return std::chrono::duration<double>(to - from).count();
        };
        const Clock::time_point t0 = Clock::now();
        step_now += kStepMs;
        npc_extra.clear();
        monsters.append_capsules(npc_extra);
        NpcUpdateResult npc_result = npcs.update(step_now, poses, npc_extra);
        const Clock::time_point t1 = Clock::now();
        monster_extra.clear();
        for (const MonsterPlayerView& v : views) {
            monster_extra.push_back({v.id, v.x, v.y, v.z, kPlayerRadius, kPlayerHalfHeight, kColliderKindPlayer, 0});
        }
        npcs.append_capsules(monster_extra);
        const MonsterUpdateResult monster_result = monsters.update(views, step_now, monster_extra);
        states += monster_result.states.size() + npc_result.records.size();
        if (digesting) {
            for (const MonsterStateRecord& state : monster_result.states) {
                mix(digest, state.image.data(), state.image.size());
                mix_value(digest, state.reliable);
            }
            mix_npc_records(digest, npc_result);
        }
        npcs.recycle(std::move(npc_result));
        const Clock::time_point t2 = Clock::now();
        projectile_targets(monsters, npcs, targets);
        if (digesting) mix_capsules(digest, targets);
        benchmark::DoNotOptimize(magic.update(++spell_now, targets.data(), targets.size()));
        const std::vector<MonsterProjectileHit> magic_hits = magic.take_hits();
        benchmark::DoNotOptimize(ranged.update(++arrow_now, targets.data(), targets.size()));
        const std::vector<MonsterProjectileHit> ranged_hits = ranged.take_hits();
        if (digesting) {
            mix_hits(digest, magic_hits);
            mix_hits(digest, ranged_hits);
        }
        const Clock::time_point t3 = Clock::now();
        npc_s += seconds(t0, t1);
        monster_s += seconds(t1, t2);
        projectile_s += seconds(t2, t3);
    }
};

void BM_WorldStepsPass(benchmark::State& state) {
    World world;
    for (int i = 0; i < 60; ++i) world.pass();  // into the chase
    world.states = 0;
    world.npc_s = world.monster_s = world.projectile_s = 0.0;
    for (auto _ : state) world.pass();
    const double per_pass_ms = 1000.0 / double(state.iterations());
    state.counters["npc_ms"] = world.npc_s * per_pass_ms;
    state.counters["monster_ms"] = world.monster_s * per_pass_ms;
    state.counters["projectile_ms"] = world.projectile_s * per_pass_ms;
    state.counters["monsters"] = double(world.monsters.present_count());
    state.counters["npcs"] = double(world.npcs.count());
    state.counters["projectiles"] = double(world.magic.projectile_count() + world.ranged.projectile_count());
    state.counters["states/pass"] = double(world.states) / double(state.iterations());
}
// The bolts live 3.5 s: 60 + 600 passes of 1 ms stay well inside that.
BENCHMARK(BM_WorldStepsPass)->Iterations(600)->Unit(benchmark::kMillisecond);

// The same passes with a digest of every reported state, capsule and hit, untimed: equal digests
// of two builds show that a change kept the results and their order.
void BM_WorldStepsDigest(benchmark::State& state) {
    World world;
    world.digesting = true;
    for (auto _ : state) {
        for (int i = 0; i < 660; ++i) world.pass();
    }
    // 48 bits: a counter is a double.
    state.counters["digest"] = double(world.digest & 0xFFFFFFFFFFFFull);
    state.counters["states/pass"] = double(world.states) / 660.0;
}
BENCHMARK(BM_WorldStepsDigest)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MonsterStepPerMonster(benchmark::State& state) {
    const int players = int(state.range(0)) / kMonstersPerPlayer;
    MonsterSystem monsters(shared_blocker_map());
    spawn_monsters(monsters, players, kMonstersPerPlayer);
    // Players past the first 128 go on further rows of the same spacing.
    const std::vector<MonsterPlayerView> views = monster_views(players);
    std::uint64_t now = 1;
    for (int i = 0; i < 60; ++i) monsters.update(views, now += kStepMs, {});
    for (auto _ : state) benchmark::DoNotOptimize(monsters.update(views, now += kStepMs, {}).states.data());
    state.counters["monsters"] = double(monsters.present_count());
    state.counters["per_monster"] = benchmark::Counter(double(state.iterations()) * double(monsters.present_count()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MonsterStepPerMonster)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// One crowd: every scavenger within 1750 units (inside its aggro radius) of a single player, on a
// grid 100 units apart, so that one group holds about 960 monsters that circle one engaged one
// (over an open navigation: the path searches of the far rings would be all there is to see).
void BM_MonsterStepOneCrowd(benchmark::State& state) {
    MonsterSystem monsters(QELMP::Bench::open_navigation());
    const float cx = player_x(0), cy = player_y(0);
    for (float dx = -1750.0f; dx <= 1750.0f; dx += 100.0f) {
        for (float dy = -1750.0f; dy <= 1750.0f; dy += 100.0f) {
            if (dx * dx + dy * dy > 1750.0f * 1750.0f || (std::fabs(dx) < 150.0f && std::fabs(dy) < 150.0f)) continue;
            monsters.spawn({kScavenger, 0, cx + dx, cy + dy, 0.0f, 0.0f, 1, 0, 0}, 1);
        }
    }
    const std::vector<MonsterPlayerView> views{{1, cx, cy, 0.0f, 1, 0}};
    std::uint64_t now = 1;
    for (int i = 0; i < 60; ++i) monsters.update(views, now += kStepMs, {});
    for (auto _ : state) benchmark::DoNotOptimize(monsters.update(views, now += kStepMs, {}).states.data());
    state.counters["monsters"] = double(monsters.present_count());
    state.counters["per_monster"] = benchmark::Counter(double(state.iterations()) * double(monsters.present_count()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MonsterStepOneCrowd)->Unit(benchmark::kMillisecond);

}  // namespace
