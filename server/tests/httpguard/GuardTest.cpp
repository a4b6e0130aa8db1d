// Both HTTP servers under abusive clients, in process over loopback: slow clients are cut off at
// the request deadline and one address holds only its share of the workers, while a client from
// another address is answered at once; bodies over the limit are refused, chunked or not, before
// more than the limit is read.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "catalog/HttpTestSupport.h"
#include "rcon/RconTestKit.h"
#include "resources/ClientResourceCatalog.h"
#include "support/RawHttp.h"

namespace QELMP::Server::Testing {
namespace {

namespace net = ::QELMP::Test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kSlowClients = 60;
constexpr const char* kSlowRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: yes\r\n";
constexpr std::size_t kMiB = 1024 * 1024;

HttpServerConfig guarded_http_config() {
    HttpServerConfig config = net::loopback_http_config();
    config.workerThreads = 8;
    config.maxQueuedRequests = 256;
    config.readTimeoutMs = 1000;
    return config;
}

std::unique_ptr<ResourceHttpServer> start_guarded_http() {
    return net::start_http_server(guarded_http_config(), build_client_resource_catalog({}, ""));
}

milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

// Waits until every slow connection is closed, trickling meanwhile; false when `wait` passes.
bool all_closed_within(net::SlowClients& slow, milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
        if (slow.closed() == slow.opened()) return true;
        slow.trickle();
        std::this_thread::sleep_for(milliseconds(100));
    }
    return slow.closed() == slow.opened();
}

TEST(SlowClients, ResourceHttpServerCutsThemOffAndAnswersOthers) {
    const auto server = start_guarded_http();
    ASSERT_TRUE(server);
    const std::uint16_t port = server->bound_port();
    net::SlowClients slow("127.0.0.2", port, kSlowClients, kSlowRequest);
    ASSERT_EQ(slow.opened(), kSlowClients);
    std::this_thread::sleep_for(milliseconds(200));
    slow.trickle();

    httplib::Client client("127.0.0.1", port);
    const auto start = Clock::now();
    const httplib::Result health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(since(start), milliseconds(1000));

    // Beyond its share the address was refused at once; the rest meet the one-second deadline.
    EXPECT_TRUE(all_closed_within(slow, milliseconds(3000))) << slow.closed() << " of " << slow.opened();

    // A client that is merely slow, but within the deadline, is served.
    const int fd = net::connect_from("127.0.0.5", port);
    ASSERT_GE(fd, 0);
    for (const char* part : {"GET /health HTTP/1.1\r\n", "Host: 127.0.0.1\r\n", "Connection: close\r\n\r\n"}) {
        ASSERT_TRUE(net::send_text(fd, part));
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(net::read_answer(fd).status, 200);
    ::close(fd);
}

TEST(SlowClients, RemoteConsoleCutsThemOffAndAnswersOthers) {
    RconHarness rcon;
    ASSERT_TRUE(rcon.started());
    net::SlowClients slow("127.0.0.3", rcon.port(), kSlowClients,
                          "POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n0123456789");
    ASSERT_EQ(slow.opened(), kSlowClients);
    std::this_thread::sleep_for(milliseconds(200));
    slow.trickle();

    const auto start = Clock::now();
    const Reply status = rcon.reply(signed_request("status"));
    EXPECT_EQ(status.status, 200) << status.body;
    EXPECT_LT(since(start), milliseconds(1000));
    // The remote console's request deadline is its five-second read time-out.
    EXPECT_TRUE(all_closed_within(slow, milliseconds(7000))) << slow.closed() << " of " << slow.opened();
    for (const auto& [source, line] : rcon.executed()) EXPECT_EQ(source, "rcon:127.0.0.1") << line;
}

struct BodyCase {
    const char* name;
    std::string head;   // up to and including the blank line
    std::size_t total;  // chunked body bytes to offer; 0: the head carries everything
    std::size_t chunk;
    int status;
};

// What the client got rid of before the server stopped reading: the refused part of the body
// sits in the two socket buffers and the short drain after the answer, far below the offer.
constexpr std::size_t kMostSentAfterRefusal = 16 * kMiB;

void expect_answers(std::uint16_t port, const std::vector<BodyCase>& cases) {
    int source = 10;
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each from its own address: a refused connection holds its address's share a moment longer.
        const int fd = net::connect_from("127.0.0." + std::to_string(source++), port);
        ASSERT_GE(fd, 0);
        const std::uint64_t before = net::resident_kib();
        net::ChunkedResult result;
        if (c.total > 0) {
            result = net::send_chunked(fd, c.head, " ", c.total, c.chunk);
        } else {
            net::send_text(fd, c.head);
            result.answer = net::read_answer(fd);
        }
        ::close(fd);
        EXPECT_EQ(result.answer.status, c.status) << result.answer.head;
        // Refused bodies stop being read at the limit, so the offer costs no memory.
        if (c.status == 413) {
            EXPECT_LE(result.sent, kMostSentAfterRefusal);
            EXPECT_LT(net::resident_kib(), before + 16 * 1024);
        }
    }
}

TEST(BodyLimits, ResourceHttpServerRefusesOversizeBodiesChunkedOrNot) {
    const auto server = start_guarded_http();
    ASSERT_TRUE(server);
    const std::string get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
    expect_answers(server->bound_port(),
                   {
                       {"chunked 256 MiB POST", "POST /health HTTP/1.1\r\nHost: x\r\n" + chunked, 256 * kMiB, 1000,
                        413},
                       {"chunked body past 1024 bytes", get + chunked, 2048, 512, 413},
                       {"chunked body within the limit", get + chunked, 100, 50, 200},
                       {"one chunk announced too large", get + chunked, 4096, 4096, 413},
                       {"Content-Length past the limit", get + "Content-Length: 5000\r\n\r\n", 0, 0, 413},
                       {"two differing lengths", get + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 0, 0, 400},
                       {"unknown transfer coding", get + "Transfer-Encoding: gzip, chunked\r\n\r\n", 0, 0, 501},
                       {"64 KiB of headers", get + "X-Pad: " + std::string(65536, 'p') + "\r\n\r\n", 0, 0, 431},
                       {"bad chunk size", get + chunked + "zz\r\n", 0, 0, 400},
                   });
    httplib::Client client("127.0.0.1", server->bound_port());
    const httplib::Result after = client.Get("/health");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST(BodyLimits, RemoteConsoleRefusesOversizeBodiesChunkedOrNot) {
    RconHarness rcon;
    ASSERT_TRUE(rcon.started());
    const std::string post = "POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A signed request padded past the limit: chunked, it must not run.
    const std::string padded = signed_request("status").dump() + std::string(kMiB, ' ');
    const int fd = net::connect_from("127.0.0.4", rcon.port());
    ASSERT_GE(fd, 0);
    const net::ChunkedResult big = net::send_chunked(fd, post, padded, padded.size(), 4096);
    ::close(fd);
    EXPECT_EQ(big.answer.status, 413);
    EXPECT_LE(big.sent, kMostSentAfterRefusal);
    EXPECT_TRUE(rcon.executed().empty());

    // Within the limit, a chunked request is served like any other.
    const std::string small = signed_request("status").dump();
    const int smallFd = net::connect_from("127.0.0.5", rcon.port());
    ASSERT_GE(smallFd, 0);
    const net::ChunkedResult ok = net::send_chunked(smallFd, post, small, small.size(), 16);
    ::close(smallFd);
    EXPECT_EQ(ok.answer.status, 200) << ok.answer.body;
    EXPECT_EQ(ok.answer.body, "{\"ok\":true,\"output\":\"ran status\"}\n");

    expect_answers(rcon.port(),
                   {
                       {"chunked 256 MiB, unsigned", post, 256 * kMiB, 4096, 413},
                       {"Content-Length past the limit",
                        "POST /v1/command HTTP/1.1\r\nHost: x\r\nContent-Length: 16385\r\n\r\n", 0, 0, 413},
                       {"expect 100-continue past the limit",
                        "POST /v1/command HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 20000\r\n\r\n",
                        0, 0, 413},
                   });
    ASSERT_EQ(rcon.executed().size(), 1u);
}

}  // namespace
}  // namespace QELMP::Server::Testing
