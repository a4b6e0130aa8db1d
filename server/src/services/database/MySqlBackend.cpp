/*
 * Runs SQL on a MySQL or MariaDB server through the C client library and returns each outcome as a
 * result or error value. open_mysql_connection sets options on a fresh handle, connects, checks
 * for encryption where the TLS mode demands it, and passes the handle to a MySqlConnection, which
 * closes it when destroyed. execute has the statement text formatted first, then prepares, binds
 * and runs it. A result set is stored on the client, measured, bound to text buffers and fetched
 * row by row under the row and byte limits. The provider at the end bundles the connect function
 * with the library and thread hooks.
 */
#include <mysql.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "services/database/DatabaseBackend.h"
#include "services/database/SqlStatementFormat.h"

namespace QELMP::Server {
namespace {

// Read this straight after the failing call: the handle keeps only its latest error.
DatabaseError connection_error(MYSQL* mysql) { return {mysql_errno(mysql), mysql_error(mysql)}; }

// Statement calls record their errors on the statement handle, so the connection's error would not
// describe them.
DatabaseError statement_error(MYSQL_STMT* stmt) { return {mysql_stmt_errno(stmt), mysql_stmt_error(stmt)}; }

// Starts from a fresh result, so assigning it over a half-filled one also drops the rows and
// columns gathered so far.
DatabaseResult failed(DatabaseError error) {
    DatabaseResult result;
    result.error = std::move(error);
    return result;
}

// For failures found on this side. Their codes share the field that otherwise carries the client
// library's error number.
DatabaseResult failed(std::uint32_t code, std::string message) {
    return failed(DatabaseError{code, std::move(message)});
}

// The pointer is borrowed from text and is good only while that string lives unchanged. The client
// library takes null as "not set".
const char* null_if_empty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Whole seconds, rounded up, at least 1.
unsigned int timeout_seconds(std::uint32_t ms) { return std::max<std::uint32_t>(1, (ms + 999) / 1000); }

// Has to run before the connect, because timeouts and capabilities are used while the session is
// being set up. The chain stops at the first option refused, and the caller then reads the reason
// from the handle.
bool set_session_options(MYSQL* mysql, const DatabaseConnectionOptions& options) {
    // The library counts in whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 0 ms gives
    // 1.
    const unsigned int connect_s = timeout_seconds(options.connect_timeout_ms);
    const unsigned int read_s = timeout_seconds(options.read_timeout_ms);
    const unsigned int write_s = timeout_seconds(options.write_timeout_ms);
    // mysql_options reads each value through an untyped pointer, so the variable's type must fit
    // the option: unsigned int for this one and the timeouts, my_bool for the switches below.
    const unsigned int local_infile = 0;
    const my_bool off = 0;
    // With reconnect off, a lost link shows up as an error. A silent reconnect would start a new
    // session and lose an open transaction and session settings.
    return mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s) == 0 &&
           mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &read_s) == 0 &&
           mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &write_s) == 0 &&
           mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &local_infile) == 0 &&
           mysql_options(mysql, MYSQL_OPT_RECONNECT, &off) == 0 &&
           mysql_options(mysql, MARIADB_OPT_MULTI_STATEMENTS, &off) == 0 &&
           mysql_options(mysql, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &off) == 0 &&
           mysql_options(mysql, MYSQL_SET_CHARSET_NAME, options.charset.c_str()) == 0;
}

// 0 leaves the library's own choice untouched. 1 to 4 are passed on as they are, and a larger
// number, say 9, is passed as 0.
bool set_protocol(MYSQL* mysql, const DatabaseConnectionOptions& options) {
    if (options.protocol == 0) return true;
    const unsigned int protocol = options.protocol <= 4 ? options.protocol : 0;
    return mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol) == 0;
}

// Prefer sets the enforce flag as well; whether the connector then falls back to a plain link
// when the server offers no TLS is the connector's behaviour. Only required and verify are
// checked after the connect.
bool set_tls(MYSQL* mysql, const DatabaseConnectionOptions& options) {
    const bool with_tls = options.tls_mode == kTlsModePrefer || options.tls_mode == kTlsModeRequire ||
                          options.tls_mode == kTlsModeVerify;
    if (with_tls) {
        // These are only stored here and take effect during the connect, so files that cannot be
        // loaded make the connect fail, not this call.
        mysql_ssl_set(mysql, null_if_empty(options.ssl_key), null_if_empty(options.ssl_cert),
                      null_if_empty(options.ssl_ca), null_if_empty(options.ssl_capath),
                      null_if_empty(options.ssl_cipher));
        if (!options.tls_version.empty() &&
            mysql_options(mysql, MARIADB_OPT_TLS_VERSION, options.tls_version.c_str()) != 0) {
            return false;
        }
    }
    // Both flags are written in every mode, so a mode outside the three above switches enforcement
    // and certificate checks off explicitly instead of leaving them to the library's defaults.
    const my_bool enforce = with_tls ? 1 : 0;
    const my_bool verify = options.tls_mode == kTlsModeVerify ? 1 : 0;
    return mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &enforce) == 0 &&
           mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify) == 0;
}

// Accepts the cell only when the whole text is one number that fits: "42" passes, while "42x"
// stops before the end and an empty text has no digits. from_chars ignores the locale and takes no
// leading blanks or plus sign.
bool parse_integer_cell(std::string_view text, std::int64_t& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size() && !text.empty();
}

// Same whole-text rule as for integers. A number out of double's range is refused too.
bool parse_double_cell(std::string_view text, double& out) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size() && !text.empty();
}

// DECIMAL is left out on purpose of precision: its cells stay text in convert_cell, where a double
// could round them.
bool is_integer_column(enum_field_types type) {
    return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_LONG ||
           type == MYSQL_TYPE_LONGLONG || type == MYSQL_TYPE_INT24 || type == MYSQL_TYPE_YEAR;
}

// Falls back to the text when a number does not fit, so no digits are lost: an unsigned BIGINT of
// 18446744073709551615 exceeds int64 and comes back as a string, while 42 comes back as an
// integer. Callers must therefore expect a string even from an integer column.
DatabaseValue convert_cell(enum_field_types type, std::string_view text) {
    if (is_integer_column(type)) {
        std::int64_t value = 0;
        if (parse_integer_cell(text, value)) return value;
    } else if (type == MYSQL_TYPE_FLOAT || type == MYSQL_TYPE_DOUBLE) {
        double value = 0;
        if (parse_double_cell(text, value)) return value;
    }
    return std::string(text);
}

// The parameter bindings of one statement and the storage they point into.
struct ParameterBinding {
    // The entries point into the vectors below and at is_null. Copying this struct, or resizing
    // those vectors after binding, would leave them pointing at the wrong storage.
    std::vector<MYSQL_BIND> binds;
    std::vector<std::int64_t> integers;
    std::vector<double> doubles;
    // Holds the bools as char because std::vector<bool> packs its bits and has no element address
    // to bind.
    std::vector<char> flags;
    // One flag serves all NULL parameters, since the library only reads it.
    my_bool is_null = 1;
};

// Strings are not copied: their binds point into values, so both values and binding must stay
// alive and unchanged until the statement has executed.
bool bind_parameters(const std::vector<DatabaseValue>& values, ParameterBinding& binding, std::string& error) {
    const std::size_t count = values.size();
    // All storage gets its full size before the loop takes addresses; growing a vector inside the
    // loop could move elements already bound. The zeroed binds also leave the unused pointers
    // null.
    binding.binds.assign(count, MYSQL_BIND{});
    binding.integers.assign(count, 0);
    binding.doubles.assign(count, 0);
    binding.flags.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        MYSQL_BIND& bind = binding.binds[i];
        const DatabaseValue& value = values[i];
        if (std::holds_alternative<std::monostate>(value)) {
            bind.buffer_type = MYSQL_TYPE_NULL;
            bind.is_null = &binding.is_null;
        } else if (const bool* flag = std::get_if<bool>(&value)) {
            binding.flags[i] = *flag ? 1 : 0;
            bind.buffer_type = MYSQL_TYPE_TINY;
            bind.buffer = &binding.flags[i];
        } else if (const std::int64_t* integer = std::get_if<std::int64_t>(&value)) {
            binding.integers[i] = *integer;
            bind.buffer_type = MYSQL_TYPE_LONGLONG;
            bind.buffer = &binding.integers[i];
        } else if (const double* number = std::get_if<double>(&value)) {
            // SQL has no literal or column value for these, so they are refused before anything is
            // sent.
            if (!std::isfinite(*number)) {
                error = "NaN and infinity cannot be bound to MySQL";
                return false;
            }
            binding.doubles[i] = *number;
            bind.buffer_type = MYSQL_TYPE_DOUBLE;
            bind.buffer = &binding.doubles[i];
        } else {
            const std::string& text = std::get<std::string>(value);
            bind.buffer_type = MYSQL_TYPE_STRING;
            bind.buffer = const_cast<char*>(text.data());
            // The length is explicit, so a text holding zero bytes is sent whole.
            bind.buffer_length = static_cast<unsigned long>(text.size());
        }
    }
    return true;
}

// The fetch buffers of one result: every column fetched as text into a buffer of its largest
// value's size.
struct ResultBinding {
    // Each entry points at the elements of the same index in the four vectors below, so none of
    // them may be resized once the binds are handed over.
    std::vector<MYSQL_BIND> binds;
    std::vector<std::vector<char>> buffers;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls;
    std::vector<my_bool> truncated;
};

// unique_ptr calls a deleter only for a non-null pointer, so neither of these two has to test for
// null.
struct StatementCloser {
    void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
struct MetadataFreer {
    void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using StatementPtr = std::unique_ptr<MYSQL_STMT, StatementCloser>;
using MetadataPtr = std::unique_ptr<MYSQL_RES, MetadataFreer>;

// Sole owner of the client handle for its lifetime. Copying is disabled because two owners would
// close the same handle twice.
class MySqlConnection final : public IDatabaseConnection {
public:
    explicit MySqlConnection(MYSQL* mysql) : mysql_(mysql) {}
    ~MySqlConnection() override {
        if (mysql_ != nullptr) mysql_close(mysql_);
    }
    MySqlConnection(const MySqlConnection&) = delete;
    MySqlConnection& operator=(const MySqlConnection&) = delete;

    DatabaseError ping() override {
        if (mysql_ping(mysql_) == 0) return {};
        return connection_error(mysql_);
    }

    // Reads the status flags the server sent with its last reply, without a round trip. Only
    // autocommit set with no open transaction gives false. With autocommit off the answer is true
    // even before the first statement, since the next one would join a transaction.
    bool in_transaction() const override {
        const unsigned int status = mysql_->server_status & (SERVER_STATUS_IN_TRANS | SERVER_STATUS_AUTOCOMMIT);
        return status != SERVER_STATUS_AUTOCOMMIT;
    }

    DatabaseResult execute(std::string_view sql, const std::vector<DatabaseValue>& params,
                           const DatabaseServiceConfig& config) override;

private:
    DatabaseResult prepare_and_run(const std::string& text, const std::vector<DatabaseValue>& bound,
                                   const DatabaseServiceConfig& config);

    MYSQL* mysql_;
};

DatabaseResult result_without_rows(MYSQL_STMT* stmt) {
    DatabaseResult result;
    result.ok = true;
    const my_ulonglong affected = mysql_stmt_affected_rows(stmt);
    // The library returns all bits set when it has no row count; passed on as it is, that would
    // read as a huge number.
    result.affected_rows = affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
    result.insert_id = mysql_stmt_insert_id(stmt);
    return result;
}

// Sizes one buffer per column and checks their sum against maxResultBytes before any row is read.
bool bind_result_columns(MYSQL_STMT* stmt, MYSQL_FIELD* fields, unsigned int count, std::uint64_t max_bytes,
                         ResultBinding& binding, DatabaseResult& result) {
    // The vectors are sized once here, and the binds made in the loop point into them.
    binding.binds.assign(count, MYSQL_BIND{});
    binding.buffers.resize(count);
    binding.lengths.assign(count, 0);
    binding.nulls.assign(count, 0);
    binding.truncated.assign(count, 0);
    std::uint64_t total = 0;
    for (unsigned int i = 0; i < count; ++i) {
        result.columns.emplace_back(fields[i].name != nullptr ? fields[i].name : "");
        // The extra byte keeps every buffer non-empty, even for a column whose values are all NULL
        // or empty.
        const std::uint64_t size = static_cast<std::uint64_t>(fields[i].max_length) + 1;
        // Testing size first keeps max_bytes - size from wrapping below zero. With a limit of 100
        // and 60 already taken, a column of 50 fails because 60 > 100 - 50.
        if (size > max_bytes || total > max_bytes - size) {
            result = failed(kDatabaseErrorResultLimit, "database result contains a field larger than maxResultBytes");
            return false;
        }
        total += size;
        binding.buffers[i].resize(size);
        MYSQL_BIND& bind = binding.binds[i];
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = binding.buffers[i].data();
        bind.buffer_length = static_cast<unsigned long>(size);
        bind.length = &binding.lengths[i];
        bind.is_null = &binding.nulls[i];
        // Gives take_row's caller a truncation flag per column, beside the fetch status.
        bind.error = &binding.truncated[i];
    }
    if (count > 0 && mysql_stmt_bind_result(stmt, binding.binds.data()) != 0) {
        result = failed(statement_error(stmt));
        return false;
    }
    return true;
}

// Converts the fetched row; false (with result set to the failure) when a limit is passed.
bool take_row(MYSQL_FIELD* fields, const ResultBinding& binding, std::uint64_t max_bytes, std::uint64_t& counted,
              DatabaseResult& result) {
    std::vector<DatabaseValue> row;
    row.reserve(binding.binds.size());
    for (std::size_t i = 0; i < binding.binds.size(); ++i) {
        // A NULL cell counts no bytes, and its length and buffer must not be read, as they may
        // hold the previous row's data.
        if (binding.nulls[i]) {
            row.emplace_back(std::monostate{});
            continue;
        }
        const std::uint64_t length = binding.lengths[i];
        // Counts real cell lengths over all rows, while the check in bind_result_columns covered
        // just one row of buffers. The order of the two tests again prevents unsigned wrap-around.
        if (length > max_bytes || counted > max_bytes - length) {
            result = failed(kDatabaseErrorResultLimit, "database result exceeded maxResultBytes");
            return false;
        }
        counted += length;
        row.push_back(convert_cell(fields[i].type, std::string_view(binding.buffers[i].data(), length)));
    }
    result.rows.push_back(std::move(row));
    return true;
}

// Looks at the flags the fetch wrote through bind.error.
bool any_truncated(const ResultBinding& binding) {
    for (const my_bool flag : binding.truncated) {
        if (flag) return true;
    }
    return false;
}

// Takes over a result that already holds the column names and adds the rows. ok is set only once
// the data has run out, so an early return never passes for success.
DatabaseResult fetch_rows(MYSQL_STMT* stmt, MYSQL_FIELD* fields, const ResultBinding& binding,
                          const DatabaseServiceConfig& config, DatabaseResult result) {
    std::uint64_t counted = 0;
    while (true) {
        const int status = mysql_stmt_fetch(stmt);
        if (status == MYSQL_NO_DATA) break;
        if (status == 1) return failed(statement_error(stmt));
        if (status == MYSQL_DATA_TRUNCATED || any_truncated(binding)) {
            return failed(kDatabaseErrorResultLimit, "database result was truncated by the configured result limit");
        }
        // Tested after a row was fetched and before it is kept: with a limit of 2, exactly two
        // rows pass, and a third one fails the whole result instead of being cut off.
        if (result.rows.size() >= config.maxResultRows) {
            return failed(kDatabaseErrorResultLimit, "database result exceeded maxResultRows");
        }
        // take_row has already replaced result with the failure.
        if (!take_row(fields, binding, config.maxResultBytes, counted, result)) return result;
    }
    result.ok = true;
    result.affected_rows = result.rows.size();
    result.insert_id = mysql_stmt_insert_id(stmt);
    return result;
}

DatabaseResult read_result_set(MYSQL_STMT* stmt, MYSQL_RES* metadata, const DatabaseServiceConfig& config) {
    const my_bool update_max_length = 1;
    // The attribute must be set before the store, as that is when the library works out each
    // column's max_length, on which the buffer sizes depend.
    if (mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length) != 0 ||
        mysql_stmt_store_result(stmt) != 0) {
        return failed(statement_error(stmt));
    }
    const unsigned int count = mysql_num_fields(metadata);
    MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
    if (count > 0 && fields == nullptr) return failed(statement_error(stmt));
    DatabaseResult result;
    ResultBinding binding;
    if (!bind_result_columns(stmt, fields, count, config.maxResultBytes, binding, result)) return result;
    // binding stays in this frame because the fetches write into its buffers.
    return fetch_rows(stmt, fields, binding, config, std::move(result));
}

DatabaseResult MySqlConnection::execute(std::string_view sql, const std::vector<DatabaseValue>& params,
                                        const DatabaseServiceConfig& config) {
    std::string text;
    std::vector<DatabaseValue> bound;
    std::string error;
    if (!format_sql_statement(sql, params, false, text, bound, error)) {
        return failed(kDatabaseErrorStatement, std::move(error));
    }
    return prepare_and_run(text, bound, config);
}

DatabaseResult MySqlConnection::prepare_and_run(const std::string& text, const std::vector<DatabaseValue>& bound,
                                                const DatabaseServiceConfig& config) {
    // Declared first, so it is destroyed last: the metadata goes before the statement it came
    // from, on every return path.
    StatementPtr stmt(mysql_stmt_init(mysql_));
    if (!stmt) return failed(connection_error(mysql_));
    if (mysql_stmt_prepare(stmt.get(), text.data(), static_cast<unsigned long>(text.size())) != 0) {
        return failed(statement_error(stmt.get()));
    }
    // Compares the server's own count of ? marks with ours. Binding a shorter array would make the
    // library read past its end.
    if (mysql_stmt_param_count(stmt.get()) != bound.size()) {
        return failed(kDatabaseErrorStatement, "prepared statement parameter count mismatch");
    }
    // Must outlive mysql_stmt_execute, which is when the bound buffers are read.
    ParameterBinding parameters;
    if (!bound.empty()) {
        std::string error;
        if (!bind_parameters(bound, parameters, error)) return failed(kDatabaseErrorStatement, std::move(error));
        if (mysql_stmt_bind_param(stmt.get(), parameters.binds.data()) != 0) return failed(statement_error(stmt.get()));
    }
    if (mysql_stmt_execute(stmt.get()) != 0) return failed(statement_error(stmt.get()));
    MetadataPtr metadata(mysql_stmt_result_metadata(stmt.get()));
    // No metadata means either a statement without a result set, such as an UPDATE, or a failure.
    // A non-zero field count tells that a result set was due.
    if (!metadata) {
        if (mysql_stmt_field_count(stmt.get()) != 0) return failed(statement_error(stmt.get()));
        return result_without_rows(stmt.get());
    }
    return read_result_set(stmt.get(), metadata.get(), config);
}

// Fails the connect with the handle's own error and closes the handle.
std::unique_ptr<IDatabaseConnection> fail_connect(MYSQL* mysql, DatabaseError& error) {
    // Read before the close, because the message lives inside the handle.
    error = connection_error(mysql);
    mysql_close(mysql);
    return nullptr;
}

}  // namespace

// On failure returns null with error filled and no handle left open. Until the MySqlConnection
// takes over, each exit has to close the handle itself.
std::unique_ptr<IDatabaseConnection> open_mysql_connection(const DatabaseConnectionOptions& options,
                                                           DatabaseError& error) {
    MYSQL* mysql = mysql_init(nullptr);
    if (mysql == nullptr) {
        error = {kDatabaseErrorNoHandle, "mysql_init failed"};
        return nullptr;
    }
    if (!set_session_options(mysql, options) || !set_protocol(mysql, options) || !set_tls(mysql, options)) {
        return fail_connect(mysql, error);
    }
    if (mysql_real_connect(mysql, options.host.c_str(), options.user.c_str(), options.password.c_str(),
                           options.database.c_str(), options.port, null_if_empty(options.unix_socket), 0) == nullptr) {
        return fail_connect(mysql, error);
    }
    // A working login does not prove encryption, so the cipher in use is asked for: null means a
    // plain link.
    const bool must_encrypt = options.tls_mode == kTlsModeRequire || options.tls_mode == kTlsModeVerify;
    if (must_encrypt && mysql_get_ssl_cipher(mysql) == nullptr) {
        error = {kDatabaseErrorNotEncrypted, "TLS is required, but the negotiated connection is not encrypted"};
        mysql_close(mysql);
        return nullptr;
    }
    // Applies the charset to the live session, so one the server refuses fails the open.
    if (mysql_set_character_set(mysql, options.charset.c_str()) != 0) return fail_connect(mysql, error);
    return std::make_unique<MySqlConnection>(mysql);
}

// The hooks come in pairs: the library is set up before other client calls and ended after them,
// and a thread that ran thread_init runs thread_end before it exits.
DatabaseBackendProvider make_mysql_backend_provider() {
    DatabaseBackendProvider provider;
    provider.library_init = [](std::string& error) {
        if (mysql_library_init(0, nullptr, nullptr) == 0) return true;
        error = "mysql_library_init failed";
        return false;
    };
    provider.library_end = [] { mysql_library_end(); };
    provider.thread_init = [](std::string& error) {
        if (mysql_thread_init() == 0) return true;
        error = "mysql_thread_init failed";
        return false;
    };
    provider.thread_end = [] { mysql_thread_end(); };
    provider.connect = open_mysql_connection;
    return provider;
}

}  // namespace QELMP::Server
