/*
 * Checks how a master-list URL is split into parts, how the action joins its path, which hosts
 * count as loopback, and how repeated synchronization messages are thinned out. The endpoint tests
 * are mostly tables of input and expected result, so a new URL rule needs a new row. The log tests
 * hand chosen times to ListingSyncLog and compare the lines it returns, which covers the
 * five-minute repeat interval without waiting for it.
 */
#include "admission/listing/ListingSyncLog.h"
#include "admission/listing/MasterListClient.h"

#include <gtest/gtest.h>

using namespace QELMP::Server;

TEST(MasterListEndpoint, ParsesUrls) {
    struct Case {
        std::string url;
        bool tls;
        std::string host;
        std::uint16_t port;
        std::string path;
    };
    const Case cases[] = {
        {"https://list.example/lista/", true, "list.example", 443, "/lista/"},
        {"http://127.0.0.1:8080/lista/?x=1", false, "127.0.0.1", 8080, "/lista/?x=1"},
        {"https://list.example", true, "list.example", 443, "/"},
        {"https://[::1]:9443/a", true, "::1", 9443, "/a"},
        {"http://[::1]/", false, "::1", 80, "/"},
        {"http://::1/", false, "::1", 80, "/"},  // several colons: all host, no port
        {"https://h:65535/", true, "h", 65535, "/"},
    };
    for (const Case& c : cases) {
        const MasterListEndpoint endpoint = parse_master_list_endpoint(c.url);
        EXPECT_EQ(endpoint.tls, c.tls) << c.url;
        EXPECT_EQ(endpoint.host, c.host) << c.url;
        EXPECT_EQ(endpoint.port, c.port) << c.url;
        EXPECT_EQ(endpoint.path, c.path) << c.url;
    }
}

TEST(MasterListEndpoint, RefusesBadUrls) {
    // The exact message is compared because it shows which check refused the URL. Ports run from 1
    // to 65535, so 0 and 65536 both fail, and a colon with no digits after it is an error, not a
    // request for the default port.
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://list.example/", "Unsupported master-list URL scheme"},
        {"HTTPS://list.example/", "Unsupported master-list URL scheme"},
        {"https:///lista/", "Invalid master-list URL authority"},
        {"https://user@list.example/", "Invalid master-list URL authority"},
        {"https://[::1/", "Invalid IPv6 master-list URL"},
        {"https://[::1]x/", "Invalid master-list URL port"},
        {"https://[::1]:/", "Invalid master-list URL port"},
        {"https://h:0/", "Invalid master-list URL port"},
        {"https://h:65536/", "Invalid master-list URL port"},
        {"https://h:12a/", "Invalid master-list URL port"},
        {"https://h:/", "Invalid master-list URL port"},
        {"https://:443/", "Master-list URL has no host"},
        {"https://[]/", "Master-list URL has no host"},
    };
    for (const auto& [url, message] : cases) {
        try {
            parse_master_list_endpoint(url);
            ADD_FAILURE() << "accepted " << url;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message) << url;
        }
    }
}

TEST(MasterListEndpoint, ActionQueryAndLoopback) {
    // The separator depends on whether the path already has a query: "?" starts one, "&" extends
    // "v=2" without losing it.
    EXPECT_EQ(append_action_query("/lista/", "heartbeat"), "/lista/?action=heartbeat");
    EXPECT_EQ(append_action_query("/lista/?v=2", "unregister"), "/lista/?v=2&action=unregister");
    for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "LocalHost"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    // Near misses: a name that merely begins with "localhost", the first address past 127.x.x.x,
    // the neighbour of "::1", and an IPv4-mapped address that is not loopback. An empty host is
    // not loopback either.
    for (const char* host : {"localhost.example", "10.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "example.com", ""})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(MasterListEndpoint, ReservedHostsFailAtOnce) {
    for (const char* url : {"https://master.velmar-list.invalid/lista/", "http://x.INVALID./lista/"}) {
        // Starts non-empty so that the check below proves a failed post clears the caller's
        // response and leaves no old text in it.
        std::string response = "stale";
        std::string error;
        EXPECT_FALSE(post_to_master_list(parse_master_list_endpoint(url), "heartbeat", "{}", response, error)) << url;
        EXPECT_EQ(error, "Master-list HTTP request failed") << url;
        EXPECT_EQ(response, "") << url;
    }
}

TEST(ListingSyncLog, LinesPerCycle) {
    using namespace std::chrono;
    const auto t0 = ListingSyncLog::Clock::time_point{} + hours(1);
    struct Step {
        bool success;
        bool cacheFailed;
        seconds at;
        std::vector<std::string> lines;  // "!" prefix: standard error
        std::string refusal = {};        // why a snapshot that arrived was refused
    };
    // The first failure is printed, then repeats are counted until 300 s after the last printed
    // line: those at 20, 40 and 299 s make "3 retries suppressed" at 300 s. A success ends the
    // series, so the failure at 660 s is printed although the last failure line was only 60 s
    // earlier. Cache errors have their own interval: printed at 620 s, silent at 640 s, printed
    // again at 920 s.
    const std::vector<Step> steps = {
        {false,
         false,
         0s,
         {"!"
          "[network] official service synchronization failed"}},
        {false, false, 20s, {}},
        {false, false, 40s, {}},
        {false, false, 299s, {}},
        {false, false, 300s, {"![network] official service synchronization still failing (3 retries suppressed)"}},
        {false, false, 320s, {}},
        {false, false, 600s, {"![network] official service synchronization still failing (1 retries suppressed)"}},
        {true,
         true,
         620s,
         {"![network] official service state could not be cached", "[network] official service connection restored"}},
        {true, true, 640s, {}},
        {false, false, 660s, {"![network] official service synchronization failed"}},
        {true, false, 680s, {"[network] official service connection restored"}},
        {true, true, 920s, {"![network] official service state could not be cached"}},
        // A refused snapshot names its reason beside the failure line, as often as that line,
        // on one line of printable bytes.
        {false,
         false,
         940s,
         {"![network] official service synchronization failed",
          "![network] global player-ban snapshot refused: bad?number"},
         "bad\nnumber"},
        {false, false, 960s, {}, "bad number"},
        {true, false, 980s, {"[network] official service connection restored"}},
        {false,
         false,
         1000s,
         {"![network] official service synchronization failed",
          "![network] global player-ban snapshot refused: " + std::string(240, 'r')},
         std::string(1000, 'r')},
    };
    ListingSyncLog log;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const auto lines = step.success ? log.on_success(step.cacheFailed, t0 + step.at)
                                        : log.on_failure(t0 + step.at, step.refusal);
        std::vector<std::string> texts;
        // Folds the target stream into the text, so one vector comparison checks wording, order
        // and stream together.
        for (const auto& line : lines) texts.push_back((line.toStderr ? "!" : "") + line.text);
        EXPECT_EQ(texts, step.lines) << "step " << i;
    }
}

TEST(ListingSyncLog, FirstSuccessSaysConnected) {
    ListingSyncLog log;
    const auto now = ListingSyncLog::Clock::now();
    ASSERT_EQ(log.on_success(false, now).size(), 1u);
    // A second success in a row returns no line, because the state has not changed.
    EXPECT_EQ(log.on_success(false, now).size(), 0u);
    ListingSyncLog fresh;
    EXPECT_EQ(fresh.on_success(false, now).front().text, "[network] official service connected");
}
