#pragma once
// The database service's private state, shared by its public operations (DatabaseService.cpp)
// and its worker threads (DatabaseWorkers.cpp).
//
// Locks: the service mutex guards every table, queue, owner and connection field. Each
// ConnectWait and QueryState has its own mutex for handing over one outcome; it may be taken
// while the service mutex is held, never the other way round. A connection's backend link is
// touched only by the worker that holds the connection's busy flag.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "services/database/DatabaseService.h"

namespace QELMP::Server {

using DatabaseClock = std::chrono::steady_clock;

// Whether a statement could leave a transaction half done when its link is lost: anything but
// a plain SELECT, INSERT, UPDATE, DELETE, REPLACE or SHOW (leading white space and case aside).
bool database_statement_risks_transaction(std::string_view sql);

struct DatabaseService::Impl {
    enum class JobKind : std::uint8_t { connect = 0, execute = 1, reconnect = 2, ping = 3, close = 4 };

    struct ConnectWait {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        bool success = false;
        DatabaseError error;
    };

    struct QueryState {
        std::uint64_t owner_id = 0;
        std::uint64_t query_id = 0;
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        bool cancelled = false;
        bool counted = true;  // still part of its owner's pending count
        std::shared_ptr<const DatabaseResult> result;
    };

    struct Job {
        JobKind kind = JobKind::connect;
        std::shared_ptr<ConnectWait> wait;  // connect jobs
        std::shared_ptr<QueryState> query;  // execute jobs
        std::string sql;
        std::vector<DatabaseValue> params;
    };

    struct ConnectionState {
        std::uint64_t owner_id = 0;
        std::uint64_t connection_id = 0;
        DatabaseConnectionOptions options;
        std::unique_ptr<IDatabaseConnection> backend;
        std::deque<Job> jobs;
        bool queued = false;
        bool busy = false;
        bool connected = false;
        bool closing = false;
        DatabaseConnectionStatus status;
        std::uint32_t reconnect_attempts = 0;
        DatabaseClock::time_point due{};
        bool backend_check = false;  // the backend asked for a ping at `due` (IDatabaseConnection::next_check)
    };
    using Connection = std::shared_ptr<ConnectionState>;

    struct OwnerState {
        std::string resource_name;
        bool active = true;
        std::uint64_t connection_count = 0;
        std::uint64_t pending_count = 0;
        std::set<std::uint64_t> connections;
        std::deque<std::shared_ptr<QueryState>> completed;  // finished, not yet taken
        std::deque<DatabaseConnectionEvent> events;
    };

    // What a worker brings back from one job run without the service mutex.
    struct Outcome {
        bool success = false;
        DatabaseError error;
        DatabaseResult result;  // execute jobs
        bool transaction_at_risk = false;
        bool link_lost = false;
        std::unique_ptr<IDatabaseConnection> new_backend;     // connect and reconnect jobs
        std::optional<DatabaseClock::time_point> next_check;  // execute and ping jobs
    };

    DatabaseServiceConfig config;
    DatabaseBackendProvider backend;

    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable workers_reported;

    std::deque<Connection> ready;
    std::unordered_map<std::uint64_t, OwnerState> owners;
    std::unordered_map<std::uint64_t, Connection> connections;
    std::unordered_map<std::uint64_t, std::shared_ptr<QueryState>> statements;
    std::vector<std::thread> workers;

    std::uint64_t next_owner_id = 1;
    std::uint64_t next_connection_id = 1;
    std::uint64_t next_query_id = 1;

    std::size_t workers_ready = 0;
    std::string worker_error;
    bool library_initialised = false;
    bool running = false;
    bool stopping = false;
    DatabaseClock::time_point next_scan{};

    // Service mutex held for all of these.
    OwnerState* active_owner(std::uint64_t owner_id);
    Connection owned_connection(std::uint64_t owner_id, std::uint64_t connection_id);
    // `wake` false: the calling worker takes the ready queue's front itself, so waking another
    // one would only make the two race for it.
    void schedule_connection(const Connection& connection, bool wake = true);
    void close_connection_locked(const Connection& connection);
    void publish_connection_state(ConnectionState& connection, const std::string& state, const DatabaseError& error);
    void complete_query(const std::shared_ptr<QueryState>& query, DatabaseResult result);
    void erase_owner_if_idle(std::uint64_t owner_id);
    void remove_connection(const ConnectionState& connection);
    void scan_connections();
    void queue_job(const Connection& connection, JobKind kind);
    // Forgets a statement for its waiters; a queued or running one still runs to its end.
    static void cancel_query(QueryState& query);

    // Worker side (DatabaseWorkers.cpp).
    void worker_loop();
    bool serve_one(std::unique_lock<std::mutex>& lock);
    Outcome run_job(ConnectionState& connection, const Job& job);
    void apply_outcome(const Connection& connection, Job& job, Outcome& outcome);
    void handle_lost_link(ConnectionState& connection, Job& job, Outcome& outcome);
    void apply_reconnect(ConnectionState& connection, Outcome& outcome);
    void join_workers();
};

}  // namespace QELMP::Server
