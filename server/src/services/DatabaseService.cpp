/*
 * Hands out owner ids to resources and brings the backend library up and down. start and stop pair
 * a successful library_init with library_end through the libraryInitialised flag, while the owner
 * table stands apart from both, so ids can be taken before a start and survive a stop. One mutex
 * guards the flags, the counter and the table; the config is written only in the constructor, so
 * enabled is read without it.
 */
#include "services/DatabaseService.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/Log.h"

namespace QELMP::Server {

struct DatabaseService::Impl {
    DatabaseServiceConfig config;
    DatabaseBackendProvider backend;
    std::mutex mutex;
    bool running = false;
    bool libraryInitialised = false;  // library_end is owed
    std::uint64_t nextOwnerId = 1;
    std::unordered_map<std::uint64_t, std::string> owners;  // id to resource name
};

DatabaseService::DatabaseService(DatabaseServiceConfig config, DatabaseBackendProvider backend)
    : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    // connect alone decides: a provider that sets other functions but no connect is replaced as a
    // whole.
    impl_->backend = backend.connect ? std::move(backend) : make_mysql_backend_provider();
}

DatabaseService::~DatabaseService() { stop(); }

bool DatabaseService::start() {
    if (!impl_->config.enabled) return true;
    std::lock_guard lock(impl_->mutex);
    if (impl_->running) return true;
    std::string error;
    if (impl_->backend.library_init && !impl_->backend.library_init(error)) {
        log_to_stream(stderr, "[database] initialization failed: %s\n", error.c_str());
        return false;
    }
    impl_->libraryInitialised = true;
    impl_->running = true;
    return true;
}

void DatabaseService::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->running = false;
    // The flag is cleared below, so the destructor's stop after an explicit one does not end the
    // library twice.
    if (impl_->libraryInitialised && impl_->backend.library_end) impl_->backend.library_end();
    impl_->libraryInitialised = false;
}

std::uint64_t DatabaseService::register_owner(const std::string& resource_name) {
    if (!impl_->config.enabled) return 0;
    std::lock_guard lock(impl_->mutex);
    const std::uint64_t id = impl_->nextOwnerId++;
    impl_->owners.emplace(id, resource_name);
    return id;
}

void DatabaseService::release_owner(std::uint64_t owner_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->owners.erase(owner_id);
}

}  // namespace QELMP::Server
