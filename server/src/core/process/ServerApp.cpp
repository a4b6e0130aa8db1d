/*
 * Runs the later start-up steps, the main loop and the orderly stop of the server process. Each
 * step returns whether it succeeded; run_step turns an exception into a failure and remembers the
 * step, and abort_startup then stops what had started and picks the exit code. The steps fill
 * parts_, which later steps, the loop and the shutdown share, so their order matters: the receive
 * path is made first, because the voice, traffic and world steps are wired to it. After a complete
 * start-up run_main_loop blocks until the loop ends, and shut_down takes the services down and
 * returns the exit code.
 */
#include "core/process/ServerApp.h"

#include <cstdio>
#include <exception>

#include "admission/commands/AdminCommandExecutor.h"
#include "admission/commands/AdminCommandQueue.h"
#include "admission/commands/ResourceWatch.h"
#include "admission/console/RconServer.h"
#include "admission/join/PlayerAdmission.h"
#include "admission/join/SessionEnd.h"
#include "admission/listing/OfficialListingService.h"
#include "admission/schedule/ShutdownSchedule.h"
#include "admission/traffic/TrafficGuard.h"
#include "admission/webadmin/WebAdmin.h"
#include "core/foundation/Clock.h"
#include "core/foundation/PickupTraceRecorder.h"
#include "core/foundation/SteadyClock.h"
#include "core/metrics/MetricsPublish.h"
#include "core/metrics/MetricsRender.h"
#include "core/metrics/MetricsServer.h"
#include "core/process/GameHostFarewell.h"
#include "core/process/MainLoop.h"
#include "core/process/SupervisorNotify.h"
#include "core/sessions/ReceivePath.h"
#include "protocol/clientevents/ClientEventSink.h"
#include "protocol/environment/WorldEnvironmentBroadcast.h"
#include "protocol/items/ConsumableUse.h"
#include "protocol/monsters/MonsterStepPass.h"
#include "protocol/movement/MovementRelay.h"
#include "protocol/native/NativeFeatureSenders.h"
#include "protocol/native/NativeSync.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/npcs/NpcStepPass.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/SendThreads.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/packets/records/SessionRecords.h"
#include "protocol/players/InteractionState.h"
#include "protocol/players/Nameplates.h"
#include "protocol/voice/VoiceRelay.h"
#include "providers/admission/AdmissionInstall.h"
#include "providers/admission/TrafficGuardHooks.h"
#include "providers/combat/CombatInstall.h"
#include "providers/customkeys/CustomKeysInstall.h"
#include "providers/doors/WorldDoorsInstall.h"
#include "providers/host/ClientEventsInstall.h"
#include "providers/host/HostCallbacksInstall.h"
#include "providers/items/ItemsInstall.h"
#include "providers/movement/MovementInstall.h"
#include "providers/players/PermissionHooks.h"
#include "providers/players/PlayersInstall.h"
#include "providers/voice/VoiceRelayCallbacks.h"
#include "providers/world/MechanismsInstall.h"
#include "providers/world/WorldSystemsInstall.h"
#include "resources/ResourceHttpServer.h"
#include "resources/ResourceManager.h"
#include "world/magic/MagicReplication.h"
#include "world/navigation/MonsterNavigation.h"

namespace QELMP::Server {

// Stops the process-wide recorder when its owner goes, so the recording ends however the run ends.
// It is the same recorder the main loop receives as its trace.
ServerApp::TraceRecorderRun::~TraceRecorderRun() { PickupTraceRecorder::global().stop(); }

// Reached from a failed start-up, from shut_down and from the destructor, so it must stand being
// called more than once: every step here does nothing when its object is already gone.
void ServerApp::GameHost::destroy() {
    // What the sender threads hold leaves before the socket closes.
    if (host != nullptr) Net::stop_send_threads();
    // Both go while the ENet host still exists and after the sender threads have stopped. The main
    // loop holds a plain pointer to the pacing, so the loop must have ended by now.
    pacing.reset();
    receive.reset();
    if (host != nullptr) enet_host_destroy(host);
    // Marks the host as gone. Without this the destructor, which calls destroy() again after
    // shut_down, would free the same host twice.
    host = nullptr;
}

ServerApp::GameHost::~GameHost() {
    destroy();
    // ENet may be shut down only after its host is destroyed, and only if its initialisation
    // succeeded; a start-up that failed before that leaves the flag false.
    if (enetInitialized) enet_deinitialize();
}

// Takes the wall-clock time at construction, before any start-up step runs. The run's own start,
// run_start_ms, is a separate steady-clock reading made in step 18.
ServerApp::ServerApp(int argc, char** argv) : argc_(argc), argv_(argv), startUnixMs_(unix_time_ms()) {}

ServerApp::~ServerApp() = default;

// Calls the step through its member pointer. An exception is printed under the step's failure text
// and counts as false; a step that returns false without throwing prints nothing here, so it has
// to report its own reason, as install_host_callbacks does.
bool ServerApp::run_step(const StartupStep& step) {
    bool ok = false;
    try {
        ok = (this->*step.run)();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", step.failure, error.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unknown error\n", step.failure);
    }
    // Only the address is kept, so the step's entry must live until abort_startup has read its
    // exit code.
    if (!ok) failedStep_ = &step;
    return ok;
}

int ServerApp::abort_startup() {
    stop_started_services();
    // Without a recorded step, for instance when the start-up is given up outside run_step, the
    // configuration exit code is returned.
    return failedStep_ != nullptr ? failedStep_->exit_code : kExitConfiguration;
}

// What a failing step stops, in this order: the metrics endpoint, the official listing, the voice relay, the resource
// HTTP server, the resources (through the stop guard once it is armed), the game host.
void ServerApp::stop_started_services() {
    // A failure can come at any step, so each part is checked before use: what later steps would
    // have made is still null.
    if (metricsServer_) metricsServer_->stop();
    // A listing that was made but did not start is left alone. When start() returns false in step
    // 17, the listing exists but listing_started is false, so the stopping goes straight on to the
    // voice relay of step 15.
    if (parts_.listing && parts_.listing_started) parts_.listing->stop();
    if (parts_.voice) parts_.voice->stop();
    if (parts_.http) parts_.http->stop();
    // The guard is armed at the start of step 22. A failure before that stops the resources
    // directly; a failure within step 22 goes through the guard, which is empty afterwards, so its
    // destructor does not stop them again.
    if (resourceStopGuard_.armed()) {
        stop_resources(resourceStopGuard_);
    } else if (parts_.resources) {
        parts_.resources->stop_all_resources();
    }
    game_.destroy();
}

// 14. The session map and the main loop's other tables start empty.
bool ServerApp::create_main_loop_tables() {
    // Made before the other tables because the client event channels below and the installs of
    // steps 15, 16 and 18 take a reference to it.
    receivePath_ = std::make_unique<ReceivePath>(parts_.sessions, ConnectSettings::from_config(parts_.config));
    install_client_event_channels(parts_, *receivePath_);
    parts_.pending_drops.clear();
    parts_.peers.clear();
    parts_.nameplate_overrides = std::make_unique<NameplateOverrideRegistry>(parts_.config.nameplates);
    parts_.nameplate_states = std::make_unique<NameplateStateRegistry>();
    parts_.client_events = std::make_unique<ClientEventSink>(parts_.sessions, parts_.client_event_sequence);
    parts_.native_features = std::make_unique<NativeFeatureSenders>(parts_.sessions, parts_.client_event_sequence);
    return true;
}

// 15.
bool ServerApp::start_voice_relay() {
    parts_.voice = std::make_unique<VoiceRelay>(parts_.config.voice, parts_.max_players);
    install_voice_relay_callbacks(*parts_.voice, *receivePath_,
                                  VoiceRelayWiring{parts_.sessions, parts_.talking_players,
                                                   [this](std::uint32_t playerId) {
                                                       // The session end is looked up at each call, not
                                                       // when the relay is wired. As long as there is none,
                                                       // nobody counts as disconnecting.
                                                       return parts_.session_end &&
                                                              parts_.session_end->is_disconnecting(playerId);
                                                   },
                                                   parts_.events.server_event()});
    // The leading :: picks the free function of this namespace; the plain name would find this
    // member, which takes no argument. Its result decides whether the step succeeded.
    return ::QELMP::Server::start_voice_relay(*parts_.voice);
}

// 16. Cannot fail.
bool ServerApp::create_traffic_guard() {
    parts_.traffic = std::make_unique<TrafficGuard>(parts_.config.security);
    // Needs the receive path of step 14, onto which the guard is installed.
    install_traffic_guard(*receivePath_, *parts_.traffic, parts_.sessions);
    return true;
}

// 17.
bool ServerApp::start_official_listing() {
    // The first half of the catalog summary is the revision handed to the listing, so the HTTP
    // server must already exist when this step runs.
    const std::string revision = parts_.http->catalog_summary().first;
    // The game port is narrowed to 16 bits for the listing, so it must already lie within 0 to
    // 65535.
    parts_.listing =
        make_official_listing_service(parts_.config, *parts_.identity, static_cast<std::uint16_t>(gamePort_),
                                      static_cast<std::uint64_t>(static_cast<std::int64_t>(parts_.max_players)),
                                      revision, parts_.http->public_base_url());
    // The result is stored as well as returned, because stop_started_services reads it to tell a
    // running listing from one that was only made.
    parts_.listing_started = parts_.listing->start();
    return parts_.listing_started;
}

// 18. Each subsystem's install, in the order their parts need one another. None of them can fail
// here. The steady-clock reading before the world clock starts is the run's start.
bool ServerApp::create_world_systems() {
    install_world_systems(parts_);
    install_custom_key_delivery(parts_);
    install_mechanisms(parts_, *receivePath_);
    install_world_doors(parts_);
    // The callbacks of the custom key catalog and the world doors reach the resource manager with
    // the host callback wiring.
    parts_.run_start_ms = steady_now_ms();
    // The world clock starts from the same steady reading that the public uptime, the admin
    // commands and the main loop count from, so all of them agree on when the run began.
    parts_.world_clock.init(parts_.config.world, parts_.run_start_ms);
    // Built on the world clock, so it comes after the clock's start. The main loop and the admin
    // commands later share this one broadcaster.
    parts_.environment_broadcast = std::make_unique<WorldEnvironmentBroadcaster>(parts_.world_clock, parts_.sessions,
                                                                                 parts_.config.world.syncIntervalMs);
    // A callback instead of a number: the receive path gets the clock's revision at the time it
    // asks, not the one at start-up.
    receivePath_->set_world_revision_source([this] { return parts_.world_clock.revision(); });
    install_native_sync(parts_);
    install_ranged_combat(parts_, *receivePath_);
    install_admission(parts_, *receivePath_, *game_.host);
    install_movement_services(parts_, *receivePath_);
    install_movement_relay(parts_, *receivePath_);
    // The relay must exist by this line, since it is dereferenced. The game host is read at each
    // flush, so the callback must not run once the host is destroyed.
    parts_.relay->set_batch_flush([this] { Net::flush_queued_runs(game_.host); });
    install_magic(parts_, *receivePath_);
    install_player_requests(parts_, *receivePath_);
    install_equipment_control(parts_, *receivePath_);
    install_world_items(parts_, *receivePath_);
    install_life_states(parts_);
    install_projectile_hits(parts_);
    install_consumables(parts_, *receivePath_);
    install_melee(parts_, *receivePath_);
    install_trinkets(parts_);
    install_interaction(parts_, *receivePath_);
    // Comes last because it takes over values that the earlier installs leave in parts_.movement.
    install_session_upkeep();
    return true;
}

// The per-session passes of the main loop: the handshake time-out, the movement checks, the quit,
// and the consumables' expiry and effect ticks. The end of an eating, drinking or smoking
// animation reaches the viewers and the scripts.
void ServerApp::install_session_upkeep() {
    upkeep_.handshake_timeout_ms = parts_.config.security.handshakeTimeoutMs;
    upkeep_.max_pending_handshakes = parts_.config.security.maxPendingHandshakes;
    // The movement services are shared by address, so later changes to them are seen by the
    // session passes.
    upkeep_.movement = &parts_.movement;
    // The callbacks here capture this object and reach the session end and the consumables at call
    // time, so both must exist whenever the loop runs a session pass.
    upkeep_.handle_player_quit = [this](ENetPeer* peer) { return parts_.session_end->handle_player_quit(peer); };
    // Unlike the pointer above, this is assigned once: replacing is_disconnecting in
    // parts_.movement afterwards would not change the one used here, so it has to be set before
    // this install.
    upkeep_.is_disconnecting = parts_.movement.is_disconnecting;
    upkeep_.expire_consumable_use = [this](PlayerSession& session, std::uint64_t now) {
        parts_.consumables->expire_consumable_use(session, now);
    };
    upkeep_.run_consumable_effect_ticks = [this](PlayerSession& session, std::uint64_t now, std::size_t max) {
        parts_.consumables->run_consumable_effect_ticks(session, now, max);
    };
    // The viewers' half of an ended animation; the scripts' half is the separate callback below.
    // Dropping either one would leave the two sides with different states.
    upkeep_.send_interaction_state = [this](PlayerSession& session, const Net::InteractionStatePacket& packet) {
        send_interaction_state(parts_.sessions, session, packet);
    };
    // The session goes unused, since the packet alone tells the event raising what changed.
    upkeep_.apply_interaction_state = [this](PlayerSession&, const Net::InteractionStatePacket& packet) {
        raise_interaction_events(InteractionServices{.sessions = parts_.sessions,
                                                     .trigger_server_event = parts_.events.server_event()},
                                 packet);
    };
}

// 22. The host callbacks of the scripts through their setters in the fixed order, then the start
// events held back since step 9: the resources' top-level code ran without them, their
// "onResourceStart" handlers find them all in place.
bool ServerApp::install_host_callbacks() {
    // Armed before any host callback is installed, so a failure further down already stops the
    // resources through the guard.
    resourceStopGuard_.arm(parts_.resources.get());
    ::QELMP::Server::install_host_callbacks(parts_);
    install_permission_hooks(parts_);
    // Must stay after both installs. A false result fails the whole step, and the message is
    // printed here because run_step prints only for exceptions.
    if (!parts_.resources->deliver_deferred_start_events()) {
        std::fprintf(stderr, "Initial resource lifecycle dispatch was not available\n");
        return false;
    }
    return true;
}

// The executor, the watch and the two step structures are locals that the loop refers to. They are
// declared before the loop and so outlive it, and run() returns only when the loop has ended.
void ServerApp::run_main_loop() {
    supervisor_ = std::make_unique<SupervisorNotify>();
    AdminCommandContext executor{
        .worldClock = parts_.world_clock,
        .config = parts_.config,
        .sessions = parts_.sessions,
        .maxPlayers = static_cast<std::uint32_t>(parts_.max_players),
        .resources = *parts_.resources,
        .pendingDrops = parts_.pending_drops,
        .startTimeMs = parts_.run_start_ms,
        .catalog = ResourceCatalogRefreshContext{*parts_.resources, *parts_.http, *parts_.listing, parts_.sessions,
                                                 [this](ENetPeer* peer) {
                                                     parts_.admission->announce_resource_catalog(peer);
                                                 }},
        .disconnectPlayer =
            [this](std::uint32_t playerId, std::uint8_t reason, const std::string& message) {
                return parts_.session_end->disconnect_player(playerId, reason, message);
            },
        .bans = *parts_.bans,
        .broadcastWorldEnvironment = [this] { (*parts_.environment_broadcast)(); },
        .shutdownRequest = parts_.stop_requested,
        .metricsText = [this] { return Metrics::render_metrics(metrics_sources()); },
        .permissions = parts_.permissions.get(),
        .rconKeys = &parts_.rcon->keys(),
        .audit = parts_.admin_audit.get(),
        .playerGroupsChanged = [this](std::uint32_t player) { raise_player_groups_changed(parts_, player); },
        .schedule = schedule_.get(),
        .webAdmin = {},
    };
    // Reload on save, for development only.
    std::unique_ptr<ResourceWatch> watch;
    // When the setting is off the pointer stays null, which is how the main loop knows there is
    // nothing to watch.
    if (parts_.config.watch) {
        watch = std::make_unique<ResourceWatch>(executor);
        std::printf("[watch] resources.watch is on: a saved file restarts its resource (development only)\n");
    }
    if (parts_.config.scripting.allowRun)
        std::printf("[admin] scripting.allowRun is on: \"run\" executes Lua in resources (development only)\n");
    // Filled in after the executor is built, and left empty when the panel is off. webAdmin_ is
    // dereferenced at each command, so it must exist whenever the setting is on.
    if (parts_.config.webadmin.enabled) {
        executor.webAdmin = [this](const std::string& principal, const std::vector<std::string>& arguments) {
            return webAdmin_->console_command(principal, arguments);
        };
    }
    const MonsterStepServices monsterStep{
        .sessions = parts_.sessions,
        .monsters = *parts_.monsters,
        .nameplates = parts_.monster_nameplates,
        .owners = parts_.monster_owners,
        .sync_distance = parts_.sync_distance,
        .life = *parts_.life_states,
        .colliders = parts_.movement_colliders.get(),
        .raise = parts_.events.server_event(),
        .raise_in = parts_.events.resource_event(),
        .player_is_mounted = [this](std::uint32_t player,
                                    std::uint64_t now) { return parts_.native_sync->player_is_mounted(player, now); },
    };
    // Takes its event raisers and the mounted check from the monster step above, so both steps
    // raise and ask through the same functions. It therefore has to be built second.
    const NpcStepServices npcStep{
        .sessions = parts_.sessions,
        .npcs = *parts_.npcs,
        .audience = *parts_.npc_audience,
        .life = *parts_.life_states,
        .colliders = parts_.movement_colliders.get(),
        .raise = monsterStep.raise,
        .raise_in = monsterStep.raise_in,
        .player_is_mounted = monsterStep.player_is_mounted,
        .combat = parts_.npc_combat.get(),
    };
    // Designated initialisers must follow the order in which MainLoopContext declares its members,
    // so a new entry goes at the matching place. References must be bound here, while a null
    // pointer only tells the loop that the run has no such part.
    MainLoop loop(MainLoopContext{
        .host = *game_.host,
        .config = parts_.config,
        .runStartMs = parts_.run_start_ms,
        .runBoundMs = runMs_,
        .stopRequested = parts_.stop_requested,
        .sessions = parts_.sessions,
        .receivePath = *receivePath_,
        .pendingDrops = parts_.pending_drops,
        .commands = *parts_.commands,
        .executor = executor,
        .voice = *parts_.voice,
        .traffic = *parts_.traffic,
        .listing = *parts_.listing,
        .resources = *parts_.resources,
        .trace = PickupTraceRecorder::global(),
        .worldEnvironment = *parts_.environment_broadcast,
        .upkeep = &upkeep_,
        .sessionEnd = parts_.session_end.get(),
        .relay = parts_.relay.get(),
        .worldObjects = &parts_.world_objects,
        .native = parts_.native_sync.get(),
        .equipment = parts_.equipment.get(),
        .worldItemDrops = &parts_.world_item_drops,
        .customKeys = parts_.custom_key_callbacks.get(),
        .magic = parts_.magic_gameplay.get(),
        .lifeStates = parts_.life_states.get(),
        .npcs = parts_.npc_audience.get(),
        .ranged = parts_.ranged_combat.get(),
        .mechanisms = parts_.mechanism_callbacks.get(),
        .monsterStep = &monsterStep,
        .consumables = parts_.consumables.get(),
        .worldDoors = parts_.world_door_callbacks.get(),
        .npcStep = &npcStep,
        .metrics = metricsPublisher_.get(),
        .clientEvents = parts_.client_event_queue.get(),
        .pacing = game_.pacing.get(),
        .schedule = schedule_.get(),
        .supervisor = supervisor_.get(),
        .watch = watch.get(),
        .webAdmin = webAdmin_.get(),
        .publishPublicInfo = [this] { publish_public_info(); },
    });
    // Reported only now, with every start-up step done and the loop built, so the supervisor does
    // not take a server for ready that could still fail to start.
    supervisor_->ready();
    loop.run();
}

// What /info.json says: counts and the server's own texts; names only when the operator shows them.
void ServerApp::publish_public_info() {
    // Nothing is gathered without an HTTP server or with the public information switched off; the
    // main loop may call this regardless.
    if (!parts_.http || !parts_.config.http.publicInfo) return;
    // The uptime is whole seconds, rounded down: 61999 ms after the run's start gives 61. The
    // player count is not set here but counted up in the loop below.
    PublicServerInfo info{.name = parts_.config.name,
                          .version = parts_.config.listing.version,
                          .gameMode = parts_.config.listing.gameMode,
                          .maxPlayers = static_cast<std::uint32_t>(parts_.max_players),
                          .passworded = parts_.config.listing.passworded,
                          .uptimeSeconds = (steady_now_ms() - parts_.run_start_ms) / 1000,
                          .resources = static_cast<std::uint32_t>(parts_.resources->running_resource_count()),
                          .playerNames = {}};
    for (const PlayerSession& session : parts_.sessions) {
        // A session still in its handshake or admission is no player yet: with three sessions of
        // which two have joined, the count is 2.
        if (!session.joined) continue;
        ++info.players;
        // The count rises even when names are hidden, so an empty name list does not mean an empty
        // server.
        if (parts_.config.http.publicPlayerNames) info.playerNames.push_back(session.name);
    }
    parts_.http->set_public_info(info);
}

int ServerApp::shut_down() {
    constexpr auto kReason = static_cast<std::uint8_t>(Net::RejectReason::ShuttingDown);
    // The supervisor object is made in run_main_loop, so it is null if the loop was never entered.
    if (supervisor_) supervisor_->stopping();
    // 1. Joined players with a connected peer are told; sessions still in admission get nothing.
    // The peers stay connected for now, so what the shutdown handlers send still goes out.
    for (PlayerSession& session : parts_.sessions) {
        // A joined session can have lost its peer or be in the middle of disconnecting, so both
        // the pointer and the connection state are checked before sending.
        if (session.joined && session.peer != nullptr && session.peer->state == ENET_PEER_STATE_CONNECTED) {
            Net::send_reliable(session.peer, Net::make_reject_packet(kReason, "Server is shutting down."));
        }
    }
    // Pushes the notices out before the handlers run, so a slow script does not hold them back.
    Net::flush_host(game_.host);
    print_and_flush("Server shutdown: notifying resources");
    // Runs while the resources, the peers and the services are still up, so handlers can use them;
    // the first of these to go are the peers, right after.
    parts_.resources->trigger_server_event("onServerShutdown", {});
    // 2. The game host's last packets, then every peer's graceful disconnection, within a bound.
    disconnect_peers_after_their_queues(*game_.host, kReason);
    // The main loop no longer services the host, and ENet sends and receives only when serviced,
    // so this call does it. The time limit keeps a peer that never answers from holding up the
    // exit.
    service_until_peers_gone(*game_.host, kReason, kShutdownFarewellMs);
    // Checked because the panel is optional. The services below are used without a check, so
    // shut_down may run only after a complete start-up; a partial one belongs to abort_startup.
    if (webAdmin_) webAdmin_->stop();
    // Each stage is announced and flushed before it begins, so if one hangs, the last line printed
    // names it.
    print_and_flush("Server shutdown: stopping RCON");
    parts_.rcon->stop();
    print_and_flush("Server shutdown: stopping metrics endpoint");
    metricsServer_->stop();
    print_and_flush("Server shutdown: stopping official service");
    parts_.listing->stop();
    print_and_flush("Server shutdown: stopping voice relay");
    parts_.voice->stop();
    print_and_flush("Server shutdown: stopping resource HTTP server");
    parts_.http->stop();
    print_and_flush("Server shutdown: stopping Lua resources");
    // Comes before the game host is destroyed, so whatever the stopping resources still reach
    // finds the host in place. The emptied guard then has nothing left to do in its destructor.
    stop_resources(resourceStopGuard_);
    print_and_flush("Server shutdown: destroying ENet host");
    game_.destroy();
    print_and_flush("Server shutdown complete");
    // Only a scheduled restart that came due gives the restart code. Without a schedule, or after
    // an ordinary stop, the normal exit code is returned.
    return schedule_ && schedule_->restart_due() ? kExitRestart : kExitOk;
}

}  // namespace QELMP::Server
