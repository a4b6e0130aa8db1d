// The metrics endpoint of the real server: a scrape is valid exposition text (promtool), and its
// figures follow a real client that joins, moves and leaves, a resource's events, database
// statement and memory limit, and a file the resource HTTP server serves; the console prints the
// same text; a real Prometheus scrapes it; the token guards it; slow clients do not starve it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "metrics/MetricsScrape.h"
#include "relay/RelayClients.h"
#include "servercore/ServerTestFiles.h"
#include "support/RawHttp.h"
#include "support/ScriptedServerProcess.h"
#include "support/TempDir.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using MetricsTest::figure;
using MetricsTest::figure_or_zero;
using MetricsTest::promtool_problems;
using MetricsTest::scrape;
using MetricsTest::scrape_text;

// Joins run a statement and dispatch an event; "fill" runs the resource into its memory limit.
constexpr const char* kScript = R"lua(
local db = dbConnect("sqlite", "metrics")
dbExec(db, "CREATE TABLE IF NOT EXISTS joins (player INTEGER)")
addEventHandler("onPlayerJoin", root, function(player)
    dbExec(db, "INSERT INTO joins (player) VALUES (" .. player .. ")")
end)
addCommandHandler("fill", function()
    local hoard = {}
    for i = 1, 10000000 do hoard[i] = string.rep("x", 100) .. i end
end)
)lua";

// Adds polling of the endpoint to the scripted server process. Figures follow an action with a
// delay, so the tests wait for a value to appear and do not read it once.
class MetricsProcess : public ScriptedServerProcess {
protected:
    // Keeps the clients serviced and scrapes until the text satisfies `done`.
    bool scrape_until(const std::function<bool(const std::string&)>& done, std::string* last = nullptr) {
        std::string text;
        // The connected clients are serviced before each scrape, so that their traffic goes on
        // while the test waits. A failed scrape gives an empty text, which `done` has to cope
        // with.
        const bool ok = pump_until(
            [&] {
                for (auto& client : clients) client->service(5);
                text = scrape_text(folder.metricsPort);
                return done(text);
            },
            10000);
        // Handed out on a timeout too, so a failed assertion can print the last text seen.
        if (last != nullptr) *last = text;
        return ok;
    }

    // Waits for at least `wanted`, since a counter may pass the value between two scrapes. A
    // missing series counts as 0, so waiting for 0 would succeed even on an empty text.
    bool figure_reaches(const std::string& series, double wanted, std::string* last = nullptr) {
        return scrape_until([&](const std::string& text) { return figure_or_zero(text, series) >= wanted; }, last);
    }
};

// One server goes through the whole life of a player, and each stage first waits for the figure it
// causes and then reads related figures from that same text. Later stages build on the earlier
// ones, such as the second database statement on the first.
TEST_F(MetricsProcess, FiguresFollowPlayersScriptsDatabaseAndHttp) {
    // 4 MB is 4194304 bytes, the heap limit expected below, and small enough for the "fill"
    // command to run into quickly.
    start(kScript, "[lua]\nmemoryLimitMB = 4\n");
    std::string first;
    // Waits for a pass of the main loop first, so that the figures read next come from a running
    // server.
    ASSERT_TRUE(figure_reaches("qelmp_main_loop_passes_total", 1, &first)) << first;
    EXPECT_EQ(promtool_problems(first), "");
    EXPECT_EQ(figure(first, "qelmp_players_joined"), 0.0);
    EXPECT_EQ(figure(first, "qelmp_players_cap"), 500.0);
    EXPECT_GT(figure_or_zero(first, "process_resident_memory_bytes"), 0.0);
    EXPECT_EQ(figure(first, R"(qelmp_script_heap_limit_bytes{resource="demo"})"), 4.0 * 1024 * 1024);

    std::string text;
    // The table's statement of the resource's start.
    EXPECT_TRUE(figure_reaches(R"(qelmp_database_statements_total{driver="sqlite",outcome="ok"})", 1, &text)) << text;

    TestClient& walker = add_client("walker");
    join(walker);
    ASSERT_TRUE(figure_reaches("qelmp_players_joined", 1, &text)) << text;
    EXPECT_EQ(figure(text, "qelmp_enet_peers"), 1.0);
    EXPECT_GE(figure_or_zero(text, R"(qelmp_script_events_total{resource="demo"})"), 1.0);
    // The second statement is the insert that the script runs when the player joins. The first was
    // the creation of the table.
    EXPECT_TRUE(figure_reaches(R"(qelmp_database_statements_total{driver="sqlite",outcome="ok"})", 2, &text)) << text;
    EXPECT_GT(figure_or_zero(text, R"(qelmp_database_statement_duration_seconds_count)"), 1.0);

    // The counter already holds the traffic of the join, so the ten reports are measured as a rise
    // from here. Other datagrams may arrive as well, which makes +10 a lower bound.
    const double receivedBefore = figure_or_zero(text, "qelmp_network_datagrams_received_total");
    RelayTest::Walker steps;
    for (int i = 0; i < 10; ++i) steps.report(walker, 100.0f + static_cast<float>(i), 0.0f, 0.0f);
    EXPECT_TRUE(figure_reaches("qelmp_network_datagrams_received_total", receivedBefore + 10, &text)) << text;
    EXPECT_GT(figure_or_zero(text, "qelmp_players_round_trip_seconds_count"), 0.0);

    httplib::Client http("127.0.0.1", folder.httpPort);
    const httplib::Result catalog = http.Get("/v1/catalog.json");
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->status, 200);
    EXPECT_TRUE(figure_reaches(R"(qelmp_http_requests_total{server="resources",code="200"})", 1, &text)) << text;
    // The body is the least that must have been sent for this one request.
    EXPECT_GE(figure_or_zero(text, R"(qelmp_http_sent_bytes_total{server="resources"})"),
              static_cast<double>(catalog->body.size()));

    // Each string takes more than 100 bytes, so the loop passes 4 MB before about 42000 of its ten
    // million rounds. The stop counts under its own limit label and also as a script error.
    child->console("fill");
    EXPECT_TRUE(figure_reaches(R"(qelmp_script_limit_stops_total{resource="demo",limit="memory"})", 1, &text)) << text;
    EXPECT_GE(figure_or_zero(text, R"(qelmp_script_errors_total{resource="demo"})"), 1.0);
    EXPECT_GT(figure_or_zero(text, R"(qelmp_script_lua_seconds_total{resource="demo"})"), 0.0);

    walker.disconnect();
    // Compares with figure() and not figure_or_zero(): a failed scrape has no such series, and
    // reading that as 0 would end the wait before the player has left.
    EXPECT_TRUE(scrape_until([](const std::string& t) { return figure(t, "qelmp_players_joined") == 0.0; }, &text));
    EXPECT_EQ(figure(text, R"(qelmp_players_disconnects_total{reason="client_left"})"), 1.0) << text;
    // Checked again at the end because by now the text holds labelled series that were absent or
    // still zero in the first scrape.
    EXPECT_EQ(promtool_problems(text), "");

    // The console prints the same text.
    child->console("metrics");
    EXPECT_TRUE(output_has("qelmp_players_disconnects_total{reason=\"client_left\"} 1")) << child->output();
}

// A resource folder's name is any bytes; its label value is still UTF-8, the bad bytes replaced.
TEST_F(MetricsProcess, AResourceNamedInInvalidUtf8KeepsTheScrapeValid) {
    // None of these four bytes can stand in valid UTF-8: FF and FE never occur in it, and C0 AF is
    // an overlong form.
    const std::string name = "odd\xff\xfe"
                             "name\xc0\xaf";
    TestSupport::write_file(folder.dir() / "resources" / name / "scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources" / name / "server.lua", "");
    start("", "[resources]\nautostart = demo, " + name + "\n");
    // EF BF BD is U+FFFD, the replacement character. Each bad byte gets one of its own, two before
    // "name" and two after.
    const std::string replaced = "odd\xEF\xBF\xBD\xEF\xBF\xBDname\xEF\xBF\xBD\xEF\xBF\xBD";
    std::string text;
    ASSERT_TRUE(scrape_until(
        [&](const std::string& t) {
            // Asks whether the series exists, as its value may well be 0 for a resource with an
            // empty script.
            return figure(t, "qelmp_script_timers{resource=\"" + replaced + "\"}").has_value();
        },
        &text))
        << text;
    EXPECT_EQ(text.find(name), std::string::npos);
    EXPECT_EQ(promtool_problems(text), "");
}

TEST_F(MetricsProcess, PrometheusScrapesTheJoinedCount) {
    start("");
    TestClient& player = add_client("counted");
    join(player);
    const TempDir dir;
    const std::uint16_t webPort = TestSupport::free_port(SOCK_STREAM);
    // Declared after the temporary directory and so destroyed before it: Prometheus has stopped
    // writing its data by the time the directory is removed.
    MetricsTest::PrometheusRun prometheus(dir.path(), webPort, folder.metricsPort);
    ASSERT_TRUE(prometheus.started());
    std::optional<std::string> joined;
    EXPECT_TRUE(pump_until(
        [&] {
            joined = prometheus.query("qelmp_players_joined");
            // Prometheus needs time to start and to make its first scrape, so no answer or an
            // older value means another try after a short pause.
            if (!joined || *joined != "1") std::this_thread::sleep_for(20ms);
            return joined && *joined == "1";
        },
        20000))
        << (joined ? *joined : "no answer");
}

// The token file ends in a newline that is not part of the token, as the last case passes without
// it. The refused cases are no header at all, a wrong token, the right one with a character
// appended, and the right one without its scheme.
TEST_F(MetricsProcess, TokenIsRequiredWhenConfigured) {
    TestSupport::write_file(folder.dir() / "metrics.token", "s3cret-token\n");
    start("", "[metrics]\ntokenFile = metrics.token\n");
    const struct {
        const char* authorization;
        int status;
    } cases[] = {{"", 401},
                 {"Bearer wrong", 401},
                 {"Bearer s3cret-tokenX", 401},
                 {"s3cret-token", 401},
                 {"Bearer s3cret-token", 200}};
    for (const auto& c : cases) {
        const httplib::Result result = scrape(folder.metricsPort, c.authorization);
        ASSERT_TRUE(result) << c.authorization;
        EXPECT_EQ(result->status, c.status) << c.authorization;
        if (c.status == 401) {
            EXPECT_EQ(result->get_header_value("WWW-Authenticate"), "Bearer");
            // A refusal must not give away any of the figures in its body.
            EXPECT_EQ(result->body.find("qelmp_"), std::string::npos);
        }
    }
    // Searches for the start of the token, so the output may contain neither the configured token
    // nor the refused header that resembles it.
    EXPECT_EQ(child->output().find("s3cret"), std::string::npos);
}

TEST_F(MetricsProcess, SlowConnectionsLeaveHealthAndScrapeAnswered) {
    start("");
    // The request lacks the blank line that ends its headers, so the server has to keep waiting on
    // each of the 500 connections.
    SlowClients slow(loopback_sources(100), folder.metricsPort, 500, "GET /metrics HTTP/1.1\r\nHost: x\r\n");
    ASSERT_EQ(slow.opened(), 500u);
    httplib::Client client("127.0.0.1", folder.metricsPort);
    client.set_read_timeout(std::chrono::seconds(10));
    for (int round = 0; round < 3; ++round) {
        // Sends a little more on the slow connections each round, then asks for both pages while
        // they are still unfinished.
        slow.trickle();
        const httplib::Result health = client.Get("/health");
        ASSERT_TRUE(health) << "round " << round;
        EXPECT_EQ(health->status, 200);
        const httplib::Result metrics = client.Get("/metrics");
        ASSERT_TRUE(metrics) << "round " << round;
        EXPECT_EQ(metrics->status, 200);
        // Shows that the slow connections were still open during the answer; had the server
        // dropped them, the round would prove nothing.
        EXPECT_GE(figure_or_zero(metrics->body, R"(qelmp_http_connections_open{server="metrics"})"), 500.0);
    }
}

}  // namespace
}  // namespace QELMP::Test
