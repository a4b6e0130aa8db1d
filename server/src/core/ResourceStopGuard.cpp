#include "core/ResourceStopGuard.h"

#include "resources/ResourceManager.h"

namespace QELMP::Server {

ResourceStopGuard::~ResourceStopGuard() { stop_resources(*this); }

void stop_resources(ResourceStopGuard& guard) {
    if (guard.resources_ == nullptr) return;
    guard.resources_->stop_all_resources();
    // Here the host callback wiring's release installs an empty entity-cleanup callback and
    // empties the world-door, item-stats broadcast and item-stats readiness callbacks.
    guard.resources_ = nullptr;
}

}  // namespace QELMP::Server
