// "run <resource> <lua>" in the running server: a line is evaluated in a real resource's own
// state (expressions, statements, tables, errors), with the sandbox and the watchdog of any
// handler; it is refused while scripting.allowRun is off and for a key without command.run, and
// every run leaves its audit line with the code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "support/ServerProcess.h"

namespace QELMP::Test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The path goes up two folders from the test sources; normalising removes the ".." parts from the
// text.
const std::string kRconScript =
    (fs::path(QELMP_TEST_SOURCE_DIR) / ".." / ".." / "scripts" / "rcon").lexically_normal().string();

constexpr const char* kManifest = R"(<resource>
  <script src="server.lua"/>
</resource>
)";

// Globals the tests read back. The value 41 is the start of the sums below, and `items` mixes list
// entries, a plain key, a key with a space and a nested table to show how each is printed.
constexpr const char* kScript = R"(
counter = 41
items = {1, 2, name = "Bob", nested = {x = 1}, ["two words"] = true}
function greet(who) return "hi " .. who end
)";

// Reads the whole file unchanged; a file that cannot be opened gives an empty string, so the
// substring checks on it fail.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs one server process per test with the "shop" resource. A test calls start() with its extra
// settings, sends console lines through answers(), and TearDown() ends the server with "quit" and
// checks for a clean exit.
class ConsoleRun : public ::testing::Test {
protected:
    void start(const std::string& config) {
        // The resource files must be on disk before the process starts, because autostart loads
        // the shop during start-up.
        TestSupport::write_file(folder.dir() / "resources/shop/scripts.xml", kManifest);
        TestSupport::write_file(folder.dir() / "resources/shop/server.lua", kScript);
        // The extra text follows the [resources] section, so it has to open with its own section
        // header unless its keys belong to that section.
        folder.write_config("[resources]\nautostart = shop\n" + config);
        child = std::make_unique<ServerChild>(QELMP_SERVER_BINARY,
                                              std::vector<std::string>{"--config", folder.config_path()},
                                              folder.dir().string());
        ASSERT_TRUE(child->wait_for_output("Administration console ready.", 15s)) << child->output();
    }

    void TearDown() override {
        // No process exists if the test ended before start() created one.
        if (!child) return;
        child->console("quit");
        EXPECT_EQ(child->wait(15s), 0) << child->output();
    }

    ::testing::AssertionResult answers(const std::string& line, const std::string& expected) {
        child->console(line);
        // The expected text is tied to the console prefix in front and a line end behind, so an
        // answer of "490" does not pass for "49".
        if (child->wait_for_output("[admin:console] " + expected + "\n", 10s)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << line << " did not answer " << expected << "\n" << child->output();
    }

    TestSupport::ServerFolder folder;
    std::unique_ptr<ServerChild> child;
};

TEST_F(ConsoleRun, EvaluatesExpressionsStatementsTablesAndErrorsInTheResource) {
    start("[scripting]\nallowRun = true\n");
    struct Case {
        const char* line;
        const char* answer;
    };
    // The cases share one Lua state and depend on their order: counter starts at 41, the first
    // case reads 41 + 1 = 42 without storing it, the second stores 41 + 8 = 49 and the third reads
    // that 49. Several results are joined by tabs, with nil shown. In a table the list entries
    // come first, then the named keys, and an inner table is shortened to <table>.
    const Case cases[] = {
        {"run shop counter + 1", "42"},
        {"run shop counter = counter + 8", "(no value)"},
        {"run shop counter", "49"},  // the statement changed the resource's own global
        {"run shop greet(\"you\"), 2^31, 0.5, nil", "hi you\t2147483648\t0.5\tnil"},
        {"run shop items", "{1, 2, [\"two words\"]=true, name=\"Bob\", nested=<table>}"},
        {"run shop 'say \"hi'", "say \"hi"},  // the code's own quotes reach Lua unchanged
        {"run shop nope()", "Error: run:1: attempt to call global 'nope' (a nil value)"},
        {"run shop x =", "Error: run:1: unexpected symbol near '<eof>'"},
        {"run shop error({})", "Error: (error object is a table value)"},
        {"run nosuch 1", "Error: resource nosuch is not running"},
        {"run shop", "Usage: run <resource> <lua>"},
    };
    for (const Case& c : cases) EXPECT_TRUE(answers(c.line, c.answer));
    // A long answer is cut, with its whole size named.
    std::string cut;
    // 32768 times two characters makes the 65536 bytes that are kept; the full answer is 40000 * 2
    // = 80000 bytes, the size named after the dots.
    for (int i = 0; i < 32768; ++i) cut += "ab";
    EXPECT_TRUE(answers("run shop string.rep(\"ab\", 40000)", cut + "... (80000 bytes)"));
    // With allowRun on, the help text ends in the Development line; the off case below checks that
    // this line is absent.
    EXPECT_TRUE(answers("help", "Commands: status, players, resources, refresh, start <resource>, stop <resource>, "
                                "restart <resource>, reload <resource>, say <message>, kick <player> [reason], "
                                "ban <player|serial> [minutes] [reason], unban <serial>, banlist, time [HH:MM] [day], "
                                "weather [sunny|cloudy|rain1|rain2|rain3] [transitionMs], timescale "
                                "[msPerGameMinute], shutdown\nAlso: help, quit (the same as shutdown), metrics (the "
                                "server's figures in Prometheus text), schedule [restart|shutdown <minutes> [message] "
                                "| cancel], msg <player> <message> (to that player only); any other name runs the "
                                "resources' command handler of that name.\n"
                                "Development: run <resource> <lua> (evaluates a line in the resource)"));

    // The log is read while the server still runs, so an entry has to be in the file soon after
    // its answer was printed. A Lua error counts as outcome=failed, a statement without a value as
    // ok.
    const std::string audit = read_file(folder.dir() / "admin-audit.log");
    EXPECT_THAT(audit, HasSubstr("principal=console command=\"run shop counter = counter + 8\" outcome=ok"));
    EXPECT_THAT(audit, HasSubstr("principal=console command=\"run shop nope()\" outcome=failed"));
}

// The line runs in the sandbox: no way to load code or reach files, and the watchdog stops a loop
// as it would a handler's, the resource running on.
TEST_F(ConsoleRun, StaysInTheSandboxAndUnderTheWatchdog) {
    // A limit of 200 ms ends the endless loop well within the 10 seconds the test waits for the
    // error.
    start("[scripting]\nallowRun = true\n[lua]\ntimeoutMs = 200\n");
    // Nine names are asked for at once, so nine nils must come back.
    EXPECT_TRUE(answers("run shop load, loadstring, dofile, loadfile, require, io, debug, package, string.dump",
                        "nil\tnil\tnil\tnil\tnil\tnil\tnil\tnil\tnil"));
    // The metatable of strings is a second way to the string functions, so dump has to be missing
    // there as well.
    EXPECT_TRUE(answers("run shop getmetatable(\"\").__index.dump", "nil"));
    // Sent without answers(), because the error can take two forms: the loop may hit the time
    // limit or the instruction limit first.
    child->console("run shop while true do end");
    ASSERT_TRUE(child->wait_for_output("[admin:console] Error: script ", 10s)) << child->output();
    EXPECT_THAT(child->output(),
                ::testing::ContainsRegex("Error: script (execution timeout|instruction limit exceeded)"));
    // Still 41: the stopped loop did not cost the resource its state.
    EXPECT_TRUE(answers("run shop counter", "41"));
}

// While off, "run" is no command of the server's: a resource's own "run" command keeps its name.
TEST_F(ConsoleRun, IsNoCommandWhileOff) {
    // No [scripting] section is written, so this also checks that run is off by default.
    start("");
    // Expression and statement both get the reply of a command nobody knows, with no hint that run
    // exists.
    EXPECT_TRUE(answers("run shop counter", "Unknown command. Type help."));
    EXPECT_TRUE(answers("run shop counter = 1", "Unknown command. Type help."));
    EXPECT_THAT(child->output(), Not(HasSubstr("Development: run")));
}

// A remote-console key needs command.run; the default key, which holds every right, may.
TEST_F(ConsoleRun, NeedsTheRightThroughTheRemoteConsole) {
    // The permissions are written before the server starts. The viewer group holds command.status
    // alone, while the default key is in the group that allows "*".
    TestSupport::write_file(folder.dir() / "permissions.json", R"({"groups": {
        "admin": {"allow": ["*"], "members": ["rcon:default"]},
        "viewer": {"allow": ["command.status"], "members": ["rcon:viewer"]}
    }})");
    start("[scripting]\nallowRun = true\n[rcon]\nenabled = true\n");
    // The key is made over the local console, and its confirmation is awaited before the script
    // tries to use it.
    child->console("perm key create viewer");
    ASSERT_TRUE(child->wait_for_output("[admin:console] Key viewer created", 10s)) << child->output();
    // Runs the rcon script against this server's config. The argument list is taken by value, so
    // putting --config in front changes just the copy.
    const auto rcon = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--config", folder.config_path()});
        return TestSupport::run_server(kRconScript, args, "/", 20s);
    };
    // The viewer key is named on the command line; the call below names none and is logged as
    // rcon:default.
    const TestSupport::ServerRun refused = rcon({"--key-name", "viewer", "run shop counter"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, "rcon: HTTP 403: permission denied (needs command.run)\n");
    // 41 * 2 = 82, so the refused call left the counter alone and the allowed one ran in the
    // resource.
    const TestSupport::ServerRun allowed = rcon({"run shop counter * 2"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_EQ(allowed.out, "82\n");
    const std::string audit = read_file(folder.dir() / "admin-audit.log");
    // A refused command is logged too, with its code and the right that was lacking.
    EXPECT_THAT(audit, HasSubstr("principal=rcon:viewer address=127.0.0.1 command=\"run shop counter\" "
                                 "outcome=denied right=command.run"));
    EXPECT_THAT(audit, HasSubstr("principal=rcon:default address=127.0.0.1 command=\"run shop counter * 2\" "
                                 "outcome=ok"));
}

}  // namespace
}  // namespace QELMP::Test
