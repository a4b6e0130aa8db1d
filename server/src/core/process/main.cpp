// The server process: start-up in its fixed order, the main loop, the ordered shutdown.
#include <cstdio>
#include <cstring>

#include "core/config/CommandLine.h"
#include "core/process/LogWriter.h"
#include "core/process/ServerApp.h"
#include "protocol/packets/records/PacketRecord.h"

namespace QELMP::Server {
namespace {

using App = ServerApp;

// The start-up, one row per step in its order: the step, the exit code when it fails, the line it
// prints before ": <error>" when an exception leaves it, and whether "--check-config" runs it too.
// Each step that fails prints its own line; start-up then stops what earlier steps started and
// ends with that step's exit code.
constexpr StartupStep kStartupOrder[] = {
    {&App::start_trace_recorder, kExitConfiguration, "Trace recorder startup failed"},  //  1
    {&App::install_signal_handlers, kExitConfiguration, "Signals startup failed"},
    {&App::load_configuration, kExitConfiguration, "Server configuration failed", kConfigCheck},  //  2
    {&App::start_log_output, kExitConfiguration, "Log startup failed"},
    {&App::load_navigation, kExitConfiguration, "Navigation startup failed", kConfigCheck},                 //  3
    {&App::apply_command_line_overrides, kExitConfiguration, "Command line startup failed", kConfigCheck},  //  4
    {&App::load_permissions, kExitConfiguration, "Permissions startup failed", kConfigCheck},               //  4
    {&App::resolve_bind_address, kExitBindAddress, "Bind address startup failed"},                          //  5
    {&App::create_game_host, kExitGameHost, "Game host startup failed"},                                    //  6
    {&App::load_server_identity, kExitIdentityCatalogHttp, "Server identity startup failed"},               //  7
    {&App::derive_join_password, kExitIdentityCatalogHttp, "Join password startup failed"},                 //  8
    {&App::autostart_resources, kExitResources, "Resource manager startup failed"},                         //  9
    {&App::start_resource_http_server, kExitIdentityCatalogHttp, "Resource catalog/HTTP startup failed"},   // 10, 11
    {&App::load_ban_list, kExitBansVoiceListing, "Ban database startup failed"},                            // 12
    {&App::print_banner, kExitBansVoiceListing, "Banner startup failed"},                                   // 13
    {&App::create_main_loop_tables, kExitBansVoiceListing, "Main loop tables startup failed"},              // 14
    {&App::start_voice_relay, kExitBansVoiceListing, "Voice relay startup failed"},                         // 15
    {&App::create_traffic_guard, kExitBansVoiceListing, "Traffic guard startup failed"},                    // 16
    {&App::start_official_listing, kExitBansVoiceListing, "Official listing startup failed"},               // 17
    {&App::create_world_systems, kExitBansVoiceListing, "World systems startup failed"},                    // 18
    {&App::start_administration, kExitAdministration, "Administration startup failed"},                     // 19
    {&App::start_shutdown_schedule, kExitAdministration, "Shutdown schedule startup failed"},
    {&App::start_metrics, kExitAdministration, "Metrics startup failed"},
    {&App::start_console, kExitAdministration, "Console startup failed"},                  // 20
    {&App::print_summary, kExitAdministration, "Summary startup failed"},                  // 21
    {&App::install_host_callbacks, kExitAdministration, "Host callbacks startup failed"},  // 22
};

}  // namespace
}  // namespace QELMP::Server

int main(int argc, char** argv) {
    using QELMP::Server::kStartupOrder;
    using QELMP::Server::ServerApp;
    using QELMP::Server::StartupStep;
    namespace Server = QELMP::Server;

    // The log writer the server starts for timestamps and the log file is this binary too.
    if (argc > 1 && std::strcmp(argv[1], Server::kLogWriterArgument) == 0) return Server::run_log_writer(argc, argv);

    // "--help" and "--version" answer before anything starts (no trace file, no configuration).
    if (const auto request = Server::find_information_request(argc, argv);
        request != Server::InformationRequest::None) {
        std::fputs(Server::information_text(request, QELMP::Net::kProtocolVersion).c_str(), stdout);
        return 0;
    }

    // "--check-config" loads what start-up loads and stops there.
    if (Server::wants_config_check(argc, argv)) return ServerApp(argc, argv).check_configuration(kStartupOrder);

    ServerApp app(argc, argv);
    for (const StartupStep& step : kStartupOrder) {
        if (!app.run_step(step)) return app.abort_startup();
    }
    if (!app.stop_requested()) app.run_main_loop();  // 23
    return app.shut_down();
}
