// The web admin panel's live side in the running server: a real headless Chromium (driven by
// webadmin_live_browser.py) watches the dashboard's charts fill from the server's own figures,
// sees a client join and a console command's output arrive by the events stream, and the stream
// ends with its session. The script asks for what the server must do with "request" lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/ScriptedServerProcess.h"
#include "support/ServerProcess.h"

namespace QELMP::Test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool live_browser_available() {
    return ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/chromedriver", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") == 0;
}

constexpr const char* kLivePermissions = R"({"groups": {
  "admins": {"allow": ["*"], "deny": [], "members": ["web:admin"]},
  "viewers": {"allow": ["command.players"], "deny": [], "members": ["web:viewer"]}
}, "version": 1})";

class WebAdminLiveProcess : public ScriptedServerProcess {};

TEST_F(WebAdminLiveProcess, ChartsPlayersAndTheLogArriveByTheStreamWhichEndsWithItsSession) {
    if (!live_browser_available()) GTEST_SKIP() << "chromium, chromedriver or python3-selenium is not installed";
    const std::uint16_t port = TestSupport::free_port(SOCK_STREAM);
    TestSupport::write_file(folder.dir() / "permissions.json", kLivePermissions);
    start("", "[webadmin]\nenabled = true\nport = " + std::to_string(port) +
                  "\nloginAttemptsPerMinute = 20\n[testing]\nfigureSampleMs = 200\n");
    ASSERT_TRUE(output_has("[webadmin] listening on 127.0.0.1:" + std::to_string(port))) << child->output();
    child->console("webadmin add admin admin-test-password");
    child->console("webadmin add viewer viewer-test-password");
    ASSERT_TRUE(output_has("[webadmin] account admin added")) << child->output();
    ASSERT_TRUE(output_has("[webadmin] account viewer added")) << child->output();
    TestClient& alpha = add_client("Alpha");
    join(alpha);

    const fs::path shots = fs::temp_directory_path() / ("qelmp-webadmin-screenshots-" + std::to_string(::getpid()));
    std::printf("screenshots in %s\n", shots.c_str());
    const std::string script = (fs::path(QELMP_TEST_SOURCE_DIR) / "webadmin" / "webadmin_live_browser.py").string();
    ServerChild browser("/usr/bin/python3", {script, "http://127.0.0.1:" + std::to_string(port), shots.string()},
                        folder.dir().string());
    std::size_t answered = 0;  // "request" lines handled
    const auto finished = [&] {
        const std::string out = browser.output();
        return out.find("\ndone\n") != std::string::npos || out.find("Traceback") != std::string::npos;
    };
    const auto next_request = [&]() -> std::string {
        const std::string out = browser.output();
        std::size_t at = 0;
        for (std::size_t seen = 0;; ++seen) {
            at = out.find("request ", at);
            if (at == std::string::npos) return {};
            const std::size_t end = out.find('\n', at);
            if (end == std::string::npos) return {};
            if (seen == answered) return out.substr(at + 8, end - at - 8);
            at = end;
        }
    };
    for (;;) {
        ASSERT_TRUE(pump_until([&] { return finished() || !next_request().empty(); }, 180000))
            << browser.output() << child->output();
        const std::string wanted = next_request();
        if (wanted.empty()) break;
        ++answered;
        if (wanted.starts_with("join ")) {
            join(add_client(wanted.substr(5)));
        } else if (wanted.starts_with("console ")) {
            child->console(wanted.substr(8));
        } else {
            FAIL() << "unknown request " << wanted;
        }
    }
    ASSERT_EQ(browser.wait(30s), 0) << browser.output() << "\n" << child->output();
    std::printf("%s", browser.output().c_str());
    // The tap passes every line on: the server's own output still has what the stream carried.
    EXPECT_NE(child->output().find("No web admin account <img src=x onerror=alert(1)>."), std::string::npos);
}

}  // namespace
}  // namespace QELMP::Test
