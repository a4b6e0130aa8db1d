#pragma once
// The handles through which a resource names its database connections and
// statements. A handle stays a valid value after what it names is gone; the
// database service then refuses it.
#include <cstdint>

namespace QELMP::Server {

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

}  // namespace QELMP::Server
