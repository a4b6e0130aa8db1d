#pragma once
// The scripts' database service. Each resource's runtime registers as an owner; the owner's
// connections, statements and events are kept apart under its id, and every operation that
// names a connection or a statement refuses a handle of another owner.
//
// All public operations run on the main thread. Connection set-up, statements, keep-alive
// pings and reconnects run on the worker threads; only `connect` blocks its caller, until the
// link is up or its connect time-out plus one second has passed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/ServerConfig.h"
#include "services/database/DatabaseBackend.h"
#include "services/database/DatabaseHandles.h"

namespace QELMP::Server {

// The service's own code for a statement that never reached the database.
inline constexpr std::uint32_t kDatabaseErrorNotExecuted = 90011;

struct DatabaseConnectionStatus {
    std::string state = "disconnected";  // "disconnected", "connected", "reconnecting", "transaction_lost", "closing"
    std::uint64_t generation = 0;        // 1 after the first connect, +1 for every reconnect
    DatabaseError error;                 // given with the last published state
    bool autoreconnect = false;
};

struct DatabaseConnectionEvent {
    DatabaseConnectionHandle connection;
    std::string state;
    std::uint64_t generation = 0;
    DatabaseError error;
    bool autoreconnect = false;
};

enum class DatabaseQueryPollState : std::uint8_t { unknown = 0, pending = 1, done = 2 };

struct DatabaseQueryPoll {
    DatabaseQueryPollState state = DatabaseQueryPollState::unknown;
    // Set only when done; it may still report a failure. Shared with the statement, not copied:
    // a result is never changed once the statement is done.
    std::shared_ptr<const DatabaseResult> result;
};

class DatabaseService {
public:
    // A provider without a connect function is replaced by the scripts' one (MySQL and SQLite).
    explicit DatabaseService(DatabaseServiceConfig config, DatabaseBackendProvider backend = {});
    ~DatabaseService();
    DatabaseService(const DatabaseService&) = delete;
    DatabaseService& operator=(const DatabaseService&) = delete;

    // True when the workers run or database support is disabled; false (logged) when the
    // backend library or a worker cannot be initialised.
    bool start();
    // Runs every statement already queued, closes every connection, joins the workers and
    // forgets all owners. The service can be started again; ids keep counting.
    void stop();

    bool enabled() const;
    const DatabaseServiceConfig& config() const;

    // A new owner id (from 1), or 0 when database support is disabled. Registration does not
    // need the service to be running.
    std::uint64_t register_owner(const std::string& resource_name);
    // Closes the owner's connections and forgets its statements and events; 0 and unknown ids
    // change nothing.
    void release_owner(std::uint64_t owner_id);

    // Blocks until the connection is up or options.connect_timeout_ms + 1000 ms have passed.
    std::optional<DatabaseConnectionHandle> connect(std::uint64_t owner_id, const DatabaseConnectionOptions& options,
                                                    std::string& error);
    bool close(std::uint64_t caller, DatabaseConnectionHandle connection, std::string& error);
    // The text is copied; the parameters are taken over, and `params` is left empty, with the
    // room of an earlier statement's when there was one: a caller that keeps the vector for its
    // next statement allocates none.
    std::optional<DatabaseQueryHandle> submit_query(std::uint64_t caller, DatabaseConnectionHandle connection,
                                                    std::string_view sql, std::vector<DatabaseValue>&& params,
                                                    std::string& error);
    // Waits at most timeout_ms (never when 0 or less) for the statement to finish.
    DatabaseQueryPoll poll_query(std::uint64_t caller, DatabaseQueryHandle query, std::int64_t timeout_ms);
    bool free_query(std::uint64_t caller, DatabaseQueryHandle query);
    // Puts a failure with `error` in place of a finished statement's result (one its owner
    // cannot afford to keep); false for a statement that is unknown or not finished.
    bool replace_result(std::uint64_t caller, DatabaseQueryHandle query, DatabaseError error);
    // Statements finished since the last call, oldest first, into `taken` (emptied first; its
    // room is kept, so the per-pass take allocates nothing once it has grown).
    void take_completed_queries(std::uint64_t owner_id, std::vector<CompletedDatabaseQuery>& taken);
    // Schedules a reconnect of a "disconnected" or "transaction_lost" connection.
    bool reconnect(std::uint64_t caller, DatabaseConnectionHandle connection);
    std::optional<DatabaseConnectionStatus> connection_status(std::uint64_t caller,
                                                              DatabaseConnectionHandle connection);
    // State changes since the last call, oldest first (at most 256 are kept).
    std::vector<DatabaseConnectionEvent> take_connection_events(std::uint64_t owner_id);
    bool is_connected(std::uint64_t caller, DatabaseConnectionHandle connection);
    // The driver of an own connection that is connected and not closing.
    std::optional<DatabaseDriver> connected_driver(std::uint64_t caller, DatabaseConnectionHandle connection);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
