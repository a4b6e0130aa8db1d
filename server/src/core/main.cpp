// The server process: start-up in its fixed order, the main loop, the ordered shutdown.
#include <cstdio>

#include "core/ServerApp.h"
#include "core/config/CommandLine.h"

int main(int argc, char** argv) {
    using QELMP::Server::ServerApp;
    using Step = QELMP::Server::StartupStep;
    namespace Server = QELMP::Server;

    // "--help" and "--version" answer before anything starts (no trace file, no configuration).
    if (const auto request = Server::find_information_request(argc, argv); request != Server::InformationRequest::None) {
        std::fputs(Server::information_text(request).c_str(), stdout);
        return 0;
    }

    // "--check-config" loads what start-up loads and stops there.
    if (Server::wants_config_check(argc, argv)) return ServerApp(argc, argv).check_configuration();

    // Each step that fails prints its own line; start-up then stops what earlier steps started and
    // ends with that step's exit code.
    static constexpr Step kStartupOrder[] = {
        Step::TraceRecorder,           //  1 trace file beside the program
        Step::ShutdownSignals,         //    SIGTERM, SIGINT, SIGHUP: orderly stop
        Step::Configuration,           //  2 serverconf.cfg                      [1]
        Step::Navigation,              //  3 navigation artifact                 [1]
        Step::CommandLineOverrides,    //  4 --port, --http-port, ...            [1]
        Step::BindAddress,             //  5 server.bind                         [3]
        Step::GameHost,                //  6 the game's ENet host                [4]
        Step::ServerIdentity,          //  7 listing key and server id           [6]
        Step::JoinPassword,            //  8 join-password key
        Step::Resources,               //  9 autostart, start events held back   [5]
        Step::ResourceCatalogAndHttp,  // 10, 11 client catalog and HTTP server  [6]
        Step::BanList,                 // 12 bans.json                           [7]
        Step::Banner,                  // 13
        Step::MainLoopTables,          // 14 sessions and the loop's tables
        Step::VoiceRelay,              // 15                                     [7]
        Step::TrafficGuard,            // 16
        Step::OfficialListing,         // 17 heartbeat and global bans           [7]
        Step::WorldSystems,            // 18 replications, monsters, NPCs, clock
        Step::Administration,          // 19 command queue, remote console       [8]
        Step::Metrics,                 //    metrics endpoint                    [8]
        Step::Console,                 // 20 console reader, unless --run-ms
        Step::Summary,                 // 21 "Administration console ready. ..."
        Step::HostCallbacks,           // 22 callbacks, deferred start events    [8]
    };

    ServerApp app(argc, argv);
    for (const Step step : kStartupOrder) {
        if (!app.run_step(step)) return app.abort_startup();
    }
    if (!app.stop_requested()) app.run_main_loop();  // 23
    return app.shut_down();
}
