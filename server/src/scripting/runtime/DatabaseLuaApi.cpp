// The database functions of a resource's scripts: connections (dbConnect, dbClose,
// dbIsConnected, dbReconnect, dbGetConnectionState) and statements (dbQuery, dbExec, dbPoll,
// dbFree, dbPrepareString) over the database service, under the runtime's owner id.
// Failures go to the script log and come back as false; only dbPoll raises, for an integer
// cell that a Lua number cannot hold. A value in a handle position that is not the right
// userdata is refused without being read.
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <lua.hpp>

#include "scripting/binding/LuaBinding.h"
#include "scripting/binding/LuaDatabaseTypes.h"
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "services/database/DatabaseConnectionOptions.h"
#include "services/database/DatabaseService.h"
#include "services/database/SqlStatementFormat.h"

namespace QELMP::Server {

namespace {

using Runtime = ScriptRuntime::Impl;

constexpr const char* kParameterError = "database parameters only support nil, boolean, number and string values";
constexpr const char* kUnknownQuery = "unknown query handle or handle belongs to another resource";
constexpr const char* kMisrepresentedInteger = "integer value will be misrepresented in lua";

bool service_usable(const Runtime& runtime) { return runtime.database != nullptr && runtime.database_owner != 0; }

void log_error(Runtime& runtime, const std::string& message) {
    runtime.host.log_script_message(runtime.manifest.name, "error", message);
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// No column type of either driver holds NaN or an infinity: the refusal says which parameter.
std::string non_finite_parameter(int index, double number) {
    const char* what = std::isnan(number) ? "NaN" : number > 0 ? "an infinity" : "a negative infinity";
    return "database parameters cannot be NaN or infinite: parameter " + std::to_string(index) + " is " + what;
}

// The Lua arguments from first on as statement parameters, into `params` (emptied first); false
// (after the one log line) at the first value a statement cannot carry.
bool read_database_parameter(Runtime& runtime, const LuaCall& call, int first, std::vector<DatabaseValue>& params) {
    params.clear();
    lua_State* L = call.state();
    for (int position = first; position <= call.count(); ++position) {
        switch (call.type(position)) {
            case LUA_TNIL: params.emplace_back(std::monostate{}); break;
            case LUA_TBOOLEAN: params.emplace_back(lua_toboolean(L, position) != 0); break;
            case LUA_TNUMBER: {
                const double number = lua_tonumber(L, position);
                if (!std::isfinite(number)) {
                    log_error(runtime, non_finite_parameter(position - first + 1, number));
                    return false;
                }
                // Whole numbers in [-2^63, 2^63) bind as integers, so 3.0 is 3 and 1e19 a double;
                // -0.0 stays a real, whose sign an integer 0 would lose.
                const auto whole = std::signbit(number) && number == 0 ? std::nullopt : integral_int64(number);
                if (whole) params.emplace_back(*whole);
                else params.emplace_back(number);
                break;
            }
            case LUA_TSTRING: {
                std::size_t length = 0;
                const char* bytes = lua_tolstring(L, position, &length);
                params.emplace_back(std::string(bytes, length));
                break;
            }
            default: log_error(runtime, kParameterError); return false;
        }
    }
    return true;
}

// The statement text at the position: a string as Lua holds it (alive while the call runs), a
// number as its text (in `converted`).
std::string_view statement_text(const LuaCall& call, int position, std::string& converted) {
    if (call.type(position) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* bytes = lua_tolstring(call.state(), position, &length);
        return {bytes, length};
    }
    converted = call.text(position);
    return converted;
}

// --- connections -------------------------------------------------------------------------

// The driver's own reading of the connection text: a MySQL connection text with its account,
// or a SQLite file name inside the resource's databases folder.
bool read_connection_options(Runtime& runtime, const std::string& driver, const LuaCall& call,
                             DatabaseConnectionOptions& options, std::string& error) {
    const std::string connection = call.text(2);
    const std::string option_text = call.type(5) == LUA_TSTRING ? call.text(5) : std::string();
    const DatabaseServiceConfig& config = runtime.database->config();
    if (driver == "sqlite") {
        return parse_sqlite_connection_options(connection, option_text, runtime.manifest.folder, config, options,
                                               error);
    }
    return parse_database_connection_options(connection, call.text(3), call.text(4), option_text, config, options,
                                             error);
}

int db_connect(Runtime& runtime, LuaCall& call) {
    const std::string driver = lower_ascii(call.text(1));
    if (!service_usable(runtime) || !runtime.database->enabled()) {
        log_error(runtime, "dbConnect failed: database support is disabled");
        return call.results(false);
    }
    if (driver != "mysql" && driver != "sqlite") {
        log_error(runtime, "dbConnect supports only the mysql and sqlite drivers");
        return call.results(false);
    }
    DatabaseConnectionOptions options;
    std::string error;
    if (!read_connection_options(runtime, driver, call, options, error)) {
        log_error(runtime, "dbConnect rejected its configuration: " + error);
        return call.results(false);
    }
    const auto handle = runtime.database->connect(runtime.database_owner, options, error);
    if (!handle) {
        log_error(runtime, "dbConnect failed: " + error);
        return call.results(false);
    }
    runtime.host.log_script_message(runtime.manifest.name, "info",
                                    options.driver == DatabaseDriver::sqlite
                                        ? "SQLite database opened: " + options.sqlite_name
                                        : std::string("MySQL connection established (credentials redacted)"));
    return call.results(*handle);
}

int db_close(Runtime& runtime, LuaCall& call) {
    const auto connection = read_database_connection(call.state(), 1);
    if (!service_usable(runtime) || !connection) return call.results(false);
    std::string error;
    const bool closed = runtime.database->close(runtime.database_owner, *connection, error);
    if (!closed) log_error(runtime, "dbClose failed: " + error);
    return call.results(closed);
}

int db_is_connected(Runtime& runtime, LuaCall& call) {
    const auto connection = read_database_connection(call.state(), 1);
    if (!service_usable(runtime) || !connection) return call.results(false);
    return call.results(runtime.database->is_connected(runtime.database_owner, *connection));
}

int db_reconnect(Runtime& runtime, LuaCall& call) {
    const auto connection = read_database_connection(call.state(), 1);
    if (!service_usable(runtime) || !connection) return call.results(false);
    return call.results(runtime.database->reconnect(runtime.database_owner, *connection));
}

int db_get_connection_state(Runtime& runtime, LuaCall& call) {
    const auto connection = read_database_connection(call.state(), 1);
    if (!service_usable(runtime) || !connection) return call.results(false);
    const auto status = runtime.database->connection_status(runtime.database_owner, *connection);
    if (!status) return call.results(false);
    const LuaTable table = LuaTable::create(call.state(), 0, 5);
    table.set("state", status->state);
    table.set("generation", status->generation);
    table.set("errorCode", status->error.code);
    table.set("errorMessage", status->error.message);
    table.set("autoreconnect", status->autoreconnect);
    return call.results(table);
}

// --- results -----------------------------------------------------------------------------

// Whether a Lua number holds the integer exactly; above 2^53 only some do.
bool fits_lua_number(std::int64_t value) {
    const double number = static_cast<double>(value);
    if (number >= 9223372036854775808.0) return false;  // rounded up past the largest int64
    return static_cast<std::int64_t>(number) == value;
}

// Pushes the cell's value; false for a null, which leaves the field absent.
bool push_cell(lua_State* L, const DatabaseValue& cell) {
    if (const auto* integer = std::get_if<std::int64_t>(&cell)) push_lua(L, *integer);
    else if (const auto* number = std::get_if<double>(&cell)) push_lua(L, *number);
    else if (const auto* text = std::get_if<std::string>(&cell)) push_lua(L, *text);
    else if (const auto* truth = std::get_if<bool>(&cell)) push_lua(L, *truth);
    else return false;
    return true;
}

// Refuses a result holding an integer that a Lua number cannot hold, before anything is made.
void check_integers(const DatabaseResult& result) {
    for (const std::vector<DatabaseValue>& cells : result.rows) {
        for (const DatabaseValue& cell : cells) {
            const auto* integer = std::get_if<std::int64_t>(&cell);
            if (integer != nullptr && !fits_lua_number(*integer)) throw std::runtime_error(kMisrepresentedInteger);
        }
    }
}

// Pushes one table per row at 1..n, each field named by its column; a later column of the same
// name stands. Built on the stack and returned from there: no reference is made for it.
void push_rows(lua_State* L, const DatabaseResult& result) {
    if (!lua_checkstack(L, 8)) throw std::runtime_error("too many results for the Lua stack");
    lua_createtable(L, static_cast<int>(result.rows.size()), 0);
    int index = 1;
    for (const std::vector<DatabaseValue>& cells : result.rows) {
        lua_createtable(L, 0, static_cast<int>(result.columns.size()));
        for (std::size_t column = 0; column < cells.size() && column < result.columns.size(); ++column) {
            const std::string& name = result.columns[column];
            lua_pushlstring(L, name.data(), name.size());
            if (push_cell(L, cells[column])) lua_rawset(L, -3);
            else lua_pop(L, 1);
        }
        lua_rawseti(L, -2, index++);
    }
}

// --- statements --------------------------------------------------------------------------

int db_query(Runtime& runtime, LuaCall& call) {
    if (!service_usable(runtime) || call.count() < 2) {
        log_error(runtime, "dbQuery received an invalid argument list");
        return call.results(false);
    }
    int position = 1;
    std::optional<PendingDatabaseCallback> pending;
    if (call.type(1) == LUA_TFUNCTION) {
        pending.emplace();
        pending->callback = runtime.state->reference(call.state(), 1);
        position = 2;
        // The arguments are taken now: later changes to the table do not reach the callback.
        if (const std::optional<LuaTable> arguments = call.table(2)) {
            const std::size_t length = arguments->length();
            for (std::size_t i = 1; i <= length; ++i) {
                pending->arguments.push_back(arguments->get(static_cast<std::int64_t>(i)));
            }
            position = 3;
        }
    }
    const auto connection = read_database_connection(call.state(), position);
    if (!connection || call.type(position + 1) != LUA_TSTRING) {
        log_error(runtime, "dbQuery expects [callback, callbackArgs,] connection, SQL, ...");
        return call.results(false);
    }
    std::vector<DatabaseValue>& params = runtime.database_params;
    if (!read_database_parameter(runtime, call, position + 2, params)) return call.results(false);
    std::string converted;
    std::string error;
    const auto query = runtime.database->submit_query(runtime.database_owner, *connection,
                                                      statement_text(call, position + 1, converted), std::move(params),
                                                      error);
    if (!query) {
        log_error(runtime, "dbQuery failed: " + error);
        return call.results(false);
    }
    if (pending) runtime.pending_database_callbacks.insert(query->query_id, std::move(*pending));
    return call.results(*query);
}

int db_exec(Runtime& runtime, LuaCall& call) {
    const auto connection = read_database_connection(call.state(), 1);
    if (!service_usable(runtime) || !connection) return call.results(false);
    std::vector<DatabaseValue>& params = runtime.database_params;
    if (!read_database_parameter(runtime, call, 3, params)) return call.results(false);
    std::string converted;
    std::string error;
    const auto query = runtime.database->submit_query(runtime.database_owner, *connection,
                                                      statement_text(call, 2, converted), std::move(params), error);
    if (!query) {
        log_error(runtime, "dbExec failed: " + error);
        return call.results(false);
    }
    runtime.exec_queries.insert(query->query_id);
    return call.results(true);
}

// True when `query` is the statement whose callback is running and its result was taken for it.
bool delivered_here(const Runtime& runtime, const DatabaseQueryHandle& query) {
    return query.owner_id == runtime.database_owner && query.query_id != 0 &&
           runtime.delivered_result.query_id == query.query_id && runtime.delivered_result.result != nullptr;
}

// Frees the statement in the service; the running callback's result of it goes with it.
bool free_statement(Runtime& runtime, const DatabaseQueryHandle& query) {
    if (query.owner_id == runtime.database_owner) runtime.forget_unread_result(query.query_id);
    if (query.owner_id == runtime.database_owner && runtime.delivered_result.query_id == query.query_id) {
        runtime.delivered_result = {};
    }
    return runtime.database->free_query(runtime.database_owner, query);
}

// The wait of dbPoll: whole numbers only, never below 0 nor above maxBlockingPollMs.
std::int64_t poll_wait_ms(Runtime& runtime, const LuaCall& call) {
    const std::optional<double> given = call.optional_number(2);
    if (!given || !std::isfinite(*given) || std::floor(*given) != *given) return 0;
    if (*given < 0) {
        runtime.host.log_script_message(runtime.manifest.name, "warning",
                                        "dbPoll does not allow an infinite wait; use a callback instead");
        return 0;
    }
    const std::uint32_t limit = runtime.database->config().maxBlockingPollMs;
    if (*given > static_cast<double>(limit)) {
        runtime.host.log_script_message(runtime.manifest.name, "warning",
                                        "dbPoll timeout was clamped to database.maxBlockingPollMs");
        return limit;
    }
    return static_cast<std::int64_t>(*given);
}

int db_poll(Runtime& runtime, LuaCall& call) {
    if (!service_usable(runtime)) return call.results(false, -1, "database support is unavailable");
    if (call.optional_boolean(3) == std::optional<bool>(true)) {
        return call.results(false, -1, "multiple database result sets are disabled for security");
    }
    const std::int64_t wait_ms = poll_wait_ms(runtime, call);
    const auto query = read_database_query(call.state(), 1);
    if (!query) return call.results(false, -1, kUnknownQuery);
    // In the statement's own callback the result is at hand already.
    DatabaseQueryPoll poll;
    if (delivered_here(runtime, *query)) {
        poll.state = DatabaseQueryPollState::done;
        poll.result = runtime.delivered_result.result;
    } else {
        poll = runtime.database->poll_query(runtime.database_owner, *query, wait_ms);
    }
    if (poll.state == DatabaseQueryPollState::unknown) return call.results(false, -1, kUnknownQuery);
    if (poll.state == DatabaseQueryPollState::pending) return call.results(LuaNil{});
    const DatabaseResult& result = *poll.result;
    if (!result.ok) {
        free_statement(runtime, *query);
        return call.results(false, result.error.code, result.error.message);
    }
    // Converted before the free: a cell that raises, or a heap too full for the tables, leaves
    // the statement in place. The result is let go of before the free, so that the service's
    // reference is the last one and the statement's record keeps the result's room.
    check_integers(result);
    // The rows move into the script's memory: counted there, not twice.
    runtime.forget_unread_result(query->query_id);
    lua_State* L = call.state();
    push_rows(L, result);
    const std::uint64_t count = result.columns.empty() ? result.affected_rows : result.rows.size();
    const std::uint64_t insert_id = result.insert_id;
    poll.result.reset();
    free_statement(runtime, *query);
    push_lua(L, count);
    push_lua(L, insert_id);
    return 3;
}

int db_free(Runtime& runtime, LuaCall& call) {
    const auto query = read_database_query(call.state(), 1);
    if (!query) return call.results(false);
    runtime.pending_database_callbacks.erase(query->query_id);
    runtime.exec_queries.erase(query->query_id);
    if (!service_usable(runtime)) return call.results(false);
    return call.results(free_statement(runtime, *query));
}

int db_prepare_string(Runtime& runtime, LuaCall& call) {
    const auto connection = read_database_connection(call.state(), 1);
    const std::optional<DatabaseDriver> driver =
        service_usable(runtime) && connection ? runtime.database->connected_driver(runtime.database_owner, *connection)
                                              : std::nullopt;
    if (!driver) {
        log_error(runtime, "dbPrepareString received an invalid connection");
        return call.results(false);
    }
    const std::string sql = call.text(2);
    if (sql.size() > runtime.database->config().maxQueryBytes) {
        log_error(runtime, "dbPrepareString statement exceeds maxQueryBytes");
        return call.results(false);
    }
    std::vector<DatabaseValue> params;
    if (!read_database_parameter(runtime, call, 3, params)) return call.results(false);
    std::string expanded;
    std::vector<DatabaseValue> bound;
    std::string error;
    // Each driver's own literals, so a script's expanded text means the same on both.
    const SqlDialect dialect = *driver == DatabaseDriver::sqlite ? SqlDialect::sqlite : SqlDialect::mysql;
    if (!format_sql_statement(sql, params, true, expanded, bound, error, dialect)) {
        log_error(runtime, "dbPrepareString failed: " + error);
        return call.results(false);
    }
    return call.results(expanded);
}

}  // namespace

void ScriptRuntime::Impl::install_database_api() {
    register_database_usertypes(lua);
    Runtime* self = this;
    std::vector<LuaFamilyFunction<CoreScriptHost>> rows;
    const auto bind = [&](const char* name, int (*body)(Runtime&, LuaCall&)) {
        rows.push_back({name, [self, body](LuaFamily<CoreScriptHost>&, LuaCall& call) { return body(*self, call); }});
    };
    bind("dbConnect", db_connect);
    bind("dbClose", db_close);
    bind("dbIsConnected", db_is_connected);
    bind("dbReconnect", db_reconnect);
    bind("dbGetConnectionState", db_get_connection_state);
    bind("dbQuery", db_query);
    bind("dbExec", db_exec);
    bind("dbPoll", db_poll);
    bind("dbFree", db_free);
    bind("dbPrepareString", db_prepare_string);
    bind_family_functions(*this, rows);
}

}  // namespace QELMP::Server
