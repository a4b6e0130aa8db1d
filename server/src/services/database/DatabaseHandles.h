#pragma once
// The handles through which a resource names its database connections and
// statements. A handle stays a valid value after what it names is gone; the
// database service then refuses it.
#include <cstdint>
#include <memory>

namespace QELMP::Server {

struct DatabaseResult;

struct DatabaseConnectionHandle {
    std::uint64_t owner_id = 0;
    std::uint64_t connection_id = 0;
    friend bool operator==(const DatabaseConnectionHandle&, const DatabaseConnectionHandle&) = default;
};

struct DatabaseQueryHandle {
    std::uint64_t owner_id = 0;
    std::uint64_t query_id = 0;
    friend bool operator==(const DatabaseQueryHandle&, const DatabaseQueryHandle&) = default;
};

// A finished statement as its owner takes it: the handle and, in the same step, the result
// (shared with the statement, not copied). No result when the statement was freed since.
struct CompletedDatabaseQuery {
    DatabaseQueryHandle query;
    std::shared_ptr<const DatabaseResult> result;
};

}  // namespace QELMP::Server
