/*
 * Checks what each administration command answers and what it changes, by running lines through
 * the fixture's queue. Commands whose effect fits in one answer and a list of disconnections are
 * rows of a parameterized table; those that depend on earlier commands, script output, replaced
 * callbacks or the queue itself have tests of their own. Every test and every table row starts
 * from a fresh fixture, so bans, sessions and clock changes do not carry over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExecutorFixture.h"

namespace QELMP::Server::Testing {
namespace {

// This is the bare result text. The [admin:source] prefix is added only when a result is printed,
// so it does not appear in the values compared here.
const std::string kHelp =
    "Commands: status, players, resources, refresh, start <resource>, stop <resource>, restart <resource>, "
    "reload <resource>, say <message>, kick <player> [reason], ban <player|serial> [minutes] [reason], "
    "unban <serial>, banlist, time [HH:MM] [day], weather [sunny|cloudy|rain1|rain2|rain3] [transitionMs], "
    "timescale [msPerGameMinute], shutdown\n"
    "Also: help, quit (the same as shutdown), metrics (the server's figures in Prometheus text), "
    "schedule [restart|shutdown <minutes> [message] | cancel], msg <player> <message> (to that player only); any "
    "other name runs the resources' command handler of that name.";

// The label becomes part of the test name, so it must be unique and use only letters, digits and
// underscores. An empty disconnections list is a check too: it states that nobody was
// disconnected. In the expected entries, reason 4 goes with a kick and reason 3 with a ban.
struct CommandCase {
    const char* label;
    std::string line;
    bool ok;
    std::string output;
    std::vector<Disconnection> disconnections;
};

// Alice (7), a player named "12" (3) ahead of the player with id 12, and a pending session.
class CommandTable : public ExecutorTest, public ::testing::WithParamInterface<CommandCase> {
protected:
    // The order matters for the players row, which expects 7, 3, 12. The player named "12" has id
    // 3, so "kick 12" can tell a name match from an id match: the name wins and id 3 is
    // disconnected. The last session has not joined, so it is missing from the player list and
    // "kick 99" does not find it.
    void SetUp() override {
        join(7, "Alice", serial_of(0xa11ce));
        join(3, "12", serial_of(3));
        join(12, "Bob", serial_of(0xb0b));
        join(99, "Pending", serial_of(99), false);
    }
};

TEST_P(CommandTable, AnswersThroughTheQueue) {
    const CommandCase& c = GetParam();
    const AdminCommandResult result = run(c.line);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.output, c.output);
    // Compares the whole list, so a second or misdirected disconnection fails the row even when
    // the answer text is right.
    EXPECT_EQ(disconnections_, c.disconnections);
}

// Several rows sit on a boundary. 4294967303 is 2^32 + 7 and would hit Alice's id 7 if it wrapped;
// it is taken as a name instead and not found. The ban limit of 5256000 minutes is 3650 days of
// 1440 minutes, and one more is refused, while 0 means permanent. kick compares a serial byte for
// byte, but ban accepts upper case and stores lower case. Reason words are joined with single
// spaces, so go  "away now" becomes go away now.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTable,
    ::testing::Values(
        CommandCase{"help", "help", true, kHelp, {}}, CommandCase{"help_upper_case", "HELP", true, kHelp, {}},
        CommandCase{"help_ignores_arguments", "help me", true, kHelp, {}},
        CommandCase{"blank_line", "   ", true, "", {}},
        CommandCase{"tokenizer_error", "status\r", false, "Error: command contains a control character", {}},
        CommandCase{"bad_name", "st@tus", false, "Error: invalid command name", {}},
        CommandCase{"unknown", "frobnicate now", false, "Unknown command. Type help.", {}},
        CommandCase{"players",
                    "players x",
                    true,
                    "Players (3):\n  7  Alice  " + serial_of(0xa11ce) + "  127.0.0.7\n  3  12  " + serial_of(3) +
                        "  127.0.0.3\n  12  Bob  " + serial_of(0xb0b) + "  127.0.0.12",
                    {}},
        CommandCase{"msg_usage", "msg", false, "Usage: msg <player> <message up to 512 bytes>", {}},
        CommandCase{"msg_without_text", "msg Alice", false, "Usage: msg <player> <message up to 512 bytes>", {}},
        CommandCase{"msg_too_long",
                    "msg Alice " + std::string(513, 'x'),
                    false,
                    "Usage: msg <player> <message up to 512 bytes>",
                    {}},
        CommandCase{"msg_unknown", "msg Carol hello", false, "Player was not found.", {}},
        CommandCase{"msg_pending_not_found", "msg 99 hello", false, "Player was not found.", {}},
        CommandCase{"kick_usage", "kick", false, "Usage: kick <player> [reason]", {}},
        CommandCase{"kick_unknown", "kick Carol", false, "Player was not found.", {}},
        CommandCase{"kick_pending_not_found", "kick 99", false, "Player was not found.", {}},
        CommandCase{
            "kick_name_case_folded", "kick alice", true, "Kicked Alice.", {{7, 4, "Kicked by an administrator"}}},
        CommandCase{"kick_name_before_id", "kick 12 spam", true, "Kicked 12.", {{3, 4, "spam"}}},
        CommandCase{
            "kick_by_id_with_reason", "kick 7 go  \"away now\"", true, "Kicked Alice.", {{7, 4, "go away now"}}},
        CommandCase{
            "kick_by_serial", "kick " + serial_of(0xb0b), true, "Kicked Bob.", {{12, 4, "Kicked by an administrator"}}},
        CommandCase{"kick_serial_is_byte_exact", "kick " + upper(serial_of(0xb0b)), false, "Player was not found.", {}},
        CommandCase{"kick_id_overflow_is_a_name", "kick 4294967303", false, "Player was not found.", {}},
        CommandCase{"ban_usage", "ban", false, "Usage: ban <player|serial> [minutes] [reason]", {}},
        CommandCase{"ban_not_found", "ban Carol", false, "Player or serial was not found.", {}},
        CommandCase{"ban_short_serial", "ban " + serial_of(1).substr(1), false, "Player or serial was not found.", {}},
        CommandCase{"ban_player_timed",
                    "ban alice 30 cheating  hard",
                    true,
                    "Serial " + serial_of(0xa11ce) + " banned for 30 minute(s).",
                    {{7, 3, "Banned: cheating hard"}}},
        CommandCase{"ban_upper_case_serial_of_player",
                    "ban " + upper(serial_of(0xa11ce)),
                    true,
                    "Serial " + serial_of(0xa11ce) + " banned permanently.",
                    {{7, 3, "Banned: Banned by an administrator"}}},
        CommandCase{"ban_offline_serial",
                    "ban " + serial_of(5) + " 0",
                    true,
                    "Serial " + serial_of(5) + " banned permanently.",
                    {}},
        CommandCase{"ban_limit_accepted",
                    "ban " + serial_of(5) + " 5256000",
                    true,
                    "Serial " + serial_of(5) + " banned for 5256000 minute(s).",
                    {}},
        CommandCase{"ban_limit_exceeded", "ban Bob 5256001", false, "Ban duration exceeds 10 years.", {}},
        CommandCase{"unban_usage", "unban", false, "Usage: unban <serial>", {}},
        CommandCase{"unban_two_arguments", "unban a b", false, "Usage: unban <serial>", {}},
        CommandCase{"unban_invalid", "unban xyz", false, "Unban failed: invalid client serial", {}},
        CommandCase{"unban_not_banned", "unban " + serial_of(5), false, "Unban failed: serial is not banned", {}},
        CommandCase{"banlist_empty", "banlist all", true, "Active bans (0):", {}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.label); });

TEST_F(ExecutorTest, StatusReportsNameJoinedPlayersUptimeAndTheWorld) {
    join(1, "Alice", serial_of(1));
    // The pending session must not be counted, which is why one player is expected out of 32.
    join(2, "Pending", serial_of(2), false);
    const AdminCommandResult result = run("status all");
    EXPECT_TRUE(result.ok);
    // MatchesRegex has to match the entire text; only the uptime varies. The quotes inside the
    // server name are printed without escaping.
    EXPECT_THAT(result.output,
                ::testing::MatchesRegex("server=\"Test \"Realm\"\" players=1/32 resources=0 "
                                        "pendingWorldItemDrops=0 uptimeMs=[0-9]+ time=08:05 day=3 weather=rain2"));
}

// The world commands change the one clock, broadcast at once and answer; refusals change nothing.
TEST_F(ExecutorTest, WorldCommandsDriveTheWorldClock) {
    EXPECT_EQ(run("time").output, "Time day=3 08:05");
    // The time part is valid, but the bad day makes the whole command fail.
    EXPECT_EQ(run("time 8:5 x").output, "Invalid day.");
    // Command names are matched without regard to case.
    const AdminCommandResult set = run("TIME 23:59 1000000");
    EXPECT_TRUE(set.ok);
    EXPECT_EQ(set.output, "World time updated.");
    EXPECT_EQ(run("time").output, "Time day=1000000 23:59");

    EXPECT_EQ(run("weather").output, "Weather: rain2");
    EXPECT_EQ(run("weather list").output.rfind("Weather types: sunny", 0), 0u);
    // list is a keyword only when it stands alone; followed by a number it is looked up as a
    // weather name and refused.
    EXPECT_EQ(run("weather list 100").output, "Unknown weather or invalid transition.");
    EXPECT_EQ(run("weather cloudy 1000").output, "Weather changed to cloudy.");
    EXPECT_EQ(run("weather sunny 300001").output, "Unknown weather or invalid transition.");

    EXPECT_EQ(run("timescale").output, "Milliseconds per game minute: 0");
    // 3600001 is one millisecond more than an hour.
    EXPECT_EQ(run("timescale 3600001").output, "Invalid minute duration.");
    // The clock was paused until now and may move from here on, so nothing after this compares the
    // time of day.
    EXPECT_EQ(run("timescale 2000").output, "World time rate updated.");
    EXPECT_EQ(run("timescale").output, "Milliseconds per game minute: 2000");

    // One broadcast after each of the three changes, each seeing the new revision.
    EXPECT_EQ(broadcastRevisions_.size(), 3u);
    EXPECT_EQ(run("status").output.find("weather=cloudy") != std::string::npos, true);
}

// Each change reaches the scripts as a server event whose last value is the command's source.
TEST_F(ExecutorTest, WorldChangesReachTheScriptsWithTheCommandSource) {
    write_file(dir_ / "resources/watch/scripts.xml",
               "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    write_file(dir_ / "resources/watch/server.lua", R"(
        for _, name in ipairs({"onTimeChange", "onWeatherChange", "onMinuteDurationChange"}) do
            addEventHandler(name, root, function(...)
                print(name .. " " .. table.concat({...}, ",") .. " " .. source.name .. " " .. eventOrigin)
            end)
        end
    )");
    // The folder was written after the resource manager was built, and start finds it without a
    // refresh. Capturing begins only afterwards, so startup output is not part of the searched
    // text.
    ASSERT_TRUE(run("start watch").ok);
    ::testing::internal::CaptureStdout();
    run("time 6:07", "rcon:127.0.0.1");
    run("weather cloudy 1000", "rcon:127.0.0.1");
    // Without a source argument, run() uses "console". The duration was already 0 in the fixture,
    // so the event is raised even when the new value equals the old one.
    run("timescale 0");
    run("time 25:00");
    run("weather nowhere");
    run("timescale 3600001");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // 6:07 arrives as the numbers 6 and 7, followed by the unchanged day 3 and the source of the
    // command. For the weather, rain2 is the fixture's starting value.
    EXPECT_NE(out.find("onTimeChange 6,7,3,rcon:127.0.0.1 server server\n"), std::string::npos) << out;
    EXPECT_NE(out.find("onWeatherChange rain2,cloudy,1000,rcon:127.0.0.1 server server\n"), std::string::npos) << out;
    EXPECT_NE(out.find("onMinuteDurationChange 0,console server server\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("onTimeChange 25"), std::string::npos) << "a refused change raises nothing\n" << out;
    EXPECT_EQ(out.find("onWeatherChange rain2,nowhere"), std::string::npos) << out;
    EXPECT_EQ(out.find("onMinuteDurationChange 3600001"), std::string::npos) << out;
}

TEST_F(ExecutorTest, KickWhoseDisconnectionIsRefusedFails) {
    join(7, "Alice", serial_of(7));
    // The callback now returns false, as if the session could not be closed, and the command must
    // report that instead of "Kicked Alice.".
    disconnectAccepts_ = false;
    const AdminCommandResult result = run("kick Alice");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.output, "Player session could not be disconnected.");
}

TEST_F(ExecutorTest, QuitAndShutdownRequestTheStopAndLaterCommandsStillRun) {
    std::future<AdminCommandResult> quit = queue_.submit("console", "quit now");
    std::future<AdminCommandResult> help = queue_.submit("console", "help");
    // Both commands are in the queue before the pass starts. quit only sets the flag, so the pass
    // goes on and help still gets its answer.
    EXPECT_EQ(run_queued_admin_commands(queue_, *context_), 2u);
    EXPECT_TRUE(shutdown_);
    const AdminCommandResult quitResult = quit.get();
    EXPECT_TRUE(quitResult.ok);
    EXPECT_EQ(quitResult.output, "Server shutdown requested.");
    EXPECT_EQ(help.get().output, kHelp);

    // Cleared so that the next check proves SHUTDOWN sets the flag itself.
    shutdown_ = false;
    EXPECT_EQ(run("SHUTDOWN").output, "Server shutdown requested.");
    EXPECT_TRUE(shutdown_);
}

TEST_F(ExecutorTest, ResultsArePrintedWithTheirSourceAndEmptyOutputPrintsNothing) {
    // push() is used where no future is needed, so the printed line is the only place to see the
    // answer. All three commands run, in the order they were queued, but the blank one has an
    // empty output and leaves no line, not even a prefix.
    queue_.push("console", "quit");
    queue_.push("console", "   ");
    queue_.push("rcon:127.0.0.1", "nosuchcommand");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_queued_admin_commands(queue_, *context_), 3u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[admin:console] Server shutdown requested.\n"
                                                        "[admin:rcon:127.0.0.1] Unknown command. Type help.\n");
}

TEST_F(ExecutorTest, AThrownErrorBecomesCommandFailed) {
    join(7, "Alice", serial_of(7));
    // Replaces the recording callback after the context has been built. The exception must end as
    // an ordinary failed result with its text after "Command failed: "; if it reached the future
    // instead, get() inside run() would rethrow it.
    context_->disconnectPlayer = [](std::uint32_t, std::uint8_t, const std::string&) -> bool {
        throw std::runtime_error("peer table is gone");
    };
    const AdminCommandResult result = run("kick Alice");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.output, "Command failed: peer table is gone");
}

TEST_F(ExecutorTest, AtMostSixtyFourCommandsRunPerPass) {
    // Blank lines succeed with no output, so 70 of them test the count without filling the test
    // log.
    for (int i = 0; i < 70; ++i) queue_.push("console", "   ");
    EXPECT_EQ(run_queued_admin_commands(queue_, *context_), 64u);
    // The 70 - 64 = 6 commands over the limit stay queued and run in the next pass, so none are
    // lost.
    EXPECT_EQ(run_queued_admin_commands(queue_, *context_), 6u);
}

}  // namespace
}  // namespace QELMP::Server::Testing
