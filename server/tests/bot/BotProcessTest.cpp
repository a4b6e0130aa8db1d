// qelmp-bot against the server binary: the bot joins, keeps moving, acknowledges what the server
// asks of a client and carries events and chat both ways; its key file makes it the same player
// again; refusals and commands it cannot carry out end it with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "admission/AdmissionTestSupport.h"
#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "support/TestClient.h"
#include "tts/StandInWorker.h"

namespace QELMP::Test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Join and spawn, a teleport on request, an echo of every value, a custom key, a dimension change.
constexpr const char* kGameMode = R"lua(
addEventHandler("onResourceStart", root, function()
    print("KEY " .. tostring(registerKeyDefinition("gate", {name = "Gate key"})))
end)
addEventHandler("onPlayerJoin", root, function(player)
    print("JOIN " .. getPlayerName(player) .. " " .. getPlayerSerial(player))
    spawnPlayer(player, 5, 5, 0, 90)
end)
addEventHandler("onPlayerSpawn", root, function(player, x, y, z, yaw)
    print(string.format("SPAWN %s %.1f %.1f %.1f %.0f", getPlayerName(player), x, y, z, yaw))
end)
addEventHandler("onPlayerTeleport", root, function(player, x, y, z, yaw)
    print(string.format("TELEPORT %s %.1f %.1f %.1f %.0f", getPlayerName(player), x, y, z, yaw))
end)
addEventHandler("onPlayerKeyDefinitionReady", root, function(player, key)
    print("KEY READY " .. getPlayerName(player) .. " " .. key)
end)
addEvent("demo:teleport", true)
addEventHandler("demo:teleport", root, function(player) setPlayerPosition(player, 8, 2, 0, 180) end)
addEvent("demo:dimension", true)
addEventHandler("demo:dimension", root, function(player) print("DIMENSION " .. tostring(setPlayerDimension(player, 4))) end)
addEvent("demo:where", true)
addEventHandler("demo:where", root, function(player)
    local at = getPlayerPosition(player)
    print(string.format("WHERE %s %.1f %.1f", getPlayerName(player), at.x, at.y))
end)
local speaker
addEvent("demo:speak", true)
addEventHandler("demo:speak", root, function(player)
    speaker = player
    print("GENERATE " .. tostring(generateTts("hello [size:20000]", {engine = "chatterbox_v3", language = "en"})))
end)
addEventHandler("onTtsReady", root, function(job) print("PLAY " .. tostring(playTts(job, {players = {speaker}}))) end)
addEventHandler("onTtsPlaybackStateChange", root, function(id, note) print("PLAYBACK " .. id .. " " .. note.state) end)
addEvent("demo:echo", true)
addEventHandler("demo:echo", root, function(player, ...)
    local kinds = {}
    for i = 1, select("#", ...) do kinds[#kinds + 1] = type((select(i, ...))) end
    print("ECHO " .. table.concat(kinds, ","))
    triggerClientEvent(player, "demo:echoed", player, ...)
end)
)lua";

// Runs one server process in a scratch folder and any number of bot processes against it. A test
// calls start() first, then bot(), and drives each bot by writing script lines to its console.
// Checks read the output of both sides: the bot prints what reached the client, and the demo
// script prints what the server saw.
class BotProcess : public ::testing::Test {
protected:
    // The server process is created last, because the resources, listing key, ban cache and
    // configuration must be on disk before it starts. extra_config is appended straight after the
    // [resources] lines, so it has to open with a section header of its own, as "[testing]" does
    // below.
    void start(const std::string& extra_config = "") {
        const fs::path shipped = fs::path(QELMP_TEST_SOURCE_DIR) / ".." / "resources" / "chat";
        // The copy creates the chat folder but not its parent, so the scratch folder must already
        // contain "resources".
        fs::copy(shipped, folder.dir() / "resources" / "chat", fs::copy_options::recursive);
        TestSupport::write_file(folder.dir() / "resources/demo/scripts.xml",
                                "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
        TestSupport::write_file(folder.dir() / "resources/demo/server.lua", kGameMode);
        std::ofstream(folder.dir() / "server-listing.key") << kAdmissionListingKey << "\n";
        // The ban cache is seeded with the same key that was just written to the listing key file,
        // so the two agree when the server reads them.
        seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(), kAdmissionListingKey);
        folder.write_config("[resources]\nautostart = chat, demo\n" + extra_config);
        server = std::make_unique<ServerChild>(QELMP_SERVER_BINARY,
                                               std::vector<std::string>{"--config", folder.config_path()},
                                               folder.dir().string());
        // Bots are started after this returns, so they do not meet a server that is still
        // starting. On a failure the message carries everything the server has printed.
        ASSERT_TRUE(server->wait_for_output("Administration console ready.", 30s)) << server->output();
    }

    void TearDown() override {
        // The server is null in a test that did not call start(), such as the resource test
        // runner's below, which leaves the server to the runner.
        if (!server) return;
        server->console("quit");
        // Every test that started a server thereby also checks that "quit" ends it within 30
        // seconds with exit code 0.
        EXPECT_EQ(server->wait(30s), 0) << server->output();
    }

    // A bot process reading its script from standard input.
    std::unique_ptr<ServerChild> bot(std::vector<std::string> args) {
        // The port goes in front of the test's own arguments, so a case can add another --port
        // behind it; the "Nobody" case does this with 0 and expects that value to be refused.
        args.insert(args.begin(), {"--port", std::to_string(folder.gamePort)});
        return std::make_unique<ServerChild>(QELMP_BOT_BINARY, args, folder.dir().string());
    }

    // Waits up to 20 seconds, because the server's line follows a bot command through another
    // process; false means the text did not appear in that time.
    bool server_says(const std::string& text) { return server->wait_for_output(text, 20s); }

    TestSupport::ServerFolder folder;
    std::unique_ptr<ServerChild> server;
};

// Returns the 32 digits captured from the bot's "joined" line, or an empty string if the output
// has no such line, which callers must check before comparing serials.
std::string serial_in(const std::string& output) {
    std::smatch match;
    static const std::regex joined("joined id=[0-9]+ serial=([0-9a-f]{32})");
    return std::regex_search(output, match, joined) ? match[1].str() : "";
}

// A short position-command time-out (by the server's own clock) that a client without the spawn
// handshake runs into, while the bot, spawned and teleported, walks on and stays.
TEST_F(BotProcess, IsSpawnedMovedAndStaysPastThePositionCommandTimeout) {
    // 1500 ms is short enough to pass during the test, so the later walk proves that the bot
    // outlived it.
    start("[testing]\npositionControlTimeoutMs = 1500\n");
    auto walker = bot({"--name", "Walker"});
    // The four numbers are those the script passes to spawnPlayer on join. The newline in the
    // expected text keeps 90 from matching the start of a longer number.
    ASSERT_TRUE(walker->wait_for_output("Walker: spawned 5.00 5.00 0.00 90\n", 20s)) << walker->output();
    ASSERT_TRUE(server_says("SPAWN Walker 5.0 5.0 0.0 90")) << server->output();
    // The name is built from the resource "demo" and the key "gate" that its script registers at
    // start, behind the prefix "ck:". The event shows that the bot answered for the key
    // definition.
    ASSERT_TRUE(server_says("KEY READY Walker ck:demo:gate")) << server->output();

    // The walk is checked from both ends: the bot reports its own arrival, then demo:where makes
    // the script print the position the server holds. Walking from 5 5 to 6 5 must therefore give
    // "WHERE Walker 6.0 5.0".
    walker->console("walk 6 5 0");
    ASSERT_TRUE(walker->wait_for_output("Walker: arrived 6.00 5.00 0.00\n", 20s)) << walker->output();
    walker->console("event demo demo:where");
    ASSERT_TRUE(server_says("WHERE Walker 6.0 5.0")) << server->output();

    // The event makes the script call setPlayerPosition with 8, 2, 0 and yaw 180. The bot's
    // "moved" line shows that the command reached the client, and the server's TELEPORT line comes
    // from onPlayerTeleport.
    walker->console("event demo demo:teleport");
    ASSERT_TRUE(walker->wait_for_output("Walker: moved 8.00 2.00 0.00 180\n", 20s)) << walker->output();
    ASSERT_TRUE(server_says("TELEPORT Walker 8.0 2.0 0.0 180")) << server->output();

    // The dimension barrier is acknowledged too.
    walker->console("event demo demo:dimension");
    // "true" is just the return value of setPlayerDimension; the "ready" line after it is the
    // evidence that the bot's acknowledgement came back.
    ASSERT_TRUE(server_says("DIMENSION true")) << server->output();
    ASSERT_TRUE(server_says("[dimensions] ready player=")) << server->output();

    // A client that never moves never has its spawn sent, and the time-out removes it.
    TestClient silent(folder.gamePort, "Silent");
    // Feature level 12 is needed to get as far as the time-out: the demo resource defines a key,
    // and the refusal test below shows level 11 being turned away for that.
    silent.run_handshake({.hello = [](HelloFields& hello) { hello.feature_level = 12; }, .proof = {}}, {}, 5000);
    ASSERT_TRUE(silent.wait_for_disconnect(20000)) << server->output();
    ASSERT_TRUE(silent.first_reject().has_value());
    // The exact message tells this time-out apart from other reasons for a disconnect.
    EXPECT_EQ(silent.first_reject()->message, "Server position command could not start before timeout.");

    // Past that time the bot is still in the game and its movement is still taken.
    walker->console("walk 8 4 0");
    // By now the silent client has been dropped under the same limit. The walk starts from the
    // teleport target 8 2, so reaching 8 4 also shows that the bot took over the new position.
    ASSERT_TRUE(walker->wait_for_output("Walker: arrived 8.00 4.00 0.00\n", 20s)) << walker->output();
    walker->console("event demo demo:where");
    ASSERT_TRUE(server_says("WHERE Walker 8.0 4.0")) << server->output();
    walker->console("leave");
    // The bot is waited for before the outputs are searched for a removal, so its leaving is
    // covered as well.
    EXPECT_EQ(walker->wait(20s), 0) << walker->output();
    EXPECT_EQ(server->output().find("removed"), std::string::npos);
    EXPECT_EQ(walker->output().find("removed:"), std::string::npos) << walker->output();
}

TEST_F(BotProcess, CarriesClientEventsAndChatBothWays) {
    start();
    auto talker = bot({"--name", "Talker"});
    ASSERT_TRUE(talker->wait_for_output("Talker: spawned", 20s)) << talker->output();

    // One argument of each kind the bot can write. A bare word such as plain is sent as a string
    // and comes back in quotes, while 7, 2.5, true and nil must keep their types.
    talker->console("event demo demo:echo 7 2.5 true nil \"two words\" plain");
    // Holds the bot's script at this line until the echo arrives, so that later lines run after
    // it.
    talker->console("wait event demo:echoed");
    // Six kinds for six arguments: the script counts with select("#", ...), which includes the nil
    // in the middle, so a lost or shortened list would show here.
    ASSERT_TRUE(server_says("ECHO number,number,boolean,nil,string,string")) << server->output();
    ASSERT_TRUE(talker->wait_for_output("Talker: got demo demo:echoed 7 2.5 true nil \"two words\" \"plain\"\n", 20s))
        << talker->output();

    talker->console("say hello there");
    // The text waited for is "Talker: hello there", with the name in front: the line comes back
    // through the shipped chat resource as a qel:chatOutput event and is not the bot's own input
    // repeated.
    talker->console("wait chat Talker: hello there");
    ASSERT_TRUE(talker->wait_for_output("Talker: got chat qel:chatOutput \"Talker: hello there\"", 20s))
        << talker->output();
    talker->console("leave");
    EXPECT_EQ(talker->wait(20s), 0) << talker->output();
}

// A player's serial follows from the key, so a bot that loads the same key file must come back
// with the same serial. The second half starts several bots at once and checks that each has its
// own name and key file.
TEST_F(BotProcess, RejoinsAsTheSamePlayerFromItsKeyFileAndRunsManyBots) {
    start();
    const std::string key = (folder.dir() / "rider.key").string();
    std::string first;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // In the first pass rider.key does not exist yet and the bot creates it; in the second
        // pass the file is there and is read.
        auto rider = bot({"--name", "Rider", "--key", key, "--script", "-"});
        ASSERT_TRUE(rider->wait_for_output("Rider: spawned", 20s)) << rider->output();
        const std::string serial = serial_in(rider->output());
        // Checked before the comparison, since two missing serials would be equal to each other.
        ASSERT_FALSE(serial.empty()) << rider->output();
        if (run == 0) first = serial;
        EXPECT_EQ(serial, first);
        // The serial printed by the script comes from getPlayerSerial, so the bot and the server
        // must agree on it.
        EXPECT_TRUE(server_says("JOIN Rider " + serial)) << server->output();
        rider->console("leave");
        EXPECT_EQ(rider->wait(20s), 0) << rider->output();
    }
    // The file holds the player's identity, so group and others get no access: the mode must be
    // exactly 0600.
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Three bots in one process, each with its own name and key, run the same lines.
    auto crowd = bot({"--name", "Crowd", "--count", "3", "--key-dir", (folder.dir() / "crowd").string()});
    // A line is written once and run by all three bots, so "leave" ends the whole process.
    crowd->console("wait spawn");
    crowd->console("leave");
    EXPECT_EQ(crowd->wait(30s), 0) << crowd->output();
    for (const char* name : {"Crowd1", "Crowd2", "Crowd3"}) {
        // Numbering starts at 1 and is appended to the name. The raw event carries the position in
        // hundredths: spawnPlayer(player, 5, 5, 0, 90) arrives as 500 500 0, while the yaw stays
        // 90.
        EXPECT_NE(crowd->output().find(std::string(name) + ": got demo qel:playerControl:v1 \"spawn\" 1 500 500 0 90"),
                  std::string::npos)
            << crowd->output();
        EXPECT_TRUE(fs::exists(folder.dir() / "crowd" / (std::string(name) + ".key")));
    }
}

// The exit code tells the kinds of failure apart: 1 for a script line that cannot be carried out,
// 2 for a bad option and 3 for a refused join. Script errors name the line number and repeat the
// line.
TEST_F(BotProcess, ReportsARefusedJoinAndACommandItCannotCarryOut) {
    start();
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Without custom-key support the server refuses a client while a resource defines keys.
        {{"--name", "Old", "--feature-level", "11", "--stay", "0"},
         "",
         3,
         "qelmp-bot: Old did not join: refused: This server uses custom keys. Please update your client.\n"},
        {{"--name", "Typo"}, "jump 3\n", 1, "qelmp-bot: line 1 (jump 3): unknown command \"jump\""},
        {{"--name", "Waiter"},
         "wait event never 200\n",
         1,
         "qelmp-bot: line 1 (wait event never 200): Waiter received no event \"never\" within 200 ms"},
        {{"--name", "Lost"}, "walk north\n", 1, "qelmp-bot: line 1 (walk north): usage: walk X Y [Z]"},
        {{"--name", "Nobody", "--port", "0"}, "", 2, "qelmp-bot: --port must be a whole number from 1 to 65535"},
    };
    // Each case starts a new bot process against the one server, so a failed run leaves nothing in
    // the bot for the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto run = bot(c.args);
        // The newline is cut off because console() is given lines without one elsewhere too: "jump
        // 3\n" is sent as "jump 3". A case with an empty input sends nothing.
        if (!c.input.empty()) run->console(c.input.substr(0, c.input.size() - 1));
        EXPECT_EQ(run->wait(30s), c.exit_code) << run->output();
        EXPECT_NE(run->output().find(c.message), std::string::npos) << run->output();
    }
}

// Speech: the bot downloads the audio of a "prepare" with the playback's token and reports ready,
// so the playback starts at once.
TEST_F(BotProcess, DownloadsSpeechWithItsTokenAndReportsReady) {
    constexpr const char* kToken = "bot-test-worker-token-0123456789abcdef";
    Server::Testing::StandInWorker worker{kToken};
    // Written before start(), since the configuration passed there names this file.
    std::ofstream(folder.dir() / "worker.token") << kToken << "\n";
    start("[tts]\nenabled = true\nchatterboxUrl = " + worker.chatterbox_url() +
          "\nukrainianUrl = " + worker.ukrainian_url() + "\ntokenFile = " + (folder.dir() / "worker.token").string() +
          "\ndataDirectory = " + (folder.dir() / "tts-data").string() + "\n");
    auto listener = bot({"--name", "Listener"});
    ASSERT_TRUE(listener->wait_for_output("Listener: spawned", 20s)) << listener->output();
    listener->console("event demo demo:speak");
    // The script stores the player, generates the speech and calls playTts once onTtsReady fires.
    // The 1 is what playTts returned, and the same id must turn up in the bot's "speech 1 ready"
    // and in the server's "PLAYBACK 1 playing".
    ASSERT_TRUE(server_says("PLAY 1")) << server->output();
    // Checked before the "playing" line, because the server starts the playback on the bot's
    // report.
    ASSERT_TRUE(listener->wait_for_output("Listener: speech 1 ready\n", 20s)) << listener->output();
    ASSERT_TRUE(server_says("PLAYBACK 1 playing")) << server->output();
    listener->console("leave");
    EXPECT_EQ(listener->wait(20s), 0) << listener->output();
}

// The resource test runner: one line per test, the failures counted in the exit code.
TEST_F(BotProcess, ResourceTestRunnerReportsEachTestAndCountsFailures) {
    // The resource lies in a folder of its own, and start() is not called: the runner is given the
    // server binary and the resource's path instead.
    const fs::path resources = folder.dir() / "mine";
    TestSupport::write_file(resources / "greeter/scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(resources / "greeter/server.lua", "addEventHandler('onPlayerJoin', root, function(p)\n"
                                                              "  spawnPlayer(p, 1, 2, 0, 0)\n"
                                                              "  outputChatBox('Hi ' .. getPlayerName(p), p)\n"
                                                              "end)\n");
    // Two tests, the second of them meant to fail: the resource says "Hi Ben" and the test expects
    // "Hello Ben".
    TestSupport::write_file(resources / "greeter/tests/greeting.lua",
                            "test('greets', function()\n"
                            "  local b = joinBot('Ann')\n"
                            "  expect(b:waitSpawn(), 'no spawn')\n"
                            "  expectEqual(b:waitChat('Hi'), 'Hi Ann')\n"
                            "end)\n"
                            "test('expects the wrong greeting', function()\n"
                            "  local b = joinBot('Ben')\n"
                            "  expectEqual(b:waitChat('Hi'), 'Hello Ben', 'greeting')\n"
                            "end)\n");
    ServerChild runner(QELMP_RESTEST_BINARY, {"--server", QELMP_SERVER_BINARY, (resources / "greeter").string()},
                       folder.dir().string());
    // One of the two tests fails, so the exit code is 1. The long limit leaves time for the runner
    // to start a server and join bots.
    EXPECT_EQ(runner.wait(120s), 1) << runner.output();
    EXPECT_NE(runner.output().find("PASS greeting.lua: greets\n"), std::string::npos) << runner.output();
    EXPECT_NE(runner.output().find("FAIL greeting.lua: expects the wrong greeting: "), std::string::npos)
        << runner.output();
    // expectEqual takes the actual value, the expected value and a label, and the report puts the
    // label first: "greeting", then "Hello Ben" as expected and "Hi Ben" as received.
    EXPECT_NE(runner.output().find("greeting: expected \"Hello Ben\", got \"Hi Ben\"\n"), std::string::npos)
        << runner.output();
    EXPECT_NE(runner.output().find("1 failed\n"), std::string::npos) << runner.output();
}

}  // namespace
}  // namespace QELMP::Test
