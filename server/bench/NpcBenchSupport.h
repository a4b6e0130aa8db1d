#pragma once
// What the NPC benchmarks share: an open navigation, a spawn request for a plain guard, and a
// guard that fights a player with its fists.
#include <cstdint>
#include <memory>

#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcRecord.h"
#include "world/npcs/NpcSystem.h"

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

// A guard at (x, y) that chases `player` with its fists; false when the spawn was refused.
inline bool spawn_fist_fighter(Server::NpcSystem& npcs, float x, float y, std::uint32_t player) {
    const auto npc = npcs.spawn(npc_spawn_at(x, y), 1);
    if (!npc) return false;
    Server::NpcControlRequest fists;
    fists.kind = Server::NpcControlRequest::kWeaponMode;
    fists.weaponMode = 1;
    npcs.apply_control_request(npc->id, fists, 1);
    Server::NpcControlRequest target;
    target.kind = Server::NpcControlRequest::kCombatTarget;
    target.target = player;
    npcs.apply_control_request(npc->id, target, 1);
    return true;
}

}  // namespace QELMP::Bench
