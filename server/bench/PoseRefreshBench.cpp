// The magic and ranged pose refreshes of one main-loop pass over N joined players whose inputs did
// not change since the last pass: fresh characters, standing still. The pass runs the projectile
// step's sweeps, which visit only marked sessions (and every session at the backstop's period).
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <vector>

#include "BenchSupport.h"
#include "JoinedPlayers.h"
#include "protocol/combat/MagicPosition.h"
#include "protocol/combat/RangedCombat.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/players/Progression.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/magic/MagicReplication.h"

using namespace QELMP;

namespace {

struct IdleCrowd {
    std::vector<ENetPeer> peers;
    Server::PlayerSessionMap sessions;
    Server::MagicReplication magic;
    Server::RangedReplication ranged;
    Server::RangedCombat combat{Server::RangedCombatServices{
        .sessions = sessions, .ranged = ranged, .trigger_server_event = {}, .send_client_event = {}}};

    IdleCrowd(const Server::ItemTypeRegistry& registry, std::size_t players) : peers(players) {
        magic.init({});
        ranged.init({});
        const std::uint64_t now = Bench::steady_ms();
        for (std::size_t i = 0; i < players; ++i) {
            Server::PlayerSession& session = sessions.find_or_create(&peers[i]);
            Bench::join_bench_player(session, static_cast<std::uint32_t>(i + 1), registry, now);
            session.snapshot.set(Net::PlayerMovementPacket::x, static_cast<float>(i));
            Server::set_stat(session.state_images.progression, Server::kStatHealth, 100.0f);
            Server::set_stat(session.state_images.progression, Server::kStatMaxHealth, 100.0f);
            Server::fill_item_stats_defaults(session.state_images.progression, {}, nullptr);
        }
    }

    void refresh() {
        const std::uint64_t now = Bench::steady_ms();
        Server::sweep_magic_positions(magic, sessions, now, changed);
        combat.sweep_ranged_positions(now);
    }

    std::vector<std::uint32_t> changed;
};

void BM_PoseRefreshIdle(benchmark::State& state) {
    static const Server::ItemTypeRegistry registry = Server::ItemTypeRegistry::build(false);
    IdleCrowd crowd(registry, static_cast<std::size_t>(state.range(0)));
    for (int i = 0; i < 3; ++i) crowd.refresh();  // settled: the gates need two runs
    for (auto _ : state) {
        crowd.refresh();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// As the server sees it: the relay's traffic between two passes evicts what the refreshes read.
// The eviction (writing a buffer larger than the caches) runs outside the timing.
void BM_PoseRefreshIdleCold(benchmark::State& state) {
    static const Server::ItemTypeRegistry registry = Server::ItemTypeRegistry::build(false);
    IdleCrowd crowd(registry, static_cast<std::size_t>(state.range(0)));
    for (int i = 0; i < 3; ++i) crowd.refresh();
    std::vector<std::uint8_t> evictor(std::size_t{8} << 20);
    std::uint8_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < evictor.size(); i += 64) evictor[i] = round;
        ++round;
        benchmark::ClobberMemory();
        state.ResumeTiming();
        crowd.refresh();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// A pass after some of the players moved: their snapshots are stored anew (with their marks), as
// a crowd's movement reports are between two passes (at a crowd of 140, about 2 a pass).
void BM_PoseRefreshMoving(benchmark::State& state) {
    static const Server::ItemTypeRegistry registry = Server::ItemTypeRegistry::build(false);
    const auto players = static_cast<std::size_t>(state.range(0));
    const auto moving = static_cast<std::size_t>(state.range(1));
    IdleCrowd crowd(registry, players);
    for (int i = 0; i < 3; ++i) crowd.refresh();
    std::vector<Server::PlayerSession*> sessions;
    for (Server::PlayerSession& session : crowd.sessions) sessions.push_back(&session);
    std::size_t next = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < moving; ++i) {
            Server::PlayerSession& session = *sessions[next];
            next = (next + 1) % players;
            session.snapshot_ms += 16;
            session.mark_pose();
        }
        crowd.refresh();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PoseRefreshIdle)->Arg(140)->Unit(benchmark::kMicrosecond);
// A fixed count: the eviction outside the timing is far longer than the timed pass.
BENCHMARK(BM_PoseRefreshIdleCold)->Arg(140)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoseRefreshMoving)->Args({140, 2})->Args({140, 8})->Unit(benchmark::kMicrosecond);
