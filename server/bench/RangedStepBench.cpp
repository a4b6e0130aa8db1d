// The ranged step of every main-loop pass over N joined players who each hold a drawn bow: their
// poses taken afresh from the sessions (health, attributes, protections and talents), the draw
// timers, and the dispatch of what they answer (nothing here: no timer is due).
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <vector>

#include "BenchSupport.h"
#include "JoinedPlayers.h"
#include "core/foundation/WireId.h"
#include "protocol/combat/RangedCombat.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/sessions/PlayerSession.h"

using namespace QELMP;

namespace {

void BM_RangedStep(benchmark::State& state) {
    const auto players = static_cast<std::size_t>(state.range(0));
    static const Server::ItemTypeRegistry registry = Server::ItemTypeRegistry::build(false);
    std::vector<ENetPeer> peers(players);
    Server::PlayerSessionMap sessions;
    Server::RangedReplication ranged;
    ranged.init({});
    Server::RangedCombat combat(Server::RangedCombatServices{.sessions = sessions, .ranged = ranged});
    const std::uint64_t now = Bench::steady_ms();
    for (std::size_t i = 0; i < players; ++i) {
        Server::PlayerSession& session = sessions.find_or_create(&peers[i]);
        Bench::join_bench_player(session, static_cast<std::uint32_t>(i + 1), registry, now);
        session.armor_code = "guard";
        ranged.set_weapon_state(session.player_id, 7, Server::wire_id("bow_long_01"), true, now);
    }
    for (auto _ : state) {
        combat.run_ranged_step(now);
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_RangedStep)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
