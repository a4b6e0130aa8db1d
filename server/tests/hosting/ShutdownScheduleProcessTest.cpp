// Scheduled restarts and shutdowns in the running server with a real client and a resource: the
// warnings reach the player in chat and the scripts as events, in order, then the ordered
// shutdown exits with the restart code. A test minute is short (testing.scheduleMinuteMs), so the
// run takes moments through the same code; the test waits for what the server prints.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/clientevents/ClientEvent.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptedServerProcess.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;

constexpr int kExitRestart = 9;

constexpr const char* kScript = R"(
addEventHandler("onServerShutdownScheduled", root, function(seconds, reason, restart)
    print("scheduled " .. seconds .. " " .. reason .. " " .. tostring(restart))
end)
addEventHandler("onServerShutdownCancelled", root, function(reason, restart)
    print("cancelled " .. reason .. " " .. tostring(restart))
end)
)";

std::vector<std::string> chat_lines(const TestClient& client) {
    std::vector<std::string> lines;
    for (const Net::ClientEvent& event : received_events(client, "chat", "qel:chatOutput")) {
        if (event.arguments.size() == 6 && event.arguments[5].as_string() == "schedule")
            lines.push_back(event.arguments[0].as_string());
    }
    return lines;
}

// The offsets of `texts` in `output`, each after the one before; false when one is missing.
bool in_order(const std::string& output, const std::vector<std::string>& texts) {
    std::size_t from = 0;
    for (const std::string& text : texts) {
        const std::size_t at = output.find(text, from);
        if (at == std::string::npos) return false;
        from = at + text.size();
    }
    return true;
}

class ShutdownScheduleProcess : public ScriptedServerProcess {
protected:
    // The exit code once the run ended by itself (its whole output is then in `ended_output`);
    // the fixture's own "quit" is not needed after it.
    int ended_code() {
        const int code = child->wait(30s);
        ended_output = child->output();
        child.reset();
        return code;
    }
    std::string ended_output;
};

TEST_F(ShutdownScheduleProcess, ARestartWarnsThePlayerAndTheScriptsInOrderThenExitsWithItsCode) {
    start(kScript, "[testing]\nscheduleMinuteMs = 600\n");
    TestClient& alpha = add_client("Alpha");
    join(alpha);

    child->console("schedule restart 2 maintenance");
    ASSERT_TRUE(output_has("[schedule] restart now: maintenance")) << child->output();
    ASSERT_TRUE(pump_until([&] { return alpha.disconnected; }, 10000)) << child->output();

    const std::vector<std::string> expected = {"[SERVER] Server restart in 2 minutes: maintenance",
                                               "[SERVER] Server restart in 1 minute: maintenance",
                                               "[SERVER] Server restart in 30 seconds: maintenance",
                                               "[SERVER] Server restart in 10 seconds: maintenance"};
    EXPECT_EQ(chat_lines(alpha), expected) << child->output();
    ASSERT_TRUE(alpha.first_reject().has_value());
    EXPECT_EQ(alpha.first_reject()->message, "Server is shutting down.");
    EXPECT_EQ(ended_code(), kExitRestart);
    const std::string& output = ended_output;
    EXPECT_TRUE(in_order(output, {"scheduled 120 maintenance true", "Restart scheduled in 2 minutes.",
                                  "scheduled 60 maintenance true", "scheduled 30 maintenance true",
                                  "scheduled 10 maintenance true", "[schedule] restart now: maintenance",
                                  "Server shutdown: notifying resources", "Server shutdown complete"}))
        << output;
}

TEST_F(ShutdownScheduleProcess, ACancelledShutdownTellsThePlayersAndTheScriptsAndLeavesNothingScheduled) {
    start(kScript, "[testing]\nscheduleMinuteMs = 60000\n");
    TestClient& alpha = add_client("Alpha");
    join(alpha);

    child->console("schedule");
    ASSERT_TRUE(output_has("[admin:console] Nothing is scheduled.")) << child->output();
    child->console("schedule shutdown 5 update");
    ASSERT_TRUE(output_has("scheduled 300 update false")) << child->output();
    child->console("schedule");
    ASSERT_TRUE(output_has("[admin:console] Shutdown in 300 s: update.")) << child->output();
    child->console("schedule cancel");
    ASSERT_TRUE(output_has("cancelled update false")) << child->output();
    ASSERT_TRUE(pump_until([&] { return chat_lines(alpha).size() == 2; })) << child->output();
    EXPECT_EQ(chat_lines(alpha).back(), "[SERVER] Scheduled server shutdown cancelled.");
    const std::size_t mark = child->output().size();
    child->console("schedule");
    ASSERT_TRUE(pump_until([&] {
        return child->output().find("[admin:console] Nothing is scheduled.", mark) != std::string::npos;
    })) << child->output();

    // Refusals name what is wrong.
    for (const char* line : {"schedule restart 0", "schedule later 5"}) child->console(line);
    ASSERT_TRUE(output_has("[admin:console] Minutes must be a whole number from 1 to 1440.")) << child->output();
    ASSERT_TRUE(output_has("[admin:console] Usage: schedule")) << child->output();
}

TEST_F(ShutdownScheduleProcess, ADailyRestartTimeArmsTheNextRestartByTheLocalClock) {
    // Two minutes before 06:00 on the schedule's clock.
    start(kScript, "[server]\nrestartTimes = 06:00, 18:00\n[testing]\nscheduleMinuteMs = 600\nlocalTime = 05:58:00\n");
    ASSERT_TRUE(output_has("[schedule] daily restart armed in 120 s")) << child->output();
    child->console("schedule");
    ASSERT_TRUE(output_has("(daily, at 06:00): daily restart.")) << child->output();
    ASSERT_TRUE(output_has("[schedule] restart now: daily restart")) << child->output();
    EXPECT_EQ(ended_code(), kExitRestart);
    EXPECT_TRUE(in_order(ended_output, {"scheduled 60 daily restart true", "scheduled 30 daily restart true",
                                        "scheduled 10 daily restart true", "Server shutdown complete"}))
        << ended_output;
}

TEST(ShutdownScheduleConfig, AMalformedRestartTimeStopsTheStartNamingTheEntry) {
    TestSupport::ServerFolder folder;
    folder.write_config("[server]\nrestartTimes = 06:00, 25:00\n");
    const TestSupport::ServerRun run = folder.run({"--config", folder.config_path()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("server.restartTimes entry \"25:00\" is not a time HH:MM"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace QELMP::Test
