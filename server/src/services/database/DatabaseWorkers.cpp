// The database service's worker threads: they take connections from the ready queue, run one
// job of one connection at a time without the service mutex, and apply its outcome under the
// mutex. Between jobs they scan for idle links to ping and lost links to reconnect.
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/foundation/Log.h"
#include "core/foundation/Metrics.h"
#include "core/foundation/SteadyClock.h"
#include "services/database/DatabaseServiceImpl.h"

namespace QELMP::Server {

namespace {

// Nothing signals when a connection falls due, so an idle worker wakes this often to scan again.
constexpr std::chrono::milliseconds kIdleWait{250};
// Shared by the workers through next_scan, so that many of them waking together walk the table
// once.
constexpr std::chrono::milliseconds kScanSpacing{250};
constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::seconds kFirstReconnect{1};
// Bounds the shift in apply_reconnect: 1 << 6 is 64 and already past the 30-second cap, while a
// count left to grow would reach a shift as wide as the integer.
constexpr std::uint32_t kReconnectAttemptCap = 6;
constexpr std::uint32_t kReconnectDelayCapSeconds = 30;
constexpr std::uint64_t kReconnectSpread = 251;  // ms spread by connection id, so links do not retry in step

// Upper case is required here: the comparison folds only the submitted word.
constexpr std::array<std::string_view, 6> kTransactionSafeWords{"SELECT", "INSERT",  "UPDATE",
                                                                "DELETE", "REPLACE", "SHOW"};

// Statement texts per connection remembered as logged for a repeated column name; past it no
// more are logged on that connection.
constexpr std::size_t kRepeatedNameTexts = 1024;
// The most of a statement's text such a log line shows.
constexpr std::size_t kLoggedStatementBytes = 200;
// Up to this width the pairwise check makes at most 32 * 31 / 2 = 496 comparisons and allocates
// nothing.
constexpr std::size_t kPairwiseColumns = 32;

// The first column name that an earlier column of the result has too, or null. A wide result
// is checked through a set, a narrow one pair by pair.
const std::string* repeated_column(const std::vector<std::string>& columns) {
    if (columns.size() > kPairwiseColumns) {
        // The views point into `columns`, which outlives the set.
        std::unordered_set<std::string_view> seen;
        seen.reserve(columns.size());
        for (const std::string& name : columns) {
            if (!seen.insert(name).second) return &name;
        }
        return nullptr;
    }
    // The outer index is the later column, so both paths give the same answer: for a, b, b, a it
    // is the second b.
    for (std::size_t i = 1; i < columns.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (columns[i] == columns[j]) return &columns[i];
        }
    }
    return nullptr;
}

// A row is a table by column name, so of two columns of one name it keeps the later value: said
// once per statement text and connection, with the way out.
void note_repeated_column(std::unordered_set<std::uint64_t>& logged, const std::string& resource,
                          std::uint64_t connection_id, std::string_view sql, const std::vector<std::string>& columns) {
    if (columns.size() < 2 || logged.size() >= kRepeatedNameTexts) return;
    const std::string* name = repeated_column(columns);
    // Only a text with a repeated name is remembered, and only as its hash, so ordinary statements
    // take no room in the set.
    if (name == nullptr || !logged.insert(std::hash<std::string_view>{}(sql)).second) return;
    std::string shown(sql.substr(0, kLoggedStatementBytes));
    for (char& c : shown) {
        // Line breaks become spaces to keep the entry on one line. Without the cast, bytes from
        // 0x80 up would be negative where char is signed, and UTF-8 text would be blanked too.
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    log_to_stdout("[database] resource=%s connection=%llu: the result has more than one column named \"%s\"; "
                  "each row keeps the last of them: give the columns their own names with AS (statement: %s%s)\n",
                  resource.c_str(), static_cast<unsigned long long>(connection_id), name->c_str(), shown.c_str(),
                  sql.size() > shown.size() ? "..." : "");
}

// Only these codes make run_job report a lost link; after any other failure the connection keeps
// its backend.
bool is_link_lost(std::uint32_t code) { return code == 2006 || code == 2013 || code == 2055; }

std::shared_ptr<const DatabaseResult> failed_result(std::uint32_t code, std::string message) {
    auto result = std::make_shared<DatabaseResult>();
    result->error = DatabaseError{code, std::move(message)};
    return result;
}

}  // namespace

bool database_statement_risks_transaction(std::string_view sql) {
    std::size_t at = 0;
    while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\t' || sql[at] == '\n' || sql[at] == '\r')) ++at;
    if (at == sql.size()) return true;
    std::size_t end = at;
    while (end < sql.size() && ((sql[end] >= 'A' && sql[end] <= 'Z') || (sql[end] >= 'a' && sql[end] <= 'z'))) ++end;
    const std::string_view word = sql.substr(at, end - at);
    // ASCII case folding: the words are ASCII, and a locale's toupper costs a call per byte.
    const auto same_word = [word](std::string_view safe) {
        // The four-iterator form compares lengths as well, so "SEL" does not pass for "SELECT".
        return std::equal(word.begin(), word.end(), safe.begin(), safe.end(), [](char given, char upper) {
            return (given >= 'a' && given <= 'z' ? static_cast<char>(given - 'a' + 'A') : given) == upper;
        });
    };
    return std::none_of(kTransactionSafeWords.begin(), kTransactionSafeWords.end(), same_word);
}

void DatabaseService::Impl::worker_loop() {
    std::string error;
    const bool ready_to_work = !backend.thread_init || backend.thread_init(error);
    {
        std::lock_guard lock(mutex);
        // Counted after a failed initialisation too: the figure says that a worker has reported,
        // not that it can work. The first failure's text is the one kept.
        ++workers_ready;
        if (!ready_to_work && worker_error.empty()) {
            worker_error = error.empty() ? "database worker initialization failed" : error;
        }
    }
    workers_reported.notify_all();
    if (!ready_to_work) return;
    std::unique_lock lock(mutex);
    while (serve_one(lock)) {
    }
    // Released first so that the backend's thread clean-up does not hold up the other workers.
    lock.unlock();
    if (backend.thread_end) backend.thread_end();
}

// One pass of the worker loop, entered and left with the service mutex held; false when the
// service stops and no work is left.
bool DatabaseService::Impl::serve_one(std::unique_lock<std::mutex>& lock) {
    scan_connections();
    auto next = next_ready();
    // The end iterator means either an empty queue or one whose owners are all at their share of
    // the workers.
    while (next == ready.end()) {
        // When stopping, connections held back by their owner's share still have jobs to run, so
        // the worker waits for them instead of leaving.
        if (stopping && ready.empty()) return false;  // everything queued has run
        work_ready.wait_for(lock, kIdleWait);
        scan_connections();
        next = next_ready();
    }
    // This reference keeps the connection's state alive through the job, even if it leaves the
    // connections table meanwhile.
    const Connection connection = std::move(*next);
    ready.erase(next);
    connection->queued = false;
    if (connection->jobs.empty()) return true;
    // Set before the mutex is released: from here the link and the statement's text belong to this
    // worker, and the connection's jobs run one after another in queue order.
    connection->busy = true;
    const auto owner = owners.find(connection->owner_id);
    if (owner != owners.end()) ++owner->second.busy_workers;
    Job job = std::move(connection->jobs.front());
    connection->jobs.pop_front();
    lock.unlock();

    Outcome outcome = run_job(*connection, job);
    // The statement's input is the worker's until the mutex is taken again: emptied here, its
    // values let go of without the mutex.
    if (job.query != nullptr) job.query->params.clear();
    // A lost link is destroyed while the busy flag is still held and the mutex is not, since
    // closing it may take time. The connection is left with a null backend, which run_job checks
    // for.
    std::unique_ptr<IDatabaseConnection> lost;
    if (outcome.link_lost) lost = std::move(connection->backend);
    lost.reset();

    lock.lock();
    // Looked up afresh, because the owners table may have changed while the mutex was released.
    if (const auto held = owners.find(connection->owner_id); held != owners.end() && held->second.busy_workers > 0) {
        // A connection of this owner waiting in the queue may go now.
        if (held->second.busy_workers-- == worker_share && !ready.empty()) work_ready.notify_one();
    }
    apply_outcome(connection, job, outcome);
    // A failed connect or a close has removed the connection by now. Any other is offered for
    // scheduling again after a single job, so a long queue does not keep its worker.
    if (connections.count(connection->connection_id) != 0) schedule_connection(connection, !ready.empty());
    // Still set when apply_reconnect declined the link because the connection was closing or the
    // service stopping.
    if (outcome.new_backend) {
        lock.unlock();
        outcome.new_backend.reset();  // a link nobody took over closes without the mutex
        lock.lock();
    }
    return true;
}

// Searches from the front, so the longest-waiting eligible connection goes first. One whose owner
// is gone is not held back, so its remaining jobs can still run.
std::deque<DatabaseService::Impl::Connection>::iterator DatabaseService::Impl::next_ready() {
    return std::find_if(ready.begin(), ready.end(), [this](const Connection& connection) {
        const auto owner = owners.find(connection->owner_id);
        return owner == owners.end() || owner->second.busy_workers < worker_share;
    });
}

// Runs without the service mutex and reports through the Outcome; tables, status and counts are
// left to apply_outcome.
DatabaseService::Impl::Outcome DatabaseService::Impl::run_job(ConnectionState& connection, const Job& job) {
    Outcome outcome;
    switch (job.kind) {
        case JobKind::connect:
        case JobKind::reconnect:
            outcome.new_backend = backend.connect(connection.options, outcome.error);
            outcome.success = outcome.new_backend != nullptr;
            break;
        case JobKind::ping:
            if (!connection.backend) break;  // code 0: not a lost link
            // Asked before the ping, so that the answer describes the link as it was before a
            // possible loss.
            outcome.transaction_at_risk = connection.backend->in_transaction();
            outcome.error = connection.backend->ping();
            outcome.success = outcome.error.code == 0;
            outcome.link_lost = is_link_lost(outcome.error.code);
            outcome.next_check = connection.backend->next_check();
            break;
        case JobKind::execute: {
            if (!connection.backend) {
                // link_lost stays false, so apply_outcome completes the statement with this result
                // and the connection's state is not changed.
                outcome.result = failed_result(kDatabaseErrorNotExecuted, "database connection is unavailable");
                break;
            }
            QueryState& query = *job.query;
            outcome.transaction_at_risk = connection.backend->in_transaction() ||
                                          database_statement_risks_transaction(query.sql);
            const std::uint64_t startUs = steady_now_us();
            // Written into the room of the record's last result when it kept one.
            std::shared_ptr<DatabaseResult> result = std::move(query.spare_result);
            if (!result) result = std::make_shared<DatabaseResult>();
            connection.backend->execute_into(query.sql, query.params, config, *result);
            if (result->ok) {
                note_repeated_column(connection.repeated_name_texts, connection.resource_name, connection.connection_id,
                                     query.sql, result->columns);
            }
            Metrics::figures().services.record_statement(static_cast<std::size_t>(connection.options.driver),
                                                         result->ok, steady_now_us() - startUs);
            // A plain statement may itself have left a transaction open, for instance an INSERT
            // with autocommit off, so the backend is asked again.
            if (!outcome.transaction_at_risk) outcome.transaction_at_risk = connection.backend->in_transaction();
            outcome.success = result->ok;
            // Copied before the result is moved out below; handle_lost_link publishes it with the
            // new state.
            outcome.error = result->error;
            outcome.link_lost = !result->ok && is_link_lost(result->error.code);
            outcome.result = std::move(result);
            outcome.next_check = connection.backend->next_check();
            break;
        }
        case JobKind::close:
            connection.backend.reset();
            outcome.success = true;
            break;
    }
    return outcome;
}

// Called with the service mutex held, after serve_one has destroyed the link. The statement that
// was running ends with its own error; those still queued end with kDatabaseErrorNotExecuted, so a
// script can tell which ones did not reach the database.
void DatabaseService::Impl::handle_lost_link(ConnectionState& connection, Job& job, Outcome& outcome) {
    if (job.query != nullptr) complete_query(*job.query, std::move(outcome.result));
    if (connection.connected) Metrics::add(Metrics::figures().services.databaseConnections, -1);
    connection.connected = false;
    // A transaction at risk outranks autoreconnect. The scan revives only "reconnecting" links, so
    // after "transaction_lost" the script must ask for the reconnect itself. A lost plain SELECT
    // outside a transaction gives "reconnecting" or "disconnected", depending on the option.
    const char* state = outcome.transaction_at_risk        ? "transaction_lost"
                        : connection.options.autoreconnect ? "reconnecting"
                                                           : "disconnected";
    publish_connection_state(connection, state, outcome.error);
    connection.reconnect_attempts = 0;
    // Replaces the keep-alive time apply_outcome has just set.
    connection.due = DatabaseClock::now() + kFirstReconnect;
    std::deque<Job> kept;
    // Statements are failed rather than held for the next link, where they would run without the
    // ones before them. A close job is kept, because it is what removes the connection. Pings and
    // reconnects are dropped; the scan queues new ones when due.
    for (Job& queued : connection.jobs) {
        if (queued.kind == JobKind::close) {
            kept.push_back(std::move(queued));
        } else if (queued.query != nullptr) {
            // serve_one empties the parameters of statements that ran; these will not get that
            // far.
            queued.query->params.clear();
            complete_query(*queued.query,
                           failed_result(kDatabaseErrorNotExecuted, "connection lost; queued query was not executed"));
        }
    }
    connection.jobs = std::move(kept);
}

void DatabaseService::Impl::apply_reconnect(ConnectionState& connection, Outcome& outcome) {
    // Leaves the new link in the outcome, for serve_one to close without the mutex.
    if (connection.closing || stopping) return;
    if (outcome.new_backend) {
        connection.backend = std::move(outcome.new_backend);
        connection.connected = true;
        Metrics::add(Metrics::figures().services.databaseConnections, 1);
        ++connection.status.generation;
        connection.reconnect_attempts = 0;
        publish_connection_state(connection, "connected", DatabaseError{});
        return;
    }
    // Successive failures wait 2, 4, 8, 16 and then 30 seconds, as 32 and 64 are cut to the cap.
    connection.reconnect_attempts = std::min(connection.reconnect_attempts + 1, kReconnectAttemptCap);
    const std::uint32_t delay = std::min(1u << connection.reconnect_attempts, kReconnectDelayCapSeconds);
    // Connection 300 adds 300 % 251 = 49 ms to the delay.
    connection.due = DatabaseClock::now() + std::chrono::seconds(delay) +
                     std::chrono::milliseconds(connection.connection_id % kReconnectSpread);
    log_to_stdout("[database] reconnect failed connection=%llu code=%u retryDelaySeconds=%u\n",
                  static_cast<unsigned long long>(connection.connection_id), outcome.error.code, delay);
    // Without autoreconnect, a reconnect the script asked for is tried once: "disconnected" is not
    // picked up by the scan.
    publish_connection_state(connection, connection.options.autoreconnect ? "reconnecting" : "disconnected",
                             outcome.error);
}

// Runs with the service mutex held. The default due time is set first, because handle_lost_link
// and apply_reconnect overwrite it with their own.
void DatabaseService::Impl::apply_outcome(const Connection& connection, Job& job, Outcome& outcome) {
    connection->busy = false;
    connection->due = DatabaseClock::now() + kKeepAlive;
    connection->backend_check = outcome.next_check.has_value();
    // The backend can bring the next check forward but not put it off: 5 seconds is taken as
    // given, 60 becomes 30.
    if (outcome.next_check) connection->due = std::min(connection->due, *outcome.next_check);
    if (outcome.link_lost) handle_lost_link(*connection, job, outcome);
    switch (job.kind) {
        case JobKind::connect: {
            const bool success = outcome.new_backend != nullptr;
            if (success) {
                connection->backend = std::move(outcome.new_backend);
                connection->connected = true;
                Metrics::add(Metrics::figures().services.databaseConnections, 1);
                connection->status.generation = 1;
                publish_connection_state(*connection, "connected", DatabaseError{});
            } else {
                remove_connection(*connection);
            }
            {
                // Taken inside the service mutex, the one permitted order. The connection is
                // already published or removed, so the woken caller finds its final state. The
                // job's shared pointer keeps the wait alive even if the caller has timed out.
                std::lock_guard waiting(job.wait->mutex);
                job.wait->done = true;
                job.wait->success = success;
                job.wait->error = outcome.error;
            }
            job.wait->done_changed.notify_all();
            break;
        }
        case JobKind::execute:
            // After a lost link the statement is already complete and its result moved away, so
            // completing it again would hand over null.
            if (!outcome.link_lost) complete_query(*job.query, std::move(outcome.result));
            break;
        case JobKind::reconnect: apply_reconnect(*connection, outcome); break;
        // The due time is already moved on and a lost link handled above. A ping that failed with
        // another code leaves the connection connected, to be tried again when next due.
        case JobKind::ping: break;
        case JobKind::close: remove_connection(*connection); break;
    }
}

void DatabaseService::Impl::scan_connections() {
    const auto now = DatabaseClock::now();
    if (stopping || now < next_scan) return;
    next_scan = now + kScanSpacing;
    // The loop iterates over the live table, so queue_job must not add or remove connections.
    for (const auto& [id, connection] : connections) {
        // A connection with work queued or running needs no ping, since finishing that job moves
        // its due time on.
        if (connection->closing || connection->busy || connection->queued || !connection->jobs.empty() ||
            connection->due > now) {
            continue;
        }
        if (active_owner(connection->owner_id) == nullptr) continue;
        if (connection->status.state == "reconnecting") {
            queue_job(connection, JobKind::reconnect);
        } else if (connection->connected && (connection->options.autoreconnect || connection->backend_check)) {
            queue_job(connection, JobKind::ping);
        }
    }
}

// Call it with `stopping` set and the service mutex free: workers leave only once they see the
// flag, and they need the mutex to see it and to finish their jobs.
void DatabaseService::Impl::join_workers() {
    work_ready.notify_all();
    for (std::thread& worker : workers) worker.join();
    workers.clear();
}

}  // namespace QELMP::Server
