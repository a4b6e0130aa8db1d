// What a supervisor and an operator see of the running server: the notification socket's READY,
// keep-alives that stop while the main loop is held and STOPPING; timestamped lines and a log file
// reopened on SIGHUP; and /info.json, which counts a joined player and names nobody by serial or
// address.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ScriptedServerProcess.h"

namespace QELMP::Test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A datagram socket standing in for the supervisor's; NOTIFY_SOCKET names it while it lives.
class FakeSupervisor {
public:
    explicit FakeSupervisor(const fs::path& path) : path_(path.string()) {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "200000", 1);  // keep-alives every 100 ms
    }
    ~FakeSupervisor() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::close(socket_);
    }

    // The next message within `wait`; empty when none came.
    std::string receive(std::chrono::milliseconds wait) {
        timeval timeout{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[512];
        const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Waits for a message that starts with `prefix`, dropping others.
    bool wait_for(const std::string& prefix, std::chrono::milliseconds wait = 15000ms) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (receive(200ms).rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // Everything already queued.
    std::vector<std::string> drain() {
        std::vector<std::string> messages;
        for (std::string m; !(m = receive(1ms)).empty();) messages.push_back(m);
        return messages;
    }

private:
    std::string path_;
    int socket_ = -1;
};

class SupervisionProcess : public ScriptedServerProcess {};

TEST_F(SupervisionProcess, TheSupervisorHearsReadyKeepAlivesOnlyWhileTheLoopPassesAndStopping) {
    FakeSupervisor supervisor(folder.dir() / "notify.sock");
    const fs::path hold = folder.dir() / "hold";
    start("", "[testing]\nholdLoopFile = " + hold.string() + "\n");
    ASSERT_TRUE(supervisor.wait_for("READY=1"));
    ASSERT_TRUE(supervisor.wait_for("WATCHDOG=1"));

    std::ofstream(hold) << "held\n";
    ASSERT_TRUE(child->wait_for_output("[testing] main loop held", 10s)) << child->output();
    supervisor.drain();                  // whatever was sent before the hold
    std::this_thread::sleep_for(500ms);  // five intervals: a passing loop would have sent five
    EXPECT_EQ(supervisor.drain(), std::vector<std::string>{});
    fs::remove(hold);
    ASSERT_TRUE(child->wait_for_output("[testing] main loop released", 10s)) << child->output();
    EXPECT_TRUE(supervisor.wait_for("WATCHDOG=1"));

    child->console("quit");
    EXPECT_TRUE(supervisor.wait_for("STOPPING=1"));
}

const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");

TEST_F(SupervisionProcess, TimestampsPrefixEveryLineOfBothStreams) {
    start("print('from a script')", "[log]\ntimestamps = true\n");
    child->console("nosuchcommand");  // an answer on standard error too
    ASSERT_TRUE(output_has("Unknown command. Type help.")) << child->output();
    std::istringstream lines(child->output());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        if (line.empty()) continue;  // the banner's blank line
        EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    }
    EXPECT_GT(count, 5u);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SupervisionProcess, TheLogFileGetsStampedLinesAndIsReopenedAfterSighup) {
    const fs::path log = folder.dir() / "server.log";
    start("", "[log]\nfile = server.log\n");
    // The streams stay as they are; the file gets every line, stamped.
    EXPECT_FALSE(std::regex_search(child->output(), kStamp));
    ASSERT_TRUE(pump_until([&] { return read_text(log).find("Administration console ready.") != std::string::npos; }));
    std::istringstream lines(read_text(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    }

    fs::rename(log, folder.dir() / "server.log.1");  // as logrotate does
    child->send_signal(SIGHUP);
    ASSERT_TRUE(output_has("[log] log file reopened")) << child->output();
    child->console("status");
    ASSERT_TRUE(output_has("[admin:console] server=")) << child->output();
    ASSERT_TRUE(pump_until([&] { return read_text(log).find("[admin:console] server=") != std::string::npos; }))
        << read_text(log);
    EXPECT_EQ(read_text(folder.dir() / "server.log.1").find("[admin:console] server="), std::string::npos);
    // SIGHUP reopened the file and stopped nothing: the fixture's "quit" ends the run with 0.
}

class PublicInfoProcess : public ScriptedServerProcess {
protected:
    nlohmann::json info() {
        httplib::Client http("127.0.0.1", folder.httpPort);
        const httplib::Result answer = http.Get("/info.json");
        if (!answer || answer->status != 200) return nullptr;
        EXPECT_EQ(answer->get_header_value("Cache-Control"), "public, max-age=1");
        return nlohmann::json::parse(answer->body, nullptr, false);
    }
    // Waits (serving the clients) until the published document satisfies `done`.
    nlohmann::json info_when(const std::function<bool(const nlohmann::json&)>& done) {
        nlohmann::json last;
        pump_until(
            [&] {
                last = info();
                return last.is_object() && done(last);
            },
            10000);
        return last;
    }
};

TEST_F(PublicInfoProcess, CountsAJoinedPlayerAndNeverShowsASerialOrAnAddress) {
    start("");
    TestClient& alpha = add_client("Alpha");
    join(alpha);
    const nlohmann::json document = info_when([](const nlohmann::json& d) { return d.value("players", 0) == 1; });
    ASSERT_TRUE(document.is_object()) << child->output();
    EXPECT_EQ(document["name"], "Test Server");
    EXPECT_EQ(document["maxPlayers"], 500);
    EXPECT_EQ(document["passworded"], false);
    EXPECT_EQ(document["resources"], 1);
    EXPECT_TRUE(document["version"].is_string());
    EXPECT_TRUE(document["gameMode"].is_string());
    EXPECT_TRUE(document["uptimeSeconds"].is_number_unsigned());
    EXPECT_FALSE(document.contains("playerNames"));
    const std::string text = document.dump();
    const std::string serial(reinterpret_cast<const char*>(alpha.hello_fields().serial.data()));
    EXPECT_EQ(text.find(serial), std::string::npos);
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(text.find("Alpha"), std::string::npos);
}

TEST_F(PublicInfoProcess, NamesThePlayersOnlyWhenTheOperatorSaysSoAndCanBeTurnedOff) {
    start("", "[http]\npublicPlayerNames = true\n");
    TestClient& alpha = add_client("Alpha");
    join(alpha);
    const nlohmann::json document = info_when([](const nlohmann::json& d) { return d.value("players", 0) == 1; });
    EXPECT_EQ(document["playerNames"], nlohmann::json::array({"Alpha"})) << document.dump();
}

TEST_F(PublicInfoProcess, IsNotServedWhenTurnedOff) {
    start("", "[http]\npublicInfo = false\n");
    httplib::Client http("127.0.0.1", folder.httpPort);
    const httplib::Result answer = http.Get("/info.json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
}

}  // namespace
}  // namespace QELMP::Test
