#pragma once
// The database backend as the service sees it: a provider of library and thread set-up and a
// connect function, and one connection interface. The service itself makes no connector calls;
// the scripts' provider opens MySQL links (MariaDB Connector/C) or SQLite files by the options'
// driver.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/ServerConfig.h"
#include "services/database/DatabaseConnectionOptions.h"
#include "services/database/DatabaseValue.h"

namespace QELMP::Server {

// Codes added to the connector's own numbers.
inline constexpr std::uint32_t kDatabaseErrorNoHandle = 20000;
inline constexpr std::uint32_t kDatabaseErrorResultLimit = 90001;
inline constexpr std::uint32_t kDatabaseErrorStatement = 90002;
// The connector's number for a link that is not encrypted where encryption is required.
inline constexpr std::uint32_t kDatabaseErrorNotEncrypted = 2026;

struct DatabaseError {
    std::uint32_t code = 0;  // 0: no error
    std::string message;
};

// When ok is false, columns and rows are empty and both counts are 0; when ok is true, every
// row holds one value per column.
struct DatabaseResult {
    bool ok = false;
    DatabaseError error;
    std::vector<std::string> columns;
    std::vector<std::vector<DatabaseValue>> rows;
    std::uint64_t affected_rows = 0;  // rows read for a statement with a result set
    std::uint64_t insert_id = 0;
};

// One open connection, used by one thread at a time. Destroying it closes the link.
class IDatabaseConnection {
public:
    virtual ~IDatabaseConnection() = default;
    virtual DatabaseError ping() = 0;
    // True while a transaction is open or autocommit is off.
    virtual bool in_transaction() const = 0;
    // Runs one statement with "?" values bound and "??" identifiers written in, under the
    // configuration's result limits; never throws for database failures.
    virtual DatabaseResult execute(std::string_view sql, const std::vector<DatabaseValue>& params,
                                   const DatabaseServiceConfig& config) = 0;
    // The same, into `result`, an earlier result whose room (rows, cells, names) the backend
    // may use again; every field is written.
    virtual void execute_into(std::string_view sql, const std::vector<DatabaseValue>& params,
                              const DatabaseServiceConfig& config, DatabaseResult& result) {
        result = execute(sql, params, config);
    }
    // When the backend wants a ping of its own, whatever the link's keep-alive: a SQLite read
    // transaction left open ends when its time is up. Asked after every statement and ping.
    virtual std::optional<std::chrono::steady_clock::time_point> next_check() const { return std::nullopt; }
};

struct DatabaseBackendProvider {
    std::function<bool(std::string& error)> library_init;  // once, before any worker starts
    std::function<void()> library_end;                     // once, after the workers have ended
    std::function<bool(std::string& error)> thread_init;   // on each worker before its first call
    std::function<void()> thread_end;
    // Null with error filled on failure.
    std::function<std::unique_ptr<IDatabaseConnection>(const DatabaseConnectionOptions&, DatabaseError&)> connect;
};

DatabaseBackendProvider make_mysql_backend_provider();
// Both drivers: the MySQL library's set-up plus SQLite's, and a connect by options.driver.
DatabaseBackendProvider make_script_backend_provider();

// Opens one MariaDB/MySQL connection with the options' time-outs and TLS mode; on a worker
// thread after thread_init. Required and verify modes refuse an unencrypted link (2026).
std::unique_ptr<IDatabaseConnection> open_mysql_connection(const DatabaseConnectionOptions& options,
                                                           DatabaseError& error);

// Opens (creating when missing) the options' file in the resource's databases folder with
// write-ahead logging, the configured sync level, its size allowance and the guards that keep a
// script inside that one file.
std::unique_ptr<IDatabaseConnection> open_sqlite_connection(const DatabaseConnectionOptions& options,
                                                            DatabaseError& error);

}  // namespace QELMP::Server
