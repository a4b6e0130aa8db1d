// What one call of SQLite's own functions costs per byte of a long value, the figure the value
// limit of a script's connection rests on (SqliteGuards.cpp): the call cannot be interrupted
// while it runs, so the longest value times the slowest function's cost per byte is how far one
// call can run past the read time-out. Each case runs `SELECT length(f(?1))` on an in-memory
// database with ?1 a 256 KiB text or blob; bytes_per_second counts the bytes of ?1, so
// 1 / bytes_per_second is the cost per byte of the value handed in.
//
//   build/server/bench/qelmp_bench --benchmark_filter=SqliteValueFunction
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

namespace {

constexpr int kValueBytes = 256 * 1024;

struct Case {
    const char* sql;
    bool blob;
};

// Text functions, the blob to text conversions and the functions that build a value from a length.
constexpr Case kCases[] = {
    {"SELECT length(hex(?1))", true},
    {"SELECT length(quote(?1))", true},
    {"SELECT length(upper(?1))", false},
    {"SELECT length(lower(?1))", false},
    {"SELECT length(quote(?1))", false},
    {"SELECT length(printf('%q', ?1))", false},
    {"SELECT length(printf('%w', ?1))", false},
    {"SELECT length(json_quote(?1))", false},
    {"SELECT length(json_array(?1))", false},
    {"SELECT length(substr(?1, 2))", false},
    {"SELECT length(substr(?1, -1))", false},
    {"SELECT length(?1)", false},
    {"SELECT length(?1 || ?1)", false},
    {"SELECT length(CAST(?1 AS BLOB))", false},
    {"SELECT length(json(json_array(?1)))", false},
    {"SELECT length(randomblob(length(?1)))", true},
    {"SELECT length(hex(zeroblob(length(?1) / 2)))", true},
    {"SELECT length(printf('%.*c', length(?1), 'x'))", true},
    {"SELECT length(soundex(?1))", false},
    {"SELECT length(char(unicode(?1)))", false},
};

void BM_SqliteValueFunction(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, c.sql, -1, &stmt, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_close(db);
        return;
    }
    state.SetLabel(std::string(c.sql) + (c.blob ? " (blob)" : " (text)"));
    const std::string value(kValueBytes, 'a');
    if (c.blob) {
        sqlite3_bind_blob(stmt, 1, value.data(), kValueBytes, SQLITE_STATIC);
    } else {
        sqlite3_bind_text(stmt, 1, value.data(), kValueBytes, SQLITE_STATIC);
    }
    for (auto _ : state) {
        sqlite3_step(stmt);
        benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
        sqlite3_reset(stmt);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kValueBytes);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteValueFunction)->DenseRange(0, static_cast<int>(std::size(kCases)) - 1);

// The price of looking at the clock every N virtual machine steps, the way a script's
// connection looks at its read deadline, on a scan of 100,000 rows (N = 0: no look at all).
int look_at_clock(void* deadline) {
    return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

void BM_SqliteDeadlineLooks(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE TABLE t (x INTEGER); INSERT INTO t WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                 "FROM c WHERE i < 100000) SELECT i FROM c",
                 nullptr, nullptr, nullptr);
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (state.range(0) > 0) sqlite3_progress_handler(db, static_cast<int>(state.range(0)), look_at_clock, &deadline);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE x % 7 = 1", -1, &stmt, nullptr);
    for (auto _ : state) {
        sqlite3_step(stmt);
        benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteDeadlineLooks)->Arg(0)->Arg(10)->Arg(100);

}  // namespace
