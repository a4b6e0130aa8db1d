// The web admin panel in the running server: accounts made on the console, then a real headless
// Chromium (driven by webadmin_browser.py) signs in, kicks a real test client, runs console
// commands, stops and starts a resource, and the attacks the panel must refuse are tried.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ReceivedEvents.h"
#include "support/ScriptedServerProcess.h"
#include "support/ServerProcess.h"

namespace QELMP::Test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A console command whose handler fails with a hostile text, for the resources page's errors,
// and an event the test client sends to stay in the game while the browser runs.
constexpr const char* kScript = R"(
addCommandHandler("boom", function() error("boom-failure <img src=x onerror=alert(1)>") end)
addEvent("keepalive", true)
addEventHandler("keepalive", root, function() end)
)";
const std::string kAdminPassword = "admin-test-password";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool browser_available() {
    return ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/chromedriver", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") == 0;
}

class WebAdminProcess : public ScriptedServerProcess {
protected:
    void start_panel(const std::string& permissions) {
        port = TestSupport::free_port(SOCK_STREAM);
        if (!permissions.empty()) TestSupport::write_file(folder.dir() / "permissions.json", permissions);
        start(kScript,
              "[webadmin]\nenabled = true\nport = " + std::to_string(port) + "\nloginAttemptsPerMinute = 10\n");
        ASSERT_TRUE(output_has("[webadmin] listening on 127.0.0.1:" + std::to_string(port))) << child->output();
    }
    std::uint16_t port = 0;
};

// Every account principal in a group of its own: the admin holds every right, the viewer may
// only list the players and the bans.
constexpr const char* kPermissions = R"({"groups": {
  "admins": {"allow": ["*"], "deny": [], "members": ["web:admin"]},
  "viewers": {"allow": ["command.players", "command.banlist"], "deny": [], "members": ["web:viewer"]}
}, "version": 1})";

// The schedule's chat lines a client received.
std::vector<std::string> schedule_chat(const TestClient& client) {
    std::vector<std::string> lines;
    for (const Net::ClientEvent& event : received_events(client, "chat", "qel:chatOutput")) {
        if (event.arguments.size() == 6 && event.arguments[5].as_string() == "schedule")
            lines.push_back(event.arguments[0].as_string());
    }
    return lines;
}

TEST_F(WebAdminProcess, ConsoleAccountsAreHashedAndNeverWrittenInTheClear) {
    start_panel("");
    ASSERT_TRUE(output_has("no account yet")) << child->output();
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"webadmin add admin "
         "admin-test-password",
         "Hashing the password of web admin account admin."},
        {"webadmin add Bad/Name longenough", "An account name is 1 to 32 of a-z, 0-9, '_' and '-'."},
        {"webadmin add short 1234567", "A password is 8 to 256 bytes."},
        {"webadmin remove ghost", "No web admin account ghost."},
        {"webadmin frob", "Usage: webadmin add <name> <password> | remove <name> | list | reset <name> <password>"},
    };
    for (const auto& c : cases) {
        child->console(c.line);
        EXPECT_TRUE(output_has(c.reply)) << c.line << "\n" << child->output();
    }
    ASSERT_TRUE(output_has("[webadmin] account admin added")) << child->output();
    child->console("webadmin add admin another-password");
    EXPECT_TRUE(output_has("Web admin account admin exists; use webadmin reset.")) << child->output();
    child->console("webadmin reset admin second-password");
    ASSERT_TRUE(output_has("[webadmin] account admin password reset")) << child->output();
    child->console("webadmin list");
    EXPECT_TRUE(output_has("  admin (web:admin)")) << child->output();

    const std::string accounts = read_file(folder.dir() / "webadmin-accounts.json");
    EXPECT_NE(accounts.find("$argon2id$"), std::string::npos) << accounts;
    EXPECT_EQ(fs::status(folder.dir() / "webadmin-accounts.json").permissions() & fs::perms::others_read,
              fs::perms::none);
    const std::string audit = read_file(folder.dir() / "admin-audit.log");
    for (const std::string& secret : {kAdminPassword, std::string("second-password")}) {
        EXPECT_EQ(accounts.find(secret), std::string::npos);
        EXPECT_EQ(audit.find(secret), std::string::npos) << audit;
        EXPECT_EQ(child->output().find(secret, child->output().find("Hashing")), std::string::npos);
    }
    EXPECT_NE(audit.find("command=\"webadmin reset admin <secret>\""), std::string::npos) << audit;

    child->console("webadmin remove admin");
    EXPECT_TRUE(output_has("Web admin account admin removed; its sessions ended.")) << child->output();
}

TEST_F(WebAdminProcess, AnOperatorRunsTheServerFromABrowserAndTheAttacksAreRefused) {
    if (!browser_available()) GTEST_SKIP() << "chromium, chromedriver or python3-selenium is not installed";
    start_panel(kPermissions);
    child->console("webadmin add admin " + kAdminPassword);
    child->console("webadmin add viewer viewer-test-password");
    ASSERT_TRUE(output_has("[webadmin] account admin added")) << child->output();
    ASSERT_TRUE(output_has("[webadmin] account viewer added")) << child->output();
    TestClient& alpha = add_client("Alpha");
    join(alpha);
    TestClient& beta = add_client("Beta");
    join(beta);

    // A folder of this run's own: two runs at once on one machine do not mix their pictures.
    const fs::path shots = fs::temp_directory_path() / ("qelmp-webadmin-screenshots-" + std::to_string(::getpid()));
    std::printf("screenshots in %s\n", shots.c_str());
    const std::string script = (fs::path(QELMP_TEST_SOURCE_DIR) / "webadmin" / "webadmin_browser.py").string();
    ServerChild browser("/usr/bin/python3", {script, "http://127.0.0.1:" + std::to_string(port), shots.string()},
                        folder.dir().string());
    // A joined client that sends nothing for 30 s is dropped; the browser's run may take longer.
    std::uint32_t sequence = 0;
    auto lastSent = std::chrono::steady_clock::now();
    const auto finished = [&] {
        if (std::chrono::steady_clock::now() - lastSent >= 5s) {
            lastSent = std::chrono::steady_clock::now();
            Net::ClientEvent event;
            event.sequence = ++sequence;
            event.channel = "demo";
            event.event_name = "keepalive";
            std::vector<std::uint8_t> bytes;
            if (Net::encode_event_arguments(event, bytes)) beta.send(bytes);
        }
        const std::string out = browser.output();
        return out.find("\ndone\n") != std::string::npos || out.find("Traceback") != std::string::npos;
    };
    ASSERT_TRUE(pump_until(finished, 180000)) << browser.output() << child->output();
    ASSERT_EQ(browser.wait(30s), 0) << browser.output() << "\n" << child->output();
    std::printf("%s", browser.output().c_str());

    EXPECT_TRUE(pump_until([&] { return alpha.disconnected; })) << child->output();
    EXPECT_FALSE(beta.disconnected);
    // The request without its token never reached the executor.
    EXPECT_EQ(child->output().find("csrf-probe"), std::string::npos);
    // The panel's own lines are written by the main loop: the last sign-in refusal comes last.
    std::string audit;
    EXPECT_TRUE(pump_until([&] {
        audit = read_file(folder.dir() / "admin-audit.log");
        return audit.find("principal=web:nobody address=127.0.0.1 event=sign-in outcome=refused") != std::string::npos;
    })) << audit;
    for (const char* line :
         {"principal=web:admin address=127.0.0.1 event=sign-in outcome=ok",
          "principal=web:admin address=127.0.0.1 event=sign-out outcome=ok",
          "principal=web:admin address=127.0.0.1 event=sign-in outcome=refused",
          "principal=web:viewer address=127.0.0.1 event=console outcome=denied right=webadmin.console"}) {
        EXPECT_NE(audit.find(line), std::string::npos) << line << "\n" << audit;
    }
    EXPECT_NE(audit.find("principal=web:admin address=127.0.0.1 command=\"kick "), std::string::npos) << audit;
    EXPECT_NE(audit.find("principal=web:viewer address=127.0.0.1 command=\"kick Beta\" outcome=denied"),
              std::string::npos)
        << audit;
    // The bans, permissions and schedule pages' actions, each one line naming the account.
    for (const char* line :
         {"principal=web:admin address=127.0.0.1 command=\"ban \\\"fedcba9876543210fedcba9876543210\\\" 30 ",
          "principal=web:admin address=127.0.0.1 command=\"unban fedcba9876543210fedcba9876543210\" outcome=ok",
          "principal=web:admin address=127.0.0.1 command=\"perm allow \\\"viewers\\\" \\\"command.say\\\"\" outcome=ok",
          "principal=web:admin address=127.0.0.1 command=\"perm clear \\\"viewers\\\" \\\"command.say\\\"\" outcome=ok",
          "principal=web:admin address=127.0.0.1 command=\"schedule restart 30 \\\"web-maintenance\\\"\" outcome=ok",
          "principal=web:admin address=127.0.0.1 command=\"schedule cancel\" outcome=ok",
          "principal=web:viewer address=127.0.0.1 command=\"perm allow viewers *\" outcome=denied right=command.perm",
          "principal=web:viewer address=127.0.0.1 command=\"schedule restart 1 forged\" outcome=denied"}) {
        EXPECT_NE(audit.find(line), std::string::npos) << line << "\n" << audit;
    }
    // The schedule page's restart and its cancel reached the player still in the game.
    const std::vector<std::string> warned = {"[SERVER] Server restart in 30 minutes: web-maintenance",
                                             "[SERVER] Scheduled server restart cancelled."};
    EXPECT_TRUE(pump_until([&] { return schedule_chat(beta) == warned; })) << child->output();
    // The players page's message reached Beta alone, as the text it was typed.
    const auto messaged = [](const TestClient& client) {
        for (const Net::ClientEvent& event : received_events(client, "chat", "qel:chatOutput")) {
            if (!event.arguments.empty() &&
                event.arguments[0].as_string() == "[SERVER] web-hello <img src=x onerror=alert(1)>")
                return true;
        }
        return false;
    };
    EXPECT_TRUE(pump_until([&] { return messaged(beta); })) << child->output();
    EXPECT_FALSE(messaged(alpha));
    EXPECT_EQ(child->output().find(kAdminPassword, child->output().find("Hashing")), std::string::npos);
    child->console("metrics");
    EXPECT_TRUE(output_has("qelmp_webadmin_logins_total{outcome=\"limited\"}")) << child->output();
    EXPECT_EQ(child->output().find("qelmp_webadmin_logins_total{outcome=\"ok\"} 0"), std::string::npos);
}

TEST(WebAdminConfig, ARemoteBindIsRefusedWithoutAllowRemote) {
    TestSupport::ServerFolder folder;
    folder.write_config("[webadmin]\nenabled = true\nbind = 0.0.0.0\n");
    const TestSupport::ServerRun run =
        TestSupport::run_server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string(), 20s);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("Remote web admin bind requires webadmin.allowRemote=true"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace QELMP::Test
