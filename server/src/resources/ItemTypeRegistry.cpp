#include "resources/ItemTypeRegistry.h"

namespace QELMP::Server {

ItemTypeRegistry ItemTypeRegistry::build(bool enableAllChanges) {
    ItemTypeRegistry registry;
    registry.allChangesEnabled_ = enableAllChanges;
    return registry;
}

ItemStats::Result ItemTypeRegistry::release_owner(const std::string& /*resource*/) {
    // No entry carries an override yet, so nothing of any owner changes.
    return ItemStats::Result{true, {}, revision_, {}};
}

}  // namespace QELMP::Server
