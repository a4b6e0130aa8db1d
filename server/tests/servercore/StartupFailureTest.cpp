// Start-up failures through the real binary: each failing step ends the process with its exit
// code, and its own message is the first line on standard error.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "servercore/ServerTestFiles.h"

namespace {

using QELMP::TestSupport::BoundPort;
using QELMP::TestSupport::ServerFolder;
using QELMP::TestSupport::write_file;

// Runs the server binary once for each row of a table of broken set-ups and compares its exit code
// and first error line with the row. A row's prepare comes first and may write files, hold ports
// or change the folder's port fields; the configuration is then written from those fields, the
// server runs, and firstErrorLine builds the expected text from the same folder. The held sockets
// belong to the test body, so their ports stay taken throughout the run. A separate test at the
// end checks that a late failure also stops what earlier steps had started.
struct FailureCase {
    // Also becomes part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Prepares the folder (files, held ports) and returns the extra command-line arguments.
    std::function<std::vector<std::string>(ServerFolder&, std::vector<std::unique_ptr<BoundPort>>&)> prepare;
    // Appended to the base configuration, where later entries win: "[server]\nport = 0" replaces
    // the folder's game port.
    std::string extraConfig;
    int exitCode;
    // A function and not a string, because paths and port numbers are known only once the folder
    // exists and prepare has run.
    std::function<std::string(const ServerFolder&)> firstErrorLine;
};

// GoogleTest finds this by argument-dependent lookup; without it, a failing row would be printed
// as the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The table is built when the tests are registered, before any folder exists. The lambdas
// therefore capture nothing and get the folder as an argument.
std::vector<FailureCase> failure_cases() {
    using Ports = std::vector<std::unique_ptr<BoundPort>>;
    auto none = [](ServerFolder&, Ports&) { return std::vector<std::string>{}; };
    return {
        {"MissingConfigFile",
         [](ServerFolder& f, Ports&) {
             // The only row with its own "--config": the test body then adds none, and the
             // serverconf.cfg it still writes is not the file named to the server.
             return std::vector<std::string>{"--config", (f.dir() / "missing.cfg").string()};
         },
         "", 1,
         [](const ServerFolder& f) {
             return "Server configuration failed: Cannot open server config: " + (f.dir() / "missing.cfg").string();
         }},
        {"BadConfigValue", none, "[server]\nport = 0\n", 1,
         [](const ServerFolder&) {
             return std::string("Server configuration failed: Invalid numeric value for server.port");
         }},
        {"NavigationBeforeHttpPort",
         [](ServerFolder& f, Ports&) {
             write_file(f.dir() / "nav.json", "");
             // Two faults at once, an empty map file and a port that is no number. Expecting the
             // navigation message pins down which of them is reported first.
             return std::vector<std::string>{"--http-port", "abc"};
         },
         "[navigation]\nenabled = true\nmainMapFile = nav.json\n", 1,
         [](const ServerFolder& f) {
             return "Monster/NPC navigation failed: navigation artifact size is invalid (" +
                    (f.dir() / "nav.json").string() + ")";
         }},
        // Each number is checked as written, and a refusal names the text that was given.
        {"HttpPortAboveRange",
         [](ServerFolder&, Ports&) {
             // One above the largest port, 65535; cut down to 16 bits it would become 0.
             return std::vector<std::string>{"--http-port", "65536"};
         },
         "", 1, [](const ServerFolder&) { return std::string("Invalid --http-port: 65536"); }},
        {"HttpPortNegative",
         [](ServerFolder&, Ports&) {
             return std::vector<std::string>{"--http-port", "-5"};
         },
         "", 1, [](const ServerFolder&) { return std::string("Invalid --http-port: -5"); }},
        // The game port and the player count take the ranges of their settings in the file.
        {"GamePortAboveRange",
         [](ServerFolder&, Ports&) {
             // Cut down to 16 bits this would be 4464, a usable port, so the check has to see the
             // full number.
             return std::vector<std::string>{"--port", "70000"};
         },
         "", 1, [](const ServerFolder&) { return std::string("Invalid --port: 70000"); }},
        // The value after "--port" is read whatever it is: here the next option's name.
        {"GamePortFollowedByOption",
         [](ServerFolder&, Ports&) {
             return std::vector<std::string>{"--port", "--run-ms", "1"};
         },
         "", 1, [](const ServerFolder&) { return std::string("Invalid --port: --run-ms"); }},
        {"MaxPlayersNegative",
         [](ServerFolder&, Ports&) {
             return std::vector<std::string>{"--max-players", "-1"};
         },
         "", 1, [](const ServerFolder&) { return std::string("Invalid --max-players: -1 (1 to 1024)"); }},
        {"MaxPlayersAboveCapacity",
         [](ServerFolder&, Ports&) {
             // One above the limit of 1024, to test the edge itself.
             return std::vector<std::string>{"--max-players", "1025"};
         },
         "", 1, [](const ServerFolder&) { return std::string("Invalid --max-players: 1025 (1 to 1024)"); }},
        {"ConfiguredMaxPlayersAboveCapacity", none, "[server]\nmaxPlayers = 2000\n", 1,
         [](const ServerFolder&) {
             // The same limit reached through the file: the message names the setting, not the
             // command-line option.
             return std::string(
                 "Server configuration failed: server.maxPlayers 2000 is above the 1024 players this server can admit");
         }},
        {"Ipv6BindAddress", none, "[server]\nbind = ::1\n", 3,
         [](const ServerFolder&) { return std::string("Cannot resolve bind address: ::1"); }},
        {"GamePortTaken",
         [](ServerFolder& f, Ports& held) {
             // Stored in the caller's list because a local BoundPort would close its socket on
             // return and free the port before the server starts.
             held.push_back(std::make_unique<BoundPort>(SOCK_DGRAM));
             // Replaces the port the folder had chosen, so that the configuration, the argument
             // and the expected message all carry the held one.
             f.gamePort = held.back()->port();
             return std::vector<std::string>{"--port", std::to_string(f.gamePort)};
         },
         "", 4,
         [](const ServerFolder& f) {
             return "enet_host_create failed on port " + std::to_string(f.gamePort) + ": port " +
                    std::to_string(f.gamePort) + " is already in use by another process";
         }},
        {"ResourceNotFound", none, "[resources]\nautostart = demo, nope\n", 5,
         [](const ServerFolder&) {
             // "demo" exists in every ServerFolder, so the message has to name only the second
             // entry of the list.
             return std::string("[resources] START FAILED: Autostart resource not found: nope");
         }},
        {"AutostartFolderWithoutManifest",
         [](ServerFolder& f, Ports&) {
             // Creates the folder but no scripts.xml; the expected line is the one for an unknown
             // resource plus the reason in brackets.
             std::filesystem::create_directories(f.dir() / "resources/nomanifest");
             return std::vector<std::string>{};
         },
         "[resources]\nautostart = demo, nomanifest\n", 5,
         [](const ServerFolder& f) {
             return "[resources] START FAILED: Autostart resource not found: nomanifest (the folder " +
                    (f.dir() / "resources/nomanifest").string() + " has no scripts.xml)";
         }},
        {"BadListingKeyFile",
         [](ServerFolder& f, Ports&) {
             write_file(f.dir() / "server-listing.key", "not a key\n");
             return std::vector<std::string>{};
         },
         "", 6,
         [](const ServerFolder&) {
             return std::string("Server identity startup failed: Server listing key file is invalid");
         }},
        {"HttpPortTaken",
         [](ServerFolder& f, Ports& held) {
             held.push_back(std::make_unique<BoundPort>(SOCK_STREAM));
             f.httpPort = held.back()->port();
             return std::vector<std::string>{"--http-port", std::to_string(f.httpPort)};
         },
         "", 6,
         [](const ServerFolder& f) {
             return "[http] bind failed address=127.0.0.1 port=" + std::to_string(f.httpPort) + ": port " +
                    std::to_string(f.httpPort) + " is already in use by another process";
         }},
        {"ExternalHttpWithoutBaseUrl", none, "[http]\nmode = external\n", 6,
         [](const ServerFolder&) { return std::string("[http] external mode requires publicBaseUrl"); }},
        {"CorruptBanFile",
         [](ServerFolder& f, Ports&) {
             // An object that is opened and never closed, so parsing fails.
             write_file(f.dir() / "bans.json", "{");
             return std::vector<std::string>{};
         },
         "", 7,
         [](const ServerFolder&) { return std::string("Ban database startup failed: ban file is not valid JSON"); }},
        {"VoicePortTaken",
         [](ServerFolder& f, Ports& held) {
             held.push_back(std::make_unique<BoundPort>(SOCK_DGRAM));
             // No argument is needed: write_config runs after prepare and puts this port into the
             // [voice] section.
             f.voicePort = held.back()->port();
             return std::vector<std::string>{};
         },
         "", 7,
         [](const ServerFolder& f) {
             return "Voice relay failed to bind 127.0.0.1:" + std::to_string(f.voicePort) + ": port " +
                    std::to_string(f.voicePort) + " is already in use by another process";
         }},
        {"BadRconKey",
         [](ServerFolder& f, Ports&) {
             // All 63 characters are valid hexadecimal digits, so only the length is wrong, by
             // one. The row also has to turn RCON on, since the base configuration turns it off.
             write_file(f.dir() / "rcon.key", std::string(63, 'a') + "\n");
             return std::vector<std::string>{};
         },
         "[rcon]\nenabled = true\n", 8,
         [](const ServerFolder&) {
             return std::string("[rcon] key error: RCON key must contain exactly 64 hexadecimal characters");
         }},
        // The figures off loopback need a token; an unreadable or empty token file stops the start.
        {"RemoteMetricsWithoutToken", none, "[metrics]\nbind = 0.0.0.0\n", 1,
         [](const ServerFolder&) {
             return std::string("Server configuration failed: Remote metrics bind requires metrics.tokenFile");
         }},
        {"EmptyMetricsToken",
         [](ServerFolder& f, Ports&) {
             // The file has two bytes, a space and a newline, and must still count as empty. The
             // setting gives a relative name, while the message shows the full path in the folder.
             write_file(f.dir() / "metrics.token", " \n");
             return std::vector<std::string>{};
         },
         "[metrics]\ntokenFile = metrics.token\n", 8,
         [](const ServerFolder& f) {
             return "[metrics] token error: metrics token file is empty: " + (f.dir() / "metrics.token").string();
         }},
        {"MetricsPortTaken",
         [](ServerFolder& f, Ports& held) {
             held.push_back(std::make_unique<BoundPort>(SOCK_STREAM));
             f.metricsPort = held.back()->port();
             return std::vector<std::string>{};
         },
         "", 8,
         [](const ServerFolder& f) {
             return "[metrics] bind failed address=127.0.0.1 port=" + std::to_string(f.metricsPort) + ": port " +
                    std::to_string(f.metricsPort) + " is already in use by another process";
         }},
    };
}

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, EndsWithTheStepsExitCodeAndMessage) {
    const FailureCase& c = GetParam();
    ServerFolder folder;
    std::vector<std::unique_ptr<BoundPort>> held;
    // Must run before write_config, which copies the port fields that prepare may have changed.
    std::vector<std::string> extra = c.prepare(folder, held);
    folder.write_config(c.extraConfig);
    std::vector<std::string> args;
    // A row that gives {"--port", "70000"} runs as --config <path> --port 70000.
    if (std::find(extra.begin(), extra.end(), "--config") == extra.end()) args = {"--config", folder.config_path()};
    args.insert(args.end(), extra.begin(), extra.end());

    const auto run = folder.run(args);
    // A server that starts in spite of the fault would keep running, and shows up here as a
    // time-out.
    ASSERT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    // The whole line is compared, so extra text before or after the message fails too. With no
    // line of the start-up's own, the helper returns an empty string, which matches no row.
    EXPECT_EQ(QELMP::TestSupport::first_startup_error_line(run), c.firstErrorLine(folder)) << run.err;
    EXPECT_EQ(run.out.find("Server shutdown complete"), std::string::npos);
}

// The rows run under names such as
// Table/StartupFailure.EndsWithTheStepsExitCodeAndMessage/MissingConfigFile.
INSTANTIATE_TEST_SUITE_P(Table, StartupFailure, ::testing::ValuesIn(failure_cases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

// A step that fails after the resources and the HTTP server started stops them again.
TEST(StartupFailureStops, WhatEarlierStepsStarted) {
    ServerFolder folder;
    // Holds its port until the test ends, so the voice relay's bind fails while the server runs.
    BoundPort voice(SOCK_DGRAM);
    // Has to be set before write_config, or the server would be given the free port chosen by the
    // folder.
    folder.voicePort = voice.port();
    folder.write_config();
    const auto run = folder.run({"--config", folder.config_path()});
    ASSERT_EQ(run.exitCode, 7) << run.out << run.err;
    const auto started = run.out.find("[http] listening address=127.0.0.1");
    const auto stopped = run.out.find("[resources] STOP name=demo");
    // Without this line the failure would have come before the HTTP server was up, and the test
    // would show nothing about stopping it.
    ASSERT_NE(started, std::string::npos) << run.out;
    // Needed beside the comparison below: a missing STOP line gives npos, which is larger than any
    // position and would pass as "later".
    EXPECT_NE(stopped, std::string::npos) << run.out;
    EXPECT_LT(started, stopped);
}

}  // namespace
