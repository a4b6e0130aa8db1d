#include "core/ResourceStopGuard.h"

#include "resources/ResourceManager.h"

namespace QELMP::Server {

ResourceStopGuard::~ResourceStopGuard() { stop_resources(*this); }

void stop_resources(ResourceStopGuard& guard) {
    if (guard.resources_ == nullptr) return;
    guard.resources_->stop_all_resources();
    // These reach into world objects that are destroyed before the manager; the item-stats
    // readiness check joins them with the rest of the host callback wiring.
    guard.resources_->set_entity_cleanup_callback({});
    guard.resources_->set_world_door_callback({});
    guard.resources_->set_item_stats_broadcast_callback({});
    guard.resources_ = nullptr;
}

}  // namespace QELMP::Server
