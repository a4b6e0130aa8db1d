#pragma once
// The scripts' database service. Each resource's runtime registers as an owner; the owner's
// connections, statements and events are kept apart under its id.
#include <cstdint>
#include <memory>
#include <string>

#include "core/ServerConfig.h"
#include "services/DatabaseBackend.h"

namespace QELMP::Server {

class DatabaseService {
public:
    // A provider without a connect function is replaced by the MySQL backend's.
    explicit DatabaseService(DatabaseServiceConfig config, DatabaseBackendProvider backend = {});
    ~DatabaseService();
    DatabaseService(const DatabaseService&) = delete;
    DatabaseService& operator=(const DatabaseService&) = delete;

    // True when the workers are ready or database support is disabled; false (logged) when the
    // backend library cannot be initialised. The workers arrive with the connection handling;
    // until then a started service has the library ready and nothing to run.
    bool start();
    // Stops the workers and ends the backend library; a stopped service accepts another stop.
    void stop();

    // A new owner id (from 1), or 0 when database support is disabled. Registration does not
    // need the service to be running.
    std::uint64_t register_owner(const std::string& resource_name);
    // Forgets the owner; 0 and unknown ids change nothing.
    void release_owner(std::uint64_t owner_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
