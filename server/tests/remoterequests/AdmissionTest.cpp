// What submit refuses before any traffic, in the order of its checks, and the owner, queue,
// abort and info rules of the service. Accepted requests go to 127.0.0.1 on a service without
// the loopback switch, so they end in the screening without leaving the process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackPeer.h"

namespace QELMP::Server::Testing {
namespace {

constexpr const char* kLocalUrl = "http://127.0.0.1:9/x";

struct AdmissionCase {
    const char* name;
    std::string url;
    std::function<void(RemoteRequestOptions&)> change;
    std::string error;  // empty: accepted
};

RemoteHeaderList many_headers(std::size_t count) {
    RemoteHeaderList headers;
    for (std::size_t i = 0; i < count; ++i) headers.emplace_back("X-H" + std::to_string(i), "v");
    return headers;
}

// Two headers whose names and values add up to exactly `total` bytes.
RemoteHeaderList headers_of_total(std::size_t total) {
    return {{"X-0", std::string(60000, 'v')}, {"X-1", std::string(total - 60006, 'v')}};
}

std::vector<AdmissionCase> admission_cases() {
    const auto header = [](std::string name, std::string value) {
        return [=](RemoteRequestOptions& o) { o.headers = {{name, value}}; };
    };
    const auto none = [](RemoteRequestOptions&) {};
    return {
        {"method post with spaces", kLocalUrl, [](auto& o) { o.method = "  post \t"; }, ""},
        {"method get lower case", kLocalUrl, [](auto& o) { o.method = "get"; }, ""},
        {"method TRACE", kLocalUrl, [](auto& o) { o.method = "TRACE"; }, "unsupported HTTP method"},
        {"ftp scheme", "ftp://127.0.0.1/file", none, "only http and https URLs are allowed"},
        {"user and password in URL", "http://user:secret@127.0.0.1/", none, "invalid URL"},
        {"password only in URL", "http://:secret@127.0.0.1/", none, "invalid URL"},
        {"empty URL", "", none, "invalid URL"},
        {"URL of 2049 bytes", "http://127.0.0.1/" + std::string(2049 - 17, 'a'), none, "invalid URL"},
        {"URL of 2048 bytes", "http://127.0.0.1/" + std::string(2048 - 17, 'a'), none, ""},
        {"line feed in URL", "http://127.0.0.1/\nx", none, "invalid URL"},
        {"no scheme", "127.0.0.1/x", none, "invalid URL"},
        {"body of 4 MiB", kLocalUrl, [](auto& o) { o.body.assign(4194304, 'b'); }, ""},
        {"body of 4 MiB and one byte", kLocalUrl, [](auto& o) { o.body.assign(4194305, 'b'); },
         "request body exceeds 4 MiB"},
        {"128 headers", kLocalUrl, [](auto& o) { o.headers = many_headers(128); }, ""},
        {"129 headers", kLocalUrl, [](auto& o) { o.headers = many_headers(129); }, "too many request headers"},
        {"username of 512 bytes", kLocalUrl, [](auto& o) { o.username.assign(512, 'u'); }, ""},
        {"username of 513 bytes", kLocalUrl, [](auto& o) { o.username.assign(513, 'u'); }, "credentials are too long"},
        {"password of 513 bytes", kLocalUrl, [](auto& o) { o.password.assign(513, 'p'); }, "credentials are too long"},
        {"header name of 128 bytes", kLocalUrl, header(std::string(128, 'n'), "v"), ""},
        {"header name of 129 bytes", kLocalUrl, header(std::string(129, 'n'), "v"),
         "invalid or forbidden request header"},
        {"X-Proxy-Id", kLocalUrl, header("X-Proxy-Id", "1"), ""},
        {"Proxy-Foo", kLocalUrl, header("Proxy-Foo", "1"), "invalid or forbidden request header"},
        {"bare proxy-", kLocalUrl, header("proxy-", "1"), "invalid or forbidden request header"},
        {"Authorization", kLocalUrl, header("Authorization", "Bearer t"), ""},
        {"Cookie", kLocalUrl, header("Cookie", "a=1"), ""},
        {"Host in any case", kLocalUrl, header("hOsT", "elsewhere"), "invalid or forbidden request header"},
        {"Transfer-Encoding", kLocalUrl, header("Transfer-Encoding", "chunked"), "invalid or forbidden request header"},
        {"empty name", kLocalUrl, header("", "v"), "invalid or forbidden request header"},
        {"space in name", kLocalUrl, header("X Y", "v"), "invalid or forbidden request header"},
        {"colon in name", kLocalUrl, header("X:Y", "v"), "invalid or forbidden request header"},
        {"byte 127 in name", kLocalUrl, header("X\x7fY", "v"), "invalid or forbidden request header"},
        {"carriage return in value", kLocalUrl, header("X-A", "a\rInjected: 1"), "invalid or forbidden request header"},
        {"line feed in value", kLocalUrl, header("X-A", "a\nInjected: 1"), "invalid or forbidden request header"},
        {"other control bytes in value", kLocalUrl, header("X-A", "a\tb\x01"), ""},
        {"header bytes of exactly 64 KiB", kLocalUrl, [](auto& o) { o.headers = headers_of_total(65536); }, ""},
        {"header bytes past 64 KiB", kLocalUrl, [](auto& o) { o.headers = headers_of_total(65537); },
         "request headers exceed 64 KiB"},
        {"attempts 0", kLocalUrl, [](auto& o) { o.connectionAttempts = 0; },
         "HTTP request options are outside the allowed limits"},
        {"attempts 4", kLocalUrl, [](auto& o) { o.connectionAttempts = 4; },
         "HTTP request options are outside the allowed limits"},
        {"connect time-out 499", kLocalUrl, [](auto& o) { o.connectTimeoutMs = 499; },
         "HTTP request options are outside the allowed limits"},
        {"time-out 30001", kLocalUrl, [](auto& o) { o.timeoutMs = 30001; },
         "HTTP request options are outside the allowed limits"},
        {"redirects 4", kLocalUrl, [](auto& o) { o.maxRedirects = 4; },
         "HTTP request options are outside the allowed limits"},
        {"every option at its bound", kLocalUrl,
         [](auto& o) { o = RemoteRequestOptions{"GET", {}, {}, {}, {}, 3, 10000, 30000, 3}; }, ""},
        {"lower bounds", kLocalUrl, [](auto& o) { o = RemoteRequestOptions{"GET", {}, {}, {}, {}, 1, 500, 1000, 0}; },
         ""},
        // The checks run in order: the method is judged before the URL, the body before the headers.
        {"bad method and bad URL", "ftp://x", [](auto& o) { o.method = "TRACE"; }, "unsupported HTTP method"},
        {"big body and too many headers", kLocalUrl,
         [](auto& o) {
             o.body.assign(4194305, 'b');
             o.headers = many_headers(129);
         },
         "request body exceeds 4 MiB"},
    };
}

TEST(RemoteRequestAdmission, SubmitChecksEachRuleInOrder) {
    RemoteRequestService service(RemoteRequestServiceConfig{});
    ASSERT_TRUE(service.start());
    const std::uint64_t owner = service.register_owner("res");
    for (const AdmissionCase& row : admission_cases()) {
        RemoteRequestOptions options;
        row.change(options);
        std::string error;
        const auto id = service.submit(owner, row.url, std::move(options), error);
        if (row.error.empty()) {
            EXPECT_TRUE(id.has_value()) << row.name << ": " << error;
            if (id) wait_result(service, owner, *id);
        } else {
            EXPECT_FALSE(id.has_value()) << row.name;
            EXPECT_EQ(error, row.error) << row.name;
        }
    }
}

TEST(RemoteRequestAdmission, CheckUrlNormalises) {
    struct Row {
        const char* url;
        ParsedRemoteUrl parsed;
    };
    const Row rows[] = {
        {"HTTP://Example.COM:80/a?b=1#c",
         {"http://Example.COM/a?b=1#c", "http://Example.COM/a", "http", "Example.COM", "80"}},
        {"https://example.com:8443/p",
         {"https://example.com:8443/p", "https://example.com:8443/p", "https", "example.com", "8443"}},
        {"http://[::1]:8080/v?q", {"http://[::1]:8080/v?q", "http://[::1]:8080/v", "http", "[::1]", "8080"}},
    };
    for (const Row& row : rows) {
        ParsedRemoteUrl parsed;
        std::string error;
        ASSERT_TRUE(RemoteRequestService::check_url(row.url, parsed, error)) << row.url << ": " << error;
        EXPECT_EQ(parsed.url, row.parsed.url);
        EXPECT_EQ(parsed.urlWithoutQuery, row.parsed.urlWithoutQuery);
        EXPECT_EQ(parsed.scheme, row.parsed.scheme);
        EXPECT_EQ(parsed.host, row.parsed.host);
        EXPECT_EQ(parsed.port, row.parsed.port);
    }
}

// A peer whose /hold requests wait until the test lets them go.
class HeldPeer {
public:
    HeldPeer() {
        peer.routes().Get("/hold", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex);
            ++held;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(15), [this] { return released; });
            response.set_content("released", "text/plain");
        });
        peer.start();
    }
    ~HeldPeer() { release(); }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool wait_held(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return held >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool released = false;
    // Last, so that it stops before the lock its handlers wait on goes.
    LoopbackPeer peer;
};

TEST(RemoteRequestAdmission, OwnerLimitComesBeforeTheQueueAndIdsGrowAcrossOwners) {
    HeldPeer held;
    RemoteRequestServiceConfig config = loopback_config(1);
    config.queueCapacity = 40;
    RemoteRequestService service(config);
    ASSERT_TRUE(service.start());
    const std::uint64_t a = service.register_owner("a");
    const std::uint64_t b = service.register_owner("b");
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    std::string error;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 32; ++i) {
        const auto id = service.submit(a, held.peer.url("/hold"), {}, error);
        ASSERT_TRUE(id) << error;
        ids.push_back(*id);
        if (i == 0) {
            ASSERT_TRUE(held.wait_held(1));
        }
    }
    // One running, 31 queued: the 33rd is refused although the queue has room.
    EXPECT_FALSE(service.submit(a, held.peer.url("/hold"), {}, error));
    EXPECT_EQ(error, "resource remote request limit reached");
    const auto other = service.submit(b, held.peer.url("/hold"), {}, error);
    ASSERT_TRUE(other) << error;
    EXPECT_EQ(*other, 33u);
    EXPECT_EQ(ids.front(), 1u);

    // Another owner's request is neither visible nor cancellable.
    EXPECT_FALSE(service.info(a, *other));
    EXPECT_FALSE(service.abort(a, *other));
    const auto running = service.info(a, ids.front());
    ASSERT_TRUE(running);
    EXPECT_EQ(running->state, RemoteRequestState::running);
    EXPECT_EQ(running->url, held.peer.url("/hold"));
    EXPECT_FALSE(running->cancelRequested);
    EXPECT_EQ(service.info(a, ids.back())->state, RemoteRequestState::queued);

    // Cancelling a queued request: it completes aborted without reaching the peer.
    ASSERT_TRUE(service.abort(a, ids.back()));
    EXPECT_TRUE(service.abort(a, ids.back()));
    EXPECT_TRUE(service.info(a, ids.back())->cancelRequested);
    for (std::size_t i = 1; i + 1 < ids.size(); ++i) service.abort(a, ids[i]);
    held.release();
    std::vector<RemoteRequestResult> results;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (results.size() < 32 && std::chrono::steady_clock::now() < deadline) {
        for (RemoteRequestResult& r : service.take_results(a)) results.push_back(std::move(r));
    }
    ASSERT_EQ(results.size(), 32u);
    EXPECT_EQ(results.front().requestId, ids.front());
    EXPECT_TRUE(results.front().success) << results.front().error;
    const RemoteRequestResult& last = results.back();
    EXPECT_EQ(last.requestId, ids.back());
    EXPECT_TRUE(last.aborted);
    EXPECT_EQ(last.error, "request aborted");
    EXPECT_EQ(last.attempts, 1);
    EXPECT_EQ(last.statusCode, 0);
    // A taken result is forgotten: no info, no abort.
    EXPECT_FALSE(service.info(a, ids.front()));
    EXPECT_FALSE(service.abort(a, ids.front()));
    EXPECT_TRUE(wait_result(service, b, *other).success);
    EXPECT_EQ(held.peer.requests.load(), 2);  // the first and owner b's
}

TEST(RemoteRequestAdmission, QueueCapacityCountsOnlyWaitingRequests) {
    HeldPeer held;
    RemoteRequestServiceConfig config = loopback_config(1);
    config.queueCapacity = 1;
    RemoteRequestService service(config);
    ASSERT_TRUE(service.start());
    const std::uint64_t a = service.register_owner("a");
    const std::uint64_t b = service.register_owner("b");
    std::string error;
    ASSERT_TRUE(service.submit(a, held.peer.url("/hold"), {}, error));
    ASSERT_TRUE(held.wait_held(1));
    ASSERT_TRUE(service.submit(a, held.peer.url("/hold"), {}, error)) << error;
    EXPECT_FALSE(service.submit(b, held.peer.url("/hold"), {}, error));
    EXPECT_EQ(error, "remote request queue is full");
    held.release();
}

TEST(RemoteRequestAdmission, OwnersAndStopping) {
    HeldPeer held;
    RemoteRequestService service(loopback_config(2));
    std::string error;
    EXPECT_EQ(service.register_owner("early"), 0u);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.start());
    const std::uint64_t owner = service.register_owner("res");
    EXPECT_FALSE(service.submit(owner + 7, kLocalUrl, {}, error));
    EXPECT_EQ(error, "remote request service is unavailable");

    // Released while its request runs: the request is cancelled and its result dropped.
    const auto id = service.submit(owner, held.peer.url("/hold"), {}, error);
    ASSERT_TRUE(id) << error;
    ASSERT_TRUE(held.wait_held(1));
    service.release_owner(owner);
    EXPECT_FALSE(service.submit(owner, kLocalUrl, {}, error));
    EXPECT_EQ(error, "remote request service is unavailable");
    held.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(service.take_results(owner).empty());
    EXPECT_FALSE(service.info(owner, *id));

    // Stop cancels what runs and refuses everything after it; a second stop is harmless.
    HeldPeer still;
    const std::uint64_t second = service.register_owner("res2");
    ASSERT_TRUE(service.submit(second, still.peer.url("/hold"), {}, error));
    ASSERT_TRUE(still.wait_held(1));
    const auto started = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    service.stop();
    EXPECT_EQ(service.register_owner("late"), 0u);
    EXPECT_FALSE(service.submit(second, kLocalUrl, {}, error));
    EXPECT_EQ(error, "remote request service is unavailable");
    // Started again, it counts on from where it was.
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.register_owner("again"), 3u);
}

}  // namespace
}  // namespace QELMP::Server::Testing
