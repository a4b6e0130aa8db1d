/*
 * Takes a game server process from start-up through its main loop to shutdown. run_step runs one
 * start-up step at a time and turns a false result or an exception into a recorded failure;
 * abort_startup then stops what is already up and picks the exit code. The steps fill members that
 * later steps dereference without checks, so their numbered order must hold. The world systems
 * step wires gameplay services together with lambdas that capture this, and these look a member up
 * when called, so two services can refer to each other whichever is built first. run_main_loop
 * serves clients until the loop ends, and shut_down, meant for a fully started server, says
 * farewell to the players and stops the services in a fixed order.
 */
#include "core/ServerApp.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "admission/AdminCommandExecutor.h"
#include "admission/AdminCommandQueue.h"
#include "admission/AdmissionHandshake.h"
#include "admission/BanList.h"
#include "admission/ConsoleInput.h"
#include "admission/DeviceIdentity.h"
#include "admission/OfficialListingService.h"
#include "admission/PlayerAdmission.h"
#include "admission/RconServer.h"
#include "admission/SessionEnd.h"
#include "admission/TrafficGuard.h"
#include "world/environment/WorldEnvironmentBroadcast.h"
#include "admission/TrafficGuardHooks.h"
#include "core/foundation/EnetMemory.h"
#include "core/GameHostFarewell.h"
#include "core/MainLoop.h"
#include "core/foundation/PickupTraceRecorder.h"
#include "core/sessions/ReceivePath.h"
#include "core/config/ServerConfigLoader.h"
#include "core/ShutdownSignals.h"
#include "core/foundation/SteadyClock.h"
#include "protocol/movement/MovementColliders.h"
#include "protocol/movement/MovementRelay.h"
#include "protocol/players/NameplateView.h"
#include "protocol/players/PlayerNames.h"
#include "protocol/players/Appearance.h"
#include "protocol/items/EquipmentControl.h"
#include "protocol/items/WorldItemTransactions.h"
#include "protocol/players/InteractionState.h"
#include "protocol/combat/MagicGameplay.h"
#include "protocol/items/ConsumableUse.h"
#include "protocol/players/LifeState.h"
#include "protocol/combat/MagicPosition.h"
#include "protocol/combat/MeleeCombat.h"
#include "protocol/players/Progression.h"
#include "protocol/worldobjects/MechanismStore.h"
#include "protocol/items/ItemStatsReports.h"
#include "protocol/items/Trinkets.h"
#include "protocol/players/Nameplates.h"
#include "protocol/native/NativeFeatureSenders.h"
#include "protocol/native/NativeSync.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/npcs/NpcCombatStep.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/Packets.h"
#include "protocol/combat/ProjectileHits.h"
#include "protocol/combat/RangedCombat.h"
#include "protocol/voice/VoiceRelay.h"
#include "providers/host/ClientEventSink.h"
#include "protocol/clientevents/ClientEventChannels.h"
#include "providers/customkeys/CustomKeyCallbacks.h"
#include "providers/world/MechanismCallbacks.h"
#include "providers/world/ProjectileHitCallbacks.h"
#include "providers/customkeys/CustomKeyCatalog.h"
#include "providers/customkeys/CustomKeyItemRegistry.h"
#include "providers/host/HostCallbackSet.h"
#include "providers/voice/VoiceRelayCallbacks.h"
#include "providers/doors/WorldDoorCallbacks.h"
#include "providers/doors/WorldDoorStore.h"
#include "resources/ClientResourceCatalog.h"
#include "resources/ResourceHttpServer.h"
#include "resources/ResourceManager.h"
#include "services/TtsService.h"
#include "world/magic/MagicReplication.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/monsters/MonsterSystem.h"
#include "protocol/monsters/MonsterStepPass.h"
#include "protocol/npcs/NpcStepPass.h"
#include "world/npcs/NpcSystem.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {

namespace fs = std::filesystem;

namespace {

// ENet keeps peer ids in 12 bits, and enet_host_create returns null for a larger peer count.
// create_game_host cuts its sum to this value for that reason, and uses it as the ceiling of the
// per-address limit too.
constexpr std::uint64_t kMaxHostPeers = 4095;
// The most channels a connection gets: ENet lowers the count of a client that asks for more.
constexpr std::size_t kGameChannels = 3;
// The game socket's kernel buffers (ENet asks for 256 KiB). A relay pass of a large crowd takes
// most of 16 ms, and the datagrams that arrive meanwhile (the clients' acknowledgements and pings
// among them) wait in the receive buffer; one that finds it full is lost, and lost pings end in
// client time-outs. The kernel caps both at net.core.rmem_max and wmem_max.
constexpr int kGameSocketBufferBytes = 4 << 20;
// Edge length given to the collider grid when the world systems are created, before
// MovementColliders takes the grid over.
constexpr float kColliderCellSize = 512.0f;
// Joined to the directory of the program, not to the working directory.
constexpr const char* kTraceFileName = "pickup-performance-server.log";
// Start-up refuses a capacity that the stores of joined players could not hold.
static_assert(kMaxServerPlayers <= kMaxMechanismPlayers && kMaxServerPlayers <= CustomKeys::kMaxCatalogPlayers);

// What run_step and abort_startup need to know about a step: how to report an exception that
// escaped it and which code the process ends with.
struct StepInfo {
    const char* name;          // names the step in the message of an unexpected exception
    // Returned by abort_startup when this step is the one recorded in failedStep_.
    int exitCode;
    const char* failureFormat; // the step's own message for an exception, or null for the generic one
};

// Steps without a failure of their own take the exit code of the group they belong to.
StepInfo step_info(StartupStep step) {
    // There is no default case, so a compiler that checks switches over enums can point out a step
    // missing here. A new step needs a case in this switch and one in run_step.
    switch (step) {
        case StartupStep::TraceRecorder: return {"Trace recorder", kExitConfiguration, nullptr};
        case StartupStep::ShutdownSignals: return {"Signals", kExitConfiguration, nullptr};
        case StartupStep::Configuration: return {"Configuration", kExitConfiguration, "Server configuration failed: %s\n"};
        case StartupStep::Navigation: return {"Navigation", kExitConfiguration, nullptr};
        case StartupStep::CommandLineOverrides: return {"Command line", kExitConfiguration, nullptr};
        case StartupStep::BindAddress: return {"Bind address", kExitBindAddress, nullptr};
        case StartupStep::GameHost: return {"Game host", kExitGameHost, nullptr};
        case StartupStep::ServerIdentity:
            return {"Server identity", kExitIdentityCatalogHttp, "Server identity startup failed: %s\n"};
        case StartupStep::JoinPassword: return {"Join password", kExitIdentityCatalogHttp, nullptr};
        case StartupStep::Resources: return {"Resource manager", kExitResources, nullptr};
        case StartupStep::ResourceCatalogAndHttp:
            return {"Resource catalog/HTTP", kExitIdentityCatalogHttp, "Resource catalog/HTTP startup failed: %s\n"};
        case StartupStep::BanList: return {"Ban database", kExitBansVoiceListing, nullptr};
        case StartupStep::Banner: return {"Banner", kExitBansVoiceListing, nullptr};
        case StartupStep::MainLoopTables: return {"Main loop tables", kExitBansVoiceListing, nullptr};
        case StartupStep::VoiceRelay: return {"Voice relay", kExitBansVoiceListing, nullptr};
        case StartupStep::TrafficGuard: return {"Traffic guard", kExitBansVoiceListing, nullptr};
        case StartupStep::OfficialListing: return {"Official listing", kExitBansVoiceListing, nullptr};
        case StartupStep::WorldSystems: return {"World systems", kExitBansVoiceListing, nullptr};
        case StartupStep::Administration: return {"Administration", kExitAdministration, nullptr};
        case StartupStep::Console: return {"Console", kExitAdministration, nullptr};
        case StartupStep::Summary: return {"Summary", kExitAdministration, nullptr};
        case StartupStep::HostCallbacks: return {"Host callbacks", kExitAdministration, nullptr};
    }
    // Reached only by a value that has no case above; it keeps the function returning a usable
    // name and code.
    return {"Start-up", kExitConfiguration, nullptr};
}

// Reports an exception that a step let escape. A voice relay step that throws "no port" prints
// "Voice relay startup failed: no port", while a step with its own format prints that text
// instead. A step that returns false is not reported here, so it has to print its own reason.
void print_step_exception(StartupStep step, const char* what) {
    const StepInfo info = step_info(step);
    // The format in the table must hold exactly one %s and no other conversion, since the
    // exception text is the only argument passed with it.
    if (info.failureFormat != nullptr) {
        std::fprintf(stderr, info.failureFormat, what);
    } else {
        std::fprintf(stderr, "%s startup failed: %s\n", info.name, what);
    }
}

const char* enabled_text(bool on) { return on ? "enabled" : "disabled"; }

// The text goes through "%s", so a percent sign in it is printed as it stands. The flush matters
// when stdout is a pipe or a file: stdio then buffers whole blocks, and a progress line would
// otherwise show up late or be lost if the process died.
void print_and_flush(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The armor and trinket commits of the running server: the new figures go to the magic system,
// the trinket state out over the resources' client event path.
ArmorChangeServices armor_services(PlayerSessionMap& sessions, ResourceManager& resources, MagicReplication& magic) {
    // The lambdas keep references to the magic system and the resource manager, so both must
    // outlive whatever holds the returned record. It is built afresh for each user; world items
    // and trinket reports each get one.
    return ArmorChangeServices{
        .players = sessions,
        .clock = steady_now_ms,
        .update_magic = [&magic](PlayerSession& session) { update_magic_position(magic, session); },
        .trigger_client_event = [&resources](const std::string& resource, std::uint32_t player,
                                             const std::string& event, const ScriptValueList& arguments) {
            return resources.trigger_client_event(resource, player, event, arguments);
        },
    };
}

}  // namespace

// Gives callers the exit code without exposing the table's record type.
int startup_step_exit_code(StartupStep step) { return step_info(step).exitCode; }

// Ties the end of the trace to the lifetime of this object, so the recorder is stopped on an
// aborted start as well as after a normal run. It does not look at whether the recorder was
// started.
ServerApp::TraceRecorderRun::~TraceRecorderRun() { PickupTraceRecorder::global().stop(); }

// May be called repeatedly: abort_startup and shut_down call it, and the destructor calls it
// again. The null pointer left behind turns the later calls into no-ops.
void ServerApp::GameHost::destroy() {
    // The pacing object was built on a reference to this host, so it has to go while the host
    // still exists.
    pacing.reset();
    if (host != nullptr) enet_host_destroy(host);
    host = nullptr;
}

// The host must be destroyed before ENet itself is shut down. The flag is set only after a
// successful initialisation, so the shutdown of the library is paired with one and is skipped when
// start-up failed earlier.
ServerApp::GameHost::~GameHost() {
    destroy();
    if (enetInitialized) enet_deinitialize();
}

// Only keeps the arguments; the work happens in the steps. The array is not copied, so argv must
// stay valid while steps still read it, which holds for the one main receives.
ServerApp::ServerApp(int argc, char** argv) : argc_(argc), argv_(argv) {}

// Defined here, where the included headers make the types behind the std::unique_ptr members
// complete; deleting them needs that.
ServerApp::~ServerApp() = default;

// Runs one start-up step and tells whether the next may follow. No exception leaves it: both kinds
// of failure end as false with the step kept in failedStep_, after which the caller is expected to
// go to abort_startup rather than on to a later step. Going on would be wrong because later steps
// rely on earlier ones; the catalog step, for instance, dereferences resources_, which the
// resources step creates.
bool ServerApp::run_step(StartupStep step) {
    // Starts as false, so a value that matches no case counts as a failure and not as a step that
    // passed.
    bool ok = false;
    try {
        switch (step) {
            case StartupStep::TraceRecorder: ok = start_trace_recorder(); break;
            case StartupStep::ShutdownSignals: ok = install_signal_handlers(); break;
            case StartupStep::Configuration: ok = load_configuration(); break;
            case StartupStep::Navigation: ok = load_navigation(); break;
            case StartupStep::CommandLineOverrides: ok = apply_command_line_overrides(); break;
            case StartupStep::BindAddress: ok = resolve_bind_address(); break;
            case StartupStep::GameHost: ok = create_game_host(); break;
            case StartupStep::ServerIdentity: ok = load_server_identity(); break;
            case StartupStep::JoinPassword: ok = derive_join_password(); break;
            case StartupStep::Resources: ok = autostart_resources(); break;
            case StartupStep::ResourceCatalogAndHttp: ok = start_resource_http_server(); break;
            case StartupStep::BanList: ok = load_ban_list(); break;
            case StartupStep::Banner: ok = print_banner(); break;
            case StartupStep::MainLoopTables: ok = create_main_loop_tables(); break;
            case StartupStep::VoiceRelay: ok = start_voice_relay(); break;
            case StartupStep::TrafficGuard: ok = create_traffic_guard(); break;
            case StartupStep::OfficialListing: ok = start_official_listing(); break;
            case StartupStep::WorldSystems: ok = create_world_systems(); break;
            case StartupStep::Administration: ok = start_administration(); break;
            case StartupStep::Console: ok = start_console(); break;
            case StartupStep::Summary: ok = print_summary(); break;
            case StartupStep::HostCallbacks: ok = install_host_callbacks(); break;
        }
    } catch (const std::exception& error) {
        // A throwing step was cut off before it could report for itself, so the message is printed
        // here. Steps that catch their own exceptions, as load_configuration does, return false
        // and are not reported twice.
        print_step_exception(step, error.what());
        ok = false;
    } catch (...) {
        // Anything thrown that does not derive from std::exception carries no text that could be
        // read here.
        print_step_exception(step, "unknown error");
        ok = false;
    }
    // Left alone on success, so the value names the step that failed last and stays empty while
    // everything works.
    if (!ok) failedStep_ = step;
    return ok;
}

// Cleans up after a failed step and gives the exit code for the process. If the voice relay step
// fails, for example, the services from earlier steps are stopped and the result is
// kExitBansVoiceListing. Without a recorded failure it falls back to kExitConfiguration.
int ServerApp::abort_startup() {
    stop_started_services();
    return failedStep_ ? startup_step_exit_code(*failedStep_) : kExitConfiguration;
}

// What a failing step stops, in this order: the official listing, the voice relay, the resource
// HTTP server, the resources (through the stop guard once it is armed), the game host.
void ServerApp::stop_started_services() {
    // listing_ is assigned before its start is tried, so a non-null pointer alone does not mean it
    // runs; listingStarted_ holds the result of that start. The null checks in this function are
    // needed because any step may be the one that failed, leaving the later members empty.
    if (listing_ && listingStarted_) listing_->stop();
    // Unlike the listing, the voice relay and the HTTP server are stopped as soon as their objects
    // exist, also when it was their own start that failed.
    if (voice_) voice_->stop();
    if (http_) http_->stop();
    // The guard is armed at the beginning of the last step, just before the host callbacks are
    // installed. From then on the resources must be stopped through it, because it also takes back
    // callbacks that reach into members of this object. Earlier there are none from that step to
    // take back, and a plain stop is enough.
    if (resourceStopGuard_.armed()) {
        stop_resources(resourceStopGuard_);
    } else if (resources_) {
        resources_->stop_all_resources();
    }
    // Does nothing when the host was never created.
    game_.destroy();
}

// 1. The trace file lies beside the program; whether the recorder started is not looked at.
bool ServerApp::start_trace_recorder() {
    // argv[0] is read only when there is one. fs::absolute puts the working directory in front of
    // a relative path; it does not search PATH, so a program started by its bare name resolves to
    // the working directory.
    const fs::path program = fs::absolute(argc_ > 0 ? argv_[0] : "");
    // A program at /srv/game/server traces to /srv/game/pickup-performance-server.log.
    PickupTraceRecorder::global().start((program.parent_path() / kTraceFileName).string());
    return true;
}

// A termination signal from here on waits for the main loop, which ends the run in order.
bool ServerApp::install_signal_handlers() {
    install_shutdown_signals();
    return true;
}

// 2. Every default, then the file found from "--config" and the program's own path.
bool ServerApp::load_configuration() {
    // Caught here and not left to run_step, so the step reports its failure itself and returns
    // false. config_ is assigned from a finished result, so a failing search or load leaves it as
    // it was.
    try {
        // lexically_normal works on the text alone: /srv/./bin/../server becomes /srv/server
        // without a look at the disk, and symbolic links are not followed.
        const std::string program = fs::absolute(argc_ > 0 ? argv_[0] : "").lexically_normal().string();
        // Without the option an empty path is passed on, together with the program's path, and
        // find_server_config makes its choice from the two.
        const std::string explicitPath = find_option(argc_, argv_, "--config").value_or("");
        config_ = load_server_config(find_server_config(explicitPath, program));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Server configuration failed: %s\n", error.what());
        return false;
    }
    return true;
}

// 3. An empty navigation first; the artifact replaces it when navigation is enabled.
bool ServerApp::load_navigation() {
    const MonsterNavigationSettings settings;  // the values the server always runs with
    // From here on navigation_ is never null, with navigation disabled too, so the world systems
    // step can dereference it without a check.
    navigation_ = std::make_shared<MonsterNavigation>(MonsterNavigation::make_test_navigation({}, settings));
    if (!config_.navigation.enabled) {
        print_and_flush("Monster/NPC navigation: disabled (open-world compatibility mode)");
        return true;
    }
    // Loaded into an object of its own, so a file that fails halfway cannot leave a partly filled
    // navigation in navigation_.
    auto loaded = std::make_shared<MonsterNavigation>(settings);
    std::string error;
    // On failure the reason comes back in error and is printed with the file name; start-up then
    // ends, as there is no fallback to the empty navigation once it is enabled in the
    // configuration.
    if (!loaded->load_artifact(config_.navigation.mainMapFile, &error)) {
        std::fprintf(stderr, "Monster/NPC navigation failed: %s (%s)\n", error.c_str(),
                     config_.navigation.mainMapFile.c_str());
        return false;
    }
    // This swap has to come before the world systems step. That step hands navigation_ to the
    // monster and NPC systems and builds segment tests from it, and replacing the pointer later
    // would not reach objects that already took the old one.
    navigation_ = std::move(loaded);
    std::printf("Monster/NPC navigation: loaded blockers=%zu file=%s\n",
                static_cast<std::size_t>(navigation_->static_blocker_count()), config_.navigation.mainMapFile.c_str());
    std::fflush(stdout);
    return true;
}

// 4. Only the HTTP port is written back into the record; the others go to the steps using them.
// Each override must lie in the range the same setting has in the file.
bool ServerApp::apply_command_line_overrides() {
    overrides_ = read_command_line_overrides(argc_, argv_);
    // Held in a wide integer until the range is checked. Stored as 16 bits at once, a port of
    // 70000 would wrap to 4464 and pass unnoticed.
    gamePort_ = overrides_.gamePort.value_or(config_.port);
    // The check runs on the value that will be used, whether it came from the command line or the
    // file; port 0, which would let the system choose a port, is refused as well.
    if (gamePort_ < 1 || gamePort_ > 65535) {
        std::fprintf(stderr, "Invalid --port: %lld\n", static_cast<long long>(gamePort_));
        return false;
    }
    const std::int32_t httpPort = overrides_.httpPort.value_or(config_.http.port);
    if (httpPort < 1 || httpPort > 65535) {
        std::fprintf(stderr, "Invalid --http-port: %d\n", httpPort);
        return false;
    }
    // The cast loses nothing after the check above. The resource HTTP server takes its port from
    // config_.http, which is why this override has to be written back while the game port can stay
    // in its own member.
    config_.http.port = static_cast<std::uint16_t>(httpPort);
    maxPlayers_ = overrides_.maxPlayers.value_or(static_cast<std::int32_t>(config_.maxPlayers));
    // The lower bound comes first: a negative number cast to unsigned would become huge, and the
    // second comparison is only meant for positive values. The upper bound is the one tied to the
    // player stores by the static_assert at the top.
    if (maxPlayers_ < 1 || static_cast<std::uint64_t>(maxPlayers_) > kMaxServerPlayers) {
        std::fprintf(stderr, "Invalid --max-players: %d (1 to %llu)\n", maxPlayers_,
                     static_cast<unsigned long long>(kMaxServerPlayers));
        return false;
    }
    // Unlike the ports and the player count, a distance out of range is pulled to the nearest
    // allowed value and does not stop the start.
    syncDistance_ = clamp_sync_distance(overrides_.syncDistance.value_or(config_.syncDistance));
    // A value above zero makes this a run of limited length: start_console then leaves the console
    // off, and the main loop is given the limit.
    runMs_ = overrides_.runMs;
    return true;
}

// 5. "*" and "0.0.0.0" mean every local IPv4 address; anything else is looked up as IPv4.
bool ServerApp::resolve_bind_address() {
    // Thrown and not returned as false, so run_step prints the reason as "Bind address startup
    // failed: enet_initialize failed".
    if (initialize_enet_with_pooled_memory() != 0) throw std::runtime_error("enet_initialize failed");
    // Set before the address lookup, so ENet is shut down again even if that lookup fails and no
    // host is ever created.
    game_.enetInitialized = true;
    bindAddress_.host = ENET_HOST_ANY;
    // The two wildcard spellings skip the lookup and keep ENET_HOST_ANY from the line above. For
    // other text enet_address_set_host writes the address into bindAddress_ and returns zero on
    // success. The port is filled in by the next step.
    if (config_.bind != "*" && config_.bind != "0.0.0.0" && enet_address_set_host(&bindAddress_, config_.bind.c_str()) != 0) {
        std::fprintf(stderr, "Cannot resolve bind address: %s\n", config_.bind.c_str());
        return false;
    }
    return true;
}

// 6. The game host, with the per-address, packet size and waiting-data limits of the guard.
bool ServerApp::create_game_host() {
    // The value was checked to lie in 1 to 65535 when the overrides were applied, so the narrowing
    // is exact. ENet takes the port in host byte order.
    bindAddress_.port = static_cast<enet_uint16>(static_cast<std::uint64_t>(gamePort_));
    // Connections still in the handshake occupy a peer of their own, so slots for them are added
    // to the player slots; otherwise a full server could not even answer a newcomer. With 100
    // players and 20 pending handshakes the host gets 120 peers. The sum is formed in 64 bits,
    // where it cannot overflow, and a sum of 4100 would be cut to 4095.
    const auto wanted = static_cast<std::uint64_t>(static_cast<std::int64_t>(maxPlayers_) +
                                                   static_cast<std::int64_t>(config_.security.maxPendingHandshakes));
    const auto peers = static_cast<std::size_t>(std::min(wanted, kMaxHostPeers));
    // The two zeros leave incoming and outgoing bandwidth without a limit in ENet. A null result,
    // for instance because another process holds the port, ends the step.
    game_.host = enet_host_create(&bindAddress_, peers, kGameChannels, 0, 0);
    if (game_.host == nullptr) {
        std::fprintf(stderr, "enet_host_create failed on port %lld\n", static_cast<long long>(gamePort_));
        return false;
    }
    // ENet counts the peers that share an address when a connection request arrives and turns down
    // one beyond this number, before the game code hears of it.
    game_.host->duplicatePeers =
        static_cast<std::size_t>(std::min<std::uint64_t>(config_.security.maxConnectionsPerIp, kMaxHostPeers));
    // ENet refuses packets above this size, so an oversized one does not reach the receive path.
    // The next limit bounds the bytes that a single peer may have waiting in received packets that
    // were not yet handed out.
    game_.host->maximumPacketSize = static_cast<std::size_t>(config_.security.maxPacketBytes);
    game_.host->maximumWaitingData = static_cast<std::size_t>(config_.security.maxWaitingDataPerPeerBytes);
    // Built on a reference to the host, so it must not outlive it; GameHost::destroy drops it
    // first.
    game_.pacing = std::make_unique<Net::ReliablePacing>(*game_.host);
    // The results of both calls are not looked at: larger buffers help under load, but a server
    // that does not get them still starts.
    enet_socket_set_option(game_.host->socket, ENET_SOCKOPT_RCVBUF, kGameSocketBufferBytes);
    enet_socket_set_option(game_.host->socket, ENET_SOCKOPT_SNDBUF, kGameSocketBufferBytes);
    return true;
}

// 7. The listing key and the public server id.
bool ServerApp::load_server_identity() {
    // The identity must be in place before the join password, the catalog, the listing and the
    // handshake, which all read it. An exception from loading the key file ends the step through
    // run_step with the step's own message.
    identity_ = load_or_create_listing_key(config_.listing.keyFile);
    return true;
}

// 8. No later copy of the configuration holds the join password.
bool ServerApp::derive_join_password() {
    // A server without a password keeps joinPasswordKey_ in its initial state, and the handshake
    // settings later receive it like that.
    if (config_.password.empty()) return true;
    // The server id goes into the derivation, so this step depends on the identity step before it.
    joinPasswordKey_ = derive_join_password_key(config_.password, identity_->serverId);
    // clear only sets the length to zero and leaves the characters in the buffer, so they are
    // overwritten first. Both have to happen before the next step, which passes config_ to the
    // resource manager. Afterwards an empty password no longer tells an open server from a
    // protected one; the HTTP server is therefore given config_.listing.passworded.
    std::fill(config_.password.begin(), config_.password.end(), '\0');
    config_.password.clear();
    return true;
}

// 9. The resources start with their "onResourceStart" events held back until step 22.
bool ServerApp::autostart_resources() {
    // Many later steps dereference resources_ or keep pointers to registries inside it, so the
    // manager has to live as long as the world systems do.
    resources_ = std::make_unique<ResourceManager>(config_);
    // The argument true holds the start events back; install_host_callbacks delivers them with
    // deliver_deferred_start_events. A false result ends start-up with kExitResources.
    return resources_->autostart_resources(true);
}

// 10 and 11. The client resource catalog, then the resource HTTP server that serves it.
bool ServerApp::start_resource_http_server() {
    // Null when there is no speech service; the catalog is then built with an empty key text, and
    // the HTTP server gets the null pointer.
    TtsService* tts = resources_->tts_service();
    // Built from the manifests of resources that are running at this moment, so the autostart has
    // to be finished.
    ResourceCatalogSnapshot catalog =
        build_client_resource_catalog(resources_->running_resource_manifests(), tts ? tts->public_key_hex() : "");
    // The catalog is moved into the server and must not be used here afterwards; the listing step
    // asks the server for the catalog's revision instead. maxPlayers_ already includes the command
    // line override and is at least 1, so the cast to unsigned is exact.
    http_ = make_resource_http_server(config_.http, std::move(catalog), identity_->serverId,
                                      static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(maxPlayers_),
                                      config_.listing.passworded, tts);
    // If the start fails, http_ stays set, and stop_started_services stops it during the abort.
    return http_->start();
}

// 12.
bool ServerApp::load_ban_list() {
    // The list is kept for the whole run: the handshake, the host callbacks and the administration
    // commands are all given this one object.
    bans_ = std::make_unique<BanList>(config_.security.banFile);
    // A file that cannot be loaded stops the start, so the server does not come up with its bans
    // missing.
    if (!bans_->load_ban_file(banLoadError_)) {
        std::fprintf(stderr, "Ban database startup failed: %s\n", banLoadError_.c_str());
        return false;
    }
    return true;
}

// 13. One write, then a flush.
bool ServerApp::print_banner() {
    const std::string rule(60, '=');
    // snprintf cuts a longer text at 1023 characters and still terminates it, so a very long
    // server name cannot run past the buffer.
    char line[1024];
    // Port, player count and sync distance are taken from the members that hold the values after
    // overrides, not from the configuration, which still has the file's numbers for them.
    std::snprintf(line, sizeof line,
                  "Server '%s' listening on %s:%lld maxPlayers=%d tickrate=%u syncDistance=%.0f resources=%zu\n",
                  config_.name.c_str(), config_.bind.c_str(), static_cast<long long>(gamePort_), maxPlayers_,
                  config_.tickrate, syncDistance_, resources_->running_resource_count());
    // Joined into one string first: a single fputs holds the stream's lock throughout, so output
    // of a thread started by an earlier step cannot land between the lines of the banner.
    const std::string banner = "\n" + rule + "\n QEL: Multiplayer Dedicated Server\n" + rule + "\n" + line;
    std::fputs(banner.c_str(), stdout);
    std::fflush(stdout);
    return true;
}

// 14. The session map and the main loop's other tables start empty.
bool ServerApp::create_main_loop_tables() {
    // Created ahead of the voice relay, the traffic guard and the gameplay services, because each
    // of those installs its handlers on it.
    receivePath_ = std::make_unique<ReceivePath>(sessions_, ConnectSettings::from_config(config_));
    // Events on the server's own channels are served here; every other channel goes to the scripts.
    ClientEventReceivers receivers;
    // The lambda captures this and not the manager, so resources_ is looked up at the time of each
    // event.
    receivers.dispatch_client_event = [this](std::uint32_t player, const std::string& resource,
                                             const std::string& eventName, ScriptValueList arguments) {
        return resources_->dispatch_client_event(player, resource, eventName, arguments);
    };
    receivers.presence_report = [this](std::uint32_t player, const std::string& status, std::int64_t revision,
                                       std::uint64_t now) {
        resources_->discord_presence().record_presence_report(player, status, static_cast<std::uint64_t>(revision),
                                                              now);
    };
    // Readiness reports are taken only while the speech service exists.
    if (TtsService* tts = resources_->tts_service()) {
        // Keeps the bare pointer obtained from the resource manager, so it is valid only while the
        // manager keeps its speech service. Without the service the receiver stays unset.
        receivers.tts_client_ready = [tts](std::uint32_t player, std::int64_t playback, bool ready) {
            tts->report_client_ready(player, static_cast<std::uint64_t>(playback), ready);
        };
    }
    clientEventChannels_ = std::make_unique<ClientEventChannels>(std::move(receivers));
    // Connects the channels to the receive path. Later steps still add receivers through
    // receivers(), such as the weapon and item stats reports, before the main loop serves the
    // first client.
    clientEventChannels_->install(*receivePath_);
    pendingDrops_.clear();
    peers_.clear();
    nameplateOverrides_ = std::make_unique<NameplateOverrideRegistry>(config_.nameplates);
    nameplateStates_ = std::make_unique<NameplateStateRegistry>();
    // This sink and the native feature senders below are built on the same clientEventSequence_,
    // and the host callbacks are given its address later. Whoever adds another sender of client
    // events should pass this counter too and not start one of its own.
    clientEvents_ = std::make_unique<ClientEventSink>(sessions_, clientEventSequence_);
    nativeFeatures_ = std::make_unique<NativeFeatureSenders>(sessions_, clientEventSequence_);
    return true;
}

// 15.
bool ServerApp::start_voice_relay() {
    // Takes the player limit with overrides applied, not the one in the configuration file.
    voice_ = std::make_unique<VoiceRelay>(config_.voice, maxPlayers_);
    // The callbacks go in before the relay is started, so it finds them from its first packet on.
    // sessionEnd_ is created only in the world systems step; until then the null check in the
    // lambda answers that no player is disconnecting.
    install_voice_relay_callbacks(
        *voice_, *receivePath_,
        VoiceRelayWiring{sessions_, talkingPlayers_,
                         [this](std::uint32_t playerId) { return sessionEnd_ && sessionEnd_->is_disconnecting(playerId); },
                         [this](const std::string& event, const ScriptValueList& arguments) {
                             resources_->trigger_server_event(event, arguments);
                         }});
    // The full qualification is needed: inside this member function the plain name finds the
    // member, which hides the free function of the same name.
    return ::QELMP::Server::start_voice_relay(*voice_);
}

// 16. Cannot fail.
bool ServerApp::create_traffic_guard() {
    // Kept as a member because admission and the main loop are handed the same guard that is
    // installed on the receive path here.
    traffic_ = std::make_unique<TrafficGuard>(config_.security);
    install_traffic_guard(*receivePath_, *traffic_);
    return true;
}

// 17.
bool ServerApp::start_official_listing() {
    // The revision is read from the HTTP server that serves the catalog, so what is announced
    // matches what clients can fetch. This makes the HTTP step a precondition.
    const std::string revision = http_->catalog_summary().first;
    listing_ = make_official_listing_service(config_, *identity_, static_cast<std::uint16_t>(gamePort_),
                                             static_cast<std::uint64_t>(static_cast<std::int64_t>(maxPlayers_)),
                                             revision, http_->public_base_url());
    // Recorded separately because listing_ is set whether or not the start works;
    // stop_started_services stops the listing only if this is true.
    listingStarted_ = listing_->start();
    return listingStarted_;
}

// 18. None of these can fail here. The steady-clock reading that ends the step is the run's start.
bool ServerApp::create_world_systems() {
    // The systems are created first and wired afterwards, since the install functions below
    // dereference them. Each is given its settings by init before other services see it.
    magic_ = std::make_unique<MagicReplication>();
    magic_->init(config_.magic);
    // Points into the resource manager, as the same calls for the ranged and NPC systems do, so
    // the manager must not be destroyed while these systems still look up item types.
    magic_->set_item_types(&resources_->item_stats_registry());
    ranged_ = std::make_unique<RangedReplication>();
    ranged_->init(config_.ranged);
    ranged_->set_item_types(&resources_->item_stats_registry());
    // Shots are tested against the navigation chosen at step 3; with navigation disabled that is
    // the empty one.
    ranged_->set_ranged_line_of_sight_test(make_world_segment_test(*navigation_));
    // The monster and the NPC system are given the same navigation object, so both move through
    // the same world.
    monsters_ = std::make_unique<MonsterSystem>(navigation_);
    npcs_ = std::make_unique<NpcSystem>(navigation_);
    npcs_->set_item_registry(&resources_->item_stats_registry());
    // Has to precede the NPC combat and projectile hit wiring. Its send_combat_state hook is
    // filled in further down, because it needs npcCombat_, which does not exist yet at this point.
    npcAudience_ = std::make_unique<NpcAudience>(NpcAudience{sessions_, *npcs_, syncDistance_});
    npcCombat_ = std::make_unique<NpcCombat>(NpcCombatServices{
        .sessions = sessions_,
        .npcs = *npcs_,
        .ranged = *ranged_,
        .magic = *magic_,
        .raise = [this](const std::string& event,
                        const ScriptValueList& arguments) { resources_->trigger_server_event(event, arguments); },
        .segment_test = make_world_segment_test(*navigation_),
    });
    // Closes the loop between audience and combat: a viewer that an NPC streams in to gets the
    // combat state from npcCombat_. The hook is looked up through this, so it follows the member
    // and not a copy.
    npcAudience_->send_combat_state = [this](ENetPeer* viewer, std::uint32_t npc, std::uint64_t now) {
        npcCombat_->send_stream_in_state(viewer, npc, now);
    };
    // The magic replication's line-of-sight test is installed here by the host callback wiring.
    print_and_flush(
        "[npc-combat] Server projectile collisions: actor capsules and live script sight blockers. Full native "
        "world/terrain coverage is NOT loaded; add script blockers for missing walls. Player projectile authority "
        "unchanged.");
    // Sized before install_movement_services hands the grid to MovementColliders.
    colliders_.init(kColliderCellSize);
    // The key catalog must exist before the three install functions that follow, since key
    // delivery, mechanisms and doors all take a reference to it.
    customKeys_ = std::make_unique<CustomKeys::Catalog>();
    install_custom_key_delivery();
    worldDoors_ = std::make_unique<WorldDoorStore>();
    doorDelivery_ = std::make_unique<DoorDeliveryTables>();
    // Has to run before install_world_doors, which calls sender() on the mechanism callbacks
    // straight away. The opposite direction, from mechanisms to doors, goes through lambdas and
    // can wait.
    install_mechanisms();
    install_world_doors();
    // The callbacks of the custom key catalog and the world doors reach the resource manager with
    // the host callback wiring.
    runStartMs_ = steady_now_ms();
    // The world clock starts from the same reading that the main loop, the administration commands
    // and the consumables receive as the start of the run, so their times can be compared.
    worldClock_.init(config_.world, runStartMs_);
    // Built on the clock and the session map, and shared by the host callbacks, the administration
    // commands and the main loop, so an environment change from any of them goes out the same way.
    environmentBroadcast_ =
        std::make_unique<WorldEnvironmentBroadcaster>(worldClock_, sessions_, config_.world.syncIntervalMs);
    // The receive path asks for the revision when it needs it and so sees later changes of the
    // clock.
    receivePath_->set_world_revision_source([this] { return worldClock_.revision(); });
    // The order of the install calls from here on carries dependencies. Admission comes before
    // world items, which add to its services; movement services before melee, which reads the
    // player capsule; the relay before magic, which adds a stream-in source; magic, ranged combat
    // and life states before projectile hits, which use all three. Hooks that are only called
    // during the main loop may refer to a service installed further down.
    install_native_sync();
    install_ranged_combat();
    install_admission();
    install_movement_services();
    install_movement_relay();
    install_magic();
    install_progression_requests(*receivePath_, sessions_);
    // Sets only the session map and the clock. The magic update and the client event path that
    // armor_services fills in are left at their defaults here.
    install_appearance_requests(*receivePath_, ArmorChangeServices{sessions_, steady_now_ms});
    install_equipment_control();
    install_world_items();
    install_life_states();
    install_projectile_hits();
    install_consumables();
    install_melee();
    // Uses the full set of armor services, so a trinket change reaches the magic system and the
    // resources' client event path too.
    install_trinket_reports(clientEventChannels_->receivers(), armor_services(sessions_, *resources_, *magic_));
    install_interaction_state(*receivePath_, InteractionServices{
        .sessions = sessions_,
        .trigger_server_event = [this](const std::string& event, const ScriptValueList& arguments) {
            resources_->trigger_server_event(event, arguments);
        },
    });
    return true;
}

// The custom key catalog's callbacks: the item lookups see the keys, the clients' definition
// acknowledgements come in, and the main loop runs the delivery.
void ServerApp::install_custom_key_delivery() {
    // The registry is the one shared by the whole process, reached through process(), while the
    // catalog belongs to this server. World drops and pending drops are the same tables that the
    // item transactions work on.
    customKeyCallbacks_ = std::make_unique<CustomKeyCallbacks>(CustomKeyWiring{
        .sessions = sessions_,
        .catalog = *customKeys_,
        .registry = CustomKeys::CustomKeyItemRegistry::process(),
        .drops = worldItemDrops_,
        .pending_drops = pendingDrops_,
        .trigger_client_event = [this](const std::string& resource, std::uint32_t player, const std::string& event,
                                       const ScriptValueList& arguments) {
            return resources_->trigger_client_event(resource, player, event, arguments);
        },
        .trigger_server_event = [this](const std::string& event, const ScriptValueList& arguments) {
            resources_->trigger_server_event(event, arguments);
        },
    });
    // Adds the key receivers to the client event channels, which step 14 created.
    install_custom_keys(*customKeyCallbacks_, *clientEventChannels_);
}

// The mechanism store with its placement lookup, door-use check and door notifications, the
// players' mechanism and world object requests.
void ServerApp::install_mechanisms() {
    // Created here and handed to the doors and to admission later, so both see one store.
    mechanisms_ = std::make_unique<MechanismStore>();
    // The three door hooks go through worldDoorCallbacks_, which is still null while this runs.
    // They are looked up only when called, so nothing may call them before install_world_doors has
    // finished; the first requests of players arrive with the main loop.
    mechanismCallbacks_ = std::make_unique<MechanismCallbacks>(MechanismWiring{
        .sessions = sessions_,
        .peers = peers_,
        .store = *mechanisms_,
        .catalog = *customKeys_,
        .world_objects = worldObjects_,
        .queue_notification = [this](const std::string& resource, const std::string& event,
                                     const ScriptValueList& arguments) {
            resources_->queue_native_notification(resource, event, arguments);
        },
        .trigger_server_event = [this](const std::string& event, const ScriptValueList& arguments) {
            resources_->trigger_server_event(event, arguments);
        },
        .find_placed_door = [this](std::uint64_t id) { return worldDoorCallbacks_->find_placed_door(id); },
        .find_placed_placement = [this](std::uint64_t id) { return worldDoorCallbacks_->find_placement(id); },
        .send_door_placement = [this](std::uint32_t player, std::uint64_t id) {
            return worldDoorCallbacks_->send_door_placement(player, id);
        },
    });
    // Registers the players' mechanism and world object requests on the receive path.
    mechanismCallbacks_->install(*receivePath_);
}

// The doors that resources place, their key rules and the door pump; the mechanism store asks
// them first for placements and door names.
void ServerApp::install_world_doors() {
    // sender() is evaluated here and now, unlike the lambdas below it, so the mechanism callbacks
    // must already exist. can_use_door leads back to them: doors ask the mechanisms who may use a
    // door, and mechanisms ask the doors what is placed.
    worldDoorCallbacks_ = std::make_unique<WorldDoorCallbacks>(WorldDoorWiring{
        .sessions = sessions_,
        .store = *worldDoors_,
        .delivery = *doorDelivery_,
        .catalog = *customKeys_,
        .mechanisms = *mechanisms_,
        .send_state = mechanismCallbacks_->sender(),
        .can_use_door = [this](std::uint32_t player, std::uint64_t id) {
            return mechanismCallbacks_->player_can_use_door(player, id);
        },
        .trigger_client_event = [this](const std::string& resource, std::uint32_t player, const std::string& event,
                                       const ScriptValueList& arguments) {
            return resources_->trigger_client_event(resource, player, event, arguments);
        },
        .queue_notification = [this](const std::string& resource, const std::string& event,
                                     const ScriptValueList& arguments) {
            resources_->queue_native_notification(resource, event, arguments);
        },
    });
}

// Alive, downed and dead: the scripts' damage actions and health writes change it, the main loop
// revives the players whose deadline came.
void ServerApp::install_life_states() {
    // Created before the services, which take a reference to it.
    reviveSchedule_ = std::make_unique<ReviveSchedule>();
    // progressionValues_ is also given to the magic gameplay and to the consumables. Changes to a
    // player's progression from damage, spells and items so draw on one shared member; a separate
    // one here would drift from the others.
    lifeStates_ = std::make_unique<LifeStateServices>(LifeStateServices{
        .sessions = sessions_,
        .trigger_server_event = [this](const std::string& event, const ScriptValueList& arguments) {
            resources_->trigger_server_event(event, arguments);
        },
        .now_ms = steady_now_ms,
        .progression_counter = progressionValues_,
        .revive_schedule = *reviveSchedule_,
        .update_magic_position = [this](PlayerSession& session) { update_magic_position(*magic_, session); },
    });
}

// What spells, arrows and bolts strike besides the players: the target list of monsters and NPCs,
// the hits on them, and the health of the players they strike.
void ServerApp::install_projectile_hits() {
    // A separate record for hits on NPCs, kept as a member because the npc_hit hook of the general
    // hit services below refers to it for the whole run.
    npcProjectileHits_ = std::make_unique<NpcProjectileHitServices>(NpcProjectileHitServices{
        .sessions = sessions_,
        .npcs = *npcs_,
        .navigation = *navigation_,
        .item_types = &resources_->item_stats_registry(),
        .audience = *npcAudience_,
        .clock = steady_now_ms,
        .raise = [this](const std::string& event, const ScriptValueList& arguments) {
            resources_->trigger_server_event(event, arguments);
        },
    });
    // Takes NPCs by pointer and monsters by reference. An NPC hit is passed on through npc_hit to
    // the record above, while struck players are handled with the shared life state services.
    projectileHits_ = std::make_unique<ProjectileHitServices>(ProjectileHitServices{
        .monsters = *monsters_,
        .npcs = npcs_.get(),
        .audience = MonsterAudience{sessions_, monsterNameplates_, syncDistance_},
        .raise = [this](const std::string& event, const ScriptValueList& arguments) {
            resources_->trigger_server_event(event, arguments);
        },
        .entity_dimension = [this](Dimensions::Kind kind, std::uint64_t id) {
            return resources_->get_entity_dimension(kind, id);
        },
        .npc_hit = [this](const MonsterProjectileHit& hit) { monster_projectile_hit_callback(*npcProjectileHits_, hit); },
        .life = *lifeStates_,
        .clock = steady_now_ms,
    });
    // Magic and ranged combat were created without a target list and get it here as a bare
    // pointer. projectileHits_ therefore must not be replaced or destroyed while either of them
    // still runs.
    magicGameplay_->set_projectile_hits(projectileHits_.get());
    rangedCombat_->set_projectile_hits(projectileHits_.get());
}

// Melee attacks on players and NPCs (type 11) and hits on monsters (type 52); the mount sync tells
// whether a struck player rides.
void ServerApp::install_melee() {
    // The radius and half height are read once, at this point, so movementColliders_ must exist
    // and a capsule changed afterwards would not be noticed. Whether a player rides is asked at
    // the time of a hit, because it changes during play.
    install_melee_combat(*receivePath_, MeleeServices{
        .sessions = sessions_,
        .life = *lifeStates_,
        .monsters = *monsters_,
        .monster_audience = {sessions_, monsterNameplates_, syncDistance_},
        .player_is_mounted = [this](std::uint32_t player,
                                    std::uint64_t now) { return nativeSync_->player_is_mounted(player, now); },
        .npcs = npcs_.get(),
        .npc_audience = npcAudience_.get(),
        .player_radius = movementColliders_->player_capsule().radius,
        .player_half_height = movementColliders_->player_capsule().half_height,
    });
}

// Type 29 requests, the scripts' answers settled every pass, the per-session expiry and effect
// ticks, and the quit of a player with a use pending.
void ServerApp::install_consumables() {
    // Inventory changes go out through worldItems_, under the resource name "core". The process id
    // and the start time of the run are passed along as fixed values; runStartMs_ is therefore set
    // before this function is called.
    consumables_ = std::make_unique<ConsumableUses>(ConsumableServices{
        .sessions = sessions_,
        .trigger_server_event = [this](const std::string& event, const ScriptValueList& arguments) {
            return resources_->trigger_server_event(event, arguments);
        },
        .send_inventory_set = [this](std::uint32_t player, const std::string& code, std::int64_t count) {
            worldItems_->send_inventory_set("core", player, code, count);
        },
        .progression_counter = progressionValues_,
        .update_magic_position = [this](PlayerSession& session) { update_magic_position(*magic_, session); },
        .send_interaction_state = [this](PlayerSession& session, const Net::InteractionStatePacket& packet) {
            send_interaction_state(sessions_, session, packet);
        },
        .process_id = static_cast<std::uint64_t>(getpid()),
        .server_start_ms = runStartMs_,
    });
    // Covers the requests that clients send; the timed part of a use runs through the upkeep hooks
    // that follow.
    consumables_->install(*receivePath_);
    // upkeep_ is the table of per-session hooks given to the main loop. The consumables put their
    // expiry and effect ticks there, so no timer or thread of their own is needed.
    upkeep_.expire_consumable_use = [this](PlayerSession& session, std::uint64_t now) {
        consumables_->expire_consumable_use(session, now);
    };
    // The max argument is passed on unchanged, so the caller decides how many effect ticks one
    // call may run.
    upkeep_.run_consumable_effect_ticks = [this](PlayerSession& session, std::uint64_t now, std::size_t max) {
        consumables_->run_consumable_effect_ticks(session, now, max);
    };
    // The end of an eating, drinking or smoking animation reaches the viewers and the scripts.
    upkeep_.send_interaction_state = [this](PlayerSession& session, const Net::InteractionStatePacket& packet) {
        send_interaction_state(sessions_, session, packet);
    };
    // The session goes unused, as the packet is all that raise_interaction_events gets. Sending to
    // viewers and raising script events are two hooks, so the upkeep can call them separately.
    upkeep_.apply_interaction_state = [this](PlayerSession&, const Net::InteractionStatePacket& packet) {
        raise_interaction_events(InteractionServices{
                                     .sessions = sessions_,
                                     .trigger_server_event = [this](const std::string& event, const ScriptValueList& arguments) {
                                         resources_->trigger_server_event(event, arguments);
                                     },
                                 },
                                 packet);
    };
}

// Pickups and drops of the players, their drop transactions and what admission queues.
void ServerApp::install_world_items() {
    // The armor services are passed complete, so picking up or dropping worn items can update the
    // magic position and notify the client. pendingDrops_ is the same table that admission and the
    // main loop hold, which is how queued drops reach these transactions.
    worldItems_ = std::make_unique<WorldItemTransactions>(WorldItemServices{
        .sessions = sessions_,
        .drops = worldItemDrops_,
        .pending = pendingDrops_,
        .armor = armor_services(sessions_, *resources_, *magic_),
        .ranged = ranged_.get(),
        .send_client_event = [this](const std::string& resource, std::uint32_t player, const std::string& event,
                                    const ScriptValueList& arguments) {
            return resources_->trigger_client_event(resource, player, event, arguments);
        },
        .trigger_resource_event = [this](const std::string& resource, const std::string& event,
                                         const ScriptValueList& arguments) {
            return resources_->trigger_resource_event(resource, event, arguments);
        },
        .trigger_server_event = [this](const std::string& event, const ScriptValueList& arguments) {
            resources_->trigger_server_event(event, arguments);
        },
        .running_resources = [this] {
            std::vector<std::string> names;
            // The names are collected anew on each call, so resources started or stopped during
            // the run are taken into account.
            for (const ResourceManifest& manifest : resources_->running_resource_manifests()) {
                names.push_back(manifest.name);
            }
            return names;
        },
        .queue_notification = [this](const std::string& resource, const std::string& event,
                                     const ScriptValueList& arguments) {
            resources_->queue_native_notification(resource, event, arguments);
        },
        .custom_keys = customKeys_.get(),
    });
    // Connects the players' pickup and drop requests.
    worldItems_->install(*receivePath_);
    // Filled in late because admission is wired before the world items. That is early enough,
    // since nobody is admitted before the main loop runs. It also means install_admission must
    // have created admissionServices_ by now.
    admissionServices_->live_drop_ids = [this] { return worldItems_->live_drop_ids(); };
}

// The client magic packets, the players' poses for the spells, their magic state at stream-in
// and the per-pass projectile step.
void ServerApp::install_magic() {
    // Events, the session map and the progression member are shared with the other combat
    // services. The targets besides players are added afterwards by install_projectile_hits.
    magicGameplay_ = std::make_unique<MagicGameplay>(MagicServices{
        .sessions = sessions_,
        .magic = *magic_,
        .raise = [this](const std::string& event, const ScriptValueList& arguments) {
            resources_->trigger_server_event(event, arguments);
        },
        .clock = steady_now_ms,
        .progression_values = progressionValues_,
    });
    magicGameplay_->install(*receivePath_);
    // Completes the hook table that install_movement_services set up, so a player's movement also
    // moves the position that spells are tested against.
    movement_.update_magic_position = [this](PlayerSession& session) { update_magic_position(*magic_, session); };
    // Writes into the relay's own source record, so install_movement_relay must have run. A player
    // who comes into view then brings the magic state along with the ranged state.
    relay_->sources().send_magic_state = [this](ENetPeer* receiver, const PlayerSession& target, std::uint64_t now) {
        magicGameplay_->send_magic_state(receiver, target, now);
    };
}

// Type 9 reports, the weapon readback and the per-pass weapon steps; weapon modes read the spell
// held ready.
void ServerApp::install_equipment_control() {
    // Weapon input and weapon mode are passed on to rangedCombat_, so equipment reports and shots
    // work on one weapon state. The hooks capture this and need the target only when they are
    // called.
    equipment_ = std::make_unique<EquipmentControl>(EquipmentServices{
        .sessions = sessions_,
        .ranged_weapon_input = [this](std::uint32_t player, const Net::EquipmentStatePacket& packet,
                                      std::uint64_t now) { rangedCombat_->handle_weapon_input(player, packet, now); },
        .ranged_weapon_mode = [this](std::uint32_t player, std::uint8_t kind, std::uint32_t weapon,
                                     std::uint64_t now) { rangedCombat_->handle_weapon_mode(player, kind, weapon, now); },
        .magic_pose = [this](std::uint32_t player) -> std::optional<MagicPoseView> {
            // Answers with an empty optional when the player has no stored spell equip state, so
            // the weapon mode code has to handle a player without a pose.
            const std::optional<Net::SpellEquipPacket> equip = magic_->find_spell_equip_state(player);
            if (!equip) return std::nullopt;
            return MagicPoseView{equip->read<std::uint64_t, 15>(), equip->read<std::uint16_t, 27>(),
                                 equip->read<std::uint16_t, 23>()};
        },
        .trigger_resource_event = [this](const std::string& resource, const std::string& event,
                                         const ScriptValueList& arguments) {
            return resources_->trigger_resource_event(resource, event, arguments);
        },
        .trigger_server_event = [this](const std::string& event, const ScriptValueList& arguments) {
            resources_->trigger_server_event(event, arguments);
        },
    });
    equipment_->install(*receivePath_);
    // Weapon reports arrive as a client event and not as a packet type of their own, so they are
    // hooked into the channels and not into the receive path.
    clientEventChannels_->receivers().weapon_report = [this](const BuiltinClientEvent& report) {
        equipment_->handle_weapon_report(report.session, report.event, report.now_ms);
    };
}

// Shot requests, aim and impact reports of the players' bows and crossbows, with the arrow and
// bolt counts kept in the inventory; the equipment, movement, relay, quit and main loop hooks
// reach the ranged replication through it.
void ServerApp::install_ranged_combat() {
    // Script events and client events both go through the resource manager. The target list for
    // monsters and NPCs is still unset here and follows in install_projectile_hits.
    rangedCombat_ = std::make_unique<RangedCombat>(RangedCombatServices{
        .sessions = sessions_,
        .ranged = *ranged_,
        .trigger_server_event = [this](const std::string& event, const ScriptValueList& arguments) {
            resources_->trigger_server_event(event, arguments);
        },
        .send_client_event = [this](const std::string& resource, std::uint32_t player, const std::string& event,
                                    const ScriptValueList& arguments) {
            return resources_->trigger_client_event(resource, player, event, arguments);
        },
    });
    rangedCombat_->install(*receivePath_);
}

// Admission needs every service that keeps per-player state, so it is wired once the world
// systems exist; no client is served before the main loop runs.
void ServerApp::install_admission() {
    // One record of references shared by admission and session end, so the state set up for a
    // player on joining can be released from the same stores on leaving. The release hooks go
    // through this; consumables_, for one, is created only later in the step. The max with 0 keeps
    // a negative count from turning into a huge unsigned number, as -1 would become 4294967295.
    admissionServices_ = std::make_unique<AdmissionServices>(AdmissionServices{
        .host = *game_.host,
        .sessions = sessions_,
        .peers = peers_,
        .traffic = *traffic_,
        .listing = *listing_,
        .http = *http_,
        .http_config = config_.http,
        .magic = *magic_,
        .ranged = *ranged_,
        .max_players = static_cast<std::uint32_t>(std::max<std::int32_t>(maxPlayers_, 0)),
        .mechanisms = *mechanisms_,
        .custom_keys = *customKeys_,
        .doors = *worldDoors_,
        .door_delivery = *doorDelivery_,
        .nameplate_overrides = *nameplateOverrides_,
        .nameplate_states = *nameplateStates_,
        .native_features = *nativeFeatures_,
        .world_clock = worldClock_,
        .voice = *voice_,
        .talking_players = talkingPlayers_,
        .world_objects = worldObjects_,
        .pending_drops = pendingDrops_,
        .client_events = *clientEvents_,
        .item_stat_profiles = itemStatProfiles_,
        .release_mechanism_claims = [this](std::uint32_t player, std::uint64_t now) {
            mechanismCallbacks_->release_player(player, now);
        },
        .release_native_features = [this](std::uint32_t player, std::uint64_t now) {
            nativeSync_->remove_player(player, now);
        },
        .release_consumable_use = [this](PlayerSession& session) { consumables_->release_on_quit(session); },
        .trigger_server_event = [this](const std::string& event, const ScriptValueList& arguments) {
            resources_->trigger_server_event(event, arguments);
        },
        .forget_script_player = [this](std::uint32_t player) { resources_->forget_player(player); },
        .remove_ranged_actor = [this](std::uint32_t player, std::uint64_t now) {
            rangedCombat_->remove_player(player, now);
        },
    });
    // Must run before the handshake is built below, which reads item_stat_profiles_in_use from the
    // services at that moment; earlier it would pick up an unset function.
    install_item_stats_services();
#ifdef QELMP_TEST_SETTINGS
    // Compiled in only with the test settings switched on; other builds leave starting_items at
    // its default.
    admissionServices_->starting_items = config_.testing.startingItems;
#endif
    // Admission and session end are built on the same services record.
    admission_ = std::make_unique<PlayerAdmission>(*admissionServices_);
    sessionEnd_ = std::make_unique<SessionEnd>(*admissionServices_);
    // Hooks the end of a session into the receive path; from here on the disconnect checks that
    // other services make through sessionEnd_ have an object to ask.
    sessionEnd_->install(*receivePath_);

    // Gathered from several earlier steps: the server id from the identity, the key from the
    // password step, the limits from the configuration and the overrides.
    HandshakeSettings settings;
    settings.server_id = identity_->serverId;
    settings.join_password_key = joinPasswordKey_;
    settings.max_players = static_cast<std::uint64_t>(maxPlayers_);
    settings.handshake_timeout_ms = config_.security.handshakeTimeoutMs;
    // Takes the ban list and the listing for its checks and passes a client on to admit_player, so
    // a session is admitted only by way of this object. Settings are moved in and must not be used
    // afterwards.
    handshake_ = std::make_unique<AdmissionHandshake>(
        sessions_, std::move(settings),
        HandshakeServices{*bans_, *listing_,
                          [this](ENetPeer* peer, PlayerSession& session, const std::string& name,
                                 const std::string& serial) { admission_->admit_player(peer, session, name, serial); },
                          admissionServices_->item_stat_profiles_in_use,
                          unix_time_ms});
    // Last in this function, when everything the handshake leads to has been created.
    handshake_->install(*receivePath_);
}

// The item type registry reaches the sessions' equipment stats, admission's documents and
// capability check, and the clients' item stats reports.
void ServerApp::install_item_stats_services() {
    // A reference to the registry inside the resource manager. The lambdas below capture it by
    // reference, which binds to the registry itself and not to this local name, so they stay valid
    // after the function returns for as long as the manager exists.
    const ItemTypeRegistry& registry = resources_->item_stats_registry();
    receivePath_->set_item_types(&registry);
    // Evaluated on each call, so item types registered during the run are seen by the next client
    // that joins.
    admissionServices_->item_stat_profiles_in_use = [&registry] { return item_type_stats_in_use(registry); };
    admissionServices_->item_type_stats_documents = [&registry] { return item_type_stats_documents(registry); };
    clientEventChannels_->receivers().item_stats_report = [this, &registry](PlayerSession& session,
                                                                           const std::string& text, std::uint64_t) {
        // Text that does not parse gives an empty optional, and the report is dropped without an
        // event or an answer.
        std::optional<std::vector<ItemStatsReport>> report = parse_item_stats_report(text, registry);
        if (!report) return;
        // Only the elements that take_new_item_stats_reports returns reach the scripts, so a
        // client that repeats a report need not raise the same event again. The parsed report is
        // moved into the call and is empty for further use.
        for (const ItemStatsReport& element : take_new_item_stats_reports(session, registry, std::move(*report))) {
            // One event per item. The revision goes out as text, so a script gets "42" and not the
            // number 42, and has to compare it accordingly.
            resources_->trigger_server_event(
                "onPlayerItemStatsReport",
                {ScriptValue::from_integer(session.player_id), ScriptValue::from_string(element.item),
                 ScriptValue::from_string(std::to_string(element.revision)), ScriptValue::from_bool(element.ok),
                 ScriptValue::from_string(element.reason)});
        }
    };
}

// Look, climb, acrobatics and mount sync: the receivers of their channels, the mount spawn trial of
// the scripts' client events; the main loop runs the passes and the quit drops the player.
void ServerApp::install_native_sync() {
    // The grid hook states its return type on purpose: without it the lambda would return by value
    // and copy the whole grid on each call. It refreshes the grid first, and reaches it through
    // movementColliders_, which is created later in the same step.
    nativeSync_ = std::make_unique<NativeSync>(NativeSyncServices{
        .sessions = sessions_,
        .senders = *nativeFeatures_,
        .sync_distance = syncDistance_,
        .collision_grid = [this]() -> const ColliderGrid& { return movementColliders_->refresh_collision_grid(); },
        .resource_running = [this](const std::string& name) { return resources_->is_resource_running(name); },
    });
    // Puts the receivers into the client event channels; native sync does not use packet handlers
    // here.
    nativeSync_->install(clientEventChannels_->receivers());
    // Lets native sync look at mount spawns that scripts send through the client event sink. The
    // time is read when the event is sent, since this hook is given none.
    clientEvents_->set_mount_spawn_trial(
        [this](std::uint32_t player, const std::string& resource, const ScriptValueList& arguments) {
            return nativeSync_->mount_spawn_trial(player, resource, arguments, steady_now_ms());
        });
}

// The movement intake and position control of joined players, and the per-session passes of the
// main loop. The NPCs and monsters feed the collider grid; the magic system takes no player
// positions yet.
void ServerApp::install_movement_services() {
    // The sources are asked through lambdas for the current NPCs and monsters. The append
    // functions add to the vector they are given and share it, so neither may clear it.
    ColliderSources sources;
    sources.npc_change_counter = [this] { return npcs_->change_counter(); };
    sources.append_npcs = [this](std::vector<ActorCapsule>& out) { npcs_->append_capsules(out); };
    sources.monster_change_counter = [this] { return monsters_->change_counter(); };
    sources.append_monsters = [this](std::vector<ActorCapsule>& out) { monsters_->append_capsules(out); };
    // The player capsule is taken from the magic settings and serves more than spells:
    // install_melee reads its radius and half height from here. A change to those two settings
    // therefore alters melee hits as well.
    movementColliders_ = std::make_unique<MovementColliders>(
        colliders_, std::move(sources),
        PlayerCapsule::from_settings(config_.magic.playerCapsuleRadius, config_.magic.playerCapsuleHalfHeight));
    // A bare pointer to the object above; movement_ does not own it.
    movement_.colliders = movementColliders_.get();
    // The message arrives as a string_view and needs an explicit copy, since std::string does not
    // convert from one implicitly. The result of the disconnect is passed back to the movement
    // code.
    movement_.disconnect_player = [this](std::uint32_t playerId, std::uint8_t reason, std::string_view message) {
        return sessionEnd_->disconnect_player(playerId, reason, std::string(message));
    };
    movement_.is_disconnecting = [this](std::uint32_t playerId) { return sessionEnd_->is_disconnecting(playerId); };
    // Goes straight to the client event sink and not through the resource manager. The sink takes
    // the player before the resource, the hook the resource before the player, so the arguments
    // are swapped here.
    movement_.trigger_client_event = [this](const std::string& resource, std::uint32_t playerId,
                                            const std::string& event, const ScriptValueList& arguments) {
        return clientEvents_->trigger_client_event(playerId, resource, event, arguments);
    };
    movement_.trigger_server_event = [this](const std::string& event, const ScriptValueList& arguments) {
        resources_->trigger_server_event(event, arguments);
    };
    movement_.update_ranged_position = [this](PlayerSession& session) { rangedCombat_->update_ranged_position(session); };
    // The table is handed over as a whole. update_magic_position is still missing at this point
    // and is added by install_magic, before the first packet is handled.
    install_movement_intake(*receivePath_, movement_);

    // The same time limit that the handshake settings carry, so the per-session pass and the
    // handshake agree on when a client that never finishes is given up.
    upkeep_.handshake_timeout_ms = config_.security.handshakeTimeoutMs;
    upkeep_.movement = &movement_;
    // Gives the main loop's pass a way to end a session through SessionEnd, so a quit found there
    // releases the same state as any other.
    upkeep_.handle_player_quit = [this](ENetPeer* peer) { return sessionEnd_->handle_player_quit(peer); };
    // Copied from the movement hooks, so it has to come after that hook was set above; a later
    // change to the one in movement_ would not carry over.
    upkeep_.is_disconnecting = movement_.is_disconnecting;
}

// The 16 ms relay of the stored snapshots with the streaming in and out of players, the stream
// resync request and sequence report, and the players' name requests. The magic system holds no
// spell state of players yet, so a stream-in carries only the ranged state.
void ServerApp::install_movement_relay() {
    // Uses the clamped sync distance, the same value that NPCs, monsters and native sync are
    // given, so players and creatures stream in at one range.
    relay_ = std::make_unique<MovementRelay>(sessions_, syncDistance_);
    // Lets the relay leave out players whose session is already ending but who are still in the
    // map.
    relay_->set_disconnect_check([this](std::uint32_t playerId) { return sessionEnd_->is_disconnecting(playerId); });
    // Sends what ENet has queued without waiting for the next service call. The host is looked up
    // at call time.
    relay_->set_batch_flush([this] { Net::flush_host(game_.host); });
    // A reference to the relay's own record, so the assignments below take effect in place. The
    // magic source is added later by install_magic.
    StreamInSources& sources = relay_->sources();
    // Viewer and target are both needed, because a script override can make the same player's
    // nameplate look different to different viewers.
    sources.nameplate_view = [this](const PlayerSession& viewer, const PlayerSession& target) {
        return build_nameplate_view(*nameplateOverrides_, *nameplateStates_, viewer, target);
    };
    sources.send_progression = [](ENetPeer* peer, const PlayerSession& target) { send_progression_snapshot(peer, target); };
    sources.send_ranged_state = [this](ENetPeer* peer, const PlayerSession& target, std::uint64_t now) {
        rangedCombat_->send_ranged_state(peer, target, now);
    };

    // The handler is registered under the packet's type number, and typed_handler turns the raw
    // packet into the typed one. It needs nothing but the session from the context, so unlike the
    // next one it captures nothing.
    receivePath_->set_handler(
        Net::ClientSequenceReportPacket::kType,
        typed_handler<Net::ClientSequenceReportPacket>(
            [](const PacketContext& context, const Net::ClientSequenceReportPacket& packet) {
                handle_sequence_report(context.session, packet, context.now_ms);
            }));
    receivePath_->set_handler(
        Net::StreamResyncRequestPacket::kType,
        typed_handler<Net::StreamResyncRequestPacket>(
            [this](const PacketContext& context, const Net::StreamResyncRequestPacket& packet) {
                relay_->handle_stream_resync(context.session, packet, context.now_ms);
            }));
    // Two functions: the first tries the change and raises the script event, marked as coming from
    // "client"; the second sends the player's name to a given peer.
    receivePath_->set_name_change(
        [this](PlayerSession& session, std::string_view name) {
            return change_player_name(
                sessions_, session.player_id, name,
                [this](const std::string& event, const ScriptValueList& arguments) {
                    resources_->trigger_server_event(event, arguments);
                },
                "client");
        },
        [](ENetPeer* peer, PlayerSession& session) { send_player_name(peer, session); });
}

// 19. The command queue, the console over it and the remote console.
bool ServerApp::start_administration() {
    // The flag is shared by the administration commands and the main loop: a command sets it, the
    // loop watches it. It is cleared before either command source exists, so a request cannot be
    // wiped out by this line.
    stopRequested_ = false;
    // Shared ownership, because the local console and the remote one both put commands into this
    // queue and the main loop takes them out. Commands are so carried out in the main loop and not
    // by whoever read them.
    commands_ = std::make_shared<AdminCommandQueue>();
    console_ = std::make_unique<ConsoleInput>(commands_);
    rcon_ = std::make_unique<RconServer>(config_.rcon, commands_);
    // A remote console that cannot start ends start-up with kExitAdministration.
    return rcon_->start();
}

// 20. A bounded run reads no console.
bool ServerApp::start_console() {
    // Zero or less means an unlimited run, which starts the console. The object exists either way;
    // only its reading is left off.
    if (runMs_ > 0) {
        print_and_flush("Administration console disabled for bounded headless run.");
    } else {
        console_->start();
    }
    return true;
}

// 21. Four lines, then a flush; the last ends every successful start-up.
bool ServerApp::print_summary() {
    // The hash is printed as eight hexadecimal digits with leading zeros, so 0xAB shows as
    // 000000AB.
    std::printf("Magic replication: %s catalog=%u hash=%08X projectileTickrate=%u\n", enabled_text(config_.magic.enabled),
                MagicReplication::kSpellCatalogValue, MagicReplication::kSpellCatalogHash,
                config_.magic.projectileTickrate);
    std::printf("Ranged replication: %s projectileTickrate=%u maxShotsPerSecond=%u developmentAmmo=%s\n",
                enabled_text(config_.ranged.enabled), config_.ranged.projectileTickrate,
                config_.ranged.maxShotsPerSecond, enabled_text(config_.ranged.grantDevelopmentAmmo));
    // Printed as configured, so the log shows the limits that the traffic guard was built with.
    const SecurityConfig& s = config_.security;
    std::printf(
        "Traffic protection: perIpConnections=%u attemptsPerMinute=%u preAuthPps=%u authPps=%u authBytesPerSecond=%u "
        "invalidPerMinute=%u blockSeconds=%u\n",
        s.maxConnectionsPerIp, s.connectionAttemptsPerMinute, s.preAuthPacketsPerSecond,
        s.authenticatedPacketsPerSecond, s.authenticatedBytesPerSecond, s.invalidPacketsPerMinute,
        s.temporaryBlockSeconds);
    std::printf("Administration console ready. Type 'help' to list commands.\n");
    std::fflush(stdout);
    return true;
}

// 22. The host callbacks of the scripts through their setters in the fixed order, then the start
// events held back since step 9: the resources' top-level code ran without them, their
// "onResourceStart" handlers find them all in place.
bool ServerApp::install_host_callbacks() {
    // Armed before the first callback is installed. If anything below throws or returns false, the
    // abort then goes through stop_resources, which also removes callbacks that point into this
    // object.
    resourceStopGuard_.arm(resources_.get());
    // The widest wiring of all: it takes nearly every service created so far, which is why it is
    // the last step. Members given by address or through get() stay owned by ServerApp, so the
    // callback set must not be used after they are gone.
    hostCallbacks_ = std::make_unique<HostCallbackSet>(HostCallbackContext{
        .sessions = sessions_,
        .resources = *resources_,
        .bans = *bans_,
        .client_events = *clientEvents_,
        .world_clock = worldClock_,
        .world_objects = worldObjects_,
        .world_sync_interval_ms = config_.world.syncIntervalMs,
        .broadcast_world_environment = [this] { (*environmentBroadcast_)(); },
        .disconnect_player = [this](std::uint32_t player, std::uint8_t reason, const std::string& message) {
            return sessionEnd_->disconnect_player(player, reason, message);
        },
        .movement = movement_,
        .peers = peers_,
        .voice = *voice_,
        .nameplate_overrides = *nameplateOverrides_,
        .nameplate_states = *nameplateStates_,
        .is_disconnecting = [this](std::uint32_t player) { return sessionEnd_->is_disconnecting(player); },
        .navigation = *navigation_,
        .npcs = npcs_.get(),
        .item_stat_profiles = itemStatProfiles_,
        .equipment = *equipment_,
        .world_items = *worldItems_,
        .monsters = *monsters_,
        .monster_nameplates = monsterNameplates_,
        .monster_owners = monsterOwners_,
        .sync_distance = syncDistance_,
        .custom_keys = customKeyCallbacks_.get(),
        .world_doors = worldDoorCallbacks_.get(),
        .life = *lifeStates_,
        .npc_audience = *npcAudience_,
        .magic = magic_.get(),
        .consumables = consumables_.get(),
        .ranged = ranged_.get(),
        .native = nativeSync_.get(),
        .relay = relay_.get(),
        .client_event_sequence = &clientEventSequence_,
    });
    // Must come before the delivery below, or the start handlers of resources would call host
    // functions that are not connected yet.
    hostCallbacks_->install();
    // A failure here stops a server that is otherwise complete; the message is printed on this
    // path because run_step reports only exceptions.
    if (!resources_->deliver_deferred_start_events()) {
        std::fprintf(stderr, "Initial resource lifecycle dispatch was not available\n");
        return false;
    }
    return true;
}

// Builds the contexts for commands, monsters and NPCs and blocks until the loop ends. Everything
// dereferenced here was created by a start-up step, so all steps must have succeeded.
void ServerApp::run_main_loop() {
    // The contexts are local variables declared before the loop, which receives some of them by
    // address. They are destroyed in reverse order, so they outlast it. The start time and the
    // stop flag given here are the same members that the loop gets.
    AdminCommandContext executor{
        .worldClock = worldClock_,
        .config = config_,
        .sessions = sessions_,
        .maxPlayers = static_cast<std::uint32_t>(maxPlayers_),
        .resources = *resources_,
        .pendingDrops = pendingDrops_,
        .startTimeMs = runStartMs_,
        .catalog = ResourceCatalogRefreshContext{*resources_, *http_, *listing_, sessions_,
                                                 [this](ENetPeer* peer) { admission_->announce_resource_catalog(peer); }},
        .disconnectPlayer = [this](std::uint32_t playerId, std::uint8_t reason,
                                   const std::string& message) {
            return sessionEnd_->disconnect_player(playerId, reason, message);
        },
        .bans = *bans_,
        .broadcastWorldEnvironment = [this] { (*environmentBroadcast_)(); },
        .shutdownRequest = stopRequested_,
    };
    // Uses the same nameplate, owner and life state members as the host callbacks, so what a
    // script sets on a monster is what the step sees. Events can go to every resource through
    // raise or to a named one through raise_in.
    const MonsterStepServices monsterStep{
        .sessions = sessions_,
        .monsters = *monsters_,
        .nameplates = monsterNameplates_,
        .owners = monsterOwners_,
        .sync_distance = syncDistance_,
        .life = *lifeStates_,
        .colliders = movementColliders_.get(),
        .raise = [this](const std::string& event,
                        const ScriptValueList& arguments) { resources_->trigger_server_event(event, arguments); },
        .raise_in = [this](const std::string& resource, const std::string& event,
                           const ScriptValueList& arguments) {
            resources_->trigger_resource_event(resource, event, arguments);
        },
        .player_is_mounted = [this](std::uint32_t player,
                                    std::uint64_t now) { return nativeSync_->player_is_mounted(player, now); },
    };
    // Takes its event and mount hooks from monsterStep, which must therefore be complete first.
    // Both steps so treat script events and riding players alike.
    const NpcStepServices npcStep{
        .sessions = sessions_,
        .npcs = *npcs_,
        .audience = *npcAudience_,
        .life = *lifeStates_,
        .colliders = movementColliders_.get(),
        .raise = monsterStep.raise,
        .raise_in = monsterStep.raise_in,
        .player_is_mounted = monsterStep.player_is_mounted,
        .combat = npcCombat_.get(),
    };
    // The list is positional, so the order of the arguments has to follow the declaration of
    // MainLoopContext; swapping two of a compatible type would still compile.
    MainLoop loop(MainLoopContext{*game_.host, config_, runStartMs_, runMs_, stopRequested_, sessions_, *receivePath_,
                                  pendingDrops_, *commands_, executor, *voice_, *traffic_, *listing_, *resources_,
                                  PickupTraceRecorder::global(), *environmentBroadcast_, &upkeep_,
                                  sessionEnd_.get(), relay_.get(), &worldObjects_, nativeSync_.get(),
                                  equipment_.get(), &worldItemDrops_, customKeyCallbacks_.get(),
                                  magicGameplay_.get(), lifeStates_.get(), npcAudience_.get(),
                                  rangedCombat_.get(), mechanismCallbacks_.get(), &monsterStep, consumables_.get(),
                                  worldDoorCallbacks_.get(), &npcStep});
    // Returns when the run is over, whether by a signal, a stop command or the run's time limit.
    // shut_down is the next thing to call.
    loop.run();
}

// Ends a complete run in order and gives the exit code for success. It dereferences the services
// without null checks, so it is only for a server whose steps all succeeded; a failed start goes
// through abort_startup.
int ServerApp::shut_down() {
    constexpr auto kReason = static_cast<std::uint8_t>(Net::RejectReason::ShuttingDown);
    // 1. Joined players with a connected peer are told; sessions still in admission get nothing.
    // The peers stay connected for now, so what the shutdown handlers send still goes out.
    for (PlayerSession& session : sessions_) {
        // A session can outlast its connection for a moment, so the peer is checked for null and
        // for its ENet state as well; a packet queued on a peer that is not connected would go
        // nowhere.
        if (session.joined && session.peer != nullptr && session.peer->state == ENET_PEER_STATE_CONNECTED) {
            Net::send_reliable(session.peer, Net::make_reject_packet(kReason, "Server is shutting down."));
        }
    }
    // The messages above are only queued; this sends them now, before the script handlers below
    // take their time.
    Net::flush_host(game_.host);
    print_and_flush("Server shutdown: notifying resources");
    // Raised while the resources, the database of sessions and the connections are all still up,
    // so handlers can save state and send last messages.
    resources_->trigger_server_event("onServerShutdown", {});
    // 2. The game host's last packets, then every peer's graceful disconnection, within a bound.
    disconnect_peers_after_their_queues(*game_.host, kReason);
    // Keeps the host working so that queued packets and the disconnections can be acknowledged.
    // The time limit keeps a client that no longer answers from holding up the shutdown.
    service_until_peers_gone(*game_.host, kReason, kShutdownFarewellMs);
    print_and_flush("Server shutdown: stopping RCON");
    // Stopped first among the services, so no further remote commands come in while the rest is
    // being taken down.
    rcon_->stop();
    print_and_flush("Server shutdown: stopping official service");
    listing_->stop();
    print_and_flush("Server shutdown: stopping voice relay");
    voice_->stop();
    print_and_flush("Server shutdown: stopping resource HTTP server");
    http_->stop();
    print_and_flush("Server shutdown: stopping Lua resources");
    // Goes through the guard, which stops the resources, removes the callbacks and then forgets
    // the manager. Its destructor therefore finds nothing left to do later.
    stop_resources(resourceStopGuard_);
    print_and_flush("Server shutdown: destroying ENet host");
    // After the resources, as in the abort path. Only the host goes here; ENet itself is shut down
    // by the destructor of GameHost, whose own call to destroy then has no effect.
    game_.destroy();
    print_and_flush("Server shutdown complete");
    return kExitOk;
}

}  // namespace QELMP::Server
