/*
 * Bounds the service's settings once at construction and then keeps a table of resource owners
 * under one mutex. Owners are taken only between start and stop.
 */
#include "services/RemoteRequestService.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace QELMP::Server {

namespace {

// Both ends are inclusive: with a maximum of 16, 0 becomes 1, 8 stays and 500 becomes 16. The
// maximum must be at least 1, since std::clamp needs ordered bounds.
std::uint32_t clamp_setting(std::uint32_t value, std::uint32_t maximum) { return std::clamp(value, 1u, maximum); }

}  // namespace

struct RemoteRequestService::Impl {
    RemoteRequestServiceConfig config;
    std::mutex mutex;
    // Owners are accepted only while the service runs.
    bool running = false;
    bool stopping = false;
    std::uint64_t nextOwnerId = 1;
    std::unordered_map<std::uint64_t, std::string> owners;  // id to resource name
};

RemoteRequestService::RemoteRequestService(RemoteRequestServiceConfig config) : impl_(std::make_unique<Impl>()) {
    config.workerThreads = clamp_setting(config.workerThreads, 16);
    config.queueCapacity = clamp_setting(config.queueCapacity, 256);
    config.maxPendingPerOwner = clamp_setting(config.maxPendingPerOwner, 32);
    impl_->config = config;
}

RemoteRequestService::~RemoteRequestService() { stop(); }

bool RemoteRequestService::start() {
    std::lock_guard lock(impl_->mutex);
    impl_->running = true;
    impl_->stopping = false;
    return true;
}

void RemoteRequestService::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->running = false;
    // Owners must register again after a restart. nextOwnerId is kept, so an id from before the
    // stop cannot match a later owner.
    impl_->owners.clear();
}

std::uint64_t RemoteRequestService::register_owner(const std::string& resource_name) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->running || impl_->stopping) return 0;
    const std::uint64_t id = impl_->nextOwnerId++;
    impl_->owners.emplace(id, resource_name);
    return id;
}

void RemoteRequestService::release_owner(std::uint64_t owner_id) {
    std::lock_guard lock(impl_->mutex);
    impl_->owners.erase(owner_id);
}

}  // namespace QELMP::Server
