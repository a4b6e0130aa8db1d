// The per-session upkeep of every main-loop pass over N admitted players on real loopback peers,
// wired as the server wires it (the consumable uses, the queued-disconnection check, the position
// commands): every player idle, nothing due, which is what a crowd's passes are made of.
#include <benchmark/benchmark.h>

#include <unordered_set>

#include "LoopbackPlayers.h"
#include "core/sessions/SessionUpkeep.h"
#include "protocol/items/ConsumableUse.h"
#include "protocol/movement/MovementIntake.h"

using namespace QELMP;

namespace {

void BM_SessionUpkeepIdle(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Bench::LoopbackPlayers players;
    if (!players.connect(count)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    const std::uint64_t now = 1'000'000;
    for (Server::PlayerSession* session : players.players) session->last_packet_ms = now - 16;

    std::uint32_t progression_counter = 0;
    Server::ConsumableUses uses{Server::ConsumableServices{.sessions = players.sessions,
                                                           .trigger_server_event = {},
                                                           .send_inventory_set = {},
                                                           .progression_counter = progression_counter}};
    std::unordered_set<std::uint32_t> disconnecting;
    Server::MovementContext movement;
    movement.is_disconnecting = [&disconnecting](std::uint32_t id) { return disconnecting.contains(id); };

    Server::SessionUpkeepServices services;
    services.movement = &movement;
    services.is_disconnecting = movement.is_disconnecting;
    services.expire_consumable_use = [&uses](Server::PlayerSession& session, std::uint64_t at) {
        uses.expire_consumable_use(session, at);
    };
    services.run_consumable_effect_ticks = [&uses](Server::PlayerSession& session, std::uint64_t at, std::size_t max) {
        uses.run_consumable_effect_ticks(session, at, max);
    };
    services.handle_player_quit = [](ENetPeer*) { return 0u; };

    for (auto _ : state) {
        Server::run_session_upkeep(players.sessions, services, now);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_SessionUpkeepIdle)->Arg(140)->Arg(1000);

}  // namespace
