// The web admin panel's share of the main loop: one pass's call into its live side (the figure
// sample when due, the log inbox, the streams' check each second, the players list for joins and
// leaves) with 200 players, 20 resources' figures and 5 open dashboards, averaged over passes a
// millisecond apart so that the once-a-second and once-in-10-s work is counted at its rate.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "admission/webadmin/WebAdmin.h"
#include "admission/webadmin/WebAdminLive.h"
#include "core/foundation/HttpEventStream.h"
#include "core/foundation/Metrics.h"

namespace {

using namespace QELMP;

void BM_WebAdminLivePass(benchmark::State& state) {
    std::vector<std::shared_ptr<Server::Metrics::ScriptResourceFigures>> resources;
    for (int i = 0; i < 20; ++i)
        resources.push_back(Server::Metrics::register_script_resource("bench" + std::to_string(i)));
    std::vector<Server::WebPlayerRow> rows;
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(state.range(0)); ++i) {
        rows.push_back(
            Server::WebPlayerRow{.id = i, .name = "Player" + std::to_string(i), .pingMs = 30, .dimension = 0});
    }
    const std::function<std::vector<Server::WebPlayerRow>()> players = [&rows] { return rows; };
    const Server::WebAdminLive::SessionCheck check = [](const std::string&, const std::string&,
                                                        Server::WebStreamRights&) { return true; };
    Server::WebAdminLive live(Server::kFigureSampleIntervalMs);
    std::vector<std::shared_ptr<Server::HttpEventStream>> streams;
    const Server::WebStreamRights all{.figures = true, .players = true, .console = true};
    for (int i = 0; i < 5; ++i) {
        streams.push_back(std::make_shared<Server::HttpEventStream>(Server::kWebAdminStreamQueueBytes));
        live.add_stream(streams.back(), "token" + std::to_string(i), "bench", all, rows);
    }
    std::uint64_t nowMs = 1000000;
    std::string drained;
    for (auto _ : state) {
        live.run(++nowMs, players, check);
        // What the front end's thread does: takes what was pushed.
        if (nowMs % 1000 == 0) {
            state.PauseTiming();
            for (auto& stream : streams) {
                drained.clear();
                stream->take(drained);
            }
            state.ResumeTiming();
        }
    }
    state.counters["passes"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_WebAdminLivePass)->Arg(200)->Unit(benchmark::kNanosecond)->Iterations(600000);

}  // namespace
