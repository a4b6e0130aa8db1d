/*
 * Builds the combat services out of ServerParts and connects them to the packet table, the
 * movement and the relay. install_projectile_hits gives one ProjectileHitServices to both the
 * magic and the ranged combat, so arrows and spells share the same monsters, NPCs and life states.
 * Melee leaves nothing in parts: its services go straight to install_melee_combat. The callbacks
 * capture parts by reference, so parts must outlive them.
 */
#include "providers/combat/CombatInstall.h"

#include "core/foundation/SteadyClock.h"
#include "protocol/combat/MagicGameplay.h"
#include "protocol/combat/MagicPosition.h"
#include "protocol/combat/MeleeCombat.h"
#include "protocol/combat/ProjectileHits.h"
#include "protocol/combat/RangedCombat.h"
#include "protocol/movement/MovementColliders.h"
#include "protocol/movement/MovementRelay.h"
#include "protocol/native/NativeSync.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/players/LifeState.h"
#include "providers/host/ServerParts.h"
#include "providers/world/ProjectileHitCallbacks.h"
#include "resources/ResourceManager.h"
#include "world/magic/MagicReplication.h"
#include "world/monsters/MonsterSystem.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

void install_ranged_combat(ServerParts& parts, PacketHandlerTable& packets) {
    // parts.ranged is dereferenced and both event callbacks are fetched from parts.events at this
    // point, so these must be ready before the call.
    parts.ranged_combat = std::make_unique<RangedCombat>(RangedCombatServices{
        .sessions = parts.sessions,
        .ranged = *parts.ranged,
        .trigger_server_event = parts.events.server_event(),
        .send_client_event = parts.events.client_event(),
    });
    parts.ranged_combat->install(packets);
}

void install_magic(ServerParts& parts, PacketHandlerTable& packets) {
    // steady_now_ms is passed as a function and not called, so the magic can read the time
    // whenever it needs it.
    parts.magic_gameplay = std::make_unique<MagicGameplay>(MagicServices{
        .sessions = parts.sessions,
        .magic = *parts.magic,
        .raise = parts.events.server_event(),
        .clock = steady_now_ms,
        .progression_values = parts.progression_values,
    });
    parts.magic_gameplay->install(packets);
    // A stored snapshot marks its session; the magic pose follows at the pass's next sweep
    // (MagicGameplay::refresh_poses), once however many reports came.
    parts.movement.update_magic_position = [](PlayerSession& session) { session.mark_pose(); };
    // The relay must exist already because its sources are changed here. magic_gameplay is looked
    // up at each call, so the relay needs no knowledge of the magic.
    parts.relay->sources().send_magic_state = [&parts](ENetPeer* receiver, const PlayerSession& target,
                                                       std::uint64_t now) {
        parts.magic_gameplay->send_magic_state(receiver, target, now);
    };
}

void install_projectile_hits(ServerParts& parts) {
    // Made before the shared hit services, whose npc_hit callback works on it. It holds a pointer
    // to the resource manager's item registry, so the resources must exist by now.
    parts.npc_projectile_hits = std::make_unique<NpcProjectileHitServices>(NpcProjectileHitServices{
        .sessions = parts.sessions,
        .npcs = *parts.npcs,
        .navigation = *parts.navigation,
        .item_types = &parts.resources->item_stats_registry(),
        .audience = *parts.npc_audience,
        .clock = steady_now_ms,
        .raise = parts.events.server_event(),
    });
    // The NPC system is passed as a raw pointer and stays owned by parts. Dimensions are asked of
    // the resource manager at each call, so a change made by a script counts from the next
    // question on.
    parts.projectile_hits = std::make_unique<ProjectileHitServices>(ProjectileHitServices{
        .monsters = *parts.monsters,
        .npcs = parts.npcs.get(),
        .audience = MonsterAudience{parts.sessions, parts.monster_nameplates, parts.sync_distance},
        .raise = parts.events.server_event(),
        .entity_dimension = [&parts](Dimensions::Kind kind,
                                     std::uint64_t id) { return parts.resources->get_entity_dimension(kind, id); },
        .npc_hit =
            [&parts](const MonsterProjectileHit& hit) {
                // NPC hits arrive in the same MonsterProjectileHit type as monster hits; handing
                // over the NPC services is what makes this one act on NPCs.
                monster_projectile_hit_callback(*parts.npc_projectile_hits, hit);
            },
        .life = *parts.life_states,
        .clock = steady_now_ms,
    });
    // This is why the magic and ranged combat must be built first. Both receive a raw pointer, so
    // parts.projectile_hits must stay in place while either can use it.
    parts.magic_gameplay->set_projectile_hits(parts.projectile_hits.get());
    parts.ranged_combat->set_projectile_hits(parts.projectile_hits.get());
}

void install_melee(ServerParts& parts, PacketHandlerTable& packets) {
    // The player capsule is read during this call, so movement_colliders must already be set. The
    // NPC system and its audience are passed as raw pointers and stay owned by parts.
    install_melee_combat(packets,
                         MeleeServices{
                             .sessions = parts.sessions,
                             .life = *parts.life_states,
                             .monsters = *parts.monsters,
                             .monster_audience = {parts.sessions, parts.monster_nameplates, parts.sync_distance},
                             .player_is_mounted =
                                 [&parts](std::uint32_t player, std::uint64_t now) {
                                     // native_sync is looked up when an attack asks, so it may be
                                     // created after melee is installed but must exist before the
                                     // first attack arrives.
                                     return parts.native_sync->player_is_mounted(player, now);
                                 },
                             .npcs = parts.npcs.get(),
                             .npc_audience = parts.npc_audience.get(),
                             .player_radius = parts.movement_colliders->player_capsule().radius,
                             .player_half_height = parts.movement_colliders->player_capsule().half_height,
                         });
}

}  // namespace QELMP::Server
