// The projectile steps of every main-loop pass:
//   - one magic and one ranged update, each with take_hits and the dispatch of its results to 256
//     real ENet sessions that see no shooter (last argument 0: the step's own work) or every
//     shooter (1: every update goes to all 256), 1 ms apart (a pass), at 100 / 1000 / 4000 live
//     fire bolts and as many arrows, against 500 or 4096 monster capsules and 256 players. The
//     projectiles fly straight up between the players, so every one is tested against every
//     player and capsule each pass and none ends. The sends are discarded untimed.
//     Fire bolts live 3.5 s and a caster casts one per 900 ms, so 4000 of them need 1000
//     casters: that case has 1000 actor records in the magic object (256 otherwise).
//   - both steps as the main loop runs them with no projectile alive, over 4096 monsters and
//     8192 NPCs: the target list is not built.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "LoopbackPlayers.h"
#include "ProjectileBenchSupport.h"
#include "core/foundation/WireId.h"
#include "protocol/combat/MagicGameplay.h"
#include "protocol/combat/MagicResults.h"
#include "protocol/combat/ProjectileHits.h"
#include "protocol/combat/RangedCombat.h"
#include "protocol/combat/RangedResults.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/players/LifeState.h"
#include "world/magic/MagicReplication.h"
#include "world/monsters/MonsterSystem.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"
#include "world/ranged/RangedReplication.h"

using namespace QELMP;
using namespace QELMP::Server;

namespace {

using namespace QELMP::Bench;

constexpr int kPlayers = kShooters;

std::vector<ActorCapsule> monster_capsules(int count) {
    std::vector<ActorCapsule> capsules;
    for (int k = 0; k < count; ++k) {
        capsules.push_back({(std::uint64_t{1} << 33) + 1 + std::uint64_t(k), grid_x(k) + kSpacing / 2,
                            grid_y(k) + kSpacing / 2, 0.0f, 40.0f, 90.0f, 0, 0});
    }
    return capsules;
}

void see_everyone(Bench::LoopbackPlayers& peers, int actors) {
    for (PlayerSession* session : peers.players) {
        session->has_snapshot = true;
        for (int i = 1; i <= actors; ++i) session->streamed_ids.insert(std::uint32_t(i));
    }
}

void BM_ProjectileSteps(benchmark::State& state) {
    const int projectiles = int(state.range(0));
    const std::vector<ActorCapsule> capsules = monster_capsules(int(state.range(1)));
    const bool everyone_sees = state.range(2) != 0;
    Bench::LoopbackPlayers peers;
    if (!peers.connect(kPlayers)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    MagicConfig magic_config;
    magic_config.enabled = true;
    magic_config.grantDevelopmentSpells = true;
    magic_config.maxSnapshotAgeMs = 100000;  // every player stays a target
    MagicReplication magic;
    magic.init(magic_config);
    magic.set_item_types(&far_reaching());
    launch_fire_bolts(magic, projectiles);
    RangedConfig ranged_config;
    ranged_config.maxSnapshotAgeMs = 100000;
    ranged_config.maxShotsPerSecond = 30;
    RangedReplication ranged;
    ranged.init(ranged_config);
    ranged.set_item_types(&far_reaching());
    const std::uint64_t shot_until = shoot_arrows(ranged, projectiles);
    const double launched = double(magic.projectile_count());
    if (everyone_sees) see_everyone(peers, std::max<int>(kPlayers, int(magic.actor_count())));
    // Each object on its own clock: the arrows took longer to shoot.
    std::uint64_t spell_now = kStart + 3051, arrow_now = shot_until;
    std::size_t sent = 0;
    for (auto _ : state) {
        const MagicResults spells = magic.update(++spell_now, capsules.data(), capsules.size());
        benchmark::DoNotOptimize(magic.take_hits());
        dispatch_magic_results(peers.sessions, spells, {});
        const RangedResults arrows = ranged.update(++arrow_now, capsules.data(), capsules.size());
        benchmark::DoNotOptimize(ranged.take_hits());
        dispatch_ranged_results(peers.sessions, arrows, nullptr);
        state.PauseTiming();
        sent += peers.discard_sent();
        state.ResumeTiming();
    }
    state.counters["launched"] = launched;
    state.counters["bolts"] = double(magic.projectile_count());
    state.counters["arrows"] = double(ranged.projectile_count());
    state.counters["sends/pass"] = double(sent) / double(state.iterations());
}

// No projectile ends in the 600 passes: the bolts live 800 ms past the start, the arrows longer.
BENCHMARK(BM_ProjectileSteps)
    ->ArgsProduct({{100, 1000, 4000}, {500, 4096}, {0, 1}})
    ->Iterations(600)
    ->Unit(benchmark::kMillisecond);

void BM_IdleProjectileSteps(benchmark::State& state) {
    Bench::LoopbackPlayers peers;
    if (!peers.connect(kPlayers)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    see_everyone(peers, kPlayers);
    auto navigation = std::make_shared<MonsterNavigation>(MonsterNavigation::make_test_navigation({}, {}));
    MonsterSystem monsters(navigation);
    for (int k = 0; k < int(kMaxMonsters); ++k) {
        monsters.spawn({1, 0, float(k % 64) * 200.0f, float(k / 64) * 200.0f, 0.0f, 0.0f, 0, 0, 0}, 1);
    }
    NpcSystem npcs(navigation);
    for (int k = 0; k < int(kMaxNpcs); ++k) {
        NpcSpawnRequest npc;
        npc.ownerResource = "bench";
        npc.name = "Guard";
        npc.skin = "default";
        npc.x = float(k % 128) * 150.0f;
        npc.y = 20000.0f + float(k / 128) * 150.0f;
        npcs.spawn(npc, 1);
    }
    std::uint32_t progression = 0;
    ReviveSchedule revives;
    const LifeStateServices life{peers.sessions, {}, [] { return std::uint64_t{kStart}; }, progression, revives};
    const MonsterNameplateTable nameplates;
    const ProjectileHitServices hits{
        monsters, &npcs, MonsterAudience{peers.sessions, nameplates, 5000.0}, {}, {}, {}, life, [] {
            return std::uint64_t{kStart};
        }};
    MagicConfig magic_config;
    magic_config.enabled = true;
    MagicReplication magic;
    magic.init(magic_config);
    MagicGameplay spells(MagicServices{peers.sessions, magic, {}, [] { return std::uint64_t{kStart}; }, progression});
    spells.set_projectile_hits(&hits);
    RangedReplication ranged;
    ranged.init({});
    RangedCombat bows(RangedCombatServices{.sessions = peers.sessions, .ranged = ranged});
    bows.set_projectile_hits(&hits);
    for (auto _ : state) {
        spells.run_projectile_step(kStart);
        bows.run_ranged_step(kStart);
    }
    state.counters["monsters"] = double(monsters.present_count());
    state.counters["npcs"] = double(npcs.count());
}
BENCHMARK(BM_IdleProjectileSteps)->Unit(benchmark::kMicrosecond);

}  // namespace
