// The SQLite backend: one connection per database file of a resource, used by one worker at a
// time (the service's busy flag), so the handle is opened without SQLite's own mutex.
//
// A script reaches only its own file and what the guard tables allow (SqliteGuards.h): ATTACH
// (which VACUUM INTO uses as well), functions and virtual tables off the tables and pragmas that
// would change where or how the file is written are refused, defensive mode keeps the schema and
// the file's pages out of reach, every file SQLite opens goes through the confined folder
// (SqliteFiles.h), and the log and scratch files count in the size cap (SqliteStorageCap.h).
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/foundation/Log.h"
#include "services/database/DatabaseBackend.h"
#include "services/database/SqlStatementFormat.h"
#include "services/database/SqliteFiles.h"
#include "services/database/SqliteGuards.h"
#include "services/database/SqliteStorageCap.h"

namespace QELMP::Server {
namespace {

using SqliteClock = std::chrono::steady_clock;

// Prepared statements kept per connection, so a script's repeated statement skips the compile.
constexpr std::size_t kStatementCacheSize = 32;
// Temporary tables and sorts one statement may open (materialized views and CTEs, IN lists,
// DISTINCT, GROUP BY, ORDER BY, automatic indexes): each keeps a page cache of up to SQLite's
// default 2 MiB beside the connection's own, so one statement holds at most about 130 MiB.
constexpr int kMaxScratchTables = 64;
// VM steps between two looks at the read deadline: each step may be one function call over a
// value as long as the value limit allows, so a run of them between looks stays short.
constexpr int kProgressSteps = 100;
// The write-ahead log is checkpointed once it holds this share of the connection's allowance
// (at most SQLite's usual 1000 pages), and cut back to the same size after a checkpoint.
constexpr std::uint64_t kLogShareDivisor = 4;
constexpr std::uint64_t kMaxCheckpointPages = 1000;

DatabaseResult failed(std::uint32_t code, std::string message) {
    DatabaseResult result;
    result.error = {code, std::move(message)};
    return result;
}

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DatabasePtr = std::unique_ptr<sqlite3, DatabaseCloser>;
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Resets a statement and drops its bindings when the run ends, however it ends.
struct StatementReset {
    sqlite3_stmt* stmt;
    ~StatementReset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// The temporary tables and sorts the statement's program opens, counted in its EXPLAIN listing
// (compiled again, through the same authorizer); -1 when it cannot be listed.
int scratch_tables(sqlite3* db, std::string_view text) {
    const std::string explain = "EXPLAIN " + std::string(text);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, explain.c_str(), static_cast<int>(explain.size()), &raw, nullptr) != SQLITE_OK) {
        return -1;
    }
    const StatementPtr listing(raw);
    int count = 0;
    while (sqlite3_step(listing.get()) == SQLITE_ROW) {
        const auto* opcode = reinterpret_cast<const char*>(sqlite3_column_text(listing.get(), 1));
        const std::string_view name = opcode != nullptr ? opcode : "";
        if (name == "OpenEphemeral" || name == "OpenAutoindex" || name == "SorterOpen") ++count;
    }
    return count;
}

bool only_blank_or_comments(sqlite3* db, const char* tail) {
    if (tail == nullptr || *tail == '\0') return true;
    sqlite3_stmt* extra = nullptr;
    const int rc = sqlite3_prepare_v2(db, tail, -1, &extra, nullptr);
    const bool blank = rc == SQLITE_OK && extra == nullptr;
    sqlite3_finalize(extra);
    return blank;
}

class SqliteConnection final : public IDatabaseConnection {
public:
    SqliteConnection(std::unique_ptr<SqliteStorageCap> cap, DatabasePtr db, std::shared_ptr<const void> folder,
                     const DatabaseConnectionOptions& options)
        : cap_(std::move(cap)),
          db_(std::move(db)),
          folder_(std::move(folder)),
          read_timeout_(options.read_timeout_ms),
          label_("resource=" + options.resource_folder.filename().string() + " database=" + options.sqlite_name) {}
    // The authorizer, the deadline and the search functions; false when SQLite refuses one.
    bool install() {
        sqlite3_set_authorizer(db_.get(), &SqliteConnection::authorize, this);
        sqlite3_progress_handler(db_.get(), kProgressSteps, &SqliteConnection::past_deadline, this);
        return install_sqlite_search_functions(db_.get(), deadline_);
    }
    ~SqliteConnection() override {
        statements_.clear();  // finalized before the handle closes
        db_.reset();
    }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    DatabaseError ping() override;
    bool in_transaction() const override { return sqlite3_get_autocommit(db_.get()) == 0; }
    DatabaseResult execute(std::string_view sql, const std::vector<DatabaseValue>& params,
                           const DatabaseServiceConfig& config) override {
        return execute_reusing(sql, params, config, DatabaseResult{});
    }
    void execute_into(std::string_view sql, const std::vector<DatabaseValue>& params,
                      const DatabaseServiceConfig& config, DatabaseResult& result) override {
        result = execute_reusing(sql, params, config, std::move(result));
    }
    std::optional<SqliteClock::time_point> next_check() const override;

private:
    static int authorize(void* self, int action, const char* first, const char* second, const char*, const char*);
    static int past_deadline(void* self);

    bool prepared(std::string_view text, sqlite3_stmt*& stmt, DatabaseResult& failure);
    // `room`: an earlier result whose rows, cells and names are written over.
    DatabaseResult execute_reusing(std::string_view sql, const std::vector<DatabaseValue>& params,
                                   const DatabaseServiceConfig& config, DatabaseResult room);
    DatabaseResult run(sqlite3_stmt* stmt, const std::vector<DatabaseValue>& bound, const DatabaseServiceConfig& config,
                       DatabaseResult result);
    DatabaseResult step_error();
    void note_read_transaction();

    std::unique_ptr<SqliteStorageCap> cap_;  // outlives the handle that opens files through it
    DatabasePtr db_;
    std::shared_ptr<const void> folder_;
    std::chrono::milliseconds read_timeout_;
    SqliteFunctionState deadline_;  // the running statement's deadline, shared with the search functions
    bool running_ = false;          // a statement of the script's is stepping
    // Since when the connection holds a read transaction open between statements.
    std::optional<SqliteClock::time_point> reading_since_;
    bool read_ended_ = false;  // that read transaction was rolled back; the next statement hears of it
    std::string label_;        // names the connection in the log: its resource and database file
    std::string refusal_;      // why the authorizer refused the statement being prepared
    std::list<std::pair<std::string, StatementPtr>> statements_;  // most recently used first
    // The statement being run as SQLite gets it, and its bound values; kept between statements
    // for their room.
    std::string text_;
    std::vector<DatabaseValue> bound_;
    // The last script text that formatting left as it was (only "?" values, no "??" names), and
    // its number of values: that text runs again as given, with the given values bound.
    std::string plain_text_;
    std::size_t plain_values_ = 0;
};

int SqliteConnection::authorize(void* self, int action, const char* first, const char* second, const char*,
                                const char*) {
    auto& connection = *static_cast<SqliteConnection*>(self);
    // The pragma would bring back SQLite's own LIKE, which the deadline cannot stop.
    if (action == SQLITE_PRAGMA && take_case_sensitive_like(first, second, connection.deadline_)) return SQLITE_IGNORE;
    std::string why = sqlite_refusal(action, first, second, connection.running_);
    if (why.empty()) return SQLITE_OK;
    connection.refusal_ = std::move(why);
    return SQLITE_DENY;
}

int SqliteConnection::past_deadline(void* self) {
    auto& connection = *static_cast<SqliteConnection*>(self);
    if (SqliteClock::now() < connection.deadline_.at) return 0;
    connection.deadline_.passed = true;
    return 1;
}

DatabaseResult SqliteConnection::step_error() {
    // VACUUM INTO attaches its target while it runs, so a refusal can come from the step too.
    if (!refusal_.empty()) return failed(SQLITE_AUTH, refusal_);
    if (deadline_.passed) {
        return failed(SQLITE_INTERRUPT, "statement interrupted: it ran past the read time-out");
    }
    return failed(static_cast<std::uint32_t>(sqlite3_extended_errcode(db_.get())), sqlite3_errmsg(db_.get()));
}

// The cached statement for the text, or a new one compiled and cached; fails for a text with
// a second statement behind the first.
bool SqliteConnection::prepared(std::string_view text, sqlite3_stmt*& stmt, DatabaseResult& failure) {
    for (auto it = statements_.begin(); it != statements_.end(); ++it) {
        if (it->first == text) {
            statements_.splice(statements_.begin(), statements_, it);
            stmt = it->second.get();
            return true;
        }
    }
    refusal_.clear();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                                      &raw, &tail);
    StatementPtr compiled(raw);
    if (rc != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db_.get());
        // SQLite reports a program past its step limit as a failed allocation.
        if ((rc & 0xff) == SQLITE_NOMEM) {
            message += ", or the statement compiles to more than " +
                       std::to_string(sqlite3_limit(db_.get(), SQLITE_LIMIT_VDBE_OP, -1)) + " steps";
        }
        failure = !refusal_.empty()
                      ? failed(SQLITE_AUTH, refusal_)
                      : failed(static_cast<std::uint32_t>(sqlite3_extended_errcode(db_.get())), std::move(message));
        return false;
    }
    if (!compiled) {
        failure = failed(kDatabaseErrorStatement, "database statement holds no SQL");
        return false;
    }
    if (!only_blank_or_comments(db_.get(), tail)) {
        failure = failed(kDatabaseErrorStatement, "only one SQL statement may run per call");
        return false;
    }
    // An EXPLAIN only lists its program.
    const int scratch =
        sqlite3_stmt_isexplain(compiled.get()) != 0
            ? 0
            : scratch_tables(db_.get(), std::string_view(text.data(), static_cast<std::size_t>(tail - text.data())));
    if (scratch < 0 || scratch > kMaxScratchTables) {
        failure = failed(SQLITE_ERROR, scratch < 0
                                           ? std::string("sqlite cannot list the statement's program")
                                           : "sqlite refuses a statement that opens more than " +
                                                 std::to_string(kMaxScratchTables) + " temporary tables or sorts");
        return false;
    }
    stmt = compiled.get();
    statements_.emplace_front(text, std::move(compiled));
    if (statements_.size() > kStatementCacheSize) statements_.pop_back();
    return true;
}

bool bind_values(sqlite3_stmt* stmt, const std::vector<DatabaseValue>& bound, std::string& error) {
    for (std::size_t i = 0; i < bound.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        const DatabaseValue& value = bound[i];
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(value)) {
            rc = sqlite3_bind_null(stmt, at);
        } else if (const bool* flag = std::get_if<bool>(&value)) {
            rc = sqlite3_bind_int(stmt, at, *flag ? 1 : 0);
        } else if (const std::int64_t* integer = std::get_if<std::int64_t>(&value)) {
            rc = sqlite3_bind_int64(stmt, at, *integer);
        } else if (const double* number = std::get_if<double>(&value)) {
            if (!std::isfinite(*number)) {
                error = "NaN and infinity cannot be bound to SQLite";
                return false;
            }
            rc = sqlite3_bind_double(stmt, at, *number);
        } else {
            const std::string& text = std::get<std::string>(value);
            // The text outlives the run: the bindings are cleared before `bound` goes.
            rc = sqlite3_bind_text64(stmt, at, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) {
            error = sqlite3_errstr(rc);
            return false;
        }
    }
    return true;
}

DatabaseValue cell(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, column);
        case SQLITE_NULL: return std::monostate{};
        default: {
            // Text and blobs both arrive as byte strings; the pointer comes before the length.
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
            const int length = sqlite3_column_bytes(stmt, column);
            return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(length));
        }
    }
}

// Takes the current row as row `taken` (in the room of an earlier result's row when there is
// one); false with result set to the failure when a limit is passed.
bool take_row(sqlite3_stmt* stmt, int columns, const DatabaseServiceConfig& config, std::uint64_t& counted,
              std::size_t taken, DatabaseResult& result) {
    if (taken >= config.maxResultRows) {
        result = failed(kDatabaseErrorResultLimit, "database result exceeded maxResultRows");
        return false;
    }
    std::vector<DatabaseValue>& row = taken < result.rows.size() ? result.rows[taken] : result.rows.emplace_back();
    row.clear();
    row.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
        row.push_back(cell(stmt, i));
        if (const auto* text = std::get_if<std::string>(&row.back())) {
            if (text->size() > config.maxResultBytes) {
                result =
                    failed(kDatabaseErrorResultLimit, "database result contains a field larger than maxResultBytes");
                return false;
            }
            counted += text->size();
            if (counted > config.maxResultBytes) {
                result = failed(kDatabaseErrorResultLimit, "database result exceeded maxResultBytes");
                return false;
            }
        }
    }
    return true;
}

int read_column_names(sqlite3_stmt* stmt, std::vector<std::string>& names) {
    const int columns = sqlite3_column_count(stmt);
    names.resize(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        names[static_cast<std::size_t>(i)].assign(name != nullptr ? name : "");
    }
    return columns;
}

DatabaseResult SqliteConnection::run(sqlite3_stmt* stmt, const std::vector<DatabaseValue>& bound,
                                     const DatabaseServiceConfig& config, DatabaseResult result) {
    const StatementReset reset{stmt};
    if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(bound.size())) {
        return failed(kDatabaseErrorStatement, "prepared statement parameter count mismatch");
    }
    std::string error;
    if (!bind_values(stmt, bound, error)) return failed(kDatabaseErrorStatement, std::move(error));
    result.ok = false;
    result.error = {};
    // The insert id is this statement's own: 0 unless it inserted a row.
    sqlite3_set_last_insert_rowid(db_.get(), 0);
    deadline_.at = SqliteClock::now() + read_timeout_;
    deadline_.passed = false;
    refusal_.clear();
    std::uint64_t counted = 0;
    std::size_t taken = 0;
    int columns = -1;
    for (;;) {
        running_ = true;
        const int rc = sqlite3_step(stmt);
        running_ = false;
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) return step_error();
        // A kept statement is compiled again inside its first step when the schema changed
        // since (a column added or dropped, a table made again): its columns are read after it.
        if (columns < 0) columns = read_column_names(stmt, result.columns);
        if (rc == SQLITE_DONE) break;
        if (!take_row(stmt, columns, config, counted, taken++, result)) return result;
    }
    result.rows.resize(taken);
    result.ok = true;
    result.affected_rows = columns > 0 ? result.rows.size() : static_cast<std::uint64_t>(sqlite3_changes64(db_.get()));
    result.insert_id = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_.get()));
    return result;
}

DatabaseResult SqliteConnection::execute_reusing(std::string_view sql, const std::vector<DatabaseValue>& params,
                                                 const DatabaseServiceConfig& config, DatabaseResult room) {
    std::string_view text = sql;
    const std::vector<DatabaseValue>* values = &params;
    if (sql != plain_text_ || params.size() != plain_values_) {
        std::string error;
        if (!format_sql_statement(sql, params, false, text_, bound_, error, SqlDialect::sqlite)) {
            return failed(kDatabaseErrorStatement, std::move(error));
        }
        // A "??" always writes a quoted name longer than itself: an unchanged text had none.
        if (text_ == sql) {
            plain_text_.assign(sql);
            plain_values_ = params.size();
        }
        text = text_;
        values = &bound_;
    }
    if (read_ended_) {
        // The script still believes it is inside its transaction: running this statement on its
        // own would give it a different view than the one it began with.
        read_ended_ = false;
        return failed(SQLITE_ABORT, "the read transaction was rolled back: it stayed open past the read time-out");
    }
    sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH,
                  sqlite_value_limit(config.maxResultBytes, static_cast<std::uint32_t>(read_timeout_.count())));
    sqlite3_stmt* stmt = nullptr;
    DatabaseResult failure;
    if (!prepared(text, stmt, failure)) return failure;
    DatabaseResult result = run(stmt, *values, config, std::move(room));
    // A log that could not grow may hold frames a reader pinned and has let go of since: copy
    // what it can, so the next write starts the log over instead of growing it.
    if (!result.ok && (result.error.code & 0xff) == SQLITE_FULL) {
        sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    note_read_transaction();
    return result;
}

// The file's own state: writes to TEMP tables make the connection's a write transaction, but
// leave the file read, and its log pinned, all the same.
void SqliteConnection::note_read_transaction() {
    if (sqlite3_txn_state(db_.get(), "main") != SQLITE_TXN_READ) {
        reading_since_.reset();
    } else if (!reading_since_) {
        reading_since_ = SqliteClock::now();
    }
}

std::optional<SqliteClock::time_point> SqliteConnection::next_check() const {
    if (!reading_since_) return std::nullopt;
    return *reading_since_ + read_timeout_;
}

// A read transaction left open keeps every later change in the log, which then cannot be
// checkpointed: once it has been open for the read time-out it is rolled back, one line says
// so, and the script's next statement fails with the reason. Write transactions are left alone.
DatabaseError SqliteConnection::ping() {
    if (reading_since_ && SqliteClock::now() >= *reading_since_ + read_timeout_ &&
        sqlite3_txn_state(db_.get(), "main") == SQLITE_TXN_READ) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        read_ended_ = true;
        log_to_stdout("[database] sqlite read transaction rolled back: open past the read time-out %s timeoutMs=%lld\n",
                      label_.c_str(), static_cast<long long>(read_timeout_.count()));
    }
    note_read_transaction();
    return {};
}

// Runs one set-up statement of the server's own (before the authorizer is installed).
bool run_setup(sqlite3* db, const std::string& sql, DatabaseError& error, std::string* answer = nullptr) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    const StatementPtr stmt(raw);
    if (rc == SQLITE_OK && stmt) {
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            if (answer != nullptr) {
                const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
                *answer = text != nullptr ? reinterpret_cast<const char*>(text) : "";
            }
        }
        if (rc == SQLITE_DONE) return true;
    }
    error = {static_cast<std::uint32_t>(sqlite3_extended_errcode(db)), sqlite3_errmsg(db)};
    return false;
}

// Write-ahead logging, the sync level, temporary storage in files (counted in the cap) and the
// size allowance.
bool configure_file(sqlite3* db, const DatabaseConnectionOptions& options, std::uint64_t allowance,
                    DatabaseError& error) {
    std::string mode;
    if (!run_setup(db, "PRAGMA journal_mode=WAL", error, &mode)) return false;
    if (mode != "wal") {
        error = {SQLITE_CANTOPEN, "sqlite database cannot use write-ahead logging"};
        return false;
    }
    std::string page_size;
    if (!run_setup(db, "PRAGMA synchronous=" + options.sqlite_synchronous, error) ||
        !run_setup(db, "PRAGMA temp_store=FILE", error) ||
        // Dropped temporary tables give their pages back to the cap.
        !run_setup(db, "PRAGMA temp.auto_vacuum=FULL", error) ||
        !run_setup(db, "PRAGMA page_size", error, &page_size)) {
        return false;
    }
    const std::uint64_t page = std::max<std::uint64_t>(std::strtoull(page_size.c_str(), nullptr, 10), 512);
    // 0 would only read the setting; 1 page leaves a new file unable to grow at all.
    const std::uint64_t pages = std::max<std::uint64_t>(allowance / page, 1);
    const std::uint64_t log_pages = std::clamp<std::uint64_t>(pages / kLogShareDivisor, 1, kMaxCheckpointPages);
    return run_setup(db, "PRAGMA max_page_count=" + std::to_string(pages), error) &&
           run_setup(db, "PRAGMA wal_autocheckpoint=" + std::to_string(log_pages), error) &&
           run_setup(db, "PRAGMA journal_size_limit=" + std::to_string(log_pages * page), error);
}

}  // namespace

std::unique_ptr<IDatabaseConnection> open_sqlite_connection(const DatabaseConnectionOptions& options,
                                                            DatabaseError& error) {
    const std::optional<SqliteDatabaseFile> file = open_sqlite_database_file(options, error);
    if (!file) return nullptr;
    std::unique_ptr<SqliteStorageCap> cap = SqliteStorageCap::make(file->path, options.sqlite_max_bytes);
    if (!cap) {
        error = {SQLITE_CANTOPEN, "SQLite has no file layer to open the database with"};
        return nullptr;
    }
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(file->path.c_str(), &raw, flags, cap->vfs_name());
    DatabasePtr db(raw);
    if (rc != SQLITE_OK) {
        error = {static_cast<std::uint32_t>(rc), db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)};
        return nullptr;
    }
    if (!configure_sqlite_guards(db.get(), options.read_timeout_ms)) {
        error = {static_cast<std::uint32_t>(sqlite3_extended_errcode(db.get())), sqlite3_errmsg(db.get())};
        return nullptr;
    }
    if (!configure_file(db.get(), options, file->allowance_bytes, error)) return nullptr;
    auto connection = std::make_unique<SqliteConnection>(std::move(cap), std::move(db), file->folder, options);
    if (!connection->install()) {
        error = {SQLITE_ERROR, "the SQLite connection's guards could not be installed"};
        return nullptr;
    }
    return connection;
}

DatabaseBackendProvider make_script_backend_provider() {
    DatabaseBackendProvider mysql = make_mysql_backend_provider();
    DatabaseBackendProvider provider;
    provider.library_init = [init = mysql.library_init](std::string& error) {
        return install_sqlite_file_confinement(error) && init(error);
    };
    provider.library_end = mysql.library_end;
    provider.thread_init = mysql.thread_init;
    provider.thread_end = mysql.thread_end;
    provider.connect = [](const DatabaseConnectionOptions& options, DatabaseError& error) {
        return options.driver == DatabaseDriver::sqlite ? open_sqlite_connection(options, error)
                                                        : open_mysql_connection(options, error);
    };
    return provider;
}

}  // namespace QELMP::Server
