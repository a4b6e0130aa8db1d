#pragma once
// What a script's SQLite statements may use. The tables (SqliteGuards.cpp) name every function,
// virtual table module and pragma a script may reach; the authorizer refuses the rest with the
// statement's error, so nothing reaches native memory (fts3_tokenizer hands out and takes code
// pointers), loads code or opens a file beside the resource's own.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace QELMP::Server {

// Why SQLite's authorizer action is refused, or empty when it may go ahead. `running` is true
// while the script's statement steps: only then do SQLite's own inner statements (VACUUM's
// copy) attach a database.
std::string sqlite_refusal(int action, const char* first, const char* second, bool running);

// The switches and limits every script connection gets before its first statement; false when
// SQLite refuses one.
bool configure_sqlite_guards(sqlite3* db, std::uint32_t read_timeout_ms);

// The longest text, blob or row a statement may make: the result limit, and no more than one
// function call builds in a thousandth of the read time-out (a call is not interrupted while it
// runs).
int sqlite_value_limit(std::uint64_t max_result_bytes, std::uint32_t read_timeout_ms);

// The read deadline of the statement that is running and the LIKE case setting, shared with
// the functions below.
struct SqliteFunctionState {
    std::chrono::steady_clock::time_point at{};
    bool passed = false;
    bool case_sensitive_like = false;  // PRAGMA case_sensitive_like, which LIKE below reads
};

// Registers instr, replace, the two-argument trim, ltrim and rtrim, like and glob in place of
// SQLite's own: the same results, but their searches look at the deadline as they go (SQLite's
// take time in the product of their arguments' lengths and cannot be interrupted). LIKE on an
// index then scans instead of seeking a prefix.
bool install_sqlite_search_functions(sqlite3* db, SqliteFunctionState& deadline);

// PRAGMA case_sensitive_like = VALUE would put SQLite's own LIKE back: true when the authorizer
// action is that pragma, with `deadline.case_sensitive_like` set from the value instead.
bool take_case_sensitive_like(const char* pragma, const char* value, SqliteFunctionState& deadline);

}  // namespace QELMP::Server
