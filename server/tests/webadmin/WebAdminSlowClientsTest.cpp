// 500 connections to the panel's port that trickle a request or never send one, spread over
// loopback addresses so the per-address cap does not refuse them: while the server holds them
// all open, the game keeps serving a real client, and "/health" and a signed-in page are answered.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "support/RawHttp.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptedServerProcess.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSlowConnections = 500;
constexpr const char* kOpenGauge = "qelmp_http_connections_open{server=\"webadmin\"} ";

class WebAdminSlowClients : public ScriptedServerProcess {
protected:
    // The panel's open connections as the server counts them now, read from "metrics".
    long open_connections() {
        const std::size_t from = child->output().size();
        child->console("metrics");
        long count = -1;
        pump_until([&] {
            const std::string out = child->output();
            const std::size_t at = out.find(kOpenGauge, from);
            if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
            count = std::stol(out.substr(at + std::string(kOpenGauge).size()));
            return true;
        });
        return count;
    }
};

TEST_F(WebAdminSlowClients, FiveHundredSlowConnectionsLeaveTheGameHealthAndASignedInPageAnswered) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::uint16_t port = TestSupport::free_port(SOCK_STREAM);
    TestSupport::write_file(
        folder.dir() / "permissions.json",
        R"({"groups": {"admins": {"allow": ["*"], "deny": [], "members": ["web:admin"]}}, "version": 1})");
    start("", "[webadmin]\nenabled = true\nport = " + std::to_string(port) + "\n");
    child->console("webadmin add admin admin-test-password");
    ASSERT_TRUE(output_has("[webadmin] account admin added")) << child->output();
    TestClient& alpha = add_client("Alpha");
    join(alpha);

    httplib::Client panel("127.0.0.1", port);
    panel.set_read_timeout(10s);
    const httplib::Result login =
        panel.Post("/api/login", R"({"name": "admin", "password": "admin-test-password"})", "application/json");
    ASSERT_TRUE(login && login->status == 200) << (login ? login->body : "no answer");
    const std::string cookie =
        login->get_header_value("Set-Cookie").substr(0, login->get_header_value("Set-Cookie").find(';'));

    // Half trickle a request that never ends, half never send a byte; 25 sources, 10 of each.
    SlowClients trickling(loopback_sources(25, 3), port, kSlowConnections / 2,
                          "GET /api/players HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n");
    SlowClients silent(loopback_sources(25, 4), port, kSlowConnections / 2, "");
    ASSERT_EQ(trickling.opened() + silent.opened(), kSlowConnections);
    ASSERT_TRUE(pump_until([&] { return open_connections() >= static_cast<long>(kSlowConnections); }, 20000))
        << child->output();
    trickling.trickle();

    const httplib::Result health = panel.Get("/health");
    ASSERT_TRUE(health) << "no /health answer";
    EXPECT_EQ(health->status, 200);
    const httplib::Result players = panel.Get("/api/players", httplib::Headers{{"Cookie", cookie}});
    ASSERT_TRUE(players) << "no players page answer";
    EXPECT_EQ(players->status, 200) << players->body;
    EXPECT_NE(players->body.find("\"Alpha\""), std::string::npos) << players->body;

    // The game goes on: a chat line reaches the client, which is still joined.
    child->console("say served-beside-slow-clients");
    EXPECT_TRUE(pump_until([&] {
        for (const Net::ClientEvent& event : received_events(alpha, "chat", "qel:chatOutput")) {
            if (!event.arguments.empty() &&
                event.arguments[0].as_string().find("served-beside-slow-clients") != std::string::npos)
                return true;
        }
        return false;
    })) << child->output();
    EXPECT_FALSE(alpha.disconnected);
}

}  // namespace
}  // namespace QELMP::Test
