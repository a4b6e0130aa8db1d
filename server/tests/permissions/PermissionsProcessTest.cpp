// The permissions in the running server: in-game admins through the shipped chat resource,
// rights granted and revoked at run time from the console, a resource whose guarded function is
// denied, named remote-console keys through scripts/rcon, the audit file, and the start that a
// bad permissions file stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/clientevents/ClientEvent.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"
#include "support/ScriptedServerProcess.h"
#include "support/ServerProcess.h"

namespace QELMP::Test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Server::ScriptValue;
using ::testing::HasSubstr;

// The two ".." steps are folded in the text alone, so the path is built without looking at the
// disk.
const std::string kRconScript =
    (fs::path(QELMP_TEST_SOURCE_DIR) / ".." / ".." / "scripts" / "rcon").lexically_normal().string();

// Gives an empty string when the file is missing or cannot be opened, so a caller can poll a file
// the server has yet to write. Binary mode keeps the bytes as they are on disk.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first argument must equal the whole text; a longer line that merely contains it does not
// count.
bool chat_has(const TestClient& client, const std::string& text) {
    for (const Net::ClientEvent& event : received_events(client, "chat", "qel:chatOutput")) {
        if (!event.arguments.empty() && event.arguments[0].as_string() == text) return true;
    }
    return false;
}

// A game mode beside the chat resource: a restricted command, a report of every change of a
// player's groups, and a console command that tries the guarded functions on a player.
constexpr const char* kGameMode = R"lua(
addCommandHandler("tp", function(player) outputChatBox("teleported", player) end, true)
addEventHandler("onPlayerPermissionsChange", root, function(player, groups)
    print("groups of " .. getPlayerName(player) .. ": [" .. groups .. "] kick=" ..
          tostring(hasPermission(player, "command.kick")))
end)
addCommandHandler("tryban", function(player, name, target)
    for _, id in ipairs(getPlayers()) do
        if getPlayerName(id) == target then
            local first, reason = banPlayer(id, 0, "test")
            local again = banPlayer(id, 0, "test")
            print("ban " .. tostring(first) .. " " .. tostring(reason) .. " " .. tostring(again) ..
                  " self=" .. tostring(hasPermission(resource, "function.banPlayer")) ..
                  " kick=" .. tostring(hasPermission("demo", "function.kickPlayer")))
        end
    end
end)
)lua";

// Runs the shipped chat resource next to the game mode above, which is the resource "demo" in
// permissions and in hasPermission. A test calls start_with first, then adds and joins its
// clients, and drives the server from two sides: chat lines typed by a client and lines on the
// server's console.
class ChatAdmins : public ScriptedServerProcess {
protected:
    // Everything is put in the server's folder before start, as the server reads it while
    // starting. With an empty argument no permissions.json is written, so one found later was made
    // by the server.
    void start_with(const std::string& permissions = "") {
        const fs::path shipped = fs::path(QELMP_TEST_SOURCE_DIR) / ".." / "resources" / "chat";
        fs::create_directories(folder.dir() / "resources");
        fs::copy(shipped, folder.dir() / "resources" / "chat", fs::copy_options::recursive);
        if (!permissions.empty()) TestSupport::write_file(folder.dir() / "permissions.json", permissions);
        start(kGameMode, "[resources]\nautostart = chat, demo\n");
    }
    // Chat text and slash commands take the same event. Each client counts its own events from 1:
    // the map entry begins at 0 and is raised before use.
    void say(TestClient& client, const std::string& line) {
        send_client_event(client, ++sequence_[&client], "chat", "chat:say", {ScriptValue::from_string(line)});
    }
    bool told(TestClient& client, const std::string& text) {
        return pump_until([&] { return chat_has(client, text); });
    }
    // Runs a console line and waits for its reply line.
    bool console(const std::string& line, const std::string& reply) {
        // Waiting for the reply keeps console lines in step: a group exists before the next line
        // allows it something.
        child->console(line);
        return output_has("[admin:console] " + reply);
    }
    // Reads the file anew at each call, so it can stand inside a pump_until condition.
    std::string audit() const { return read_file(folder.dir() / "admin-audit.log"); }

    std::map<TestClient*, std::uint32_t> sequence_;
};

// Takes one player through the three states of a right (never granted, granted, revoked) on a
// running server, then checks that the audit file and the metrics tell the same story.
TEST_F(ChatAdmins, APlayersKickRunsOnlyWhileTheRightIsGranted) {
    start_with();
    TestClient& alpha = add_client("Alpha");
    TestClient& bravo = add_client("Bravo");
    TestClient& charlie = add_client("Charlie");
    join(alpha);
    join(bravo);
    join(charlie);

    // Without the right nobody is kicked, and the typing player alone is told why.
    say(alpha, "/kick Bravo spamming");
    ASSERT_TRUE(told(alpha, "Permission denied: command.kick is needed.")) << child->output();
    // A restricted script command answers a player without the right as if it did not exist,
    // unlike the built-in kick, which names the right.
    say(alpha, "/tp");
    ASSERT_TRUE(told(alpha, "Unknown command: tp")) << child->output();
    // Alpha's replies are in by now, so the kick has already been decided when Bravo is looked at.
    EXPECT_FALSE(bravo.disconnected);
    EXPECT_FALSE(chat_has(bravo, "Permission denied: command.kick is needed."));

    // Granted at run time (the player named by name), it kicks; the scripts hear of the change.
    ASSERT_TRUE(console("perm group create mods", "Group mods created.")) << child->output();
    ASSERT_TRUE(console("perm allow mods command.kick", "Group mods allows command.kick.")) << child->output();
    ASSERT_TRUE(console("perm allow mods command.tp", "Group mods allows command.tp.")) << child->output();
    // Sent without console(), because the line to wait for is the script's own print: it shows
    // that the event fired and that hasPermission already answers with the new right inside the
    // handler.
    child->console("perm grant player:Alpha mods");
    ASSERT_TRUE(output_has("groups of Alpha: [mods] kick=true")) << child->output();
    // The run began without this file, so finding the group here shows that changes made at the
    // console are saved.
    ASSERT_THAT(read_file(folder.dir() / "permissions.json"), HasSubstr("\"mods\""));
    say(alpha, "/tp");
    ASSERT_TRUE(told(alpha, "teleported")) << child->output();
    say(alpha, "/kick Bravo spamming");
    ASSERT_TRUE(told(alpha, "Kicked Bravo.")) << child->output();
    ASSERT_TRUE(pump_until([&] { return bravo.disconnected; })) << child->output();

    // Revoked, it stops.
    child->console("perm revoke player:Alpha mods");
    // With the last group gone the script gets an empty list, printed as [].
    ASSERT_TRUE(output_has("groups of Alpha: [] kick=false")) << child->output();
    say(alpha, "/kick Charlie");
    // Alpha was sent the same denial text for the first kick, so chat could not tell the two
    // attempts apart. The audit line names Charlie and belongs to this attempt alone.
    ASSERT_TRUE(pump_until([&] {
        return audit().find("command=\"kick Charlie\" outcome=denied right=command.kick") != std::string::npos;
    })) << audit();
    EXPECT_FALSE(charlie.disconnected);

    // Every command is in the audit file with its principal and how it ended.
    const std::string lines = audit();
    EXPECT_THAT(lines, HasSubstr("principal=console command=\"perm grant player:Alpha mods\" outcome=ok"));
    // The player's 32-digit serial is not known to the test, hence a pattern. The principal is
    // that serial even though the grant named the player by name.
    EXPECT_TRUE(std::regex_search(lines, std::regex("principal=player:[0-9a-f]{32} name=Alpha resource=chat "
                                                    "command=\"kick Bravo spamming\" outcome=ok")))
        << lines;
    // The same words were typed before and after the grant, so the file holds them once as denied
    // and once as ok.
    EXPECT_TRUE(std::regex_search(lines, std::regex("command=\"kick Bravo spamming\" outcome=denied"))) << lines;
    child->console("metrics");
    // The two are the kicks of Bravo and Charlie; the refused /tp is a script's command and is not
    // counted here.
    EXPECT_TRUE(output_has("qelmp_admin_commands_total{source=\"player\",outcome=\"denied\"} 2")) << child->output();
}

TEST_F(ChatAdmins, ADeniedGuardedFunctionIsRefusedWithItsReasonAndTheTargetStays) {
    // Both groups cover the demo resource, one through the wildcard member. The deny has to win
    // over the wider allow for banPlayer, while kickPlayer stays allowed through function.*.
    start_with(R"({"groups": {
        "resources": {"allow": ["function.*"], "members": ["resource:*"]},
        "nobans": {"deny": ["function.banPlayer"], "members": ["resource:demo"]}
    }})");
    ASSERT_TRUE(output_has("[perm] 2 groups from")) << child->output();
    TestClient& alpha = add_client("Alpha");
    join(alpha);
    child->console("tryban Alpha");
    // In order: the first ban's result and reason, the second ban's result, then the rights of
    // demo itself: no banPlayer, but kickPlayer.
    ASSERT_TRUE(output_has("ban false permission-denied false self=false kick=true")) << child->output();
    EXPECT_FALSE(alpha.disconnected);
    // Taken after the script's print, so both ban attempts have already had their chance to log.
    const std::string out = child->output();
    const std::string refusal = "banPlayer refused: the resource lacks function.banPlayer";
    ASSERT_THAT(out, HasSubstr(refusal));
    // First and last match at the same place means exactly one match, though banPlayer was refused
    // twice. The assertion above rules out that both are npos.
    EXPECT_EQ(out.find(refusal), out.rfind(refusal)) << "one log line per resource and function";
    child->console("banlist");
    EXPECT_TRUE(output_has("[admin:console] Active bans (0):")) << child->output();
}

// A named key runs what its group allows and gets 403 with the missing right for the rest.
TEST(PermissionKeys, ANamedKeyRunsOnlyItsCommands) {
    // Declared before the server, so the folder is removed only after the child process object is
    // gone.
    TestSupport::ServerFolder folder;
    folder.write_config("[rcon]\nenabled = true\n");
    TestSupport::write_file(folder.dir() / "permissions.json", R"({"groups": {
        "admin": {"allow": ["*"], "members": ["rcon:default"]},
        "chatbot": {"allow": ["command.players", "command.say"], "members": ["rcon:bot"]}
    }})");
    ServerChild server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    ASSERT_TRUE(server.wait_for_output("Administration console ready.", 15s)) << server.output();
    server.console("perm key create bot");
    ASSERT_TRUE(server.wait_for_output("[admin:console] Key bot created", 10s)) << server.output();
    const fs::path keyFile = folder.dir() / "rcon-keys" / "bot.key";
    ASSERT_TRUE(fs::exists(keyFile));
    // Masking with perms::all leaves the plain read, write and execute bits, which must be 0600:
    // the owner reads and writes, nobody else does either.
    EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The key is the first 64 characters; whatever ends the line in the file is cut off so that
    // the searches below match the key alone.
    const std::string key = read_file(keyFile).substr(0, 64);
    EXPECT_THAT(server.output(), HasSubstr("it is shown this once: " + key));

    // The common arguments go in front, so a caller may add a second --key-name behind them and
    // have that one count, as the "ghost" run does.
    const auto rcon = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--config", folder.config_path(), "--key-name", "bot"});
        return TestSupport::run_server(kRconScript, args, "/", 20s);
    };
    const TestSupport::ServerRun say = rcon({"say", "hello"});
    EXPECT_EQ(say.exitCode, 0) << say.err;
    EXPECT_EQ(say.err, "rcon: HTTP 200\n");
    const TestSupport::ServerRun shutdown = rcon({"shutdown"});
    // The script ends with 2 when the server refuses a request and with 0 when the command ran.
    EXPECT_EQ(shutdown.exitCode, 2);
    EXPECT_EQ(shutdown.err, "rcon: HTTP 403: permission denied (needs command.shutdown)\n");
    // A key file the server did not load at start (or made itself) names no principal.
    TestSupport::write_file(folder.dir() / "rcon-keys" / "ghost.key", key + "\n");
    // The file holds bot's working key, so only the unknown name can be the cause. Had the name
    // bot been used, the answer would be 403, since bot has no right to status yet.
    const TestSupport::ServerRun stranger = rcon({"--key-name", "ghost", "status"});
    EXPECT_EQ(stranger.exitCode, 2);
    EXPECT_EQ(stranger.err, "rcon: HTTP 401: authentication failed\n");

    const std::string audit = read_file(folder.dir() / "admin-audit.log");
    EXPECT_THAT(audit, HasSubstr("principal=rcon:bot address=127.0.0.1 command=\"say hello\" outcome=ok"));
    EXPECT_THAT(audit, HasSubstr("principal=rcon:bot address=127.0.0.1 command=\"shutdown\" outcome=denied "
                                 "right=command.shutdown"));
    EXPECT_THAT(audit, ::testing::Not(HasSubstr(key))) << "the audit never holds a key";

    // A reload takes a changed file at once; a bad one is refused and the groups in force stay.
    TestSupport::write_file(folder.dir() / "permissions.json", R"({"groups": {
        "admin": {"allow": ["*"], "members": ["rcon:default"]},
        "chatbot": {"allow": ["command.players", "command.say", "command.status"], "members": ["rcon:bot"]}
    }})");
    server.console("perm reload");
    ASSERT_TRUE(server.wait_for_output("[admin:console] Permissions reloaded from", 10s)) << server.output();
    // The chatbot group gained command.status in the file just loaded, so this run shows the new
    // rights at work without a restart.
    EXPECT_EQ(rcon({"status"}).exitCode, 0);
    TestSupport::write_file(folder.dir() / "permissions.json", "{\"groups\": {\"x\": {\"members\": [\"bot\"]}}}");
    server.console("perm reload");
    ASSERT_TRUE(server.wait_for_output("[admin:console] Permissions not reloaded: ", 10s)) << server.output();
    // The member "bot" lacks a kind in front, such as rcon:bot.
    EXPECT_THAT(server.output(), HasSubstr("field groups.x.members[0] not a principal"));
    // The refused file has no chatbot group at all; status still runs because the earlier groups
    // were kept whole.
    EXPECT_EQ(rcon({"status"}).exitCode, 0);

    // The default key keeps every right.
    const TestSupport::ServerRun quit =
        TestSupport::run_server(kRconScript, {"--config", folder.config_path(), "quit"}, "/", 20s);
    // Without --key-name the script acts as rcon:default, whose group allows "*".
    EXPECT_EQ(quit.exitCode, 0) << quit.err;
    EXPECT_EQ(server.wait(20s), 0) << server.output();
}

// A file the server cannot trust stops the start with exit code 1 and one line that names the
// line and the field; nothing else starts.
TEST(PermissionKeys, ABadPermissionsFileStopsTheStart) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"syntax", "{\"groups\": {\n\"mods\": {\"allow\": [\"a\" \"b\"]}}}", "not valid JSON"},
        {"unknown kind", "{\"groups\": {\n\"mods\": {\n\"members\": [\"panel:main\"]}}}",
         "line 3, field groups.mods.members[0] unknown principal kind"},
        {"deep nesting", "{\"groups\": " + std::string(5000, '[') + std::string(5000, ']') + "}", "nested deeper"},
        {"huge", std::string(1100000, ' ') + "{}", "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case keeps one case's files out of the next start.
        TestSupport::ServerFolder folder;
        folder.write_config();
        TestSupport::write_file(folder.dir() / "permissions.json", c.text);
        // The server has to end by itself within the 20 seconds; nothing here tells it to quit.
        const TestSupport::ServerRun run = TestSupport::run_server(QELMP_SERVER_BINARY,
                                                                   {"--config", folder.config_path()},
                                                                   folder.dir().string(), 20s);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr("Permissions startup failed: " + (folder.dir() / "permissions.json").string()));
        EXPECT_THAT(run.err, HasSubstr(c.expected));
        EXPECT_THAT(run.out, ::testing::Not(HasSubstr("listening")));
    }
}

}  // namespace
}  // namespace QELMP::Test
