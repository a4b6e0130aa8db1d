// The NPC magic and ranged combat step of every 16 ms NPC step, over the repository's navigation
// artifact with its segment test: 256, 1024 and 8192 NPCs, half of them combat NPCs (bows and
// fire bolt casters in turn) with a target player in range, the other half without a weapon.
// Each iteration is one step 16 ms after the last, so the shots and casts walk their stages and
// the requests reach the handlers as often as they would in a run. The replication objects' own
// step (projectile flight) runs outside the timing. Budget: 1.6 ms at 1024 NPCs (a tenth of the
// step), growing linearly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/npcs/NpcCombatStep.h"
#include "providers/world/ProjectileHitCallbacks.h"
#include "world/magic/MagicReplication.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"
#include "world/ranged/RangedReplication.h"

using namespace QELMP::Server;

namespace {

constexpr int kNpcsPerRow = 64;
constexpr float kNpcSpacing = 100.0f;
constexpr std::size_t kPlayers = 64;
constexpr std::uint64_t kStepMs = 16;

void control(NpcSystem& npcs, std::uint32_t id, NpcControlRequest request) {
    if (!npcs.apply_control_request(id, request, 1)) std::abort();
}

NpcControlRequest of_kind(std::uint32_t kind, float value = 0) {
    NpcControlRequest request;
    request.kind = kind;
    request.value = value;
    request.weaponMode = static_cast<std::int32_t>(value);
    return request;
}

struct CombatWorld {
    std::shared_ptr<MonsterNavigation> navigation = std::make_shared<MonsterNavigation>(MonsterNavigationSettings{});
    std::unique_ptr<NpcSystem> npcs;
    RangedReplication ranged;
    MagicReplication magic;
    NpcCombatStates states = make_npc_combat_states();
    std::vector<NpcPlayerPose> players;
    NpcSegmentTest segment_test;

    explicit CombatWorld(std::size_t count) {
        std::string error;
        if (!navigation->load_artifact(QELMP_NAVIGATION_ARTIFACT, &error)) std::abort();
        npcs = std::make_unique<NpcSystem>(navigation);
        ranged.init(RangedConfig{});
        MagicConfig magic_config;
        magic_config.enabled = true;
        magic.init(magic_config);
        segment_test = make_world_segment_test(*navigation);
        // One player above every 16 rows' middle: every NPC is within 10 script units of one.
        for (std::size_t p = 0; p < kPlayers; ++p) {
            const float x = float(p % 8) * kNpcsPerRow / 8 * kNpcSpacing + 450.0f;
            const float y = float(p / 8) * 16 * kNpcSpacing + 850.0f;
            players.push_back(NpcPlayerPose{std::uint32_t(p + 1), x, y, 0, 1, 45, 90, 1, 0});
        }
        for (std::size_t i = 0; i < count; ++i) spawn(i);
    }

    void spawn(std::size_t i) {
        NpcSpawnRequest request;
        request.ownerResource = "bench";
        request.name = "Archer";
        request.skin = "default";
        request.x = float(i % kNpcsPerRow) * kNpcSpacing;
        request.y = float(i / kNpcsPerRow) * kNpcSpacing;
        const bool combat = i % 2 == 0;
        const bool caster = i % 4 == 2;
        if (combat && !caster) request.weapon = "bow_long_01";
        const auto record = npcs->spawn(request, 1);
        if (!record || !combat) return;
        NpcControlRequest settings = of_kind(NpcControlRequest::kCombatSettings);
        settings.consumeAmmo = 0;
        settings.consumeMana = 0;
        control(*npcs, record->id, settings);
        if (caster) {
            NpcControlRequest spell = of_kind(NpcControlRequest::kSpell);
            spell.spell = 2;  // fire_bolt
            control(*npcs, record->id, spell);
            control(*npcs, record->id, of_kind(NpcControlRequest::kMana, 100));
            control(*npcs, record->id, of_kind(NpcControlRequest::kWeaponMode, kNpcModeMagic));
        } else {
            control(*npcs, record->id, of_kind(NpcControlRequest::kArrows, 100));
            control(*npcs, record->id, of_kind(NpcControlRequest::kWeaponMode, kNpcModeBow));
        }
        NpcControlRequest target = of_kind(NpcControlRequest::kCombatTarget);
        target.target = nearest_player(request.x, request.y);
        control(*npcs, record->id, target);
    }

    std::uint32_t nearest_player(float x, float y) const {
        std::uint32_t best = 0;
        float best_d = 0;
        for (const NpcPlayerPose& p : players) {
            const float d = (p.x - x) * (p.x - x) + (p.y - y) * (p.y - y);
            if (best == 0 || d < best_d) best = p.playerId, best_d = d;
        }
        return best;
    }
};

void BM_NpcCombatStep(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    CombatWorld world(count);
    if (world.npcs->count() != count) {
        state.SkipWithError("not every NPC could be placed");
        return;
    }
    std::uint64_t now = 10000;
    std::size_t requests = 0;
    for (auto _ : state) {
        now += kStepMs;
        const NpcCombatResult result = update_npc_magic_and_ranged(world.states, *world.npcs, world.players,
                                                                   world.ranged, world.magic, now, world.segment_test);
        requests += result.ranged.size() + result.magic.size();
        state.PauseTiming();
        world.ranged.update(now, nullptr, 0);
        world.magic.update(now, nullptr, 0);
        state.ResumeTiming();
    }
    state.counters["results_per_step"] = benchmark::Counter(double(requests) / double(state.iterations()));
    state.counters["projectiles"] = double(world.ranged.projectile_count() + world.magic.projectile_count());
}
BENCHMARK(BM_NpcCombatStep)->Arg(256)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond);

}  // namespace
