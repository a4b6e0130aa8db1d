/*
 * Holds the shared navigation for NPCs and refuses to be constructed without a loaded one.
 */
#include "world/NpcSystem.h"

#include <stdexcept>

#include "world/MonsterNavigation.h"

namespace QELMP::Server {

NpcSystem::NpcSystem(std::shared_ptr<MonsterNavigation> navigation) : navigation_(std::move(navigation)) {
    // Null is tested first because is_loaded() needs an object; navigation() relies on this check.
    if (!navigation_ || !navigation_->is_loaded()) {
        throw std::invalid_argument("NpcSystem requires loaded MonsterNavigation");
    }
}

std::vector<std::uint32_t> NpcSystem::apply_item_stats(const ItemStats::Result&, std::uint64_t) { return {}; }

}  // namespace QELMP::Server
