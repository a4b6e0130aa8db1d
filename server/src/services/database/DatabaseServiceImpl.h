#pragma once
// The database service's private state, shared by its public operations (DatabaseService.cpp)
// and its worker threads (DatabaseWorkers.cpp).
//
// Locks: the service mutex guards every table, queue, owner, connection and statement field.
// Each ConnectWait has its own mutex for handing over one outcome; it may be taken while the
// service mutex is held, never the other way round. A connection's backend link, and the text
// and parameters of the statement it runs, are touched only by the worker that holds the
// connection's busy flag.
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
#include <unordered_set>
#include <vector>

#include "core/foundation/CounterIdTable.h"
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

    // A statement's record. Records are kept and used again: the text's and the parameters'
    // room with them, so a statement costs no allocation of its own once enough were made. A
    // record goes back to the spare ones when nothing refers to it any more: not the statements
    // table (until it is freed), not a job (until it ran), not the owner's completed FIFO
    // (until it is taken).
    struct QueryState {
        std::uint64_t owner_id = 0;
        std::uint64_t query_id = 0;
        bool done = false;
        bool cancelled = false;
        bool counted = true;  // still part of its owner's pending count
        bool listed = false;  // in the statements table
        bool queued = false;  // an execute job holds it, queued or running
        bool awaiting_take = false;
        bool awaited = false;  // a poll waits for it: its end wakes the polls
        std::shared_ptr<const DatabaseResult> result;
        // The statement as submitted. Written while the record is new, then read by the worker
        // that runs it, which empties it afterwards.
        std::string sql;
        std::vector<DatabaseValue> params;
        // The last result, once nobody else held it, emptied of its values: the worker that runs
        // the record's next statement writes that statement's result into its room.
        std::shared_ptr<DatabaseResult> spare_result;
    };

    struct Job {
        JobKind kind = JobKind::connect;
        std::shared_ptr<ConnectWait> wait;  // connect jobs
        QueryState* query = nullptr;        // execute jobs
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
        bool removed = false;        // gone from the connections table
        // The resource and the database it reaches: a connection made while an earlier one to
        // the same database is still closing (a resource stopped and started again) runs its
        // statements only after that one's have all run.
        std::string resource_name;
        std::string target;
        std::vector<std::weak_ptr<ConnectionState>> after;
        // Statement texts whose result had two columns of one name, already logged; touched
        // only by the worker that holds the busy flag.
        std::unordered_set<std::uint64_t> repeated_name_texts;
    };
    using Connection = std::shared_ptr<ConnectionState>;

    struct OwnerState {
        std::string resource_name;
        bool active = true;
        std::uint64_t connection_count = 0;
        std::uint64_t pending_count = 0;
        std::uint32_t busy_workers = 0;  // workers running a job of one of its connections
        std::set<std::uint64_t> connections;
        std::vector<QueryState*> completed;  // finished, not yet taken; room kept
        std::deque<DatabaseConnectionEvent> events;
    };

    // What a worker brings back from one job run without the service mutex.
    struct Outcome {
        bool success = false;
        DatabaseError error;
        std::shared_ptr<const DatabaseResult> result;  // execute jobs, made before the mutex is taken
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
    std::condition_variable statement_done;  // an awaited statement ended or was freed
    std::condition_variable connection_removed;

    std::deque<Connection> ready;
    std::unordered_map<std::uint64_t, OwnerState> owners;
    std::unordered_map<std::uint64_t, Connection> connections;
    CounterIdTable<QueryState> statements;
    std::vector<std::unique_ptr<QueryState>> records;  // every record made, for their lifetime
    std::vector<QueryState*> spare_records;
    std::vector<std::thread> workers;

    std::uint64_t next_owner_id = 1;
    std::uint64_t next_connection_id = 1;
    std::uint64_t next_query_id = 1;

    std::size_t workers_ready = 0;
    // The most workers one owner's jobs may take at once: all but one, so a statement of another
    // resource always finds a worker however long this one's statements run.
    std::uint32_t worker_share = 1;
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
    QueryState* owned_statement(std::uint64_t owner_id, std::uint64_t query_id) const;
    QueryState& new_statement(std::uint64_t owner_id);
    // Gives the record back when nothing refers to it; its result is moved into `dropped`, for
    // the caller to let go of without the mutex.
    void recycle_if_unused(QueryState& query, std::shared_ptr<const DatabaseResult>& dropped);
    void complete_query(QueryState& query, std::shared_ptr<const DatabaseResult> result);
    void erase_owner_if_idle(std::uint64_t owner_id);
    void remove_connection(ConnectionState& connection);
    // Whether an earlier connection to the same database still has work to finish.
    bool waits_for_earlier(ConnectionState& connection);
    // Fails every statement still queued on every connection; the number failed.
    std::size_t drop_queued_statements(const char* message);
    void scan_connections();
    void queue_job(const Connection& connection, JobKind kind);
    // Forgets a statement taken out of the statements table, for its owner and its waiters; a
    // queued or running one still runs to its end.
    void cancel_query(QueryState& query, std::shared_ptr<const DatabaseResult>& dropped);

    // Worker side (DatabaseWorkers.cpp).
    void worker_loop();
    bool serve_one(std::unique_lock<std::mutex>& lock);
    // The first ready connection whose owner is below its share of the workers.
    std::deque<Connection>::iterator next_ready();
    Outcome run_job(ConnectionState& connection, const Job& job);
    void apply_outcome(const Connection& connection, Job& job, Outcome& outcome);
    void handle_lost_link(ConnectionState& connection, Job& job, Outcome& outcome);
    void apply_reconnect(ConnectionState& connection, Outcome& outcome);
    void join_workers();
};

}  // namespace QELMP::Server
