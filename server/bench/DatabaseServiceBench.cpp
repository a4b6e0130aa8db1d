// Prepared SELECTs with one bound integer on the MariaDB of scripts/test-mariadb.sh: straight
// through one backend connection on one thread, and through the database service (submit all,
// then poll and free each) over 1, 4 and 8 connections with 8 workers. "main_us" is the main
// thread's own CPU time per statement. Skipped with a message when the server is not there:
//
//   (cd build-test && ../scripts/test-mariadb.sh server/bench/qelmp_bench --benchmark_filter=Database)
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/DatabaseService.h"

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

void BM_DatabaseServiceExecute(benchmark::State& state) {
    const auto options = test_server();
    if (!options) return state.SkipWithError("no MariaDB: run through scripts/test-mariadb.sh");
    DatabaseServiceConfig config;
    config.workerThreads = 8;
    config.maxPendingQueriesPerResource = kStatements;
    DatabaseService service(config);
    if (!service.start()) return state.SkipWithError("the database service did not start");
    const std::uint64_t owner = service.register_owner("bench");
    std::vector<DatabaseConnectionHandle> links;
    std::string error;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        const auto link = service.connect(owner, *options, error);
        if (!link) return state.SkipWithError(error.c_str());
        links.push_back(*link);
    }
    std::vector<DatabaseQueryHandle> queries(kStatements);
    double main_cpu = 0;
    for (auto _ : state) {
        const double cpu_before = thread_cpu_seconds();
        for (std::int64_t i = 0; i < kStatements; ++i) {
            const auto query = service.submit_query(owner, links[static_cast<std::size_t>(i) % links.size()],
                                                    kStatement, {DatabaseValue{i}}, error);
            if (!query) return state.SkipWithError(error.c_str());
            queries[static_cast<std::size_t>(i)] = *query;
        }
        for (const DatabaseQueryHandle query : queries) {
            DatabaseQueryPoll poll = service.poll_query(owner, query, 10000);
            if (poll.state != DatabaseQueryPollState::done || !poll.result.ok) {
                return state.SkipWithError("a statement did not finish");
            }
            benchmark::DoNotOptimize(poll);
            service.free_query(owner, query);
        }
        service.take_completed_queries(owner);
        main_cpu += thread_cpu_seconds() - cpu_before;
    }
    state.SetItemsProcessed(state.iterations() * kStatements);
    state.counters["main_us"] = main_cpu * 1e6 / static_cast<double>(state.iterations() * kStatements);
}

}  // namespace

BENCHMARK(BM_DatabaseDirectExecute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DatabaseServiceExecute)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
