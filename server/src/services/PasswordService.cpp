/*
 * Keeps the table of resources that may use the service and gives each an id from a counter, under
 * one mutex. Ids are handed out only between start and stop, and the counter is not reset by a
 * restart, so an old id never comes to name a new owner.
 */
#include "services/PasswordService.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace QELMP::Server {

struct PasswordService::Impl {
    SecurityConfig config;
    std::mutex mutex;
    // Owners are accepted only while the service runs.
    bool running = false;
    bool stopping = false;
    std::uint64_t nextOwnerId = 1;
    std::unordered_map<std::uint64_t, std::string> owners;  // id to resource name
};

PasswordService::PasswordService(SecurityConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
}

PasswordService::~PasswordService() { stop(); }

bool PasswordService::start() {
    std::lock_guard lock(impl_->mutex);
    impl_->running = true;
    impl_->stopping = false;
    return true;
}

void PasswordService::stop() {
    std::lock_guard lock(impl_->mutex);
    // The owners stay in the table, so an id given out before the stop still has its entry until
    // release_owner erases it.
    impl_->running = false;
}

std::uint64_t PasswordService::register_owner(const std::string& resource_name) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running || impl_->stopping) return 0;
    const std::uint64_t id = impl_->nextOwnerId++;
    impl_->owners.emplace(id, resource_name);
    return id;
}

void PasswordService::release_owner(std::uint64_t owner_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->owners.erase(owner_id);
}

}  // namespace QELMP::Server
