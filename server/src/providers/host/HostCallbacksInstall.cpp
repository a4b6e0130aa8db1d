/*
 * Gathers the server's parts from the shared record into one context, builds the script callback
 * set from it and installs that set. Parts enter the context as references, as plain pointers or
 * through lambdas that look them up at call time, and this decides how early each part has to
 * exist.
 */
#include "providers/host/HostCallbacksInstall.h"

#include "admission/join/SessionEnd.h"
#include "protocol/environment/WorldEnvironmentBroadcast.h"
#include "providers/host/HostCallbackSet.h"
#include "providers/host/ServerParts.h"

namespace QELMP::Server {

void install_host_callbacks(ServerParts& parts) {
    // A slot dereferenced with `*` must be filled before this runs. One passed with `get()` may be
    // empty, but the context then holds null and does not pick up a part created later.
    parts.host_callbacks = std::make_unique<HostCallbackSet>(HostCallbackContext{
        .sessions = parts.sessions,
        .resources = *parts.resources,
        .bans = *parts.bans,
        .client_events = *parts.client_events,
        .world_clock = parts.world_clock,
        .world_objects = parts.world_objects,
        .world_sync_interval_ms = parts.config.world.syncIntervalMs,
        .broadcast_world_environment = [&parts] { (*parts.environment_broadcast)(); },
        .disconnect_player =
            [&parts](std::uint32_t player, std::uint8_t reason, const std::string& message) {
                // `session_end` is looked up on each call, so its slot may still be empty during
                // the install but must be filled before a script disconnects a player.
                return parts.session_end->disconnect_player(player, reason, message);
            },
        .movement = parts.movement,
        .peers = parts.peers,
        .voice = *parts.voice,
        .nameplate_overrides = *parts.nameplate_overrides,
        .nameplate_states = *parts.nameplate_states,
        .is_disconnecting = [&parts](std::uint32_t player) { return parts.session_end->is_disconnecting(player); },
        .navigation = *parts.navigation,
        .npcs = parts.npcs.get(),
        .item_stat_profiles = parts.item_stat_profiles,
        .equipment = *parts.equipment,
        .world_items = *parts.world_items,
        .monsters = *parts.monsters,
        .monster_nameplates = parts.monster_nameplates,
        .monster_owners = parts.monster_owners,
        .sync_distance = parts.sync_distance,
        .custom_keys = parts.custom_key_callbacks.get(),
        .world_doors = parts.world_door_callbacks.get(),
        .life = *parts.life_states,
        .npc_audience = *parts.npc_audience,
        .magic = parts.magic.get(),
        .consumables = parts.consumables.get(),
        .ranged = parts.ranged.get(),
        .native = parts.native_sync.get(),
        .relay = parts.relay.get(),
        .client_event_sequence = &parts.client_event_sequence,
    });
    // The set is stored in the record before its callbacks go live, so it already has its lasting
    // owner.
    parts.host_callbacks->install();
}

}  // namespace QELMP::Server
