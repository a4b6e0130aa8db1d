// Transfers against cpp-httplib peers on 127.0.0.1 and [::1] with the test build's loopback
// switch on: method rewriting on redirects, credentials across origins, redirect and attempt
// limits, the response caps, cancelling, TLS trust and proxy variables. Then the same loopback
// peers with the switch off, refused before any connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "LoopbackPeer.h"

namespace QELMP::Server::Testing {
namespace {

using namespace std::chrono_literals;

// 8 * 1024 * 1024 bytes, the 8 MiB that the service's error text names. The cap test asks for
// exactly this many bytes and then for one more.
constexpr std::size_t kBodyCap = 8388608;

// A missing header reads as a dash, so a dropped header is plainly visible in the body that /seen
// returns.
std::string header_of(const httplib::Request& request, const char* name) {
    return request.has_header(name) ? request.get_header_value(name) : "-";
}

// The routes every peer serves.
void add_routes(LoopbackPeer& peer) {
    auto& r = peer.routes();
    // Sends back what actually arrived, so a test can read off the method and body that survived a
    // redirect. The path excludes the query.
    const auto echo = [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.method + " " + request.path + " [" + request.body + "]", "text/plain");
    };
    r.Get("/echo", echo);
    r.Post("/echo", echo);
    r.Put("/echo", echo);
    r.Patch("/echo", echo);
    r.Delete("/echo", echo);
    for (const int status : {301, 302, 303, 307, 308}) {
        const std::string path = "/r" + std::to_string(status);
        // The status is captured by value because the handler runs long after its loop step has
        // ended.
        const auto redirect = [status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            // A relative Location, which the client must resolve against the peer's own origin.
            response.set_header("Location", "/echo");
        };
        r.Get(path, redirect);
        r.Post(path, redirect);
    }
    // A redirect status with nowhere to go, so it must end as an ordinary HTTP error.
    r.Get("/no-location", [](const httplib::Request&, httplib::Response& response) { response.status = 302; });
    // Points at itself, so nothing but the redirect limit ends the chain.
    r.Get("/loop", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "/loop");
    });
    // Leaves http through a redirect, which shows that the scheme rule is applied to each new
    // target and not just to the first URL.
    r.Get("/to-ftp", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "ftp://127.0.0.1/file");
    });
    r.Get("/seen", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("auth=" + header_of(request, "Authorization") + " cookie=" + header_of(request, "Cookie") +
                                 " keep=" + header_of(request, "X-Keep"),
                             "text/plain");
    });
    // Digest only: the transfer never offers Basic, so credentials show up as a digest user.
    r.Get("/private", [](const httplib::Request& request, httplib::Response& response) {
        const std::string auth = header_of(request, "Authorization");
        // The digest value itself is not verified; naming alice in a Digest header is enough to
        // show that the credentials were sent.
        if (auth.rfind("Digest ", 0) == 0 && auth.find("username=\"alice\"") != std::string::npos) {
            response.set_content("user=alice", "text/plain");
            return;
        }
        // The first request arrives without an answer to the challenge and gets this one; the
        // client then repeats it with a digest.
        response.status = 401;
        response.set_header("WWW-Authenticate", "Digest realm=\"qelmp\", nonce=\"5c1e0f7d2a\", qop=\"auth\"");
    });
    r.Get(R"(/bytes/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(std::string(std::stoul(request.matches[1]), 'x'), "application/octet-stream");
    });
    // Sends as many distinct header fields as the path asks for, on top of those that the HTTP
    // library adds.
    r.Get(R"(/fields/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        const int count = std::stoi(request.matches[1]);
        for (int i = 0; i < count; ++i) response.set_header("X-F" + std::to_string(i), "v");
        response.set_content("ok", "text/plain");
    });
    r.Get("/twice", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Dup", "one");
        // In cpp-httplib set_header adds a field and does not replace one, so the response carries
        // X-Dup twice.
        response.set_header("X-Dup", "two");
        response.set_content("ok", "text/plain");
    });
    add_trickle_route(peer);
}

class RemoteTransferTest : public ::testing::Test {
protected:
    // Both peers are listening before the service starts. A failed assertion in SetUp keeps the
    // test body from running.
    void SetUp() override {
        add_routes(peer);
        peer.start();
        add_routes(other);
        other.start();
        ASSERT_TRUE(service.start());
        owner = service.register_owner("transfers");
    }

    // Submits as the fixture's owner and waits for the finished result; without options the
    // service defaults apply.
    RemoteRequestResult get(const std::string& url, RemoteRequestOptions options = {}) {
        return fetch(service, owner, url, std::move(options));
    }

    LoopbackPeer peer;
    LoopbackPeer other;  // another origin: same host, another port
    // Declared after the peers, so it is destroyed first and the servers outlive the requests made
    // to them.
    RemoteRequestService service{loopback_config()};
    std::uint64_t owner = 0;
};

TEST_F(RemoteTransferTest, MethodsAndRedirectRewriting) {
    struct Row {
        const char* path;
        const char* method;
        std::string body;
        std::string expected;
    };
    // The first row shows that a method is trimmed and put in upper case. After 301, 302 and 303 a
    // POST arrives as GET with an empty body; 307 and 308 keep both method and body.
    const Row rows[] = {
        {"/echo", " post ", "payload", "POST /echo [payload]"},
        {"/echo", "PUT", "payload", "PUT /echo [payload]"},
        {"/echo", "PATCH", "p", "PATCH /echo [p]"},
        {"/echo", "DELETE", "", "DELETE /echo []"},
        {"/r302", "POST", "payload", "GET /echo []"},
        {"/r301", "POST", "payload", "GET /echo []"},
        {"/r303", "POST", "payload", "GET /echo []"},
        {"/r307", "POST", "payload", "POST /echo [payload]"},
        {"/r308", "POST", "payload", "POST /echo [payload]"},
    };
    for (const Row& row : rows) {
        RemoteRequestOptions options;
        options.method = row.method;
        options.body = row.body;
        // The query and fragment are added to each URL so that the effectiveUrl check below has
        // something to strip.
        const RemoteRequestResult result = get(peer.url(row.path + std::string("?token=secret#frag")), options);
        EXPECT_TRUE(result.success) << row.path << ": " << result.error;
        EXPECT_EQ(result.body, row.expected) << row.path;
        EXPECT_EQ(result.statusCode, 200);
        // Following a redirect is part of the same attempt, so the redirect rows count 1 as well.
        EXPECT_EQ(result.attempts, 1);
        EXPECT_EQ(result.bytesReceived, result.body.size());
        EXPECT_EQ(result.effectiveUrl, peer.url("/echo")) << "no query or fragment";
        EXPECT_TRUE(result.error.empty());
    }
    RemoteRequestOptions head;
    // Lower case on purpose. cpp-httplib serves HEAD through its GET routes, and such a response
    // carries no body.
    head.method = "head";
    const RemoteRequestResult result = get(peer.url("/echo"), head);
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_TRUE(result.body.empty());
}

// Headers set by the caller and a username with password are tested apart, since they take
// different ways into the request. Each is sent to the same origin and to another one.
TEST_F(RemoteTransferTest, CrossOriginRedirectDropsCredentials) {
    RemoteRequestOptions headers;
    headers.headers = {{"Authorization", "Bearer t0ken"}, {"Cookie", "session=1"}, {"X-Keep", "k"}};
    peer.routes().Get("/to-other", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        // The other peer has the same host but another port, and that is enough to make it a
        // different origin.
        response.set_header("Location", other.url("/seen"));
    });
    peer.routes().Get("/to-same", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        // An absolute URL back to the same peer: credentials stay because the origin matches, not
        // because the Location was relative.
        response.set_header("Location", peer.url("/seen"));
    });
    peer.routes().Get("/to-other-private", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", other.url("/private"));
    });
    peer.routes().Get("/to-same-private", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "/private");
    });
    // Authorization and Cookie are gone after the change of origin, while an ordinary header such
    // as X-Keep still travels.
    EXPECT_EQ(get(peer.url("/to-other"), headers).body, "auth=- cookie=- keep=k");
    EXPECT_EQ(get(peer.url("/to-same"), headers).body, "auth=Bearer t0ken cookie=session=1 keep=k");

    RemoteRequestOptions credentials;
    credentials.username = "alice";
    credentials.password = "wonderland";
    // The challenge comes from the redirect's target, so success means that the credentials were
    // still available after the hop.
    const RemoteRequestResult same = get(peer.url("/to-same-private"), credentials);
    EXPECT_TRUE(same.success) << same.error;
    EXPECT_EQ(same.body, "user=alice");
    // Here the challenge goes unanswered, so the 401 of the other peer becomes the final result.
    const RemoteRequestResult cross = get(peer.url("/to-other-private"), credentials);
    EXPECT_FALSE(cross.success);
    EXPECT_EQ(cross.statusCode, 401);
    EXPECT_EQ(cross.error, "HTTP status 401");
}

TEST_F(RemoteTransferTest, RedirectLimitsAndRetries) {
    RemoteRequestOptions options;
    // Two redirects allow three requests per attempt, the first and two followed ones. With three
    // attempts the peer counts 3 * 3 = 9.
    options.maxRedirects = 2;
    options.connectionAttempts = 3;
    const RemoteRequestResult looped = get(peer.url("/loop"), options);
    // Running into the redirect limit is retried like a failed attempt, and the last 302 remains
    // as the status.
    EXPECT_EQ(looped.error, "redirect limit exceeded");
    EXPECT_EQ(looped.attempts, 3);
    EXPECT_EQ(looped.statusCode, 302);
    EXPECT_EQ(peer.requests.load(), 9);

    // The counter is cleared so that the next count covers the missing page alone: two attempts,
    // two requests.
    peer.requests = 0;
    options.connectionAttempts = 2;
    const RemoteRequestResult missing = get(peer.url("/missing"), options);
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.attempts, 2);
    EXPECT_EQ(missing.statusCode, 404);
    EXPECT_EQ(missing.error, "HTTP status 404");
    EXPECT_EQ(peer.requests.load(), 2);

    const RemoteRequestResult no_location = get(peer.url("/no-location"));
    EXPECT_FALSE(no_location.success);
    EXPECT_EQ(no_location.error, "HTTP status 302");

    // Another scheme is not retried.
    peer.requests = 0;
    // Three attempts are allowed, so a count of 1 shows a decision not to retry and not a lack of
    // attempts.
    options.connectionAttempts = 3;
    const RemoteRequestResult ftp = get(peer.url("/to-ftp"), options);
    EXPECT_EQ(ftp.error, "only http and https URLs are allowed");
    EXPECT_EQ(ftp.attempts, 1);
    EXPECT_EQ(peer.requests.load(), 1);

    RemoteRequestOptions no_redirects;
    // Zero means that no redirect is followed, so the very first 302 already exceeds the limit.
    no_redirects.maxRedirects = 0;
    EXPECT_EQ(get(peer.url("/r302"), no_redirects).error, "redirect limit exceeded");
}

// A retry that succeeds still reports the earlier failure in error, so callers have to test
// success and not whether error is empty.
TEST_F(RemoteTransferTest, AFailedAttemptBeforeASuccessKeepsItsError) {
    std::atomic<int> calls{0};
    peer.routes().Get("/flaky", [&](const httplib::Request&, httplib::Response& response) {
        // The old counter value is compared: the first request sees 0 and gets 503, later ones get
        // the body.
        if (calls++ == 0) response.status = 503;
        else response.set_content("fine", "text/plain");
    });
    RemoteRequestOptions options;
    options.connectionAttempts = 2;
    const RemoteRequestResult result = get(peer.url("/flaky"), options);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.attempts, 2);
    EXPECT_EQ(result.body, "fine");
    EXPECT_EQ(result.error, "HTTP status 503");
}

// Each cap is tested at the last accepted value and one step beyond. Two attempts are allowed, so
// an attempt count of 1 proves that going over a cap is final.
TEST_F(RemoteTransferTest, ResponseCapsEndTheTransferWithoutRetry) {
    RemoteRequestOptions twice;
    twice.connectionAttempts = 2;
    // A body of exactly the cap is still accepted.
    const RemoteRequestResult full = get(peer.url("/bytes/" + std::to_string(kBodyCap)), twice);
    EXPECT_TRUE(full.success) << full.error;
    EXPECT_EQ(full.bytesReceived, kBodyCap);

    peer.requests = 0;
    const RemoteRequestResult over = get(peer.url("/bytes/" + std::to_string(kBodyCap + 1)), twice);
    EXPECT_FALSE(over.success);
    EXPECT_EQ(over.error, "response body exceeds 8 MiB");
    EXPECT_EQ(over.attempts, 1);
    // The byte that would go over the cap is not counted as received.
    EXPECT_LE(over.bytesReceived, kBodyCap);
    EXPECT_EQ(peer.requests.load(), 1);

    // The peer's own fields come on top of the ones asked for.
    const std::size_t own = get(peer.url("/fields/0")).headers.size();
    const RemoteRequestResult most = get(peer.url("/fields/" + std::to_string(255 - own)), twice);
    EXPECT_TRUE(most.success) << most.error;
    EXPECT_EQ(most.headers.size(), 255u);
    peer.requests = 0;
    const RemoteRequestResult too_many = get(peer.url("/fields/" + std::to_string(256 - own)), twice);
    EXPECT_FALSE(too_many.success);
    EXPECT_EQ(too_many.error, "response headers exceed the limit");
    EXPECT_EQ(too_many.attempts, 1);
    EXPECT_EQ(peer.requests.load(), 1);

    // Were the fields folded into a map keyed by name, one of the two would be lost and the count
    // would be 1.
    const RemoteRequestResult dup = get(peer.url("/twice"));
    int seen = 0;
    for (const auto& [name, value] : dup.headers) seen += name == "X-Dup" ? 1 : 0;
    EXPECT_EQ(seen, 2) << "repeated fields stay separate, in arrival order";
}

// Aborts while the body is still arriving, so the result has to keep what came before: status 200
// and a partial byte count.
TEST_F(RemoteTransferTest, CancelMidBody) {
    std::string error;
    // Submits directly because get would block until the end, and the id is needed to abort.
    const auto id = service.submit(owner, peer.url("/trickle"), {}, error);
    ASSERT_TRUE(id) << error;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A submitted request need not be running yet. The deadline keeps the loop from hanging if it
    // never starts.
    while (service.info(owner, *id)->state != RemoteRequestState::running &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Leaves time for the response header and some of the body to arrive; without it the status
    // and byte checks could meet a transfer that has nothing yet.
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(service.abort(owner, *id));
    const RemoteRequestResult result = wait_result(service, owner, *id);
    // The abort must cut the transfer short and not wait for the body to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_TRUE(result.aborted);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "request aborted");
    EXPECT_EQ(result.statusCode, 200);
    EXPECT_GT(result.bytesReceived, 0u);
    // With the check above, the count must lie between 1 and 7999 bytes.
    EXPECT_LT(result.bytesReceived, 500u * 16u);
}

TEST_F(RemoteTransferTest, ProxyVariablesAreIgnored) {
    // Stands in for a proxy: a request that followed the variables would connect here, raise the
    // count and miss the peer.
    SilentListener proxy;
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (const char* name : names) setenv(name, address.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    RemoteRequestOptions options;
    options.timeoutMs = 3000;
    const RemoteRequestResult result = get(peer.url("/echo"), options);
    // Cleared before the checks, since the environment belongs to the whole process and later
    // tests would see the variables.
    for (const char* name : names) unsetenv(name);
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.body, "GET /echo []");
    EXPECT_EQ(proxy.connections(), 0);
}

// The host is an IPv6 literal, and the relative redirect must be resolved against it, so the
// effective URL has to come out in the peer's own form.
TEST(RemoteTransferIpv6, LiteralHostResolvesAndPins) {
    LoopbackPeer peer("::1");
    add_routes(peer);
    peer.start();
    RemoteRequestService service(loopback_config(1));
    ASSERT_TRUE(service.start());
    const std::uint64_t owner = service.register_owner("v6");
    const RemoteRequestResult result = fetch(service, owner, peer.url("/r302"));
    EXPECT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.body, "GET /echo []");
    EXPECT_EQ(result.effectiveUrl, peer.url("/echo"));
}

// One peer and two services that differ only in their CA file: the one given the peer's
// certificate connects, the one given an unrelated certificate does not.
TEST(RemoteTransferTls, TrustedTestCertificateOnlyThroughTheCaFile) {
    TestCertificate trusted;
    TestCertificate stranger;
    LoopbackPeer peer("127.0.0.1", &trusted);
    add_routes(peer);
    peer.start();
    // Makes sure that the peer really speaks TLS; over plain http the first half would pass
    // without testing any certificate.
    ASSERT_EQ(peer.url("/").rfind("https://", 0), 0u);

    RemoteRequestServiceConfig config = loopback_config(1);
    config.testing.requestCaFile = trusted.cert_path();
    RemoteRequestService service(config);
    ASSERT_TRUE(service.start());
    const std::uint64_t owner = service.register_owner("tls");
    const RemoteRequestResult ok = fetch(service, owner, peer.url("/echo"));
    EXPECT_TRUE(ok.success) << ok.error;
    EXPECT_EQ(ok.body, "GET /echo []");

    // The rest of the config stays as it was, so the CA file alone explains the different outcome.
    config.testing.requestCaFile = stranger.cert_path();
    RemoteRequestService untrusting(config);
    ASSERT_TRUE(untrusting.start());
    const std::uint64_t other = untrusting.register_owner("tls");
    RemoteRequestOptions options;
    options.connectionAttempts = 3;
    const RemoteRequestResult refused = fetch(untrusting, other, peer.url("/echo"), options);
    EXPECT_FALSE(refused.success);
    // The handshake fails before any HTTP exchange, so there is no status to report.
    EXPECT_EQ(refused.statusCode, 0);
    EXPECT_EQ(refused.attempts, 1) << "a certificate failure is not retried: " << refused.error;
    EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;
}

TEST(RemoteTransferScreening, LoopbackIsRefusedWithoutTheSwitch) {
    LoopbackPeer v4;
    add_routes(v4);
    v4.start();
    LoopbackPeer v6("::1");
    add_routes(v6);
    v6.start();
    // A default config, in which neither the loopback switch nor the wider setting for non-public
    // destinations is turned on.
    RemoteRequestService service(RemoteRequestServiceConfig{});
    ASSERT_TRUE(service.start());
    const std::uint64_t owner = service.register_owner("public-only");
    RemoteRequestOptions options;
    options.connectionAttempts = 3;
    // An IPv4 literal, a name that has to be resolved and an IPv6 literal: all three must meet the
    // same refusal, so a literal address gets no way round the screening.
    for (const std::string& url :
         {v4.url("/echo"), "http://localhost:" + std::to_string(v4.port()) + "/echo", v6.url("/echo")}) {
        const RemoteRequestResult result = fetch(service, owner, url, options);
        EXPECT_FALSE(result.success) << url;
        EXPECT_EQ(result.error, "destination resolves to a non-public address") << url;
        EXPECT_EQ(result.attempts, 1) << url;
        EXPECT_EQ(result.statusCode, 0) << url;
        // No destination was accepted, so there is no effective URL.
        EXPECT_TRUE(result.effectiveUrl.empty()) << url;
    }
    // Both counters stay at zero, which shows that the refusals came from the service and not from
    // a peer's answer.
    EXPECT_EQ(v4.requests.load() + v6.requests.load(), 0);
}

}  // namespace
}  // namespace QELMP::Server::Testing
