#include "services/DatabaseService.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace QELMP::Server {

struct DatabaseService::Impl {
    DatabaseServiceConfig config;
    std::mutex mutex;
    bool running = false;
    std::uint64_t nextOwnerId = 1;
    std::unordered_map<std::uint64_t, std::string> owners;  // id to resource name
};

DatabaseService::DatabaseService(DatabaseServiceConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
}

DatabaseService::~DatabaseService() { stop(); }

bool DatabaseService::start() {
    std::lock_guard lock(impl_->mutex);
    impl_->running = true;
    return true;
}

void DatabaseService::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->running = false;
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
