// The real server driven through its standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "servercore/ServerTestFiles.h"
#include "support/ServerProcess.h"

namespace {

using QELMP::TestSupport::run_server;
using QELMP::TestSupport::ServerFolder;
using QELMP::TestSupport::ServerRun;
using QELMP::TestSupport::ServerSession;

const std::vector<std::string> kShutdownLines = {
    "Server shutdown: notifying resources",           "Server shutdown: stopping RCON",
    "Server shutdown: stopping official service",     "Server shutdown: stopping voice relay",
    "Server shutdown: stopping resource HTTP server", "Server shutdown: stopping Lua resources",
    "Server shutdown: destroying ENet host",          "Server shutdown complete",
};

const std::string kHelpLine =
    "[admin:console] Commands: status, players, resources, refresh, start <resource>, stop <resource>, "
    "restart <resource>, reload <resource>, say <message>, kick <player> [reason], ban <player|serial> "
    "[minutes] [reason], unban <serial>, banlist, time [HH:MM] [day], weather [sunny|cloudy|rain1|rain2|rain3] "
    "[transitionMs], timescale [msPerGameMinute], shutdown";
const std::string kHelpMoreLine =
    "Also: help, quit (the same as shutdown), metrics (the server's figures in Prometheus text), "
    "schedule [restart|shutdown <minutes> [message] | cancel], msg <player> <message> (to that player only); any "
    "other name runs the resources' command handler of that name.";

// The lines from the first one starting with `prefix` on.
std::vector<std::string> lines_from(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) return {lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end()};
    }
    return {};
}

void expect_console_session(const ServerRun& run) {
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> tail = lines_from(run.out_lines(), "[admin:console]");
    ASSERT_GE(tail.size(), 4 + kShutdownLines.size()) << run.out;
    EXPECT_EQ(tail[0], kHelpLine);
    EXPECT_EQ(tail[1], kHelpMoreLine);
    EXPECT_THAT(tail[2], ::testing::MatchesRegex("\\[admin:console\\] server=\"Test Server\" players=0/500 "
                                                 "resources=1 pendingWorldItemDrops=0 uptimeMs=[0-9]+ "
                                                 "time=[0-9][0-9]:[0-9][0-9] day=0 weather=sunny"));
    EXPECT_EQ(tail[3], "[admin:console] Server shutdown requested.");
    // The shutdown lines follow in order (the services add lines of their own between them).
    std::size_t at = 4;
    for (const std::string& line : kShutdownLines) {
        while (at < tail.size() && tail[at] != line) ++at;
        ASSERT_LT(at, tail.size()) << "missing or out of order: " << line << "\n" << run.out;
    }
    EXPECT_EQ(tail.back(), "Server shutdown complete");
}

TEST(ConsoleProcess, HelpStatusQuitAnswerAndShutDownWithExitCodeZero) {
    ServerFolder folder;
    folder.write_config();
    expect_console_session(
        folder.run({"--config", folder.config_path()}, std::chrono::seconds(30), "help\n\nstatus\nquit\n"));
}

// The console reader is still blocked in a read when the process exits: the exit must be clean.
TEST(ConsoleProcess, ExitsCleanlyWhileTheReaderStillWaitsForInput) {
    ServerFolder folder;
    folder.write_config();
    const ServerRun run = run_server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string(),
                                     std::chrono::seconds(30), "help\nstatus\nquit\n", /*keepStdinOpen=*/true);
    expect_console_session(run);
}

// A server started with nothing on its standard input goes on running, silently.
TEST(ConsoleProcess, EndOfInputLeavesTheServerRunning) {
    ServerFolder folder;
    folder.write_config();
    ServerSession server = folder.start({"--config", folder.config_path()});
    server.close_console();
    ASSERT_TRUE(server.wait_until_ready()) << server.output();
    // What the end of input would cause shows within this time, if it ever does.
    EXPECT_EQ(server.wait_for("[admin:", std::chrono::seconds(2)), std::string::npos) << server.output();
    EXPECT_TRUE(server.alive()) << server.output();
    EXPECT_EQ(server.output().find("Server shutdown"), std::string::npos) << server.output();
}

}  // namespace
