#include "services/database/SqliteGuards.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace QELMP::Server {
namespace {

// Functions a script may call: SQLite's core, date, math, JSON, window and aggregate functions,
// and the FTS5 helpers. Refused among what this SQLite offers: fts3_tokenizer (reads and plants
// code pointers), load_extension, the fts5() pointer hand-out, the FTS3 and R*Tree inspection
// helpers (matchinfo, offsets, optimize, rtreenode, rtreedepth, rtreecheck), sqlite_log,
// subtype and the build queries. The sqlite_rename_* and sqlite_drop_column entries are SQLite's
// own, used inside ALTER TABLE; a script cannot call them.
// clang-format off
constexpr auto kFunctions = std::to_array<std::string_view>({
    "->", "->>", "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "avg", "bm25", "ceil",
    "ceiling", "changes", "char", "coalesce", "cos", "cosh", "count", "cume_dist", "current_date", "current_time",
    "current_timestamp", "date", "datetime", "degrees", "dense_rank", "exp", "first_value", "floor", "format", "glob",
    "group_concat", "hex", "highlight", "ifnull", "iif", "instr", "json", "json_array", "json_array_length",
    "json_extract", "json_group_array", "json_group_object", "json_insert", "json_object", "json_patch", "json_quote",
    "json_remove", "json_replace", "json_set", "json_type", "json_valid", "julianday", "lag", "last_insert_rowid",
    "last_value", "lead", "length", "like", "likelihood", "likely", "ln", "log", "log10", "log2", "lower", "ltrim",
    "match", "max", "min", "mod", "nth_value", "ntile", "nullif", "percent_rank", "pi", "pow", "power", "printf",
    "quote", "radians", "random", "randomblob", "rank", "replace", "round", "row_number", "rtrim", "sign", "sin",
    "sinh", "snippet", "soundex", "sqlite_drop_column", "sqlite_rename_column", "sqlite_rename_quotefix",
    "sqlite_rename_table", "sqlite_rename_test", "sqlite_version", "sqrt", "strftime", "substr", "substring", "sum",
    "tan", "tanh", "time", "total", "total_changes", "trim", "trunc", "typeof", "unicode", "unixepoch", "unlikely",
    "upper", "zeroblob",
});
// clang-format on

// Virtual table modules a script may use; every other module is dropped from the connection.
// FTS5 for full-text search and R*Tree for ranges; FTS3/FTS4 (and their fts3tokenize and
// fts4aux tables) are left out, their tokenizer registry being the way to native pointers, and
// dbstat and sqlite_stmt show the file's pages and the connection's statements.
constexpr std::array<const char*, 7> kModules = {"fts5",  "fts5vocab", "json_each", "json_tree",
                                                 "rtree", "rtree_i32", nullptr};

// Pragmas a script may also set (or call with an argument); they change nothing outside the
// file's own contents and this connection's behaviour.
// clang-format off
constexpr auto kSettablePragmas = std::to_array<std::string_view>({
    "analysis_limit", "application_id", "case_sensitive_like", "collation_list", "database_list",
    "defer_foreign_keys", "foreign_key_check", "foreign_key_list", "foreign_keys", "function_list",
    "incremental_vacuum", "index_info", "index_list", "index_xinfo", "integrity_check", "module_list", "optimize",
    "pragma_list", "quick_check", "recursive_triggers", "reverse_unordered_selects", "table_info", "table_list",
    "table_xinfo", "user_version",
});
// clang-format on
// Pragmas a script may only read: setting them would move the limits, the durability or the
// locking that the server chose.
// clang-format off
constexpr auto kReadOnlyPragmas = std::to_array<std::string_view>({
    "auto_vacuum", "busy_timeout", "cache_size", "compile_options", "data_version", "encoding", "freelist_count",
    "journal_mode", "journal_size_limit", "locking_mode", "max_page_count", "mmap_size", "page_count", "page_size",
    "schema_version", "synchronous", "temp_store",
});
// clang-format on

// The longest value is this many bytes per millisecond of read time-out. A call of SQLite's
// own functions is not interrupted while it runs; the slowest per byte of the value it makes
// (printf's padding, json() over json_array(), hex) take up to 15 ns a byte here
// (server/bench/SqliteValueFunctionsBench.cpp), so one call over the longest value costs at most
// 0.1 % of the time-out, and the up to 100 VM steps between two looks at the deadline at most
// 10 %: 6,400 bytes at the shortest time-out of 100 ms, 960,000 at the usual 15 s.
constexpr std::uint64_t kValueBytesPerTimeoutMs = 64;

// SQLite's other limits, well below its own defaults: enough for any statement a script writes
// by hand or in a loop, and no statement whose compiled program alone is large.
struct Limit {
    int id;
    int value;
};
constexpr auto kLimits = std::to_array<Limit>({
    {SQLITE_LIMIT_SQL_LENGTH, 100000},
    {SQLITE_LIMIT_COLUMN, 1000},
    {SQLITE_LIMIT_EXPR_DEPTH, 200},
    {SQLITE_LIMIT_COMPOUND_SELECT, 50},
    {SQLITE_LIMIT_VDBE_OP, 25000},
    {SQLITE_LIMIT_FUNCTION_ARG, 64},
    // The one schema VACUUM attaches for its temporary copy; the authorizer refuses ATTACH itself.
    {SQLITE_LIMIT_ATTACHED, 1},
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50000},
    {SQLITE_LIMIT_VARIABLE_NUMBER, 10000},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 10},
    {SQLITE_LIMIT_WORKER_THREADS, 0},
});

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const char* name) {
    return name != nullptr && std::find(names.begin(), names.end(), std::string_view(name)) != names.end();
}

std::string named(const char* what, const char* name) { return std::string(what) + (name != nullptr ? name : ""); }

// What a removed function does when something the authorizer never sees (a CHECK or DEFAULT
// of a column added by ALTER TABLE, a generated column, a file made elsewhere) calls it: the
// statement fails with the authorizer's own refusal.
void refused_function(sqlite3_context* context, int, sqlite3_value**) {
    const std::string why =
        named("sqlite refuses this function: ", static_cast<const char*>(sqlite3_user_data(context)));
    sqlite3_result_error(context, why.c_str(), -1);
    sqlite3_result_error_code(context, SQLITE_AUTH);
}

int text_encoding(std::string_view name) {
    if (name == "utf16le") return SQLITE_UTF16LE;
    if (name == "utf16be") return SQLITE_UTF16BE;
    return SQLITE_UTF8;
}

// Puts the refusing function in place of every function of this connection off the list, for
// every argument count and text encoding it has: SQLite looks up a name among the connection's
// own functions first, so the built-in one is out of reach by any path, and a function an
// extension registered (fts3_tokenizer, which points into the tokenizer table the dropped FTS3
// modules free) is replaced before anything can call it.
bool remove_refused_functions(sqlite3* db) {
    struct Variant {
        std::string name;
        int args;
        int encoding;
    };
    std::vector<Variant> refused;
    sqlite3_stmt* list = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, narg, enc FROM pragma_function_list", -1, &list, nullptr) != SQLITE_OK) {
        return false;
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(list)) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
        const auto* encoding = reinterpret_cast<const char*>(sqlite3_column_text(list, 2));
        if (name == nullptr || listed(kFunctions, name)) continue;
        refused.push_back({name, sqlite3_column_int(list, 1), text_encoding(encoding != nullptr ? encoding : "")});
    }
    sqlite3_finalize(list);
    if (rc != SQLITE_DONE || refused.empty()) return false;  // a library that lists nothing cannot be checked
    for (const Variant& function : refused) {
        char* name = sqlite3_mprintf("%s", function.name.c_str());
        if (name == nullptr ||
            sqlite3_create_function_v2(db, function.name.c_str(), function.args, function.encoding | SQLITE_DIRECTONLY,
                                       name, &refused_function, nullptr, nullptr, &sqlite3_free) != SQLITE_OK) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string sqlite_refusal(int action, const char* first, const char* second, bool running) {
    switch (action) {
        case SQLITE_ATTACH:
            // VACUUM builds its copy in a private temporary database while the statement runs.
            if (running && first != nullptr && first[0] == '\0') return {};
            return "sqlite refuses ATTACH and VACUUM INTO: a script reaches only its own database file";
        case SQLITE_FUNCTION:
            return listed(kFunctions, second) ? std::string() : named("sqlite refuses this function: ", second);
        case SQLITE_CREATE_VTABLE: {
            const auto end = kModules.end() - 1;
            const bool allowed = second != nullptr && std::find_if(kModules.begin(), end, [&](const char* module) {
                                                          return std::string_view(module) == second;
                                                      }) != end;
            return allowed ? std::string() : named("sqlite refuses this virtual table module: ", second);
        }
        case SQLITE_PRAGMA:
            if (listed(kSettablePragmas, first) || (second == nullptr && listed(kReadOnlyPragmas, first))) return {};
            return named("sqlite refuses this pragma: ", first);
        default: return {};
    }
}

bool configure_sqlite_guards(sqlite3* db, std::uint32_t read_timeout_ms) {
    int ignored = 0;
    for (const Limit& limit : kLimits) sqlite3_limit(db, limit.id, limit.value);
    sqlite3_busy_timeout(db, static_cast<int>(read_timeout_ms));
    // The functions go first: nothing may reach a module's state once the module is dropped.
    // SQLite only reads the list; its parameter lacks the const.
    return remove_refused_functions(db) &&
           sqlite3_drop_modules(db, const_cast<const char**>(kModules.data())) == SQLITE_OK &&
           sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored) == SQLITE_OK &&
           sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored) == SQLITE_OK &&
           sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &ignored) == SQLITE_OK &&
           sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &ignored) == SQLITE_OK &&
           sqlite3_db_config(db, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 0, &ignored) == SQLITE_OK &&
           sqlite3_extended_result_codes(db, 1) == SQLITE_OK;
}

bool take_case_sensitive_like(const char* pragma, const char* value, SqliteFunctionState& state) {
    if (pragma == nullptr || value == nullptr || std::string_view(pragma) != "case_sensitive_like") return false;
    // SQLite's reading of a pragma boolean: a number, or one of these words in any case.
    std::string word(value);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) {
        state.case_sensitive_like = std::atoi(word.c_str()) != 0;
    } else {
        state.case_sensitive_like = word == "yes" || word == "on" || word == "true" || word == "full" ||
                                    word == "extra";
    }
    return true;
}

int sqlite_value_limit(std::uint64_t max_result_bytes, std::uint32_t read_timeout_ms) {
    const std::uint64_t by_time = kValueBytesPerTimeoutMs * read_timeout_ms;
    return static_cast<int>(std::min({max_result_bytes, by_time, std::uint64_t{0x7fffffff}}));
}

}  // namespace QELMP::Server
