// The per-player part of the world upkeep of every main-loop pass (the paced bootstrap) over N
// admitted players on real loopback peers: idle (nothing queued), and with every player in the
// middle of a 150-object, 16384-drop bootstrap (each pass sends its 96 packets: the last 50
// objects and 46 drops). What a pass queues is discarded untimed. The idle budget at 1000
// players is 1 % of the 16 ms step, 160 us.
#include <benchmark/benchmark.h>

#include <vector>

#include "LoopbackPlayers.h"
#include "core/WorldBootstrap.h"
#include "core/WireId.h"
#include "protocol/WorldObjectStates.h"
#include "world/WorldItemDropTable.h"

using namespace QELMP;

namespace {

constexpr std::size_t kObjects = 150;
constexpr std::size_t kObjectsAlreadySent = 100;

void BM_WorldUpkeep(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool bootstrapping = state.range(1) != 0;
    Bench::LoopbackPlayers players;
    if (!players.connect(count)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    Server::WorldObjectStates objects;
    Server::WorldItemDropTable drops;
    const Server::PendingWorldItemDropTable pending;
    std::vector<std::uint64_t> object_ids, drop_ids;
    if (bootstrapping) {
        for (std::uint64_t id = 1; id <= kObjects; ++id) {
            objects.states[id] = Net::WorldObjectStatePacket{};
            object_ids.push_back(id);
        }
        for (std::size_t i = 0; i < Server::kMaxLiveWorldItemDrops; ++i) {
            const auto image = drops.spawn({Server::wire_id("itfo_apple"), 1, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0}, 1);
            drop_ids.push_back(image->read<std::uint64_t, Server::WorldItemDropField::kDropId>());
        }
        for (Server::PlayerSession* session : players.players) {
            session->bootstrap.world_object_ids = object_ids;
            session->bootstrap.drop_ids = drop_ids;
        }
    }
    std::size_t sent = 0;
    for (auto _ : state) {
        Server::run_world_bootstrap(players.sessions, objects, &drops, pending, Bench::steady_ms());
        state.PauseTiming();
        sent += players.discard_sent();
        for (Server::PlayerSession* session : players.players) {
            session->bootstrap.next_world_object = bootstrapping ? kObjectsAlreadySent : 0;
            session->bootstrap.next_drop = 0;
        }
        state.ResumeTiming();
    }
    state.counters["sent_per_pass"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_WorldUpkeep)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->ArgNames({"players", "bootstrap"})
    ->Unit(benchmark::kMicrosecond);
