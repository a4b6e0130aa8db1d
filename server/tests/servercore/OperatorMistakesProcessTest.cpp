// An operator's mistakes through the real binary: a port another server holds, a number written
// wrong on the command line, a misspelt key or section. Each is refused or named, with the text
// that was given, instead of running on something nobody asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "servercore/ServerTestFiles.h"
#include "support/ServerProcess.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using QELMP::TestSupport::BoundPort;
using QELMP::TestSupport::first_startup_error_line;
using QELMP::TestSupport::ServerFolder;
using QELMP::TestSupport::ServerRun;

std::string held_port_reason(const std::string& port) {
    return ": port " + port + " is already in use by another process";
}

// The line number of the first line of the file that is exactly `text`.
std::string line_number_of(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line == text) return std::to_string(number);
    }
    return "?";
}

// A second server on the ports of one that runs fails at that port's step, and says which port
// and why: the ports are bound exclusively, so the two never share one.
TEST(OperatorMistakes, ASecondServerOnAPortInUseEndsWithThatStepsCodeAndNamesThePort) {
    ServerFolder first;
    first.write_config("[rcon]\nenabled = true\n");
    QELMP::TestSupport::ServerSession running = first.start({"--config", first.config_path()});
    ASSERT_TRUE(running.wait_until_ready()) << running.output();

    ServerFolder sameHttp;
    sameHttp.httpPort = first.httpPort;
    sameHttp.write_config();
    const ServerRun http = sameHttp.run({"--config", sameHttp.config_path()});
    EXPECT_EQ(http.exitCode, 6) << http.out << http.err;
    const std::string httpPort = std::to_string(first.httpPort);
    EXPECT_EQ(first_startup_error_line(http),
              "[http] bind failed address=127.0.0.1 port=" + httpPort + held_port_reason(httpPort));

    ServerFolder sameConsole;
    sameConsole.rconPort = first.rconPort;
    sameConsole.write_config("[rcon]\nenabled = true\n");
    const ServerRun rcon = sameConsole.run({"--config", sameConsole.config_path()});
    EXPECT_EQ(rcon.exitCode, 8) << rcon.out << rcon.err;
    const std::string rconPort = std::to_string(first.rconPort);
    EXPECT_EQ(first_startup_error_line(rcon),
              "[rcon] bind failed address=127.0.0.1 port=" + rconPort + held_port_reason(rconPort));

    const ServerRun end = running.quit();
    EXPECT_EQ(end.exitCode, 0) << end.out << end.err;
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string line;  // the first error line, or for the check a line of its output
    bool inOutput;     // `line` is among the check's output lines rather than the first error line
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTable : public ::testing::TestWithParam<CommandLineCase> {};

// Numbers are checked as written, before any narrowing, and a refusal echoes the text given;
// what start-up passes over in silence, the check names.
TEST_P(CommandLineTable, RefusesOrNamesWhatWasWritten) {
    const CommandLineCase& c = GetParam();
    ServerFolder folder;
    folder.write_config();
    std::vector<std::string> args = {"--config", folder.config_path()};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    const ServerRun run = folder.run(args);
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    if (c.inOutput) {
        EXPECT_THAT(run.out_lines(), ::testing::Contains(c.line)) << run.out;
    } else {
        EXPECT_EQ(first_startup_error_line(run), c.line) << run.err;
    }
    EXPECT_THAT(run.out, Not(HasSubstr("Administration console ready."))) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTable,
    ::testing::Values(
        // 2^32 + 1 would narrow to 1 player.
        CommandLineCase{"MaxPlayersAbove32Bits",
                        {"--max-players", "4294967297"},
                        1,
                        "Invalid --max-players: 4294967297 (1 to 1024)",
                        false},
        CommandLineCase{
            "HttpPortAbove32Bits", {"--http-port", "4294967297"}, 1, "Invalid --http-port: 4294967297", false},
        CommandLineCase{"RunMsAbove32Bits", {"--run-ms", "4294967297"}, 1, "Invalid --run-ms: 4294967297", false},
        CommandLineCase{"PortWithoutDigits", {"--port", "abc"}, 1, "Invalid --port: abc", false},
        CommandLineCase{"PortWithTrailingText", {"--port", "7000x"}, 1, "Invalid --port: 7000x", false},
        CommandLineCase{
            "SyncDistanceWithoutDigits", {"--sync-distance", "far"}, 1, "Invalid --sync-distance: far", false},
        // The check refuses what start-up refuses, with the same line and code.
        CommandLineCase{
            "CheckOfAPortWithTrailingText", {"--check-config", "--port", "7000x"}, 1, "Invalid --port: 7000x", false},
        CommandLineCase{"JoinedForm",
                        {"--check-config", "--port=7000"},
                        2,
                        "command line: unknown argument \"--port=7000\" is ignored; did you mean --port 7000?",
                        true},
        CommandLineCase{"ShortForm",
                        {"--check-config", "-h"},
                        2,
                        "command line: unknown argument \"-h\" is ignored; did you mean --help?",
                        true},
        CommandLineCase{"TrailingOption",
                        {"--check-config", "--max-players"},
                        2,
                        "command line: --max-players is the last argument and has no value; it is ignored",
                        true}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

struct ConfigCheckCase {
    const char* name;
    std::string extraConfig;
    int exitCode;
    // The lines the check must print, given the configuration file's path.
    std::function<std::vector<std::string>(const std::string&)> outLines;
    std::string firstErrorLine;
};

void PrintTo(const ConfigCheckCase& c, std::ostream* os) { *os << c.name; }

class ConfigCheck : public ::testing::TestWithParam<ConfigCheckCase> {};

TEST_P(ConfigCheck, NamesWhatTheLoaderPassesOverAndBindsNothing) {
    const ConfigCheckCase& c = GetParam();
    ServerFolder folder;
    // The server's own ports are held: the check must not need them.
    BoundPort game(SOCK_DGRAM), http(SOCK_STREAM);
    folder.gamePort = game.port();
    folder.httpPort = http.port();
    const std::string path = folder.write_config(c.extraConfig);
    const ServerRun run = folder.run({"--check-config", "--config", path});
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    for (const std::string& line : c.outLines(path)) EXPECT_THAT(run.out_lines(), ::testing::Contains(line)) << run.out;
    EXPECT_EQ(run.err_lines().empty() ? "" : run.err_lines().front(), c.firstErrorLine) << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("listening")));
    EXPECT_FALSE(std::filesystem::exists(folder.dir() / "server-listing.key")) << "the check wrote a key file";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigCheck,
    ::testing::Values(
        ConfigCheckCase{"CleanFile", "", 0,
                        [](const std::string& path) {
                            return std::vector<std::string>{
                                "Configuration check: " + path,
                                "differs from its default: server.name = Test Server (default Velmar Remake "
                                "Multiplayer)",
                                "differs from its default: rcon.enabled = false (default true)",
                                "Configuration check: OK"};
                        },
                        ""},
        ConfigCheckCase{"MisspeltKey", "[server]\nmaxPlayer = 8\n", 2,
                        [](const std::string& path) {
                            return std::vector<std::string>{
                                "line " + line_number_of(path, "maxPlayer = 8") +
                                    ": unknown key server.maxPlayer is ignored; did you mean server.maxPlayers?",
                                "Configuration check: the file loads, but 1 name(s) above are not known and are "
                                "ignored"};
                        },
                        ""},
        ConfigCheckCase{"MisspeltSection", "[sever]\nbind = 127.0.0.1\nport = 17777\n", 2,
                        [](const std::string& path) {
                            return std::vector<std::string>{
                                "line " + line_number_of(path, "[sever]") +
                                    ": unknown section [sever], its keys are ignored; did you mean [server]?",
                                "Configuration check: the file loads, but 1 name(s) above are not known and are "
                                "ignored"};
                        },
                        ""},
        ConfigCheckCase{"KeyUnderTheWrongSection", "[server]\nweather = rain\n", 2,
                        [](const std::string& path) {
                            return std::vector<std::string>{"line " + line_number_of(path, "weather = rain") +
                                                            ": unknown key server.weather is ignored; did you mean "
                                                            "world.weather?"};
                        },
                        ""},
        // A bad value fails as start-up fails: its line on standard error and exit code 1.
        ConfigCheckCase{"BadValue", "[server]\nmaxPlayers = many\n", 1,
                        [](const std::string&) { return std::vector<std::string>{}; },
                        "Server configuration failed: Invalid numeric value for server.maxPlayers"}),
    [](const ::testing::TestParamInfo<ConfigCheckCase>& info) { return std::string(info.param.name); });

// A file a setting names that is a device, and lines or names past their bounds, are refused by
// the check and by start-up alike, at once and with the line they are on.
TEST(OperatorMistakes, DeviceFilesAndOverLongLinesAndNamesAreRefusedWithTheirLine) {
    struct Case {
        std::string extraConfig;
        std::string badLine;  // the line the message names, empty when none
        std::string error;    // "{line}" stands for that line's number
    };
    const std::string longKey(1 << 20, 'k');
    const std::string nameOf200(200, 'n');
    for (const Case& c : {
             Case{"[metrics]\ntokenFile = /dev/zero\n", "",
                  "Server configuration failed: metrics.tokenFile is not a regular file: /dev/zero"},
             Case{"[rcon]\nenabled = true\nkeyFile = /dev/zero\n", "",
                  "Server configuration failed: rcon.keyFile is not a regular file: /dev/zero"},
             Case{"[server]\n" + longKey + " = 1\n", longKey + " = 1",
                  "Server configuration failed: Line longer than 8192 bytes at line {line}"},
             Case{"[server]\n" + nameOf200 + " = 1\n", nameOf200 + " = 1",
                  "Server configuration failed: Key name longer than 128 bytes at line {line}"},
             Case{"[" + nameOf200 + "]\n", "[" + nameOf200 + "]",
                  "Server configuration failed: Section name longer than 128 bytes at line {line}"},
         }) {
        ServerFolder folder;
        const std::string path = folder.write_config(c.extraConfig);
        std::string error = c.error;
        if (const std::size_t at = error.find("{line}"); at != std::string::npos)
            error.replace(at, 6, line_number_of(path, c.badLine));
        for (const bool check : {true, false}) {
            SCOPED_TRACE(error + (check ? " (check)" : " (start)"));
            std::vector<std::string> arguments{"--config", path};
            if (check) arguments.insert(arguments.begin(), "--check-config");
            const ServerRun run = folder.run(arguments);
            ASSERT_FALSE(run.timedOut);
            EXPECT_EQ(run.exitCode, 1) << run.out << run.err.substr(0, 4096);
            EXPECT_EQ(first_startup_error_line(run), error) << run.err.substr(0, 4096);
        }
    }
    // The server's own config is no device either.
    ServerFolder folder;
    const ServerRun run = folder.run({"--check-config", "--config", "/dev/zero"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(first_startup_error_line(run), "Server configuration failed: Line longer than 8192 bytes at line 1");
}

}  // namespace
