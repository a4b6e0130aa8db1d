#pragma once
// What the NPC benchmarks share: an open navigation and a spawn request for a plain guard.
#include <memory>

#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcRecord.h"

namespace QELMP::Bench {

inline std::shared_ptr<Server::MonsterNavigation> open_navigation() {
    return std::make_shared<Server::MonsterNavigation>(Server::MonsterNavigation::make_test_navigation({}, {}));
}

inline Server::NpcSpawnRequest npc_spawn_at(float x, float y) {
    Server::NpcSpawnRequest request;
    request.ownerResource = "bench";
    request.name = "Guard";
    request.skin = "default";
    request.x = x;
    request.y = y;
    return request;
}

}  // namespace QELMP::Bench
