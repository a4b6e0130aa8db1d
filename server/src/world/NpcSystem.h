#pragma once
// The NPC simulation over the shared navigation.
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/ItemStatsResult.h"

namespace QELMP::Server {

class MonsterNavigation;

class NpcSystem {
public:
    // Throws std::invalid_argument when the navigation is not loaded.
    explicit NpcSystem(std::shared_ptr<MonsterNavigation> navigation);

    const MonsterNavigation& navigation() const { return *navigation_; }

    // Re-evaluates the NPCs whose armor or upgrade pieces changed at the result's revision and
    // gives their ids. The system holds no NPCs yet, so the list is empty.
    std::vector<std::uint32_t> apply_item_stats(const ItemStats::Result& result, std::uint64_t now_ms);

private:
    std::shared_ptr<MonsterNavigation> navigation_;  // queried read-only
};

}  // namespace QELMP::Server
