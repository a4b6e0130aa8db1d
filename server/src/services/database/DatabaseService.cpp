/*
 * Runs database connections and statements for resources on worker threads, with one service mutex
 * over the owners, connections, statements and ready list. A submitted statement becomes a job at
 * the back of its connection's queue; the connection goes to the ready list, and complete_query
 * stores the result and tells the owner. Results are then read through poll_query or
 * take_completed_queries and held until free_query. The order of use is start, register_owner,
 * connect, then statements; release_owner ends one resource's work and stop ends everyone's.
 * Statement records are recycled, so their flags must show exactly who still refers to them.
 */
#include "services/database/DatabaseService.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/foundation/Log.h"
#include "core/foundation/MainLoopWake.h"
#include "core/foundation/Metrics.h"
#include "services/database/DatabaseServiceImpl.h"

namespace QELMP::Server {

namespace {

// At the limit the oldest event makes room for the newest, so an owner that does not collect its
// events loses history but still sees the latest state.
constexpr std::size_t kMaxEventsPerOwner = 256;
constexpr std::chrono::milliseconds kConnectGrace{1000};  // beyond the connect time-out
// A spare record keeps no more room than this for its statement's text and parameters.
constexpr std::size_t kKeptStatementTextBytes = 4096;
constexpr std::size_t kKeptStatementParams = 64;
// A result of at most this many rows stays with its record for the next statement's result.
constexpr std::size_t kKeptResultRows = 16;

// Stops at zero, because an unsigned count that wrapped round would look like a huge one and
// refuse that owner everything from then on.
std::uint64_t decrement(std::uint64_t value) { return value == 0 ? 0 : value - 1; }

// How long a stopping service waits for the statements still queued before it fails the rest.
constexpr std::chrono::milliseconds kStopWait{10000};

// The database a connection reaches, as far as ordering across a restart goes: one SQLite file,
// or one database of one MySQL server.
std::string database_target(const DatabaseConnectionOptions& options) {
    // The path is normalised as text, so "db/./a.sqlite" and "db/a.sqlite" give the same target.
    // The driver name in front keeps the two kinds of target apart.
    if (options.driver == DatabaseDriver::sqlite) {
        return "sqlite\n" + (options.resource_folder / options.sqlite_name).lexically_normal().string();
    }
    // The user is left out on purpose of the comparison: two logins to the same database still
    // have to wait for each other. The line feeds keep neighbouring fields from running together,
    // so host "a1" with port 2 differs from host "a" with port 12.
    return "mysql\n" + options.host + "\n" + std::to_string(options.port) + "\n" + options.unix_socket + "\n" +
           options.database;
}

}  // namespace

// ---- helpers under the service mutex ----

DatabaseService::Impl::OwnerState* DatabaseService::Impl::active_owner(std::uint64_t owner_id) {
    // A released owner can stay in the map until its connections and counted statements are gone,
    // so being found is not enough: callers get null for it just as for an unknown id.
    const auto found = owners.find(owner_id);
    if (found == owners.end() || !found->second.active) return nullptr;
    return &found->second;
}

// Another owner's connection looks the same as one that does not exist, so an id alone gives no
// access. The returned shared pointer keeps the state alive even if the connection is removed
// meanwhile.
DatabaseService::Impl::Connection DatabaseService::Impl::owned_connection(std::uint64_t owner_id,
                                                                          std::uint64_t connection_id) {
    const auto found = connections.find(connection_id);
    if (found == connections.end() || found->second->owner_id != owner_id) return nullptr;
    return found->second;
}

// Puts a connection on the ready list at most once and not while it is busy, which keeps its jobs
// in order and on one worker at a time. Calling it again is harmless, so callers need not check
// first.
void DatabaseService::Impl::schedule_connection(const Connection& connection, bool wake) {
    if (connection->queued || connection->busy || connection->jobs.empty()) return;
    // The connect job may run while an earlier connection to the same target is still closing, so
    // connect() is not held up by it. Later jobs wait, and remove_connection schedules them again
    // once the earlier one is gone.
    if (connection->jobs.front().kind != JobKind::connect && waits_for_earlier(*connection)) return;
    connection->queued = true;
    ready.push_back(connection);
    if (wake) work_ready.notify_one();
}

void DatabaseService::Impl::queue_job(const Connection& connection, JobKind kind) {
    Job job;
    job.kind = kind;
    connection->jobs.push_back(std::move(job));
    schedule_connection(connection);
}

// Closing is a job at the end of the queue, so statements queued before it come first. A second
// call does nothing, which keeps a connection from getting two close jobs.
void DatabaseService::Impl::close_connection_locked(const Connection& connection) {
    if (connection->closing) return;
    connection->closing = true;
    connection->status.state = "closing";
    // Upkeep jobs have no use on a connection about to close; they are taken out so that they do
    // not delay the statements and the close job behind them.
    std::erase_if(connection->jobs,
                  [](const Job& job) { return job.kind == JobKind::reconnect || job.kind == JobKind::ping; });
    queue_job(connection, JobKind::close);
}

void DatabaseService::Impl::publish_connection_state(ConnectionState& connection, const std::string& state,
                                                     const DatabaseError& error) {
    // Once closing has begun, a late report such as "connected" must not overwrite it. The
    // reference is bound to a temporary copy, whose life the language extends to the end of the
    // function.
    const std::string& text = connection.closing ? std::string("closing") : state;
    const bool changed = text != connection.status.state;
    connection.status.state = text;
    connection.status.error = error;
    connection.status.autoreconnect = connection.options.autoreconnect;
    // The status above is refreshed even when the state is the same, for instance with a newer
    // error, but an event goes out only on a real change and not for a closing connection.
    if (!changed || connection.closing) return;
    OwnerState* owner = active_owner(connection.owner_id);
    if (owner == nullptr) return;
    if (owner->events.size() >= kMaxEventsPerOwner) owner->events.pop_front();
    owner->events.push_back(DatabaseConnectionEvent{{connection.owner_id, connection.connection_id},
                                                    text,
                                                    connection.status.generation,
                                                    error,
                                                    connection.options.autoreconnect});
    wake_main_loop();
    log_to_stdout("[database] connection=%llu state=%s generation=%llu code=%u\n",
                  static_cast<unsigned long long>(connection.connection_id), text.c_str(),
                  static_cast<unsigned long long>(connection.status.generation), error.code);
}

// Finds statements that are still listed; once freed, a statement is unknown here even if its job
// is yet to run. Another owner's statement also gives null.
DatabaseService::Impl::QueryState* DatabaseService::Impl::owned_statement(std::uint64_t owner_id,
                                                                          std::uint64_t query_id) const {
    QueryState* query = statements.find(query_id);
    return query != nullptr && query->owner_id == owner_id ? query : nullptr;
}

// Takes a spare record or makes a new one. Records are held by unique_ptr, so growing the list
// does not move them and the raw pointers in jobs, in the statement table and in completed lists
// stay valid.
DatabaseService::Impl::QueryState& DatabaseService::Impl::new_statement(std::uint64_t owner_id) {
    if (spare_records.empty()) {
        records.push_back(std::make_unique<QueryState>());
        spare_records.push_back(records.back().get());
    }
    QueryState& query = *spare_records.back();
    spare_records.pop_back();
    query.owner_id = owner_id;
    // Each use of a record gets a fresh id, so a handle to the record's previous statement does
    // not match the new one.
    query.query_id = next_query_id++;
    query.done = false;
    query.cancelled = false;
    // These three flags start together and end apart: counted is the owner's pending share, listed
    // means the script's handle still works, and queued means a job still points here.
    query.counted = true;
    query.listed = true;
    query.queued = true;
    query.awaiting_take = false;
    query.awaited = false;
    statements.insert(query.query_id, &query);
    return query;
}

// A record goes back to the spares only when the handle, the job and the completed list have all
// let go of it. Each place that clears one of these flags calls this afterwards or resets all
// records itself, as stop does. Recycling earlier would let a new statement overwrite one still in
// use.
void DatabaseService::Impl::recycle_if_unused(QueryState& query, std::shared_ptr<const DatabaseResult>& dropped) {
    if (query.listed || query.queued || query.awaiting_take) return;
    // A use count of 1 means no poll or taken result shares the object, so dropping const is sound
    // here. A missing result counts 0 and is passed over. With 16 rows the room is kept; with 17
    // the result goes to the caller through dropped.
    if (query.result.use_count() == 1 && query.result->rows.size() <= kKeptResultRows) {
        // Nobody else holds it: the record keeps its room, with no value of the script's in it.
        query.spare_result = std::const_pointer_cast<DatabaseResult>(std::move(query.result));
        for (std::vector<DatabaseValue>& row : query.spare_result->rows) row.clear();
    }
    dropped = std::move(query.result);
    // Swapping with an empty string gives the memory back, which clear() would not do. One
    // statement of a megabyte therefore does not leave its record that large for good.
    if (query.sql.capacity() > kKeptStatementTextBytes) std::string().swap(query.sql);
    if (query.params.capacity() > kKeptStatementParams) std::vector<DatabaseValue>().swap(query.params);
    spare_records.push_back(&query);
}

// Ends a statement whether it ran or was dropped, with the service mutex held. The result is
// stored before done is set and waiters are woken, and the record may be back among the spares on
// return, so the caller must not use it afterwards.
void DatabaseService::Impl::complete_query(QueryState& query, std::shared_ptr<const DatabaseResult> result) {
    Metrics::bump(Metrics::figures().services.statementsFinished);
    query.result = std::move(result);
    query.done = true;
    query.queued = false;
    // Waiters share one condition variable, so all are woken and each looks up its own statement
    // again. The awaited flag saves the call when nobody has polled with a time-out.
    if (query.awaited) statement_done.notify_all();
    const auto owner = owners.find(query.owner_id);
    // A result the script can still read stays in its owner's count until it is freed.
    if (query.counted && !query.listed) {
        // Covers a statement freed before its end: cancel_query left it in the count because its
        // job was still outstanding. Clearing counted makes sure the share is given back once.
        query.counted = false;
        if (owner != owners.end()) owner->second.pending_count = decrement(owner->second.pending_count);
    }
    // Only a live owner is told, and not about statements it has freed. The awaiting_take flag
    // keeps the record from being recycled while the completed list points to it.
    if (owner != owners.end() && owner->second.active && !query.cancelled) {
        owner->second.completed.push_back(&query);
        query.awaiting_take = true;
        wake_main_loop();
    }
    const std::uint64_t owner_id = query.owner_id;
    // A statement freed before its end has no one left to read the result: it goes here.
    std::shared_ptr<const DatabaseResult> dropped;
    recycle_if_unused(query, dropped);
    erase_owner_if_idle(owner_id);
}

// A released owner goes when its last connection and last counted statement do, whichever comes
// later. With one statement outstanding and no connection left, it stays until complete_query
// lowers the count to 0 and calls this again.
void DatabaseService::Impl::erase_owner_if_idle(std::uint64_t owner_id) {
    const auto found = owners.find(owner_id);
    if (found == owners.end()) return;
    const OwnerState& owner = found->second;
    if (!owner.active && owner.connection_count == 0 && owner.pending_count == 0) owners.erase(found);
}

// Drops the finished entries as it checks, so the list shrinks to those still closing. The removed
// flag is needed beside the weak pointer, since some holder may keep a connection's state alive
// after its removal.
bool DatabaseService::Impl::waits_for_earlier(ConnectionState& connection) {
    std::erase_if(connection.after, [](const std::weak_ptr<ConnectionState>& earlier) {
        const Connection alive = earlier.lock();
        return !alive || alive->removed;
    });
    return !connection.after.empty();
}

// Forgets a connection whose close job ran or whose first connect failed; the connections that
// waited for it may run now.
void DatabaseService::Impl::remove_connection(ConnectionState& connection) {
    // Set before the loop below, because waits_for_earlier reads it to decide whether the
    // connections waiting for this one may go on.
    connection.removed = true;
    if (connection.connected) Metrics::add(Metrics::figures().services.databaseConnections, -1);
    const auto owner = owners.find(connection.owner_id);
    if (owner != owners.end()) {
        owner->second.connections.erase(connection.connection_id);
        owner->second.connection_count = decrement(owner->second.connection_count);
    }
    // Copied first, since erasing the map entry may release the last hold on the connection and
    // leave the reference dangling.
    const std::uint64_t owner_id = connection.owner_id;
    connections.erase(connection.connection_id);
    erase_owner_if_idle(owner_id);
    for (const auto& [id, waiting] : connections) {
        if (!waiting->after.empty()) schedule_connection(waiting);
    }
    connection_removed.notify_all();
}

// Gives each queued statement a "not executed" result instead of losing it silently. Jobs without
// a statement, such as connect and close, stay in their order so that the connections can still be
// shut down.
std::size_t DatabaseService::Impl::drop_queued_statements(const char* message) {
    std::size_t dropped = 0;
    for (const auto& [id, connection] : connections) {
        std::deque<Job> kept;
        for (Job& job : connection->jobs) {
            if (job.query == nullptr) {
                kept.push_back(std::move(job));
                continue;
            }
            job.query->params.clear();
            auto result = std::make_shared<DatabaseResult>();
            result->error = DatabaseError{kDatabaseErrorNotExecuted, message};
            complete_query(*job.query, std::move(result));
            ++dropped;
        }
        connection->jobs = std::move(kept);
    }
    return dropped;
}

// Frees a statement at whatever stage it is in. If it is done, its share of the pending count is
// returned now; if not, complete_query returns it later. Freeing queued statements therefore does
// not let a script get past its pending limit.
void DatabaseService::Impl::cancel_query(QueryState& query, std::shared_ptr<const DatabaseResult>& dropped) {
    query.cancelled = true;
    query.listed = false;
    if (query.counted && query.done) {
        query.counted = false;
        const auto owner = owners.find(query.owner_id);
        if (owner != owners.end()) owner->second.pending_count = decrement(owner->second.pending_count);
    }
    // A poll waiting on this statement wakes, finds it unlisted and returns at once rather than
    // sitting out its time-out.
    if (query.awaited) statement_done.notify_all();
    recycle_if_unused(query, dropped);
}

// ---- public operations ----

DatabaseService::DatabaseService(DatabaseServiceConfig config, DatabaseBackendProvider backend)
    : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    // A provider without a connect function counts as none given and is replaced by the script
    // backend.
    impl_->backend = backend.connect ? std::move(backend) : make_script_backend_provider();
}

DatabaseService::~DatabaseService() { stop(); }

bool DatabaseService::enabled() const { return impl_->config.enabled; }

const DatabaseServiceConfig& DatabaseService::config() const { return impl_->config; }

// Returns true when the service is disabled or already running, so false means a real failure to
// start.
bool DatabaseService::start() {
    Impl& d = *impl_;
    if (!d.config.enabled) return true;
    {
        std::lock_guard lock(d.mutex);
        if (d.running) return true;
        d.stopping = false;
        d.workers_ready = 0;
        d.worker_error.clear();
    }
    std::string error;
    // Runs before any worker exists, so no worker can reach the client library while it is being
    // set up.
    if (d.backend.library_init && !d.backend.library_init(error)) {
        log_to_stream(stderr, "[database] initialization failed: %s\n", error.c_str());
        return false;
    }
    d.library_initialised = true;
    const std::uint32_t count = std::max<std::uint32_t>(d.config.workerThreads, 1);
    // One less than the workers, but at least 1: four workers give 3, while two or one give 1.
    d.worker_share = std::max<std::uint32_t>(count - 1, 1);
    for (std::uint32_t i = 0; i < count; ++i) d.workers.emplace_back([&d] { d.worker_loop(); });
    std::unique_lock lock(d.mutex);
    // Waits for every worker to report, failed ones included, so worker_error is complete when it
    // is read below.
    d.workers_reported.wait(lock, [&] { return d.workers_ready >= count; });
    if (!d.worker_error.empty()) {
        log_to_stream(stderr, "[database] worker initialization failed: %s\n", d.worker_error.c_str());
        d.stopping = true;
        // Released before joining, so that a worker needing the mutex to finish can get it.
        lock.unlock();
        d.join_workers();
        if (d.library_initialised && d.backend.library_end) d.backend.library_end();
        d.library_initialised = false;
        return false;
    }
    d.running = true;
    log_to_stdout("[database] MySQL service ready workers=%u maxConnectionsPerResource=%zu maxPendingPerResource=%zu\n",
                  count, static_cast<std::size_t>(d.config.maxConnectionsPerResource),
                  static_cast<std::size_t>(d.config.maxPendingQueriesPerResource));
    return true;
}

// Shuts down in a fixed order: owners off, connections closing, a bounded wait, workers joined,
// state cleared, library ended. Clearing before the join would pull records from under running
// jobs.
void DatabaseService::stop() {
    Impl& d = *impl_;
    {
        std::unique_lock lock(d.mutex);
        // Both are checked so that a second stop, or one without a start, returns here. The
        // destructor relies on that.
        if (!d.running && d.workers.empty()) return;
        for (auto& [id, owner] : d.owners) {
            owner.active = false;
            for (Impl::QueryState* query : owner.completed) query->awaiting_take = false;
            owner.completed.clear();
            owner.events.clear();
        }
        for (auto& [id, connection] : d.connections) d.close_connection_locked(connection);
        d.stopping = true;
        d.work_ready.notify_all();
        // What scripts queued still runs, stopped resources' statements included, within a bound.
        std::size_t queued = 0;
        for (const auto& [id, connection] : d.connections) {
            queued +=
                static_cast<std::size_t>(std::count_if(connection->jobs.begin(), connection->jobs.end(),
                                                       [](const Impl::Job& job) { return job.query != nullptr; }));
        }
        if (queued > 0) {
            log_to_stdout("[database] stopping: %zu statements still queued; waiting for them at most %lld ms\n",
                          queued, static_cast<long long>(kStopWait.count()));
        }
        // The wait releases the mutex, which lets workers finish jobs and remove connections. It
        // ends early when the last connection is gone; otherwise, after 10000 ms, queued
        // statements are failed and only the other jobs remain for the join.
        if (!d.connection_removed.wait_for(lock, kStopWait, [&] { return d.connections.empty(); })) {
            const std::size_t dropped =
                d.drop_queued_statements("database service stopped; queued query was not executed");
            if (dropped > 0) {
                log_to_stream(stderr, "[database] stopping: %zu queued statements not run, %lld ms passed\n", dropped,
                              static_cast<long long>(kStopWait.count()));
            }
        }
    }
    d.join_workers();
    {
        std::lock_guard lock(d.mutex);
        d.ready.clear();
        d.statements.clear();
        d.connections.clear();
        d.owners.clear();
        // Every job has run and every owner is gone: no record is referred to any more.
        d.spare_records.clear();
        // The spare list is rebuilt from all records, whatever their flags say, so the next start
        // can reuse them. It was cleared first so that no record is listed twice, which would hand
        // it to two statements.
        for (const std::unique_ptr<Impl::QueryState>& query : d.records) {
            query->result.reset();
            d.spare_records.push_back(query.get());
        }
        // The id counters are not reset, so handles from before the stop do not match anything
        // made after a new start.
        d.running = false;
        d.stopping = false;
    }
    // Only after the workers are joined, as a worker could otherwise still be inside the library.
    if (d.library_initialised && d.backend.library_end) d.backend.library_end();
    d.library_initialised = false;
    log_to_stdout("[database] MySQL service stopped\n");
}

// Gives each start of a resource its own id, so handles from an earlier run are refused. The id is
// 0 when the service is disabled.
std::uint64_t DatabaseService::register_owner(const std::string& resource_name) {
    if (!impl_->config.enabled) return 0;
    std::lock_guard lock(impl_->mutex);
    const std::uint64_t id = impl_->next_owner_id++;
    impl_->owners[id].resource_name = resource_name;
    return id;
}

// Closes the owner's connections and frees its statements without waiting for either. The owner's
// entry may outlive this call, inactive, until the remaining jobs are done.
void DatabaseService::release_owner(std::uint64_t owner_id) {
    Impl& d = *impl_;
    std::vector<std::shared_ptr<const DatabaseResult>> dropped;  // let go of after the mutex
    std::lock_guard lock(d.mutex);
    Impl::OwnerState* owner = d.active_owner(owner_id);
    if (owner == nullptr) return;
    owner->active = false;
    // Those freed already go back now, the others with the statements below.
    for (Impl::QueryState* query : owner->completed) {
        // The flag must go before the recycle check, which would otherwise keep the record for a
        // list that is about to be emptied.
        query->awaiting_take = false;
        d.recycle_if_unused(*query, dropped.emplace_back());
    }
    owner->completed.clear();
    owner->events.clear();
    for (const std::uint64_t id : owner->connections) {
        const auto found = d.connections.find(id);
        if (found != d.connections.end()) d.close_connection_locked(found->second);
    }
    std::vector<Impl::QueryState*> cancelled;
    // Statements are first taken out of the table and then cancelled, so no recycled record can
    // still be found under its old id.
    d.statements.erase_if([&](Impl::QueryState* query) {
        if (query->owner_id != owner_id) return false;
        cancelled.push_back(query);
        return true;
    });
    for (Impl::QueryState* query : cancelled) d.cancel_query(*query, dropped.emplace_back());
    d.erase_owner_if_idle(owner_id);
}

// Queues the connect job and blocks the caller until it ends or the time runs out. On failure the
// reason is in error and no handle is returned.
std::optional<DatabaseConnectionHandle> DatabaseService::connect(std::uint64_t owner_id,
                                                                 const DatabaseConnectionOptions& options,
                                                                 std::string& error) {
    Impl& d = *impl_;
    error.clear();
    if (!d.config.enabled) {
        error = "database support is disabled";
        return std::nullopt;
    }
    // Shared between this call and the job, so the worker can still report safely into it after
    // the caller has given up.
    auto wait = std::make_shared<Impl::ConnectWait>();
    std::uint64_t connection_id = 0;
    {
        std::lock_guard lock(d.mutex);
        if (!d.running || d.stopping) {
            error = "database service is not running";
            return std::nullopt;
        }
        Impl::OwnerState* owner = d.active_owner(owner_id);
        if (owner == nullptr) {
            error = "database owner resource is unavailable";
            return std::nullopt;
        }
        // Closing connections still count until their close job has run, so quickly closing and
        // opening again can reach the limit.
        if (owner->connection_count >= d.config.maxConnectionsPerResource) {
            error = "database connection limit reached for this resource";
            return std::nullopt;
        }
        auto connection = std::make_shared<Impl::ConnectionState>();
        connection_id = d.next_connection_id++;
        connection->owner_id = owner_id;
        connection->connection_id = connection_id;
        connection->options = options;
        connection->status.autoreconnect = options.autoreconnect;
        connection->resource_name = owner->resource_name;
        connection->target = database_target(options);
        // When a resource restarts, its new owner id differs but its name does not. New statements
        // wait behind the old run's closing connections to the same target, so its last writes
        // land first.
        for (const auto& [id, earlier] : d.connections) {
            if (earlier->closing && earlier->target == connection->target &&
                earlier->resource_name == connection->resource_name) {
                connection->after.push_back(earlier);
            }
        }
        Impl::Job job;
        job.kind = Impl::JobKind::connect;
        job.wait = wait;
        connection->jobs.push_back(std::move(job));
        d.connections.emplace(connection_id, connection);
        owner->connections.insert(connection_id);
        ++owner->connection_count;
        d.schedule_connection(connection);
    }
    // With the default connect time-out of 5000 ms the caller waits at most 6000 ms. The extra
    // second lets the worker's own time-out message arrive before this general one.
    const auto deadline = DatabaseClock::now() + std::chrono::milliseconds(options.connect_timeout_ms) + kConnectGrace;
    std::unique_lock waiting(wait->mutex);
    if (wait->done_changed.wait_until(waiting, deadline, [&] { return wait->done; })) {
        if (wait->success) return DatabaseConnectionHandle{owner_id, connection_id};
        error = wait->error.message.empty() ? "database connection failed" : wait->error.message;
        return std::nullopt;
    }
    // Let go of before close() takes the service mutex, so the two locks are not held together
    // here.
    waiting.unlock();
    std::string ignored;
    // Covers an attempt that succeeds just too late: the caller has no handle for it, so it must
    // be closed here. If the connection has already been removed, the resulting error does not
    // matter.
    close(owner_id, DatabaseConnectionHandle{owner_id, connection_id}, ignored);
    error = "database connection attempt timed out";
    return std::nullopt;
}

// True means the close is queued, not finished. Closing again before the connection is removed
// also returns true.
bool DatabaseService::close(std::uint64_t caller, DatabaseConnectionHandle connection, std::string& error) {
    Impl& d = *impl_;
    error.clear();
    std::lock_guard lock(d.mutex);
    if (caller != connection.owner_id) {
        error = "database connection belongs to another resource";
        return false;
    }
    const Impl::Connection found = d.owned_connection(caller, connection.connection_id);
    if (!found) {
        error = "unknown database connection";
        return false;
    }
    d.close_connection_locked(found);
    return true;
}

// Queues a statement and returns at once. On refusal params is left untouched, since the swap
// comes after the last check.
std::optional<DatabaseQueryHandle> DatabaseService::submit_query(std::uint64_t caller,
                                                                 DatabaseConnectionHandle connection,
                                                                 std::string_view sql,
                                                                 std::vector<DatabaseValue>&& params,
                                                                 std::string& error) {
    Impl& d = *impl_;
    error.clear();
    if (sql.empty()) {
        error = "database statement is empty";
        return std::nullopt;
    }
    if (sql.size() > d.config.maxQueryBytes) {
        error = "database statement exceeds maxQueryBytes";
        return std::nullopt;
    }
    std::lock_guard lock(d.mutex);
    if (!d.running || d.stopping) {
        error = "database service is not running";
        return std::nullopt;
    }
    if (caller != connection.owner_id) {
        error = "database connection belongs to another resource";
        return std::nullopt;
    }
    Impl::OwnerState* owner = d.active_owner(caller);
    const Impl::Connection target = d.owned_connection(caller, connection.connection_id);
    // Statements are not stored up for a connection that is down or reconnecting; the caller is
    // refused and has to try again.
    if (owner == nullptr || !target || !target->connected || target->closing) {
        error = "database connection is unavailable";
        return std::nullopt;
    }
    // Finished statements count too until they are freed. With a limit of 100, a script holding
    // 100 unread results cannot submit another.
    if (owner->pending_count >= d.config.maxPendingQueriesPerResource) {
        error = "database pending query limit reached for this resource";
        return std::nullopt;
    }
    Impl::QueryState& query = d.new_statement(caller);
    // Assigning reuses the room the recycled record already has, so a short statement usually
    // needs no allocation.
    query.sql.assign(sql);
    // The record's emptied room goes back to the caller for its next statement.
    query.params.swap(params);
    ++owner->pending_count;
    target->jobs.push_back(Impl::Job{Impl::JobKind::execute, nullptr, &query});
    Metrics::bump(Metrics::figures().services.statementsSubmitted);
    d.schedule_connection(target);
    return DatabaseQueryHandle{caller, query.query_id};
}

// A time-out of zero or less only looks. An unknown, foreign or freed statement gives the default
// poll, and polling a finished one leaves its result in place for the next poll.
DatabaseQueryPoll DatabaseService::poll_query(std::uint64_t caller, DatabaseQueryHandle query,
                                              std::int64_t timeout_ms) {
    Impl& d = *impl_;
    std::unique_lock lock(d.mutex);
    if (caller != query.owner_id) return {};
    Impl::QueryState* state = d.owned_statement(caller, query.query_id);
    if (state != nullptr && !state->done && timeout_ms > 0) {
        // Set under the mutex before waiting, so complete_query and cancel_query know that they
        // must notify.
        state->awaited = true;
        // Looked up again on every wake: a statement freed meanwhile is unknown.
        d.statement_done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            state = d.owned_statement(caller, query.query_id);
            return state == nullptr || state->done;
        });
    }
    DatabaseQueryPoll poll;
    if (state == nullptr) return poll;
    if (state->done) {
        poll.state = DatabaseQueryPollState::done;
        poll.result = state->result;
    } else {
        poll.state = DatabaseQueryPollState::pending;
    }
    return poll;
}

bool DatabaseService::free_query(std::uint64_t caller, DatabaseQueryHandle query) {
    Impl& d = *impl_;
    std::shared_ptr<const DatabaseResult> dropped;  // let go of after the mutex
    std::lock_guard lock(d.mutex);
    if (caller != query.owner_id) return false;
    Impl::QueryState* state = d.owned_statement(caller, query.query_id);
    if (state == nullptr) return false;
    // Taken out of the table first, because cancel_query may recycle the record and the old id
    // must not lead to it then.
    d.statements.erase(query.query_id);
    d.cancel_query(*state, dropped);
    return true;
}

// Puts an error in place of a finished result, so later polls and takes see the error. A statement
// not yet done is refused, since its own result would overwrite the replacement.
bool DatabaseService::replace_result(std::uint64_t caller, DatabaseQueryHandle query, DatabaseError error) {
    Impl& d = *impl_;
    auto failure = std::make_shared<DatabaseResult>();
    failure->error = std::move(error);
    std::shared_ptr<const DatabaseResult> dropped(std::move(failure));  // the old result, let go of after the mutex
    std::lock_guard lock(d.mutex);
    if (caller != query.owner_id) return false;
    Impl::QueryState* state = d.owned_statement(caller, query.query_id);
    if (state == nullptr || !state->done) return false;
    // After the swap dropped holds the old result; being declared before the lock, it is destroyed
    // after the mutex is released.
    state->result.swap(dropped);
    return true;
}

// Hands over the finished statements in the order they ended. Taking does not free them: each
// stays readable and counted until free_query. The output is emptied even when the owner is gone.
void DatabaseService::take_completed_queries(std::uint64_t owner_id, std::vector<CompletedDatabaseQuery>& taken) {
    taken.clear();
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    Impl::OwnerState* owner = d.active_owner(owner_id);
    if (owner == nullptr) return;
    taken.reserve(owner->completed.size());
    std::shared_ptr<const DatabaseResult> dropped;  // a freed statement's result: none
    for (Impl::QueryState* query : owner->completed) {
        // Id and result are copied before the recycle check, which may pass the record on. A
        // statement freed after finishing still appears, with a null result.
        taken.push_back(CompletedDatabaseQuery{DatabaseQueryHandle{owner_id, query->query_id},
                                               query->cancelled ? nullptr : query->result});
        query->awaiting_take = false;
        d.recycle_if_unused(*query, dropped);
    }
    owner->completed.clear();
}

// Starts a new attempt by hand and does not wait for it. It is accepted only when the connection
// is down, idle and not already reconnecting, so two attempts cannot overlap.
bool DatabaseService::reconnect(std::uint64_t caller, DatabaseConnectionHandle connection) {
    Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (caller != connection.owner_id || d.active_owner(caller) == nullptr || d.stopping) return false;
    const Impl::Connection target = d.owned_connection(caller, connection.connection_id);
    if (!target || target->connected || target->closing || target->busy || !target->jobs.empty() ||
        target->status.state == "reconnecting") {
        return false;
    }
    target->reconnect_attempts = 0;
    // Due now and with the attempt count back at zero, so no delay from earlier failures carries
    // over. The notify wakes a worker to see it.
    target->due = DatabaseClock::now();
    d.publish_connection_state(*target, "reconnecting", DatabaseError{});
    d.work_ready.notify_one();
    return true;
}

// Returns a copy, so the caller can read it without the mutex while the connection changes. A
// closing connection is still reported until it is removed.
std::optional<DatabaseConnectionStatus> DatabaseService::connection_status(std::uint64_t caller,
                                                                           DatabaseConnectionHandle connection) {
    std::lock_guard lock(impl_->mutex);
    if (caller != connection.owner_id) return std::nullopt;
    const Impl::Connection target = impl_->owned_connection(caller, connection.connection_id);
    if (!target) return std::nullopt;
    return target->status;
}

// Each event is handed out once: the list is moved out and emptied under the same lock, so none
// can slip in between.
std::vector<DatabaseConnectionEvent> DatabaseService::take_connection_events(std::uint64_t owner_id) {
    std::lock_guard lock(impl_->mutex);
    std::vector<DatabaseConnectionEvent> taken;
    Impl::OwnerState* owner = impl_->active_owner(owner_id);
    if (owner == nullptr) return taken;
    taken.assign(std::make_move_iterator(owner->events.begin()), std::make_move_iterator(owner->events.end()));
    owner->events.clear();
    return taken;
}

bool DatabaseService::is_connected(std::uint64_t caller, DatabaseConnectionHandle connection) {
    return connected_driver(caller, connection).has_value();
}

std::optional<DatabaseDriver> DatabaseService::connected_driver(std::uint64_t caller,
                                                                DatabaseConnectionHandle connection) {
    std::lock_guard lock(impl_->mutex);
    if (caller != connection.owner_id) return std::nullopt;
    const Impl::Connection target = impl_->owned_connection(caller, connection.connection_id);
    // A closing connection may still be open underneath but takes no new statements, so it counts
    // as not connected, matching the check in submit_query.
    if (!target || !target->connected || target->closing) return std::nullopt;
    return target->options.driver;
}

}  // namespace QELMP::Server
