/*
 * Creates the world simulations inside ServerParts and connects them to each other. The order
 * follows their dependencies: navigation, the resource manager and the configuration must already
 * be in place, and the spell, ranged and NPC systems must exist before the combat that is built on
 * them. The NPC audience and the combat need each other, so the audience is made first and
 * receives its link to the combat afterwards.
 */
#include "providers/world/WorldSystemsInstall.h"

#include <cstdio>

#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/npcs/NpcCombatStep.h"
#include "providers/host/ServerParts.h"
#include "providers/world/ProjectileHitCallbacks.h"
#include "resources/ResourceManager.h"
#include "world/magic/MagicReplication.h"
#include "world/monsters/MonsterSystem.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {

namespace {

constexpr float kColliderCellSize = 512.0f;

}  // namespace

void install_world_systems(ServerParts& parts) {
    parts.magic = std::make_unique<MagicReplication>();
    parts.magic->init(parts.config.magic);
    parts.magic->set_item_types(&parts.resources->item_stats_registry());
    parts.ranged = std::make_unique<RangedReplication>();
    parts.ranged->init(parts.config.ranged);
    parts.ranged->set_item_types(&parts.resources->item_stats_registry());
    parts.ranged->set_ranged_line_of_sight_test(make_world_segment_test(*parts.navigation));
    parts.monsters = std::make_unique<MonsterSystem>(parts.navigation);
    parts.npcs = std::make_unique<NpcSystem>(parts.navigation);
    parts.npcs->set_item_registry(&parts.resources->item_stats_registry());
    parts.npc_audience = std::make_unique<NpcAudience>(NpcAudience{parts.sessions, *parts.npcs, parts.sync_distance});
    // Dereferences the NPC, ranged and magic systems, so it must come after all three have been
    // created.
    parts.npc_combat = std::make_unique<NpcCombat>(NpcCombatServices{
        .sessions = parts.sessions,
        .npcs = *parts.npcs,
        .ranged = *parts.ranged,
        .magic = *parts.magic,
        .raise = parts.events.server_event(),
        .segment_test = make_world_segment_test(*parts.navigation),
    });
    // Closes the circle between audience and combat. The lambda captures parts by reference and
    // looks up npc_combat on each call, so parts must outlive the audience and npc_combat must be
    // set whenever the function runs.
    parts.npc_audience->send_combat_state = [&parts](ENetPeer* viewer, std::uint32_t npc, std::uint64_t now) {
        parts.npc_combat->send_stream_in_state(viewer, npc, now);
    };
    // The magic replication's line-of-sight test is installed here by the host callback wiring.
    std::printf("%s\n", "[npc-combat] Server projectile collisions: actor capsules and live script sight "
                        "blockers. Full "
                        "native world/terrain coverage is NOT loaded; add script blockers for missing "
                        "walls. Player "
                        "projectile authority unchanged.");
    // Makes the notice appear at once even when standard output is redirected and buffered.
    std::fflush(stdout);
    parts.colliders.init(kColliderCellSize);
}

}  // namespace QELMP::Server
