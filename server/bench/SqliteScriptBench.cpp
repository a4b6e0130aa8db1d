// A resource's script on the SQLite backend, through the real script runtime and database
// service: 10,000 single-row inserts, each its own dbExec, inside one transaction; and 10,000
// point selects by key, each a dbQuery with a callback, all submitted at once; and the same
// selects with at most kBoundedInFlight of them in flight, each callback submitting the next
// (as Python runs one at a time, its point-select figure is the reference for both). The
// runtime's tick runs once a millisecond, as the main loop's ENet wait leaves it, and delivers
// the results.
//
// The time of a run is the process's CPU time (the main thread and the database worker): on
// one core the main thread sleeps between ticks while the worker has nothing left, and other
// programs take the core as well; neither is a cost of the statements. "wall_ms" gives the real
// time of a run beside it, "main_us" and "worker_us" the CPU time per statement of each thread.
// BM_SqliteDirectPointSelects runs the selects on one backend connection alone.
// server/bench/sqlite_python_reference.py runs the same statements through Python's sqlite3 on
// the same kind of file and prints its CPU time too; compare both pinned to one core:
//
//   taskset -c 3 build-bench/server/bench/qelmp_bench --benchmark_filter=SqliteScript
//   taskset -c 3 /usr/bin/python3 server/bench/sqlite_python_reference.py
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "scripting/runtime/ResourceManifest.h"
#include "scripting/runtime/ScriptRuntime.h"
#include "services/database/DatabaseService.h"
#include "services/database/SqliteFiles.h"
#include "support/RecordingScriptHost.h"

using namespace QELMP::Server;
using QELMP::Server::Testing::RecordingScriptHost;

namespace {

constexpr int kStatements = 10000;
// Statements in flight at once in the bounded selects: few enough that their records, results
// and Lua values stay in the caches, where 10,000 at once pass through them several times.
constexpr int kBoundedInFlight = 64;

// The recording host without its record of every event client look-up: one string per
// callback would grow with the statements, a cost the server's own host does not have.
class BenchHost : public RecordingScriptHost {
public:
    std::uint32_t get_event_client() override { return 0; }
};

// The statements are those of the Python reference, word for word.
constexpr const char* kScript = R"LUA(
local db = dbConnect("sqlite", "bench.db")
local done, target, next_key = 0, 0, 0
local function finished() print("bench done") end
dbExec(db, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)")
addEventHandler("benchInserts", root, function(count)
    dbExec(db, "BEGIN")
    for _ = 1, count do
        next_key = next_key + 1
        dbExec(db, "INSERT INTO t (k, v) VALUES (?, ?)", next_key, "value " .. next_key)
    end
    dbQuery(finished, db, "COMMIT")
end)
local function selected(q)
    if dbPoll(q)[1] then done = done + 1 end
    if done == target then finished() end
end
addEventHandler("benchSelects", root, function(count)
    done, target = 0, count
    for key = 1, count do dbQuery(selected, db, "SELECT v FROM t WHERE k = ?", key) end
end)
local next_bounded = 0
local function selected_bounded(q)
    if dbPoll(q)[1] then done = done + 1 end
    if next_bounded <= target then
        dbQuery(selected_bounded, db, "SELECT v FROM t WHERE k = ?", next_bounded)
        next_bounded = next_bounded + 1
    end
    if done == target then finished() end
end
addEventHandler("benchBoundedSelects", root, function(count, in_flight)
    done, target = 0, count
    next_bounded = math.min(count, in_flight) + 1
    for key = 1, next_bounded - 1 do dbQuery(selected_bounded, db, "SELECT v FROM t WHERE k = ?", key) end
end)
)LUA";

double clock_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds of one run: of the whole process's CPU, of the main thread's and of the clock.
struct RunTimes {
    double process = 0;
    double main = 0;
    double wall = 0;
};

// A scratch resource folder with the script, the service and a started runtime.
class ScriptBench {
public:
    ScriptBench() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelmp-sqlite-bench-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        std::ofstream(folder_ / "server.lua") << kScript;
        DatabaseServiceConfig config;
        config.workerThreads = 1;
        config.maxPendingQueriesPerResource = 2 * kStatements;
        service_ = std::make_unique<DatabaseService>(config);
        service_->start();
        ResourceManifest manifest;
        manifest.name = "bench";
        manifest.folder = folder_.string();
        manifest.scripts.push_back({"server.lua", ScriptKind::server, true});
        ScriptRuntimeLimits limits;
        limits.instruction_limit = 100000000;
        limits.timeout_ms = 60000;
        runtime_ = std::make_unique<ScriptRuntime>(manifest, host_, service_.get(), nullptr, nullptr, limits);
        started_ = runtime_->start();
    }
    ~ScriptBench() {
        runtime_.reset();
        service_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    bool started() const { return started_; }

    // Raises the event, then ticks until the script says it is done.
    RunTimes run(const char* event) {
        host_.log.clear();
        const RunTimes before{clock_seconds(CLOCK_PROCESS_CPUTIME_ID), clock_seconds(CLOCK_THREAD_CPUTIME_ID),
                              clock_seconds(CLOCK_MONOTONIC)};
        runtime_->dispatch_event(event,
                                 {ScriptValue::from_integer(kStatements), ScriptValue::from_integer(kBoundedInFlight)},
                                 "server");
        while (!said_done()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            runtime_->tick(QELMP::Bench::steady_ms());
        }
        return RunTimes{clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - before.process,
                        clock_seconds(CLOCK_THREAD_CPUTIME_ID) - before.main,
                        clock_seconds(CLOCK_MONOTONIC) - before.wall};
    }

private:
    bool said_done() const {
        for (const auto& entry : host_.log) {
            if (entry.message == "bench done") return true;
        }
        return false;
    }

    std::filesystem::path folder_;
    BenchHost host_;
    std::unique_ptr<DatabaseService> service_;
    std::unique_ptr<ScriptRuntime> runtime_;
    bool started_ = false;
};

void run_bench(benchmark::State& state, const char* event, bool fill_first) {
    const QELMP::Bench::QuietStdout quiet;  // the service's own lines
    ScriptBench bench;
    if (!bench.started()) return state.SkipWithError("the bench resource did not start");
    if (fill_first) bench.run("benchInserts");
    RunTimes total;
    for (auto _ : state) {
        const RunTimes times = bench.run(event);
        state.SetIterationTime(times.process);
        total.process += times.process;
        total.main += times.main;
        total.wall += times.wall;
    }
    const double statements = static_cast<double>(state.iterations() * kStatements);
    state.SetItemsProcessed(state.iterations() * kStatements);
    state.counters["main_us"] = total.main * 1e6 / statements;
    state.counters["worker_us"] = (total.process - total.main) * 1e6 / statements;
    state.counters["wall_ms"] = total.wall * 1e3 / static_cast<double>(state.iterations());
}

void BM_SqliteScriptInserts(benchmark::State& state) { run_bench(state, "benchInserts", false); }
void BM_SqliteScriptPointSelects(benchmark::State& state) { run_bench(state, "benchSelects", true); }
void BM_SqliteScriptBoundedPointSelects(benchmark::State& state) { run_bench(state, "benchBoundedSelects", true); }

}  // namespace

BENCHMARK(BM_SqliteScriptInserts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_SqliteScriptPointSelects)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_SqliteScriptBoundedPointSelects)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

namespace {

// The backend alone on this thread: the same point selects through one SqliteConnection, without
// the service or Lua, for telling the backend's share from the hand-over's.
void BM_SqliteDirectPointSelects(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelmp-sqlite-bench-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    DatabaseServiceConfig config;
    std::string error;
    install_sqlite_file_confinement(error);
    DatabaseConnectionOptions options;
    parse_sqlite_connection_options("direct.db", "", folder, config, options, error);
    DatabaseError open_error;
    auto connection = open_sqlite_connection(options, open_error);
    if (!connection) return state.SkipWithError(open_error.message.c_str());
    connection->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)", {}, config);
    connection->execute("BEGIN", {}, config);
    for (std::int64_t k = 1; k <= kStatements; ++k) {
        connection->execute("INSERT INTO t (k, v) VALUES (?, ?)", {DatabaseValue{k}, DatabaseValue{"value"}}, config);
    }
    connection->execute("COMMIT", {}, config);
    for (auto _ : state) {
        for (std::int64_t k = 1; k <= kStatements; ++k) {
            DatabaseResult result = connection->execute("SELECT v FROM t WHERE k = ?", {DatabaseValue{k}}, config);
            if (!result.ok || result.rows.size() != 1) return state.SkipWithError(result.error.message.c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * kStatements);
    connection.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

BENCHMARK(BM_SqliteDirectPointSelects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
