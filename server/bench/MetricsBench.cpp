// The metrics endpoint's two costs: the main loop's publish of the figures that need the game
// state (200 joined players on real ENet peers), and one scrape's rendering on the endpoint's
// worker with 20 resources' figures registered.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "LoopbackPlayers.h"
#include "core/foundation/Metrics.h"
#include "core/metrics/MetricsPublish.h"
#include "core/metrics/MetricsRender.h"
#include "providers/host/ServerParts.h"

namespace {

using namespace QELMP;

void BM_MetricsPublish(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Bench::LoopbackPlayers players;
    if (!players.connect(count)) {
        state.SkipWithError("loopback peers did not connect");
        return;
    }
    // Declared after `players` and before the publisher, so it is destroyed before the loopback
    // peers its sessions were made from, and outlives the publisher built over it.
    Server::ServerParts parts;
    parts.max_players = static_cast<std::int32_t>(count);
    // The connected sessions belong to `players`, not to `parts`, so each one gets a counterpart
    // here, found by the same peer and given the same id, already marked joined.
    for (Server::PlayerSession* player : players.players) {
        Server::PlayerSession& session = parts.sessions.find_or_create(player->peer);
        session.player_id = player->player_id;
        session.joined = true;
    }
    Server::MetricsPublisher publisher(parts, *players.server);
    for (auto _ : state) publisher.publish();
    // One publish counts as `count` items, so the rate is per player: 10 passes over 200 players
    // report 2000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_MetricsPublish)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_MetricsRender(benchmark::State& state) {
    // Holds a reference to every registered resource's figures until the timed loop is over.
    std::vector<std::shared_ptr<Server::Metrics::ScriptResourceFigures>> resources;
    for (int i = 0; i < state.range(0); ++i) {
        resources.push_back(Server::Metrics::register_script_resource("resource_" + std::to_string(i)));
        Server::Metrics::set(resources.back()->heapBytes, 1 << 20);
    }
    // Overwritten on each pass rather than summed, so the counter reports the size of the last
    // rendered text.
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = Server::Metrics::render_metrics({.gamePort = 7777, .processStartSeconds = 1.0});
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsRender)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
