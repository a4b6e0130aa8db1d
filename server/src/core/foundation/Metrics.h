#pragma once
// The server's own figures for the metrics endpoint: counters, gauges and histograms kept as
// relaxed atomics where the thing happens, read only when scraped. A site bumps one with a
// single call; the figures that need game state (players, world counts) the main loop publishes
// a few times a second (core/metrics/MetricsPublish.h). A writer on one thread only (the main
// thread) uses the single-writer forms, which cost a plain load and store; a figure bumped
// from several threads (database workers, HTTP workers) uses fetch_add.
//
// Knows nothing of the process: every folder may include it.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace QELMP::Server::Metrics {

using Counter = std::atomic<std::uint64_t>;
using Gauge = std::atomic<std::int64_t>;

// One writer thread: no locked instruction.
inline void bump_single(Counter& counter, std::uint64_t by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
// Any thread.
inline void bump(Counter& counter, std::uint64_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }
inline void set(Gauge& gauge, std::int64_t value) { gauge.store(value, std::memory_order_relaxed); }
inline void add(Gauge& gauge, std::int64_t by) { gauge.fetch_add(by, std::memory_order_relaxed); }
inline std::uint64_t read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }
inline std::int64_t read(const Gauge& gauge) { return gauge.load(std::memory_order_relaxed); }

// A histogram of microseconds (or of bytes) with fixed upper bounds; the last bucket is +Inf.
class Histogram {
public:
    static constexpr std::size_t kMaxBounds = 16;

    explicit Histogram(std::span<const std::uint64_t> bounds);
    // Main thread or any other single writer.
    void observe_single(std::uint64_t value) {
        bump_single(buckets_[bucket_of(value)]);
        bump_single(sum_, value);
    }
    void observe(std::uint64_t value) {
        bump(buckets_[bucket_of(value)]);
        bump(sum_, value);
    }

    std::span<const std::uint64_t> bounds() const { return bounds_; }
    // Observations in bucket i (not cumulative); i == bounds().size() is +Inf.
    std::uint64_t bucket(std::size_t i) const { return read(buckets_[i]); }
    std::uint64_t sum() const { return read(sum_); }

private:
    std::size_t bucket_of(std::uint64_t value) const {
        std::size_t i = 0;
        while (i < bounds_.size() && value > bounds_[i]) ++i;
        return i;
    }

    std::span<const std::uint64_t> bounds_;
    std::array<Counter, kMaxBounds + 1> buckets_{};
    Counter sum_{0};
};

// Bucket bounds, in microseconds unless named otherwise.
inline constexpr std::uint64_t kPassBoundsUs[] = {100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000};
inline constexpr std::uint64_t kRttBoundsUs[] = {5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000};
inline constexpr std::uint64_t kStatementBoundsUs[] = {500, 1000, 5000, 10000, 50000, 100000, 500000, 1000000, 5000000};
inline constexpr std::uint64_t kGenerationBoundsUs[] = {10000, 50000, 100000, 500000, 1000000, 5000000, 30000000};
inline constexpr std::uint64_t kBatchBoundsDatagrams[] = {1, 2, 4, 8, 16, 32, 64};

// The main loop's timers whose lateness is kept, and the world steps whose time is kept.
enum class LoopTimerName : std::uint8_t { movement_relay, npc_step, monster_step, count };
enum class WorldStepName : std::uint8_t { npcs, monsters, projectiles, count };

struct MainLoopFigures {
    Counter passes{0};
    Histogram passDuration{kPassBoundsUs};
    Counter longestPassUs{0};  // since the last scrape; the scrape takes it back to 0
    std::array<Histogram, static_cast<std::size_t>(LoopTimerName::count)> timerLateness{Histogram{kPassBoundsUs},
                                                                                        Histogram{kPassBoundsUs},
                                                                                        Histogram{kPassBoundsUs}};
    std::array<Histogram, static_cast<std::size_t>(WorldStepName::count)> worldStep{Histogram{kPassBoundsUs},
                                                                                    Histogram{kPassBoundsUs},
                                                                                    Histogram{kPassBoundsUs}};

    // Main thread: one whole pass took `us`.
    void record_pass(std::uint64_t us) {
        bump_single(passes);
        passDuration.observe_single(us);
        std::uint64_t longest = longestPassUs.load(std::memory_order_relaxed);
        while (us > longest && !longestPassUs.compare_exchange_weak(longest, us, std::memory_order_relaxed)) {
        }
    }
    void record_lateness(LoopTimerName timer, std::uint64_t lateMs) {
        timerLateness[static_cast<std::size_t>(timer)].observe_single(lateMs * 1000);
    }
    void record_world_step(WorldStepName step, std::uint64_t us) {
        worldStep[static_cast<std::size_t>(step)].observe_single(us);
    }
};

// The reject reasons of the handshake, by their wire value (0 unused).
inline constexpr std::size_t kRejectReasons = 8;
// A joined player's disconnect: 0 the client left, 1..7 the reject reason the server gave, 8 a
// time-out, 9 any other value.
inline constexpr std::size_t kDisconnectReasons = 10;
inline constexpr std::size_t kDisconnectTimeout = 8;
inline constexpr std::size_t kDisconnectOther = 9;
const char* reject_reason_label(std::size_t reason);
const char* disconnect_reason_label(std::size_t reason);

struct PlayerFigures {
    Gauge joined{0};
    Gauge admitting{0};
    Gauge cap{0};
    Gauge peers{0};
    std::array<Counter, kRejectReasons> refused{};
    std::array<Counter, kDisconnectReasons> disconnects{};
    Histogram rtt{kRttBoundsUs};

    void record_refusal(std::uint8_t reason) { bump_single(refused[reason < kRejectReasons ? reason : 0]); }
    void record_disconnect(bool timedOut, std::uint32_t data) {
        const std::size_t reason = timedOut ? kDisconnectTimeout : data < kDisconnectTimeout ? data : kDisconnectOther;
        bump_single(disconnects[reason]);
    }
};

struct NetworkFigures {
    Counter datagramsSent{0};
    Counter bytesSent{0};
    Counter datagramsReceived{0};
    Counter bytesReceived{0};
    Counter batchedSends{0};  // socket calls that sent more than one datagram
    Histogram batchSize{kBatchBoundsDatagrams};
    Gauge reliableWaiting{0};  // reliable commands queued in ENet and in the pacing, all peers

    void record_batch(std::size_t datagrams) {
        if (datagrams > 1) bump(batchedSends);
        batchSize.observe(datagrams);
    }
};

struct WorldFigures {
    Gauge monsters{0};
    Gauge npcs{0};
    Gauge projectiles{0};
    Gauge worldItems{0};
    Gauge doors{0};
};

// One resource's figures, made when its runtime starts; the scrape drops a record nobody else
// holds any more (the resource stopped).
struct ScriptResourceFigures {
    explicit ScriptResourceFigures(std::string resourceName) : resource(std::move(resourceName)) {}
    const std::string resource;
    Gauge heapBytes{0};
    Gauge heapLimitBytes{0};
    Gauge timers{0};
    Counter luaMicros{0};
    Counter events{0};
    Counter errors{0};
    Counter instructionStops{0};
    Counter timeStops{0};
    Counter memoryStops{0};  // refused allocations
};
std::shared_ptr<ScriptResourceFigures> register_script_resource(const std::string& resource);
void for_each_script_resource(const std::function<void(const ScriptResourceFigures&)>& visit);

inline constexpr std::size_t kDatabaseDrivers = 2;  // mysql, sqlite
const char* database_driver_label(std::size_t driver);

struct ServiceFigures {
    // [driver][0 ok, 1 error]
    std::array<std::array<Counter, 2>, kDatabaseDrivers> statements{};
    Counter statementsSubmitted{0};
    Counter statementsFinished{0};  // run, failed or dropped: submitted - finished is the queue
    Histogram statementTime{kStatementBoundsUs};
    Gauge databaseConnections{0};  // open links to a database
    // [0 ok, 1 error]
    std::array<Counter, 2> remoteRequests{};
    Counter passwordJobs{0};
    // [0 queued, 1 done, 2 failed]
    std::array<Counter, 3> speechJobs{};
    Counter speechCacheHits{0};
    Histogram speechGeneration{kGenerationBoundsUs};

    void record_statement(std::size_t driver, bool ok, std::uint64_t us) {
        bump(statements[driver < kDatabaseDrivers ? driver : 0][ok ? 0 : 1]);
        statementTime.observe(us);
    }
};

// The HTTP status codes kept apart; any other counts under "other".
inline constexpr std::uint16_t kHttpStatusCodes[] = {200, 204, 206, 304, 400, 401, 403, 404, 405,
                                                     408, 413, 416, 429, 431, 500, 501, 503};
inline constexpr std::size_t kHttpStatusSlots = std::size(kHttpStatusCodes) + 1;

// One HTTP server's figures (the resource HTTP server, the remote console, the metrics
// endpoint), bumped by its front end and workers.
struct HttpServerFigures {
    std::array<Counter, kHttpStatusSlots> requests{};
    Counter bytesSent{0};
    Gauge connectionsOpen{0};
    Counter refusedTotalCap{0};
    Counter refusedAddressCap{0};
    Counter slowCut{0};  // a request not read, or an answer not taken, in time

    void record_status(int status);
    // An answer of the front end's own; `slow` when it cut a request that took too long.
    void record_refusal(int status, bool slow) {
        record_status(status);
        if (slow) bump(slowCut);
    }
};

enum class HttpServerName : std::uint8_t { resources, rcon, metrics, webadmin, count };

// Operator commands by who sent them and how they ended.
inline constexpr std::size_t kAdminCommandSources = 5;   // console, rcon, player, resource, web
inline constexpr std::size_t kAdminCommandOutcomes = 3;  // ok, failed, denied
// The web admin panel's sign-ins and its API requests, by outcome.
enum class WebLoginOutcome : std::uint8_t { ok, refused, limited, count };
enum class WebRequestOutcome : std::uint8_t { ok, unauthenticated, forbidden, csrf, failed, count };
struct AdminFigures {
    std::array<std::array<Counter, kAdminCommandOutcomes>, kAdminCommandSources> commands{};
    std::array<Counter, static_cast<std::size_t>(WebLoginOutcome::count)> webLogins{};
    std::array<Counter, static_cast<std::size_t>(WebRequestOutcome::count)> webRequests{};
};
const char* http_server_label(HttpServerName name);

struct ServerFigures {
    MainLoopFigures loop;
    PlayerFigures players;
    NetworkFigures network;
    WorldFigures world;
    ServiceFigures services;
    std::array<HttpServerFigures, static_cast<std::size_t>(HttpServerName::count)> http;
    AdminFigures admin;

    HttpServerFigures& http_server(HttpServerName name) { return http[static_cast<std::size_t>(name)]; }
};

// The process's one record.
ServerFigures& figures();

}  // namespace QELMP::Server::Metrics
