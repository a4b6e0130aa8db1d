// SIGTERM, SIGINT and SIGHUP sent to the server binary: the same orderly shutdown as "quit", with
// a joined client and a resource attached; a second signal during the shutdown ends it at once.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "support/LocalMasterList.h"
#include "support/TestClient.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using TestSupport::ServerFolder;

// Runs the server binary in a temporary folder, ends it by signal or by "quit", and checks its
// exit status and the order of its log lines. The configuration and resource files are written
// before the child starts, and each test waits for a start-up line before it asks for the
// shutdown. Replacing the demo resource with a server script lets a test print, or block, from
// inside the shutdown. The first test also follows a joined client and a local master list through
// it.
void write_resource(const ServerFolder& folder, const std::string& script) {
    // Replaces the manifest that the ServerFolder constructor wrote. The old client.lua stays on
    // disk, but the manifest no longer lists it.
    TestSupport::write_file(folder.dir() / "resources/demo/scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/demo/server.lua", script);
}

// Each line is found after the one before it.
void expect_in_order(const std::string& output, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const std::string& line : lines) {
        const std::size_t at = output.find(line, from);
        // ASSERT_NE leaves only this helper; the calling test goes on with its remaining checks.
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << output;
        // Going on behind the whole match keeps one piece of output from serving two entries: for
        // the lines "a", "a" and the output "a", the second search starts at 1 and fails.
        from = at + line.size();
    }
}

TEST(ShutdownSignal, SigtermShutsDownInOrderWithAClientAndAResourceAttached) {
    LocalMasterList master;
    ASSERT_NE(master.port(), 0) << master.output();
    ServerFolder folder;
    write_resource(folder, R"(
        addEventHandler("onServerShutdown", root, function() print("demo saw the shutdown") end)
    )");
    folder.write_config(master.server_config());
    ServerChild server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    // The signal has to wait for this connection, because the test later expects the master list
    // to report an "unregistered" entry.
    ASSERT_TRUE(server.wait_for_output("[network] official service connected", 15s)) << server.output();

    TestClient player(folder.gamePort, "Stayer");
    player.run_handshake(
        {}, [&] { return player.count_type(kTypeJoinAccepted) > 0; }, 5000);
    // The handshake stops at one or more accepts, so this count catches both a time-out (0) and a
    // duplicate (2).
    ASSERT_EQ(player.count_type(kTypeJoinAccepted), 1u) << server.output();
    // Far beyond the waits below: the disconnect the client sees is the server's own, never a
    // time-out of its peer.
    enet_peer_timeout(player.peer(), 0, 120000, 120000);

    server.send_signal(SIGTERM);
    // The wait goes through the player and not through server.wait_for_output: ENet takes in and
    // acknowledges packets only while its host is serviced, and the reject is sent during this
    // shutdown.
    ASSERT_TRUE(
        player.wait_until([&] { return server.output().find("Server shutdown complete") != std::string::npos; }, 20000))
        << server.output();
    EXPECT_EQ(server.wait(20s), 0) << server.output();
    // The script's line has to fall between the notification and the first service stop, so
    // handlers run while the services are still up. The ENet host is the last part to go. Entries
    // without a newline match only a part of their log line.
    expect_in_order(server.output(), {
                                         "[signal] SIGTERM: server shutdown requested\n",
                                         "Server shutdown: notifying resources\n",
                                         "demo saw the shutdown",
                                         "Server shutdown: stopping RCON\n",
                                         "Server shutdown: stopping official service\n",
                                         "Server shutdown: stopping voice relay\n",
                                         "Server shutdown: stopping resource HTTP server\n",
                                         "Server shutdown: stopping Lua resources\n",
                                         "[resources] STOP name=demo",
                                         "Server shutdown: destroying ENet host\n",
                                         "Server shutdown complete\n",
                                     });
    EXPECT_NE(master.output().find("unregistered "), std::string::npos) << master.output();

    const std::optional<RejectInfo> reject = player.first_reject();
    ASSERT_TRUE(reject.has_value());
    // The same number as kReasonShuttingDown in ShutdownProcessTest.cpp, so a signal and "quit"
    // look alike to a client.
    EXPECT_EQ(reject->reason, 7);
    EXPECT_EQ(reject->message, "Server is shutting down.");
    // The graceful disconnect: the server's own disconnect reaches the client.
    EXPECT_TRUE(player.wait_for_disconnect(30000));
}

TEST(ShutdownSignal, SigintAndSighupShutDownLikeQuit) {
    // Each signal gets its own folder and child, since a child ends with its first shutdown.
    for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        ServerFolder folder;
        folder.write_config();
        ServerChild server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
        ASSERT_TRUE(server.wait_for_output("Administration console ready.", 15s)) << server.output();
        server.send_signal(signal);
        // Both signals kill a process by default, so an exit code of 0 shows that the server
        // caught the signal and ended by itself.
        EXPECT_EQ(server.wait(20s), 0) << server.output();
        expect_in_order(server.output(), {std::string("[signal] ") + name + ": server shutdown requested\n",
                                          "Server shutdown: notifying resources\n", "Server shutdown complete\n"});
    }
}

// A background job of a script starts with SIGINT ignored, and the server keeps it so; it says so
// at once, since Ctrl-C will then do nothing.
TEST(ShutdownSignal, ASigintIgnoredAtStartIsAnnounced) {
    ServerFolder folder;
    folder.write_config();
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // An ignored signal stays ignored across fork and exec, while a handler would be reset to the
    // default. Setting it here, in the test process, is therefore enough for the child to start
    // with SIGINT ignored.
    sigaction(SIGINT, &ignore, &previous);
    ServerChild server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    // Restored before the first assertion that could leave the test; otherwise the test program
    // itself would go on ignoring Ctrl-C.
    sigaction(SIGINT, &previous, nullptr);
    ASSERT_TRUE(server.wait_for_output("Administration console ready.", 15s)) << server.output();
    server.console("quit");
    EXPECT_EQ(server.wait(20s), 0) << server.output();
    expect_in_order(server.output(), {"[signal] SIGINT was ignored when the server started (a background job?): "
                                      "Ctrl-C will not stop it; use \"quit\" or SIGTERM\n",
                                      "Administration console ready.", "Server shutdown complete\n"});
}

TEST(ShutdownSignal, ASecondSignalDuringTheShutdownEndsTheProcessAtOnce) {
    ServerFolder folder;
    // A shutdown handler that keeps the shutdown busy for far longer than the test waits.
    write_resource(folder, R"(
        addEventHandler("onServerShutdown", root, function()
            print("shutdown handler busy")
            while true do end
        end)
    )");
    // The limits are raised so that the endless loop is not cut short: 60000 ms lies beyond the 15
    // s and 20 s waits below together.
    folder.write_config("[lua]\ninstructionLimit = 1000000000\ntimeoutMs = 60000\n");
    ServerChild server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    ASSERT_TRUE(server.wait_for_output("Administration console ready.", 15s)) << server.output();
    server.send_signal(SIGTERM);
    // The handler's own line proves that the shutdown is under way. Two SIGTERMs sent back to back
    // could arrive as one, because a pending standard signal is not queued a second time.
    ASSERT_TRUE(server.wait_for_output("shutdown handler busy", 15s)) << server.output();
    server.send_signal(SIGTERM);
    // No exit code is expected here: -1 goes together with end_signal(), which names the signal
    // that ended the process.
    EXPECT_EQ(server.wait(20s), -1);
    EXPECT_EQ(server.end_signal(), SIGTERM) << server.output();
    EXPECT_NE(server.output().find("Second shutdown signal: stopping at once"), std::string::npos) << server.output();
    // Stopping RCON is the step after the handlers, so its absence shows that the orderly sequence
    // did not carry on.
    EXPECT_EQ(server.output().find("Server shutdown: stopping RCON"), std::string::npos) << server.output();
}

}  // namespace
}  // namespace QELMP::Test
