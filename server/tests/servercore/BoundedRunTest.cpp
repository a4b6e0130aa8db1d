// Whole runs of the real binary: a bounded run ("--run-ms") and a run ended by "quit" on the
// console print the start-up and shutdown lines in order and exit with code 0.
#include <gtest/gtest.h>

#include <chrono>

#include "servercore/ServerTestFiles.h"
#include "support/EnetLoopback.h"

namespace {

using QELMP::TestSupport::ServerFolder;
using QELMP::TestSupport::ServerRun;
using QELMP::TestSupport::ServerSession;

// Round brackets matter: they ask for 60 copies of '=', where braces would build a string of two
// characters.
const std::string kRule(60, '=');

// Beginnings of the shutdown lines in the order they must appear. Both the bounded run and the run
// ended by "quit" are held to this one list.
const std::vector<std::string> kShutdownLines = {
    "Server shutdown: notifying resources",           "Server shutdown: stopping RCON",
    "Server shutdown: stopping official service",     "Server shutdown: stopping voice relay",
    "Server shutdown: stopping resource HTTP server", "Server shutdown: stopping Lua resources",
    "Server shutdown: destroying ENet host",          "Server shutdown complete",
};

// Index of the first line at or after `from` that begins with `prefix`, or npos.
std::size_t find_line(const std::vector<std::string>& lines, const std::string& prefix, std::size_t from = 0) {
    // rfind with position 0 can match at the start of the line and nowhere else, which makes it a
    // test for a prefix. A `from` past the last line skips the loop and gives npos.
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) return i;
    }
    return std::string::npos;
}

// Every expected line appears, in this order.
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    // `at` is where the next search begins. After a match at index 4 it becomes 5, so one line
    // cannot serve two expected entries, and other lines may stand between them.
    std::size_t at = 0;
    for (const std::string& line : expected) {
        const std::size_t found = find_line(lines, line, at);
        // The check has to leave the function on a miss: npos + 1 wraps to 0, and the next search
        // would start again from the top.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
        at = found + 1;
    }
}

// The line with the values in effect. It is empty when the server never printed one, so a search
// in it fails instead of reading past the list.
std::string banner_line(const ServerRun& run) {
    const auto lines = run.out_lines();
    const std::size_t i = find_line(lines, "Server '");
    return i == std::string::npos ? std::string() : lines[i];
}

// Checks the frame around the banner by position, then the rest of the output by order.
TEST(BoundedRun, PrintsBannerSummaryAndShutdownInOrderAndExitsZero) {
    ServerFolder folder;
    folder.write_config();
    // The measured time covers start-up and shutdown as well as the 300 ms run, so it can be
    // checked from below but not from above.
    const auto begin = std::chrono::steady_clock::now();
    const auto run = folder.run({"--config", folder.config_path(), "--run-ms", "300"});
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));

    const auto lines = run.out_lines();
    const std::size_t banner = find_line(lines, " QEL: Multiplayer Dedicated Server");
    ASSERT_NE(banner, std::string::npos) << run.out;
    // The index is unsigned, so with fewer than two lines in front banner - 2 would wrap to a huge
    // number.
    ASSERT_GE(banner, 2u);
    EXPECT_EQ(lines[banner - 2], "");
    EXPECT_EQ(lines[banner - 1], kRule);
    EXPECT_EQ(lines[banner + 1], kRule);
    // The whole line is compared, so a changed default or a new field in the banner fails here.
    // The port is the one this folder was given.
    EXPECT_EQ(lines[banner + 2], "Server 'Test Server' listening on 127.0.0.1:" + std::to_string(folder.gamePort) +
                                     " maxPlayers=500 tickrate=30 syncDistance=15000 resources=1");

    // Each entry is matched as a prefix. Some stop right after "memory=" or "catalog=", which
    // leaves the value that follows unchecked.
    std::vector<std::string> expected = {
        "Monster/NPC navigation: disabled (open-world compatibility mode)",
        "[resources] START name=demo memory=",
        "[http] listening address=127.0.0.1 port=" + std::to_string(folder.httpPort) + " catalog=",
        " QEL: Multiplayer Dedicated Server",
        "Voice relay: listening on 127.0.0.1:" + std::to_string(folder.voicePort) + " codec=Opus transport=zpl-c/enet",
        "[npc-combat] Server projectile collisions:",
        "[rcon] disabled",
        "Administration console disabled for bounded headless run.",
        "Magic replication: disabled catalog=3 hash=674149A3 projectileTickrate=30",
        "Ranged replication: enabled projectileTickrate=30 maxShotsPerSecond=8 developmentAmmo=disabled",
        "Traffic protection: perIpConnections=32 attemptsPerMinute=120 preAuthPps=12 authPps=240 "
        "authBytesPerSecond=524288 invalidPerMinute=16 blockSeconds=120",
        "Administration console ready. Type 'help' to list commands.",
    };
    // Start-up and shutdown lines are joined into one list, so a single pass also proves that no
    // shutdown step is matched before the console was ready.
    expected.insert(expected.end(), kShutdownLines.begin(), kShutdownLines.end());
    expect_in_order(lines, expected);
    // The ordered search would accept further output after the last entry; this does not.
    EXPECT_EQ(lines.back(), "Server shutdown complete");
}

// Without --run-ms the server runs until the console line "quit" ends it, and it must then take
// the same shutdown path as the bounded run.
TEST(ConsoleRun, QuitOnStandardInputShutsDownWithExitCodeZero) {
    ServerFolder folder;
    folder.write_config();
    const auto run = folder.run({"--config", folder.config_path()}, std::chrono::seconds(20), "quit\n");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto lines = run.out_lines();
    // This notice belongs to bounded runs, where the test above expects it.
    EXPECT_EQ(find_line(lines, "Administration console disabled"), std::string::npos);
    std::vector<std::string> expected = {"Administration console ready. Type 'help' to list commands.",
                                         "[admin:console] Server shutdown requested."};
    expected.insert(expected.end(), kShutdownLines.begin(), kShutdownLines.end());
    expect_in_order(lines, expected);
}

// One row of the table: extra command-line arguments and the piece of the banner they should lead
// to.
struct BannerCase {
    const char* name;
    std::vector<std::string> args;
    std::string expectedPart;  // with {game} for the configured game port
};

// GoogleTest finds this by its name and argument type, and then prints the case's name in place of
// the raw struct.
void PrintTo(const BannerCase& c, std::ostream* os) { *os << c.name; }

class BannerOverride : public ::testing::TestWithParam<BannerCase> {};

// Starts a server with the row's arguments added to the usual config, and looks for the expected
// piece in the banner line.
TEST_P(BannerOverride, ShowsTheValueInEffect) {
    const BannerCase& c = GetParam();
    ServerFolder folder;
    folder.write_config();
    std::vector<std::string> args = {"--config", folder.config_path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // "quit" ends the run once the banner is out.
    const auto run = folder.run(args, std::chrono::seconds(60), "quit\n");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::string expected = c.expectedPart;
    // The port is known once the folder exists, after the table was built, so the six characters
    // of "{game}" are swapped for it here. Rows without the mark are left as they are.
    const auto at = expected.find("{game}");
    if (at != std::string::npos) expected.replace(at, 6, std::to_string(folder.gamePort));
    EXPECT_NE(banner_line(run).find(expected), std::string::npos) << banner_line(run);
}

// The sync distance is held between 500 and 200000: 100 and -1 become 500, 999999 becomes 200000,
// and 20000 passes through. The spaces around each piece keep " syncDistance=500 " from matching
// 5000. The last argument names each test after its row, so names must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, BannerOverride,
    ::testing::Values(BannerCase{"SyncDistanceBelowRange", {"--sync-distance", "100"}, " syncDistance=500 "},
                      BannerCase{"SyncDistanceNegative", {"--sync-distance", "-1"}, " syncDistance=500 "},
                      BannerCase{"SyncDistanceAboveRange", {"--sync-distance", "999999"}, " syncDistance=200000 "},
                      BannerCase{"SyncDistanceInRange", {"--sync-distance", "20000"}, " syncDistance=20000 "},
                      BannerCase{"MaxPlayers", {"--max-players", "7"}, ":{game} maxPlayers=7 "},
                      BannerCase{"MaxPlayersAtCapacity", {"--max-players", "1024"}, ":{game} maxPlayers=1024 "}),
    [](const ::testing::TestParamInfo<BannerCase>& info) { return std::string(info.param.name); });

TEST(HttpPortOverride, ReplacesTheConfiguredPort) {
    ServerFolder folder;
    folder.write_config();
    // A stream socket type is asked for because HTTP runs over TCP.
    const std::uint16_t port = QELMP::TestSupport::free_port(SOCK_STREAM);
    const auto run = folder.run({"--config", folder.config_path(), "--http-port", std::to_string(port)},
                                std::chrono::seconds(60), "quit\n");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The space after the port closes the number, so a longer port that begins with the same
    // digits does not match.
    EXPECT_NE(run.out.find("[http] listening address=127.0.0.1 port=" + std::to_string(port) + " "), std::string::npos)
        << run.out;
}

}  // namespace

namespace {

// A real ENet client against the running server: the main loop hands the game host's events to
// the receive path, which rejects a packet of another protocol version.
TEST(GameHost, MainLoopHandsClientPacketsToTheReceivePath) {
    ServerFolder folder;
    folder.write_config();
    // The client may connect only once the server reports ready, which the next line waits for.
    ServerSession server = folder.start({"--config", folder.config_path()});
    ASSERT_TRUE(server.wait_until_ready()) << server.output();

    QELMP::TestNet::RawClient client(folder.gamePort);
    // ENet makes progress only while it is serviced, so the client is pumped until it is connected
    // or the wait runs out.
    const bool connected =
        QELMP::TestNet::pump_until([&] { client.service(5); }, [&] { return client.connected; }, 5000);
    // A failed connection is not asserted yet: the server is shut down first, and its full output
    // can then go into the failure message.
    if (connected) {
        client.send(QELMP::TestNet::game_packet(3, 67, 41));
        QELMP::TestNet::pump_until([&] { client.service(5); }, [&] { return client.disconnected; }, 5000);
    }
    const ServerRun run = server.quit();
    ASSERT_TRUE(connected) << run.out << run.err;
    EXPECT_TRUE(client.disconnected);
    // The reject must be the one packet received. Indexing the list below relies on this check
    // ending the test when the list is empty.
    ASSERT_EQ(client.packets.size(), 1u);
    EXPECT_EQ(client.packets[0].bytes.size(), 169u);
    EXPECT_EQ(client.packets[0].bytes[6], 37);  // reject
    EXPECT_EQ(client.packets[0].bytes[7], 1);   // client incompatible
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

}  // namespace
