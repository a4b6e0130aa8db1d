// The example game mode shipped in server/resources/example_gamemode, played in the running
// server with real clients: it spawns its guard, wolf and sign, welcomes a first visit with a
// gift, runs commands sent as client events, and keeps the visit counts and its SQLite heal log
// across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/clientevents/ClientEvent.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"
#include "support/ScriptedServerProcess.h"

namespace QELMP::Test {
namespace {

namespace fs = std::filesystem;
using Server::ScriptValue;

constexpr const char* kResource = "example_gamemode";

std::vector<std::string> chat_lines(const TestClient& client) {
    std::vector<std::string> lines;
    for (const Net::ClientEvent& event : received_events(client, "chat", "qel:chatOutput")) {
        if (!event.arguments.empty()) lines.push_back(event.arguments[0].as_string());
    }
    return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& each : lines)
        if (each == line) return true;
    return false;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ExampleGameModeProcess : public ScriptedServerProcess {
protected:
    void SetUp() override {
        const fs::path shipped = fs::path(QELMP_TEST_SOURCE_DIR) / ".." / "resources" / kResource;
        fs::create_directories(folder.dir() / "resources");
        fs::copy(shipped, folder.dir() / "resources" / kResource, fs::copy_options::recursive);
        // Later keys win: the example replaces the fixture's "demo".
        start("", std::string("[resources]\nautostart = ") + kResource + "\n");
    }

    // Sends a line as the chat resource's client script would, and waits until the client has
    // seen `reply` `times` times in all.
    bool command(TestClient& client, const std::string& line, const std::string& reply, std::size_t times = 1) {
        send_client_event(client, ++sequence_, kResource, "example:command", {ScriptValue::from_string(line)});
        const auto seen = [&] {
            const std::vector<std::string> lines = chat_lines(client);
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), reply));
        };
        if (pump_until([&] { return seen() >= times; })) return true;
        for (const std::string& each : chat_lines(client)) ADD_FAILURE() << "chat: " << each;
        return false;
    }

    fs::path visits_file() const { return folder.dir() / "resources" / kResource / ".storage" / "data-visits.json"; }

private:
    std::uint32_t sequence_ = 0;
};

TEST_F(ExampleGameModeProcess, PlaysAFirstVisitCommandsAndARestart) {
    ASSERT_TRUE(output_has("started: guard 2147483648, wolf ")) << child->output();
    EXPECT_EQ(child->output().find("wolf false"), std::string::npos) << child->output();

    TestClient& alpha = add_client("Alpha");
    join(alpha);
    ASSERT_TRUE(pump_until([&] { return has_line(chat_lines(alpha), "Welcome, Alpha! Have some apples."); }))
        << child->output();
    // The gift's new count goes to the client on the giving resource's player control channel.
    const auto apples = [&] {
        std::vector<std::int64_t> counts;
        for (const PlayerControl& control : player_controls(alpha, kResource))
            if (control.action == "inventory_set" && control.arguments.size() == 2 &&
                control.arguments[0].as_string() == "itfo_apple")
                counts.push_back(control.arguments[1].as_integer());
        return counts;
    };
    ASSERT_TRUE(pump_until([&] { return !apples().empty(); })) << child->output();
    EXPECT_EQ(apples(), std::vector<std::int64_t>{3});
    ASSERT_TRUE(pump_until([&] { return !received_events(alpha, kResource, "qel:3dText:upsert:v1").empty(); }));
    EXPECT_EQ(received_events(alpha, kResource, "qel:3dText:upsert:v1").front().arguments[1].as_string(),
              "Welcome to the example game mode");

    EXPECT_TRUE(command(alpha, "/heal", "You feel better.")) << child->output();
    // The test client reports no movement, so the server knows no position to tell.
    EXPECT_TRUE(command(alpha, "where", "Your position is not known yet.")) << child->output();
    EXPECT_TRUE(command(alpha, "/fly high", "Unknown command: fly")) << child->output();
    // The default configuration has speech off (tts tests play /say with it on).
    EXPECT_TRUE(command(alpha, "/say hello there", "Speech is off on this server.")) << child->output();
    EXPECT_TRUE(output_has("Alpha healed")) << child->output();
    // Statements of one connection run in order: this answer comes after the heal's row is written.
    EXPECT_TRUE(command(alpha, "/heals", "You have been healed 1 time(s).")) << child->output();

    // The stop stores the counts and the start reads them back: the file names Alpha's serial
    // once, and a second player's first visit is added beside it.
    child->console(std::string("restart ") + kResource);
    ASSERT_TRUE(output_has(std::string("Resource ") + kResource + " restarted.")) << child->output();
    TestClient& bravo = add_client("Bravo");
    join(bravo);
    ASSERT_TRUE(pump_until([&] { return has_line(chat_lines(bravo), "Welcome, Bravo! Have some apples."); }))
        << child->output();
    const std::string visits = read_text(visits_file());
    EXPECT_NE(visits.find("\"" + alpha.device().serial() + "\":1"), std::string::npos) << visits;
    EXPECT_NE(visits.find("\"" + bravo.device().serial() + "\":1"), std::string::npos) << visits;
    // The heal before the restart is still in the SQLite table, and only Alpha's.
    EXPECT_TRUE(command(alpha, "/heals", "You have been healed 1 time(s).", 2)) << child->output();
    EXPECT_TRUE(command(bravo, "/heals", "You have been healed 0 time(s).")) << child->output();

    alpha.disconnect();
    EXPECT_TRUE(output_has("Alpha left")) << child->output();
}

}  // namespace
}  // namespace QELMP::Test
