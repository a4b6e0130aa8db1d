// Prepared SELECTs with one bound integer on the MariaDB of scripts/test-mariadb.sh: straight
// through one backend connection on one thread, and through the database service over 1, 4 and
// 8 connections with 8 workers. The service runs submit all, then poll and free, in two ways:
// "Blocking" waits in poll for each statement in turn; "Ticked" does what the script runtime
// does, once a millisecond taking the finished statements, polling each without a wait and
// freeing it. "main_us" is the main thread's own CPU time per statement. Skipped with a message
// when the server is not there:
//
//   (cd build-test && ../scripts/test-mariadb.sh server/bench/qelmp_bench --benchmark_filter=Database)
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "services/database/DatabaseService.h"

using namespace QELMP::Server;

namespace {

constexpr int kStatements = 1000;
constexpr const char* kStatement = "SELECT ?";

std::optional<DatabaseConnectionOptions> test_server() {
    const char* host = std::getenv("QELMP_TEST_MYSQL_HOST");
    const char* port = std::getenv("QELMP_TEST_MYSQL_PLAIN_PORT");
    const char* database = std::getenv("QELMP_TEST_MYSQL_DATABASE");
    const char* user = std::getenv("QELMP_TEST_MYSQL_USER");
    const char* password = std::getenv("QELMP_TEST_MYSQL_PASSWORD");
    if (!host || !port || !database || !user || !password) return std::nullopt;
    DatabaseConnectionOptions options;
    options.host = host;
    options.port = static_cast<std::uint16_t>(std::atoi(port));
    options.database = database;
    options.user = user;
    options.password = password;
    options.tls_mode = kTlsModeOff;
    return options;
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_DatabaseDirectExecute(benchmark::State& state) {
    const auto options = test_server();
    if (!options) return state.SkipWithError("no MariaDB: run through scripts/test-mariadb.sh");
    DatabaseError error;
    const auto connection = open_mysql_connection(*options, error);
    if (!connection) return state.SkipWithError(error.message.c_str());
    const DatabaseServiceConfig config;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < kStatements; ++i) {
            DatabaseResult result = connection->execute(kStatement, {DatabaseValue{i}}, config);
            if (!result.ok) return state.SkipWithError(result.error.message.c_str());
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(state.iterations() * kStatements);
}

// Starts the service and connects state.range(0) links; false (the benchmark skipped) on failure.
bool open_links(benchmark::State& state, DatabaseService& service, std::uint64_t owner,
                std::vector<DatabaseConnectionHandle>& links) {
    const auto options = test_server();
    if (!options) {
        state.SkipWithError("no MariaDB: run through scripts/test-mariadb.sh");
        return false;
    }
    if (!service.start()) {
        state.SkipWithError("the database service did not start");
        return false;
    }
    std::string error;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        const auto link = service.connect(owner, *options, error);
        if (!link) {
            state.SkipWithError(error.c_str());
            return false;
        }
        links.push_back(*link);
    }
    return true;
}

DatabaseServiceConfig bench_config() {
    DatabaseServiceConfig config;
    config.workerThreads = 8;
    config.maxPendingQueriesPerResource = kStatements;
    return config;
}

// Spreads the statements over the links in turn.
bool submit_all(benchmark::State& state, DatabaseService& service, std::uint64_t owner,
                const std::vector<DatabaseConnectionHandle>& links, std::vector<DatabaseQueryHandle>& queries) {
    std::string error;
    queries.clear();
    for (std::int64_t i = 0; i < kStatements; ++i) {
        const auto query = service.submit_query(owner, links[static_cast<std::size_t>(i) % links.size()], kStatement,
                                                {DatabaseValue{i}}, error);
        if (!query) {
            state.SkipWithError(error.c_str());
            return false;
        }
        queries.push_back(*query);
    }
    return true;
}

bool take_result(benchmark::State& state, DatabaseService& service, std::uint64_t owner, DatabaseQueryHandle query,
                 std::int64_t timeout_ms) {
    DatabaseQueryPoll poll = service.poll_query(owner, query, timeout_ms);
    if (poll.state != DatabaseQueryPollState::done || !poll.result->ok) {
        state.SkipWithError("a statement did not finish");
        return false;
    }
    benchmark::DoNotOptimize(poll);
    service.free_query(owner, query);
    return true;
}

// One pass per iteration: submit every statement, then `collect` polls and frees them all
// (false: the benchmark was skipped). Counts the main thread's CPU time of the passes.
template <typename Collect>
void run_passes(benchmark::State& state, Collect collect) {
    const QELMP::Bench::QuietStdout quiet;  // the service's ready and stopped lines
    DatabaseService service(bench_config());
    const std::uint64_t owner = service.register_owner("bench");
    std::vector<DatabaseConnectionHandle> links;
    if (!open_links(state, service, owner, links)) return;
    std::vector<DatabaseQueryHandle> queries;
    double main_cpu = 0;
    for (auto _ : state) {
        const double cpu_before = thread_cpu_seconds();
        if (!submit_all(state, service, owner, links, queries)) return;
        if (!collect(service, owner, queries)) return;
        main_cpu += thread_cpu_seconds() - cpu_before;
    }
    state.SetItemsProcessed(state.iterations() * kStatements);
    state.counters["main_us"] = main_cpu * 1e6 / static_cast<double>(state.iterations() * kStatements);
}

void BM_DatabaseServiceBlocking(benchmark::State& state) {
    run_passes(state, [&state](DatabaseService& service, std::uint64_t owner,
                               const std::vector<DatabaseQueryHandle>& queries) {
        for (const DatabaseQueryHandle query : queries) {
            if (!take_result(state, service, owner, query, 10000)) return false;
        }
        std::vector<CompletedDatabaseQuery> ignored;
        service.take_completed_queries(owner, ignored);
        return true;
    });
}

void BM_DatabaseServiceTicked(benchmark::State& state) {
    run_passes(state, [&state](DatabaseService& service, std::uint64_t owner,
                               const std::vector<DatabaseQueryHandle>& queries) {
        std::vector<CompletedDatabaseQuery> completed;
        for (std::size_t left = queries.size(); left > 0;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            service.take_completed_queries(owner, completed);
            for (const CompletedDatabaseQuery& done : completed) {
                if (!take_result(state, service, owner, done.query, 0)) return false;
                --left;
            }
        }
        return true;
    });
}

}  // namespace

BENCHMARK(BM_DatabaseDirectExecute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DatabaseServiceBlocking)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DatabaseServiceTicked)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
