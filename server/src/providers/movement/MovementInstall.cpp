/*
 * Builds the native sync, the movement colliders and the relay inside the shared ServerParts,
 * fills in the movement context, and connects them to the packet handler table and the client
 * event channels. Most callbacks capture `parts` by reference and look a member up only when
 * called, so that member may be created after the install call but must exist by its first use.
 * ServerParts therefore has to stay at one address and outlive whatever is installed here. Members
 * dereferenced during an install, such as the native feature senders, must be there beforehand.
 */
#include "providers/movement/MovementInstall.h"

#include "admission/join/SessionEnd.h"
#include "core/foundation/SteadyClock.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/clientevents/ClientEventSink.h"
#include "protocol/combat/RangedCombat.h"
#include "protocol/movement/MovementColliders.h"
#include "protocol/movement/MovementRelay.h"
#include "protocol/native/NativeFeatureSenders.h"
#include "protocol/native/NativeSync.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/players/NameplateView.h"
#include "protocol/players/Nameplates.h"
#include "protocol/players/PlayerNames.h"
#include "protocol/players/Progression.h"
#include "providers/host/ServerParts.h"
#include "resources/ResourceManager.h"
#include "world/monsters/MonsterSystem.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

void install_native_sync(ServerParts& parts) {
    // The grid callback reads movement_colliders only when asked, so install_movement_services may
    // run after this function, as long as it has run before the sync first wants the grid.
    parts.native_sync = std::make_unique<NativeSync>(NativeSyncServices{
        .sessions = parts.sessions,
        .senders = *parts.native_features,
        .sync_distance = parts.sync_distance,
        .collision_grid = [&parts]() -> const ColliderGrid& {
            return parts.movement_colliders->refresh_collision_grid();
        },
        .resource_running = [&parts](const std::string& name) { return parts.resources->is_resource_running(name); },
    });
    parts.native_sync->install(parts.client_event_channels->receivers());
    parts.client_events->set_mount_spawn_trial(
        [&parts](std::uint32_t player, const std::string& resource, const ScriptValueList& arguments) {
            return parts.native_sync->mount_spawn_trial(player, resource, arguments, steady_now_ms());
        });
}

void install_movement_services(ServerParts& parts, PacketHandlerTable& packets) {
    ColliderSources sources;
    sources.npc_change_counter = [&parts] { return parts.npcs->change_counter(); };
    sources.append_npcs = [&parts](std::vector<ActorCapsule>& out) { parts.npcs->append_capsules(out); };
    sources.monster_change_counter = [&parts] { return parts.monsters->change_counter(); };
    sources.append_monsters = [&parts](std::vector<ActorCapsule>& out) { parts.monsters->append_capsules(out); };
    // Takes over `sources`, which is moved from here and must not be used further down.
    parts.movement_colliders =
        std::make_unique<MovementColliders>(parts.colliders, std::move(sources),
                                            PlayerCapsule::from_settings(parts.config.magic.playerCapsuleRadius,
                                                                         parts.config.magic.playerCapsuleHalfHeight));
    MovementContext& movement = parts.movement;
    // A plain pointer that owns nothing: if movement_colliders is ever replaced, this must be set
    // again or it dangles.
    movement.colliders = parts.movement_colliders.get();
    movement.disconnect_player = [&parts](std::uint32_t playerId, std::uint8_t reason, std::string_view message) {
        return parts.session_end->disconnect_player(playerId, reason, std::string(message));
    };
    movement.is_disconnecting = [&parts](std::uint32_t playerId) {
        return parts.session_end->is_disconnecting(playerId);
    };
    movement.trigger_client_event = [&parts](const std::string& resource, std::uint32_t playerId,
                                             const std::string& event, const ScriptValueList& arguments) {
        // The order changes here: the movement context passes resource then player, the client
        // events take player then resource.
        return parts.client_events->trigger_client_event(playerId, resource, event, arguments);
    };
    // Fetched once at install, unlike the lookups around it, so parts.events must be ready to give
    // it now.
    movement.trigger_server_event = parts.events.server_event();
    // A stored snapshot marks its session; the ranged pose follows at the pass's next sweep
    // (RangedCombat::sweep_ranged_positions), once however many reports came.
    movement.update_ranged_position = [](PlayerSession& session) { session.mark_pose(); };
#ifdef QELMP_TEST_SETTINGS
    // Zero leaves the context's own timeout in force; 250, say, would replace it with 250 ms.
    if (parts.config.testing.positionControlTimeoutMs != 0)
        movement.position_control_timeout_ms = parts.config.testing.positionControlTimeoutMs;
#endif
    // Comes last so that the intake receives a context with its colliders and callbacks already
    // set.
    install_movement_intake(packets, movement);
}

void install_movement_relay(ServerParts& parts, PacketHandlerTable& packets) {
    parts.relay = std::make_unique<MovementRelay>(parts.sessions, parts.sync_distance);
    parts.relay->set_disconnect_check(
        [&parts](std::uint32_t playerId) { return parts.session_end->is_disconnecting(playerId); });
    // A reference into the relay: the assignments below change the relay's own sources, whereas a
    // copy would be dropped at the end of the function.
    StreamInSources& sources = parts.relay->sources();
    sources.nameplate_view = [&parts](const PlayerSession& viewer, const PlayerSession& target) {
        return build_nameplate_view(*parts.nameplate_overrides, *parts.nameplate_states, viewer, target);
    };
    sources.send_progression = [](ENetPeer* peer, const PlayerSession& target) {
        send_progression_snapshot(peer, target);
    };
    sources.send_ranged_state = [&parts](ENetPeer* peer, const PlayerSession& target, std::uint64_t now) {
        parts.ranged_combat->send_ranged_state(peer, target, now);
    };

    // The report is handled on the sender's session alone, so this handler captures nothing and
    // does not touch the relay.
    packets.set_handler(Net::ClientSequenceReportPacket::kType,
                        typed_handler<Net::ClientSequenceReportPacket>(
                            [](const PacketContext& context, const Net::ClientSequenceReportPacket& packet) {
                                handle_sequence_report(context.session, packet, context.now_ms);
                            }));
    packets.set_handler(Net::StreamResyncRequestPacket::kType,
                        typed_handler<Net::StreamResyncRequestPacket>(
                            [&parts](const PacketContext& context, const Net::StreamResyncRequestPacket& packet) {
                                parts.relay->handle_stream_resync(context.session, packet, context.now_ms);
                            }));
    // A name request has two callbacks: the first applies the name and returns the outcome,
    // passing "client" along with the change; the second sends a session's name to one peer.
    packets.set_name_change(
        [&parts](PlayerSession& session, std::string_view name) {
            return change_player_name(parts.sessions, session.player_id, name, parts.events.server_event(), "client");
        },
        [](ENetPeer* peer, PlayerSession& session) { send_player_name(peer, session); });
}

}  // namespace QELMP::Server
