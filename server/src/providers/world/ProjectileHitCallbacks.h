#pragma once
// The two callbacks that serve the projectile steps rather than the scripts: the world segment
// test the magic and ranged objects clip and aim NPC shots with, and the application of a
// projectile hit to an NPC (shooter checks, armor, damage, the hit notification, the NPC's
// events). Main thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/collision/MonsterProjectileHit.h"
#include "world/collision/ProjectileContact.h"

namespace QELMP::Server {

class ItemTypeRegistry;
class MonsterNavigation;
class NpcSystem;
struct NpcAudience;

// True when no static blocker and no enabled sight-blocking script blocker touches the segment
// widened by `radius`; false for non-finite or far-out coordinates and a bad radius.
bool test_world_segment_callback(const MonsterNavigation& navigation, float x1, float y1, float z1, float x2, float y2,
                                 float z2, float radius);
// The same, as the replication objects keep it.
ProjectileSegmentTest make_world_segment_test(const MonsterNavigation& navigation);

struct NpcProjectileHitServices {
    PlayerSessionMap& sessions;
    NpcSystem& npcs;
    const MonsterNavigation& navigation;
    const ItemTypeRegistry* item_types = nullptr;
    const NpcAudience& audience;
    std::function<std::uint64_t()> clock;
    // ResourceManager::trigger_server_event, for "onNpcDamage" and "onNpcDeath".
    std::function<void(const std::string&, const ScriptValueList&)> raise;
};

// Ignores, without a trace, hits that are reaction-only, deal nothing, miss an NPC, come from a
// shooter that is gone, elsewhere or (a player) without a clear line to the NPC, or that the NPC
// system refuses.
void monster_projectile_hit_callback(const NpcProjectileHitServices& services, const MonsterProjectileHit& hit);

}  // namespace QELMP::Server
