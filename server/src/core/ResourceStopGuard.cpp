#include "core/ResourceStopGuard.h"

#include "resources/ResourceManager.h"

namespace QELMP::Server {

ResourceStopGuard::~ResourceStopGuard() { stop_resources(*this); }

void stop_resources(ResourceStopGuard& guard) {
    if (guard.resources_ == nullptr) return;
    guard.resources_->stop_all_resources();
    // The manager's later destruction stops everything once more: none of the callbacks that
    // cleanup calls may reach the entry point's objects by then.
    guard.resources_->set_entity_cleanup_callback({});
    guard.resources_->set_item_stats_broadcast_callback({});
    guard.resources_->set_item_stats_readiness_check({});
    guard.resources_->set_world_door_callback({});
    guard.resources_->set_custom_key_callbacks(nullptr, {});
    guard.resources_ = nullptr;
}

}  // namespace QELMP::Server
