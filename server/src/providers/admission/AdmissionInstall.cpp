/*
 * Builds the admission side of the server into ServerParts and wires it to the receive path. The
 * services object comes first, then the item stats callbacks that complete it, then admission and
 * the session end built on it, and last the handshake, whose callbacks lead into both. A client
 * goes from the handshake to admit_player; a device that joins again has its old session ended by
 * the same SessionEnd that serves the receive path's quits. The lambdas hold parts by reference,
 * so ServerParts must outlive what is installed here.
 */
#include "providers/admission/AdmissionInstall.h"

#include <algorithm>

#include "admission/handshake/AdmissionHandshake.h"
#include "admission/join/PlayerAdmission.h"
#include "admission/join/SessionEnd.h"
#include "core/foundation/Clock.h"
#include "core/foundation/Log.h"
#include "core/sessions/ReceivePath.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "protocol/combat/RangedCombat.h"
#include "protocol/items/ConsumableUse.h"
#include "protocol/items/ItemStatsReports.h"
#include "protocol/native/NativeSync.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/SessionRecords.h"
#include "providers/admission/SessionEndHooks.h"
#include "providers/host/ServerParts.h"
#include "providers/world/MechanismCallbacks.h"
#include "resources/ResourceManager.h"

namespace QELMP::Server {

namespace {

constexpr std::string_view kJoinedAgainMessage = "This device joined again on another connection.";

// The item type registry reaches the sessions' equipment stats, admission's documents and
// capability check, and the clients' item stats reports.
void install_item_stats_services(ServerParts& parts, ReceivePath& receive_path) {
    // The receive path gets a pointer to this registry and the lambdas below refer to it, so the
    // resource manager must exist by now and stay in place while they can be called.
    const ItemTypeRegistry& registry = parts.resources->item_stats_registry();
    receive_path.set_item_types(&registry);
    // Both lambdas work on the registry at the time of the call, so resources that register item
    // types later are taken into account.
    parts.admission_services->item_stat_profiles_in_use = [&registry] { return item_type_stats_in_use(registry); };
    parts.admission_services->item_type_stats_documents = [&registry] { return item_type_stats_documents(registry); };
    parts.client_event_channels->receivers().item_stats_report =
        [&parts, &registry](PlayerSession& session, const std::string& text, std::uint64_t) {
            // The text comes from the client. If it does not parse, the whole report is dropped
            // without an event or a reply.
            std::optional<std::vector<ItemStatsReport>> report = parse_item_stats_report(text, registry);
            if (!report) return;
            // One event is raised for each report that take_new_item_stats_reports returns. If it
            // returns none, scripts hear nothing.
            for (const ItemStatsReport& element : take_new_item_stats_reports(session, registry, std::move(*report))) {
                // The revision is passed as a string, while the player id is passed as an integer.
                parts.resources->trigger_server_event(
                    "onPlayerItemStatsReport",
                    {ScriptValue::from_integer(session.player_id), ScriptValue::from_string(element.item),
                     ScriptValue::from_string(std::to_string(element.revision)), ScriptValue::from_bool(element.ok),
                     ScriptValue::from_string(element.reason)});
            }
        };
}

// The old session of a device that joined again: the log says why it ended, the old connection
// (if anyone is still behind it) is told, and its quit runs now so that the newcomer can take
// the name at once. ENet's later disconnect of the old peer finds no session.
void end_replaced_session(SessionEnd& session_end, PlayerSession& replaced, const PlayerSession& newcomer) {
    ENetPeer* old_peer = replaced.peer;
    log_to_stdout("SESSION_REPLACED player=%u name=%s serial=%s address=%s by=%u address=%s "
                  "reason=\"the same device joined again\"\n",
                  replaced.player_id, replaced.name.c_str(), replaced.client_serial.c_str(),
                  replaced.address_text.c_str(), newcomer.player_id, newcomer.address_text.c_str());
    // ENet refuses packets for a peer that is not connected, so the reject is skipped then. The
    // quit below runs in either case. The reject goes first, while the old connection has not yet
    // been through the quit.
    if (old_peer != nullptr && old_peer->state == ENET_PEER_STATE_CONNECTED)
        send_reject(old_peer, static_cast<std::uint8_t>(Net::RejectReason::Kicked), kJoinedAgainMessage);
    session_end.handle_player_quit(old_peer);
}

}  // namespace

void install_admission(ServerParts& parts, ReceivePath& receive_path, ENetHost& host) {
    const ServerConfig& config = parts.config;
    // The parts dereferenced in this list must already exist. A negative max_players is raised to
    // 0 before the cast, because -1 turned into a 32-bit unsigned number would become 4294967295
    // places.
    parts.admission_services = std::make_unique<AdmissionServices>(AdmissionServices{
        .host = host,
        .sessions = parts.sessions,
        .peers = parts.peers,
        .traffic = *parts.traffic,
        .listing = *parts.listing,
        .http = *parts.http,
        .http_config = config.http,
        .magic = *parts.magic,
        .ranged = *parts.ranged,
        .max_players = static_cast<std::uint32_t>(std::max<std::int32_t>(parts.max_players, 0)),
        .mechanisms = *parts.mechanisms,
        .custom_keys = *parts.custom_keys,
        .doors = *parts.world_doors,
        .door_delivery = *parts.door_delivery,
        .nameplate_overrides = *parts.nameplate_overrides,
        .nameplate_states = *parts.nameplate_states,
        .native_features = *parts.native_features,
        .world_clock = parts.world_clock,
        .voice = *parts.voice,
        .talking_players = parts.talking_players,
        .world_objects = parts.world_objects,
        .pending_drops = parts.pending_drops,
        .client_events = *parts.client_events,
        .item_stat_profiles = parts.item_stat_profiles,
        .release_mechanism_claims =
            [&parts](std::uint32_t player, std::uint64_t now) {
                // The release callbacks look their part up when they are called. So
                // mechanism_callbacks, native_sync, consumables and ranged_combat may be created
                // after this function, but must exist before the first player is released.
                parts.mechanism_callbacks->release_player(player, now);
            },
        .release_native_features = [&parts](std::uint32_t player,
                                            std::uint64_t now) { parts.native_sync->remove_player(player, now); },
        .release_consumable_use = [&parts](PlayerSession& session) { parts.consumables->release_on_quit(session); },
        .trigger_server_event = parts.events.server_event(),
        .forget_script_player = [&parts](std::uint32_t player) { parts.resources->forget_player(player); },
        .remove_ranged_actor = [&parts](std::uint32_t player,
                                        std::uint64_t now) { parts.ranged_combat->remove_player(player, now); },
    });
    // Needs the services object made above, since it sets two of its members. It runs before
    // admission is built and before item_stat_profiles_in_use is handed to the handshake below.
    install_item_stats_services(parts, receive_path);
#ifdef QELMP_TEST_SETTINGS
    // Only builds with QELMP_TEST_SETTINGS take starting items from the configuration, and they do
    // so before admission is built on the services.
    parts.admission_services->starting_items = config.testing.startingItems;
#endif
    parts.admission = std::make_unique<PlayerAdmission>(*parts.admission_services);
    parts.session_end = std::make_unique<SessionEnd>(*parts.admission_services);
    // The hooks refer to this SessionEnd object itself, so parts.session_end must not be replaced
    // while the receive path is in use.
    install_session_end(receive_path, *parts.session_end);

    HandshakeSettings settings;
    settings.server_id = parts.identity->serverId;
    settings.join_password_key = parts.join_password_key;
    settings.max_players = static_cast<std::uint64_t>(parts.max_players);
    settings.handshake_timeout_ms = config.security.handshakeTimeoutMs;
    // HandshakeServices is filled by position, so the callbacks must keep the order of its fields.
    // The settings are moved in and must not be read afterwards.
    parts.handshake = std::make_unique<AdmissionHandshake>(
        parts.sessions, std::move(settings),
        HandshakeServices{*parts.bans, *parts.listing,
                          [&parts](ENetPeer* peer, PlayerSession& session, const std::string& name,
                                   const std::string& serial) {
                              // The handshake knows admission only through this callback.
                              // parts.admission is looked up at each call and was set above.
                              parts.admission->admit_player(peer, session, name, serial);
                          },
                          parts.admission_services->item_stat_profiles_in_use, unix_time_ms,
                          [&parts](PlayerSession& replaced, const PlayerSession& newcomer) {
                              // Uses the session end that the receive path's quit hook also calls,
                              // so a replaced session and an ordinary disconnect take the same way
                              // out.
                              end_replaced_session(*parts.session_end, replaced, newcomer);
                          }});
    // Comes last, when the objects its callbacks reach are in place.
    parts.handshake->install(receive_path);
}

}  // namespace QELMP::Server
