// The process's own start-up steps: the trace file, the signals, the configuration and the
// command line, the game host, the server identity, the resources with their HTTP server, the
// bans, the banner, the administration and the summary. The subsystems' installs and the order of
// every step are in ServerApp.cpp.
#include "core/process/ServerApp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <thread>

#include "admission/bans/BanList.h"
#include "admission/commands/AdminCommandAudit.h"
#include "admission/commands/AdminCommandQueue.h"
#include "admission/console/ConsoleInput.h"
#include "admission/console/RconServer.h"
#include "admission/handshake/DeviceIdentity.h"
#include "admission/permissions/Permissions.h"
#include "admission/schedule/ShutdownSchedule.h"
#include "admission/webadmin/WebAdmin.h"
#include "core/config/CommandLine.h"
#include "core/config/ServerConfigLoader.h"
#include "core/foundation/BindFailure.h"
#include "core/foundation/EnetMemory.h"
#include "core/foundation/PickupTraceRecorder.h"
#include "core/foundation/SteadyClock.h"
#include "core/metrics/MetricsPublish.h"
#include "core/metrics/MetricsServer.h"
#include "core/process/LogWriter.h"
#include "core/process/ShutdownSignals.h"
#include "core/process/SupervisorNotify.h"
#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/packets/SendThreads.h"
#include "protocol/worldobjects/MechanismStore.h"
#include "resources/ClientResourceCatalog.h"
#include "resources/ResourceHttpServer.h"
#include "resources/ResourceManager.h"
#include "resources/ScriptLog.h"
#include "services/tts/TtsService.h"
#include "world/magic/MagicReplication.h"
#include "world/navigation/MonsterNavigation.h"

namespace QELMP::Server {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxHostPeers = 4095;
constexpr std::size_t kGameChannels = 3;
// The game socket's kernel buffers (ENet asks for 256 KiB). A relay pass of a large crowd takes
// most of 16 ms, and the datagrams that arrive meanwhile (the clients' acknowledgements and pings
// among them) wait in the receive buffer; one that finds it full is lost, and lost pings end in
// client time-outs. The kernel caps both at net.core.rmem_max and wmem_max.
constexpr int kGameSocketBufferBytes = 4 << 20;
constexpr const char* kTraceFileName = "pickup-performance-server.log";
// Start-up refuses a capacity that the stores of joined players could not hold.
static_assert(kMaxServerPlayers <= kMaxMechanismPlayers && kMaxServerPlayers <= CustomKeys::kMaxCatalogPlayers);

const char* enabled_text(bool on) { return on ? "enabled" : "disabled"; }

std::uint64_t play_seconds(const PlayerSession& session) {
    const std::uint64_t now = steady_now_ms();
    return now > session.joined_ms ? (now - session.joined_ms) / 1000 : 0;
}

}  // namespace

void ServerApp::print_and_flush(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// 1. The trace file lies beside the program; whether the recorder started is not looked at.
bool ServerApp::start_trace_recorder() {
    const fs::path program = fs::absolute(argc_ > 0 ? argv_[0] : "");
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
    try {
        const std::string program = fs::absolute(argc_ > 0 ? argv_[0] : "").lexically_normal().string();
        const std::string explicitPath = find_option(argc_, argv_, "--config").value_or("");
        parts_.config = load_server_config(find_server_config(explicitPath, program));
        check_named_files(parts_.config);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Server configuration failed: %s\n", error.what());
        return false;
    }
    return true;
}

// Timestamps and the log file, from here on every line; a log file turns SIGHUP into its reopen.
bool ServerApp::start_log_output() {
    const pid_t writer = start_log_writer(parts_.config.log);
    if (writer > 0 && !parts_.config.log.file.empty()) forward_hangup_to(writer);
    return true;
}

// 3. An empty navigation first; the artifact replaces it when navigation is enabled.
bool ServerApp::load_navigation() {
    const MonsterNavigationSettings settings;  // the values the server always runs with
    parts_.navigation = std::make_shared<MonsterNavigation>(MonsterNavigation::make_test_navigation({}, settings));
    if (!parts_.config.navigation.enabled) {
        print_and_flush("Monster/NPC navigation: disabled (open-world compatibility mode)");
        return true;
    }
    auto loaded = std::make_shared<MonsterNavigation>(settings);
    std::string error;
    if (!loaded->load_artifact(parts_.config.navigation.mainMapFile, &error)) {
        std::fprintf(stderr, "Monster/NPC navigation failed: %s (%s)\n", error.c_str(),
                     parts_.config.navigation.mainMapFile.c_str());
        return false;
    }
    parts_.navigation = std::move(loaded);
    std::printf("Monster/NPC navigation: loaded blockers=%zu file=%s\n",
                static_cast<std::size_t>(parts_.navigation->static_blocker_count()),
                parts_.config.navigation.mainMapFile.c_str());
    std::fflush(stdout);
    return true;
}

// 4. Only the HTTP port is written back into the record; the others go to the steps using them.
// Each override is checked as written against the range the same setting has in the file, and a
// refusal names the text that was given.
bool ServerApp::apply_command_line_overrides() {
    const CommandLineOverrides overrides = read_command_line_overrides(argc_, argv_);
    const auto refuse = [](const char* option, const NumericOption& given, const char* range = "") {
        std::fprintf(stderr, "Invalid %s: %s%s\n", option, given.text.c_str(), range);
        return false;
    };
    const auto outside = [](const std::optional<NumericOption>& given, std::int64_t low, std::int64_t high) {
        return given && (!given->value || *given->value < low || *given->value > high);
    };
    if (outside(overrides.gamePort, 1, 65535)) return refuse("--port", *overrides.gamePort);
    if (outside(overrides.httpPort, 1, 65535)) return refuse("--http-port", *overrides.httpPort);
    static_assert(kMaxServerPlayers == 1024, "the message names the player limit");
    if (outside(overrides.maxPlayers, 1, static_cast<std::int64_t>(kMaxServerPlayers))) {
        return refuse("--max-players", *overrides.maxPlayers, " (1 to 1024)");
    }
    constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
    if (outside(overrides.syncDistance, kInt64Min, kInt64Max))
        return refuse("--sync-distance", *overrides.syncDistance);
    if (outside(overrides.runMs, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())) {
        return refuse("--run-ms", *overrides.runMs);
    }
    const auto value_or = [](const std::optional<NumericOption>& given, std::int64_t fallback) {
        return given ? *given->value : fallback;
    };
    gamePort_ = value_or(overrides.gamePort, parts_.config.port);
    parts_.config.http.port = static_cast<std::uint16_t>(value_or(overrides.httpPort, parts_.config.http.port));
    parts_.max_players =
        static_cast<std::int32_t>(value_or(overrides.maxPlayers, static_cast<std::int64_t>(parts_.config.maxPlayers)));
    parts_.sync_distance = clamp_sync_distance(value_or(overrides.syncDistance, parts_.config.syncDistance));
    runMs_ = static_cast<std::int32_t>(value_or(overrides.runMs, 0));
    return true;
}

// 5. "*" and "0.0.0.0" mean every local IPv4 address; anything else is looked up as IPv4.
bool ServerApp::resolve_bind_address() {
    if (initialize_enet_with_pooled_memory() != 0) {
        throw std::runtime_error("enet_initialize failed");
    }
    game_.enetInitialized = true;
    bindAddress_.host = ENET_HOST_ANY;
    if (parts_.config.bind != "*" && parts_.config.bind != "0.0.0.0" &&
        enet_address_set_host(&bindAddress_, parts_.config.bind.c_str()) != 0) {
        std::fprintf(stderr, "Cannot resolve bind address: %s\n", parts_.config.bind.c_str());
        return false;
    }
    return true;
}

// 6. The game host, with the per-address, packet size and waiting-data limits of the guard, its
// reliable sends paced and its socket read in batches.
bool ServerApp::create_game_host() {
    bindAddress_.port = static_cast<enet_uint16>(static_cast<std::uint64_t>(gamePort_));
    const auto wanted =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(parts_.max_players) +
                                   static_cast<std::int64_t>(parts_.config.security.maxPendingHandshakes));
    const auto peers = static_cast<std::size_t>(std::min(wanted, kMaxHostPeers));
    errno = 0;
    game_.host = enet_host_create(&bindAddress_, peers, kGameChannels, 0, 0);
    if (game_.host == nullptr) {
        const int error = errno;
        std::fprintf(stderr, "enet_host_create failed on port %lld: %s\n", static_cast<long long>(gamePort_),
                     bind_failure_reason(error, bindAddress_.port).c_str());
        return false;
    }
    game_.host->duplicatePeers =
        static_cast<std::size_t>(std::min<std::uint64_t>(parts_.config.security.maxConnectionsPerIp, kMaxHostPeers));
    game_.host->maximumPacketSize = static_cast<std::size_t>(parts_.config.security.maxPacketBytes);
    game_.host->maximumWaitingData = static_cast<std::size_t>(parts_.config.security.maxWaitingDataPerPeerBytes);
    game_.pacing = std::make_unique<Net::ReliablePacing>(
        *game_.host, Net::BacklogLimits{static_cast<std::size_t>(parts_.config.security.maxReliableBacklogPerPeerBytes),
                                        static_cast<std::size_t>(parts_.config.security.maxReliableBacklogBytes)});
    game_.receive = std::make_unique<Net::HostReceiveBatch>(game_.host);
    enet_socket_set_option(game_.host->socket, ENET_SOCKOPT_RCVBUF, kGameSocketBufferBytes);
    enet_socket_set_option(game_.host->socket, ENET_SOCKOPT_SNDBUF, kGameSocketBufferBytes);
    start_game_send_threads();
    return true;
}

// The game socket's sender threads (see protocol/packets/SendThreads.h); a CPU a thread cannot be
// pinned to leaves it unpinned, with a warning.
void ServerApp::start_game_send_threads() {
    const ServerConfig& config = parts_.config;
    Net::SendThreadSettings settings;
    settings.threads = config.sendThreads >= 0 ? static_cast<std::size_t>(config.sendThreads)
                                               : Net::default_send_threads(std::thread::hardware_concurrency());
    settings.cpus = config.sendThreadCpus;
#ifdef QELMP_TEST_SETTINGS
    settings.holdFile = config.testing.holdSendFile;
    if (config.testing.sendQueueBatches != 0) settings.queueBatches = config.testing.sendQueueBatches;
#endif
    for (const int cpu : Net::start_send_threads(game_.host, settings)) {
        std::fprintf(stderr, "Warning: server.sendThreadCpus: a sender thread cannot run on CPU %d; it runs unpinned\n",
                     cpu);
    }
}

// 7. The listing key and the public server id.
bool ServerApp::load_server_identity() {
    parts_.identity = load_or_create_listing_key(parts_.config.listing.keyFile);
    return true;
}

// 8. No later copy of the configuration holds the join password.
bool ServerApp::derive_join_password() {
    if (parts_.config.password.empty()) return true;
    parts_.join_password_key = derive_join_password_key(parts_.config.password, parts_.identity->serverId);
    std::fill(parts_.config.password.begin(), parts_.config.password.end(), '\0');
    parts_.config.password.clear();
    return true;
}

// 9. The resources start with their "onResourceStart" events held back until step 22.
bool ServerApp::autostart_resources() {
    parts_.resources = std::make_unique<ResourceManager>(parts_.config);
    return parts_.resources->autostart_resources(true);
}

// 10 and 11. The client resource catalog, then the resource HTTP server that serves it.
bool ServerApp::start_resource_http_server() {
    TtsService* tts = parts_.resources->tts_service();
    ResourceCatalogSnapshot catalog =
        build_client_resource_catalog(parts_.resources->running_resource_manifests(), tts ? tts->public_key_hex() : "");
    parts_.http = make_resource_http_server(parts_.config.http, std::move(catalog), parts_.identity->serverId,
                                            static_cast<std::uint32_t>(::getpid()),
                                            static_cast<std::uint32_t>(parts_.max_players),
                                            parts_.config.listing.passworded, tts);
    return parts_.http->start();
}

// 4. The permissions file and the audit file live beside the ban list; a bad permissions file
// stops the start with the line and the field at fault.
bool ServerApp::load_permissions() {
    const std::filesystem::path folder = std::filesystem::path(parts_.config.security.banFile).parent_path();
    parts_.permissions = std::make_unique<Permissions>((folder / std::string(kPermissionsFileName)).string());
    std::string error;
    if (!parts_.permissions->load(error)) {
        std::fprintf(stderr, "Permissions startup failed: %s\n", error.c_str());
        return false;
    }
    parts_.admin_audit = std::make_unique<AdminAuditLog>((folder / std::string(kAdminAuditFileName)).string());
    if (parts_.permissions->from_file()) {
        std::printf("[perm] %zu groups from %s\n", parts_.permissions->groups().size(),
                    parts_.permissions->file_path().c_str());
        std::fflush(stdout);
    }
    return true;
}

// 12.
bool ServerApp::load_ban_list() {
    parts_.bans = std::make_unique<BanList>(parts_.config.security.banFile);
    if (!parts_.bans->load_ban_file(parts_.ban_load_error)) {
        std::fprintf(stderr, "Ban database startup failed: %s\n", parts_.ban_load_error.c_str());
        return false;
    }
    return true;
}

// 13. One write, then a flush.
bool ServerApp::print_banner() {
    const std::string rule(60, '=');
    char line[1024];
    std::snprintf(line, sizeof line,
                  "Server '%s' listening on %s:%lld maxPlayers=%d tickrate=%u syncDistance=%.0f "
                  "resources=%zu\n",
                  parts_.config.name.c_str(), parts_.config.bind.c_str(), static_cast<long long>(gamePort_),
                  parts_.max_players, parts_.config.tickrate, parts_.sync_distance,
                  parts_.resources->running_resource_count());
    const std::string banner = "\n" + rule + "\n QEL: Multiplayer Dedicated Server\n" + rule + "\n" + line;
    std::fputs(banner.c_str(), stdout);
    std::fflush(stdout);
    return true;
}

// 19. The command queue, the console over it and the remote console.
bool ServerApp::start_administration() {
    parts_.stop_requested = false;
    parts_.commands = std::make_shared<AdminCommandQueue>();
    parts_.console = std::make_unique<ConsoleInput>(parts_.commands);
    parts_.rcon = std::make_unique<RconServer>(parts_.config.rcon, parts_.commands);
    if (!parts_.rcon->start()) return false;
    // The web admin's accounts live beside the ban list, as the permissions do.
    const std::filesystem::path folder = std::filesystem::path(parts_.config.security.banFile).parent_path();
    webAdmin_ = std::make_unique<WebAdmin>(parts_.config.webadmin, (folder / kWebAdminAccountsFileName).string(),
                                           parts_.config.security, parts_.commands);
    WebAdminViews views{
        .players =
            [this] {
                std::vector<WebPlayerRow> rows;
                for (const PlayerSession& session : parts_.sessions) {
                    if (!session.joined) continue;
                    rows.push_back(WebPlayerRow{.id = session.player_id,
                                                .name = session.name,
                                                .pingMs = session.peer != nullptr ? session.peer->roundTripTime : 0,
                                                .dimension = session.dimension,
                                                .playSeconds = play_seconds(session)});
                }
                return rows;
            },
        .resources =
            [this] {
                std::vector<WebResourceRow> rows;
                for (const std::string& name : parts_.resources->list_available_resources()) {
                    rows.push_back(WebResourceRow{.name = name,
                                                  .running = parts_.resources->is_resource_running(name),
                                                  .errors = recent_script_errors(name)});
                }
                return rows;
            },
        .permissions = parts_.permissions.get(),
        .bans = parts_.bans.get(),
        .schedule = [this]() -> const ShutdownSchedule* { return schedule_.get(); },
        .audit = parts_.admin_audit.get(),
    };
#ifdef QELMP_TEST_SETTINGS
    views.figureSampleMs = parts_.config.testing.figureSampleMs;
#endif
    return webAdmin_->start(std::move(views));
}

namespace {

// Seconds since local midnight on the system's clock.
std::uint32_t system_local_seconds_of_day() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<std::uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

ShutdownScheduleSettings schedule_settings(const ServerConfig& config) {
    ShutdownScheduleSettings settings;
    settings.daily_restart_minutes = parse_restart_times(config.restartTimes);
    settings.local_seconds_of_day = system_local_seconds_of_day;
#ifdef QELMP_TEST_SETTINGS
    settings.minute_ms = config.testing.scheduleMinuteMs;
    unsigned h = 0, m = 0, sec = 0;
    if (!config.testing.localTime.empty() &&
        std::sscanf(config.testing.localTime.c_str(), "%u:%u:%u", &h, &m, &sec) == 3) {
        const std::uint64_t startMs = steady_now_ms();
        const std::uint32_t startSeconds = h * 3600 + m * 60 + sec;
        settings.local_seconds_of_day = [startMs, startSeconds] {
            return static_cast<std::uint32_t>(startSeconds + (steady_now_ms() - startMs) / 1000);
        };
    }
#endif
    return settings;
}

}  // namespace

// Scheduled restarts and shutdowns warn the players and the scripts; the daily restart times arm
// the first one here.
bool ServerApp::start_shutdown_schedule() {
    ResourceManager& resources = *parts_.resources;
    ShutdownScheduleHooks hooks{
        .warn_players =
            [&resources](const std::string& line) {
                resources.output_chat_box("schedule", 0, line, 218, 173, 85, false);
            },
        .scheduled =
            [&resources](std::uint64_t seconds, const std::string& reason, bool restart) {
                resources.trigger_server_event("onServerShutdownScheduled",
                                               {ScriptValue::from_integer(static_cast<std::int64_t>(seconds)),
                                                ScriptValue::from_string(reason), ScriptValue::from_bool(restart)});
            },
        .cancelled =
            [&resources](const std::string& reason, bool restart) {
                resources.trigger_server_event("onServerShutdownCancelled",
                                               {ScriptValue::from_string(reason), ScriptValue::from_bool(restart)});
            },
    };
    schedule_ = std::make_unique<ShutdownSchedule>(schedule_settings(parts_.config), std::move(hooks), steady_now_ms());
    return true;
}

// 19. The metrics endpoint renders on its own workers; the main loop publishes what needs the
// game state.
bool ServerApp::start_metrics() {
    metricsPublisher_ = std::make_unique<MetricsPublisher>(parts_, *game_.host);
    metricsPublisher_->publish();  // the cap and the world's counts from the first scrape on
    metricsServer_ = std::make_unique<MetricsServer>(parts_.config.metrics, metrics_sources());
    return metricsServer_->start();
}

Metrics::RenderSources ServerApp::metrics_sources() const {
    return Metrics::RenderSources{.gamePort = static_cast<std::uint16_t>(gamePort_),
                                  .processStartSeconds = static_cast<double>(startUnixMs_) / 1000.0};
}

// 20. A bounded run reads no console.
bool ServerApp::start_console() {
    if (runMs_ > 0) {
        print_and_flush("Administration console disabled for bounded headless run.");
    } else {
        parts_.console->start();
    }
    return true;
}

// 21. Four lines, then a flush; the last ends every successful start-up.
bool ServerApp::print_summary() {
    std::printf("Magic replication: %s catalog=%u hash=%08X projectileTickrate=%u\n",
                enabled_text(parts_.config.magic.enabled), MagicReplication::kSpellCatalogValue,
                MagicReplication::kSpellCatalogHash, parts_.config.magic.projectileTickrate);
    std::printf("Ranged replication: %s projectileTickrate=%u maxShotsPerSecond=%u developmentAmmo=%s\n",
                enabled_text(parts_.config.ranged.enabled), parts_.config.ranged.projectileTickrate,
                parts_.config.ranged.maxShotsPerSecond, enabled_text(parts_.config.ranged.grantDevelopmentAmmo));
    const SecurityConfig& s = parts_.config.security;
    std::printf("Traffic protection: perIpConnections=%u attemptsPerMinute=%u preAuthPps=%u authPps=%u "
                "authBytesPerSecond=%u "
                "invalidPerMinute=%u blockSeconds=%u\n",
                s.maxConnectionsPerIp, s.connectionAttemptsPerMinute, s.preAuthPacketsPerSecond,
                s.authenticatedPacketsPerSecond, s.authenticatedBytesPerSecond, s.invalidPacketsPerMinute,
                s.temporaryBlockSeconds);
    std::printf("Administration console ready. Type 'help' to list commands.\n");
    std::fflush(stdout);
    return true;
}

}  // namespace QELMP::Server
