#pragma once
// The server's run: start-up in a fixed order of steps, each with its exit code; the main loop;
// the ordered shutdown. The members are the run's long-lived objects in the order in which they
// come into being, so they are destroyed in the reverse order; the subsystems' parts are in one
// record, and the receive path, which holds their handlers, comes after them.
#include <enet/enet.h>

#include <cstdint>
#include <memory>
#include <span>

#include "core/metrics/MetricsRender.h"
#include "core/process/ResourceStopGuard.h"
#include "core/sessions/SessionUpkeep.h"
#include "protocol/packets/DatagramReceive.h"
#include "protocol/packets/ReliablePacing.h"
#include "providers/host/ServerParts.h"

namespace QELMP::Server {

class MetricsPublisher;
class MetricsServer;
class ReceivePath;
class ShutdownSchedule;
class SupervisorNotify;
class WebAdmin;

struct StartupStep;

// Exit codes of the process (2 is not used).
inline constexpr int kExitOk = 0;
inline constexpr int kExitConfiguration = 1;  // configuration, navigation or command line
inline constexpr int kExitBindAddress = 3;
inline constexpr int kExitGameHost = 4;
inline constexpr int kExitResources = 5;
inline constexpr int kExitIdentityCatalogHttp = 6;
inline constexpr int kExitBansVoiceListing = 7;
inline constexpr int kExitAdministration = 8;  // remote console or deferred start events
inline constexpr int kExitRestart = 9;         // a scheduled restart: the supervisor starts the server again

class ServerApp {
public:
    ServerApp(int argc, char** argv);
    ~ServerApp();
    ServerApp(const ServerApp&) = delete;
    ServerApp& operator=(const ServerApp&) = delete;

    // Runs one start-up step; false when it failed (its message is printed). Any exception that
    // leaves the step is caught and fails it.
    bool run_step(const StartupStep& step);
    // After a failed step: stops, in reverse order, what earlier steps started and returns the
    // failing step's exit code. The run's objects are destroyed with the app.
    int abort_startup();

    // "--check-config": the steps of `order` marked for it, then the unknown names and the values
    // that differ from their defaults on standard output. Returns the failing step's exit code, 2
    // when only unknown names were found, else 0.
    int check_configuration(std::span<const StartupStep> order);

    // The start-up steps, one per row of the start-up table (core/process/main.cpp), in its order; each is
    // run through run_step.
    bool start_trace_recorder();
    bool install_signal_handlers();
    bool load_configuration();
    bool start_log_output();
    bool load_navigation();
    bool apply_command_line_overrides();
    bool load_permissions();
    bool resolve_bind_address();
    bool create_game_host();
    void start_game_send_threads();
    bool load_server_identity();
    bool derive_join_password();
    bool autostart_resources();
    bool start_resource_http_server();
    bool load_ban_list();
    bool print_banner();
    bool create_main_loop_tables();
    bool start_voice_relay();
    bool create_traffic_guard();
    bool start_official_listing();
    bool create_world_systems();
    bool start_administration();
    bool start_shutdown_schedule();
    bool start_metrics();
    bool start_console();
    bool print_summary();
    bool install_host_callbacks();

    bool stop_requested() const { return parts_.stop_requested; }
    void run_main_loop();
    // The ordered shutdown; returns exit code 0.
    int shut_down();

private:
    // Stops the process-wide trace recorder when the app is gone, after every other member.
    struct TraceRecorderRun {
        ~TraceRecorderRun();
    };
    // The game's ENet host, destroyed explicitly by a failing step or by the shutdown.
    struct GameHost {
        ENetHost* host = nullptr;
        std::unique_ptr<Net::ReliablePacing> pacing;     // every reliable send of the host, window by window
        std::unique_ptr<Net::HostReceiveBatch> receive;  // its socket read in batches
        bool enetInitialized = false;
        void destroy();
        ~GameHost();
    };

    static void print_and_flush(const char* line);
    void install_session_upkeep();
    void publish_public_info();
    Metrics::RenderSources metrics_sources() const;
    void stop_started_services();

    TraceRecorderRun traceRun_;
    int argc_;
    char** argv_;
    const StartupStep* failedStep_ = nullptr;

    std::int64_t gamePort_ = 0;  // the value itself; its low 16 bits bind
    std::int32_t runMs_ = 0;
    ENetAddress bindAddress_{};
    GameHost game_;
    ServerParts parts_;  // what the subsystems' installs create and share
    std::unique_ptr<ReceivePath> receivePath_;
    SessionUpkeepServices upkeep_;
    ResourceStopGuard resourceStopGuard_;
    std::uint64_t startUnixMs_ = 0;
    std::unique_ptr<MetricsPublisher> metricsPublisher_;
    std::unique_ptr<MetricsServer> metricsServer_;
    std::unique_ptr<ShutdownSchedule> schedule_;
    std::unique_ptr<SupervisorNotify> supervisor_;
    std::unique_ptr<WebAdmin> webAdmin_;  // the web admin panel (idle while webadmin.enabled is off)
};

// One row of the start-up table: the step, the process's exit code when it fails, the line it
// prints before ": <error>" when an exception leaves it, and whether "--check-config" runs it.
struct StartupStep {
    bool (ServerApp::*run)();
    int exit_code;
    const char* failure;
    bool config_check = false;
};
inline constexpr bool kConfigCheck = true;

}  // namespace QELMP::Server
