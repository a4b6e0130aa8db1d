// Requests to the remote console over real HTTP on loopback, answered by an in-process server
// whose queue a stand-in main loop serves.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rcon/RconTestKit.h"

namespace QELMP::Server::Testing {
namespace {

struct Case {
    const char* name;
    // Called when the case's turn comes, not when the table is built at program start, so the
    // timestamp is fresh when the request is sent.
    std::function<std::string()> body;
    int status;
    std::optional<std::string> reply;  // nullopt: the library's own answer, not looked at
};

// Changes a member after signing and keeps the old signature. The answer therefore shows which
// check comes first: a member of the wrong type gives 400, while a well-formed but different
// command gives "authentication failed".
std::string with(Json request, const char* member, Json value) {
    request[member] = std::move(value);
    return request.dump();
}

// Signs again after the change, so the signature is right and only the check on that member can
// refuse the request. A nonce of 15 characters gets its own message here, not "authentication
// failed".
std::string resigned_with(const char* member, Json value) {
    Json request = signed_request("status");
    request[member] = std::move(value);
    return resigned(request).dump();
}

// A signed request padded with an ignored member to exactly `size` bytes.
std::string padded_to(std::size_t size) {
    Json request = signed_request("status");
    request["padding"] = "";
    // Measured with the member present but empty, so its name, quotes and separator are already
    // counted and each 'x' adds exactly one byte. If `bare` were 300, a size of 16384 would take
    // 16084 of them. `size` must not be below `bare`, or the unsigned subtraction wraps.
    const std::size_t bare = request.dump().size();
    request["padding"] = std::string(size - bare, 'x');
    return request.dump();
}

const std::string kBadRequest = error_body("invalid request");
const std::string kBadCommand = error_body("invalid command");
// Shared by a malformed nonce and a malformed signature; a signature of the right form that does
// not match gets kAuthFailed instead.
const std::string kBadNonce = error_body("invalid nonce or signature");
const std::string kOutsideWindow = error_body("request timestamp is outside the allowed window");
const std::string kAuthFailed = error_body("authentication failed");

// The requests that reach the main loop come first, and the test below counts them and looks at
// the first, so a new accepted case changes that count. Limits are tested in pairs, 2048 and 2049
// bytes of command, 16384 and 16385 of body. The bytes EF BF BD are U+FFFD, put in place of output
// that is not UTF-8. All cases go to one server from one address, so its rate limit must leave
// room for them.
const std::vector<Case> kCases = {
    {"good signature", [] { return signed_request("say hello").dump(); }, 200,
     "{\"ok\":true,\"output\":\"ran say hello\"}\n"},
    {"failing command", [] { return signed_request("fail now").dump(); }, 400,
     "{\"ok\":false,\"output\":\"Unknown command: fail now\"}\n"},
    {"output that is not UTF-8", [] { return signed_request("latin1").dump(); }, 200,
     "{\"ok\":true,\"output\":\"caf\xEF\xBF\xBD\"}\n"},
    {"command of 2048 bytes", [] { return signed_request(std::string(2048, 'c')).dump(); }, 200,
     "{\"ok\":true,\"output\":\"ran " + std::string(2048, 'c') + "\"}\n"},
    {"body of 16384 bytes", [] { return padded_to(16384); }, 200, "{\"ok\":true,\"output\":\"ran status\"}\n"},

    {"signed with another key", [] { return signed_request("status", 0, std::string(64, 'f')).dump(); }, 401,
     kAuthFailed},
    {"signature in upper case",
     [] {
         const Json request = signed_request("status");
         // The same hexadecimal value with the right length and digits, yet refused: the signature
         // is compared as lower-case text.
         return with(request, "signature", upper(request["signature"].get<std::string>()));
     },
     401, kAuthFailed},
    {"signature over another command", [] { return with(signed_request("status"), "command", "quit"); }, 401,
     kAuthFailed},
    {"signature of 63 characters", [] { return with(signed_request("status"), "signature", std::string(63, 'a')); },
     401, kBadNonce},
    {"signature with a non-hexadecimal character",
     [] { return with(signed_request("status"), "signature", std::string(63, 'a') + "g"); }, 401, kBadNonce},
    {"nonce of 15 characters", [] { return resigned_with("nonce", std::string(15, 'a')); }, 401, kBadNonce},
    {"nonce of 65 characters", [] { return resigned_with("nonce", std::string(65, 'a')); }, 401, kBadNonce},
    {"nonce with a non-hexadecimal character", [] { return resigned_with("nonce", std::string(31, 'a') + "z"); }, 401,
     kBadNonce},
    {"stale timestamp", [] { return signed_request("status", -40).dump(); }, 401, kOutsideWindow},
    {"future timestamp", [] { return signed_request("status", 40).dump(); }, 401, kOutsideWindow},

    {"empty command", [] { return signed_request("").dump(); }, 400, kBadCommand},
    {"command of 2049 bytes", [] { return signed_request(std::string(2049, 'c')).dump(); }, 400, kBadCommand},
    {"body of 16385 bytes", [] { return padded_to(16385); }, 413, std::nullopt},

    {"truncated JSON", [] { return signed_request("status").dump().substr(0, 40); }, 400, kBadRequest},
    {"empty body", [] { return std::string(); }, 400, kBadRequest},
    {"JSON array", [] { return std::string("[1,2]"); }, 400, kBadRequest},
    {"bytes that are not UTF-8 in a string",
     [] {
         std::string text = signed_request("status").dump();
         // The byte E9 is put into the finished text, so Json's own serializer has no say in it.
         // The 8 characters replaced are the six letters of the command and its two quotes.
         return text.replace(text.find("\"status\""), 8, "\"caf\xE9\"");
     },
     400, kBadRequest},
    {"timestamp as a string",
     [] {
         const Json request = signed_request("status");
         return with(request, "timestamp", std::to_string(request["timestamp"].get<std::uint64_t>()));
     },
     400, kBadRequest},
    {"negative timestamp", [] { return with(signed_request("status"), "timestamp", -5); }, 400, kBadRequest},
    {"timestamp with a fraction",
     [] {
         const Json request = signed_request("status");
         // A present-day timestamp plus one half is exact in a double, so the fraction is really
         // sent.
         return with(request, "timestamp", request["timestamp"].get<double>() + 0.5);
     },
     400, kBadRequest},
    {"timestamp with an exponent",
     [] {
         std::string text = signed_request("status").dump();
         // "timestamp" with its quotes and colon is 12 characters long, so `at` is the first digit
         // of the value. The edit is made on the text because an exponent is a matter of spelling:
         // 1.7e9 is a whole number and is refused all the same.
         const std::size_t at = text.find("\"timestamp\":") + 12;
         return text.replace(at, text.find(',', at) - at, "1.7e9");
     },
     400, kBadRequest},
    {"missing nonce",
     [] {
         Json request = signed_request("status");
         // An absent nonce is a malformed request, 400; one that is there but badly formed gives
         // 401.
         request.erase("nonce");
         return request.dump();
     },
     400, kBadRequest},
    {"signature as a number", [] { return with(signed_request("status"), "signature", 7); }, 400, kBadRequest},
};

TEST(RconRequest, EachRequestGetsItsStatusAndBody) {
    RconHarness rcon;
    ASSERT_TRUE(rcon.started());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const httplib::Result result = rcon.post(c.body());
        // A Result without a response must not be dereferenced, so the case stops here if the
        // connection failed.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        if (!c.reply) continue;
        EXPECT_EQ(result->body, *c.reply);
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
        EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    // Only the requests that passed every check reached the main loop, from the peer's address.
    const auto executed = rcon.executed();
    // Four cases answered with 200 plus "fail now", whose 400 comes from running it.
    ASSERT_EQ(executed.size(), 5u);
    EXPECT_EQ(executed[0], std::make_pair(std::string("rcon:127.0.0.1"), std::string("say hello")));
}

// A plain GET without body or key. The answer carries the same protective headers as those of the
// command route.
TEST(RconRequest, HealthNeedsNoSignature) {
    RconHarness rcon;
    ASSERT_TRUE(rcon.started());
    httplib::Client client("127.0.0.1", rcon.port());
    const httplib::Result result = client.Get("/health");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "{\"service\":\"riduv-azov\",\"status\":\"ok\"}\n");
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json; charset=utf-8");
}

TEST(RconRequest, ANonceRunsOnce) {
    RconHarness rcon;
    ASSERT_TRUE(rcon.started());
    const Json request = signed_request("say once");
    EXPECT_EQ(rcon.reply(request).status, 200);
    // The very same request, with its signature and timestamp still good, so the nonce alone can
    // refuse it.
    const Reply replay = rcon.reply(request);
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(replay.body, error_body("nonce was already used"));
    // A new signature over the same nonce is a replay too.
    Json again = signed_request("say twice", 1, kTestKey, request["nonce"].get<std::string>());
    // The command and the timestamp differ and the signature fits them, which shows that the nonce
    // is remembered by itself and not as part of a whole request.
    EXPECT_EQ(rcon.reply(again).body, error_body("nonce was already used"));
    EXPECT_EQ(rcon.executed().size(), 1u);
}

// The status of a request stamped `offset` seconds from now; nullopt when the clock passed into
// the next second meanwhile, so the server may have seen another "now".
std::optional<int> status_at(RconHarness& rcon, std::int64_t offset) {
    const std::uint64_t before = unix_now();
    Json request = signed_request("status", 0);
    // A negative offset wraps when cast to unsigned and the addition wraps it back: 1000 plus the
    // cast of -30 gives 970.
    request["timestamp"] = before + static_cast<std::uint64_t>(offset);
    const Reply reply = rcon.reply(resigned(request));
    // The same second before and after the exchange means the server, on the same machine, judged
    // the request against `before` too.
    if (unix_now() != before) return std::nullopt;
    return reply.status;
}

TEST(RconRequest, TimestampsExactlyOneWindowAwayAreAcceptedOneSecondFurtherRefused) {
    RconHarness rcon;
    ASSERT_TRUE(rcon.started());
    const auto window = static_cast<std::int64_t>(rcon.config().timestampWindowSeconds);
    // Both edges of the window are inclusive. With a window of 30, offsets of -30 and 30 would
    // pass while -31 and 31 would not.
    for (const auto& [offset, status] : std::vector<std::pair<std::int64_t, int>>{
             {-window, 200}, {window, 200}, {-window - 1, 401}, {window + 1, 401}}) {
        SCOPED_TRACE(offset);
        std::optional<int> seen;
        // Each try signs a new request with its own nonce, so a repeat is not taken for a replay.
        // Five spoiled tries fail the assertion below instead of passing without a measurement.
        for (int attempt = 0; attempt < 5 && !seen; ++attempt) seen = status_at(rcon, offset);
        ASSERT_TRUE(seen);
        EXPECT_EQ(*seen, status);
    }
}

// A request stamped ahead of the server's clock stays valid for a window after its timestamp: its
// nonce must be remembered that long, not only for a window after it was accepted.
TEST(RconRequest, AForwardStampedRequestCannotBeReplayedOnceItsAcceptanceIsAWindowOld) {
    RconConfig config;
    // Kept short because the test waits it out in real time. Accepted at second T and stamped T+2,
    // the request stays valid until T+4; the replay goes out at T+3, when a nonce kept only until
    // T+2 would be forgotten.
    config.timestampWindowSeconds = 2;
    RconHarness rcon(config);
    ASSERT_TRUE(rcon.started());
    std::uint64_t accepted = 0;
    Json request;
    for (int attempt = 0; attempt < 5 && accepted == 0; ++attempt) {
        const std::uint64_t before = unix_now();
        request = signed_request("say ahead", 0);
        request["timestamp"] = before + 2;
        request = resigned(request);
        ASSERT_EQ(rcon.reply(request).status, 200);
        // Counts only if the clock stood still during the exchange; otherwise the acceptance time
        // is uncertain and the loop sends a new request.
        if (unix_now() == before) accepted = before;
    }
    ASSERT_NE(accepted, 0u);
    // One second past the acceptance plus the window, and still inside the request's own window.
    while (unix_now() < accepted + 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Reply replay = rcon.reply(request);
    EXPECT_EQ(replay.status, 401);
    // The text matters as much as the status, since a timestamp outside the window also gives 401.
    EXPECT_EQ(replay.body, error_body("nonce was already used"));
}

TEST(RconRequest, TheMainLoopsSilenceAnswers503AndTheCommandStillRunsLater) {
    RconHarness rcon;
    ASSERT_TRUE(rcon.started());
    // Paused before the request, so the command stays in the queue while the HTTP side waits for
    // its result.
    rcon.pause(true);
    const auto begin = std::chrono::steady_clock::now();
    const Reply reply = rcon.reply(signed_request("say late"));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, error_body("server command timeout"));
    // A 503 therefore says only that no result came in time, not that the command was dropped.
    EXPECT_TRUE(rcon.executed().empty());
    rcon.pause(false);
    // The command runs on another thread, so its arrival is polled for, about 2 seconds at most.
    for (int i = 0; i < 200 && rcon.executed().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(rcon.executed().size(), 1u);
    EXPECT_EQ(rcon.executed()[0].second, "say late");
}

TEST(RconRequest, RateLimitCountsRefusedRequestsButNotMalformedOnes) {
    RconConfig config;
    config.requestsPerMinute = 3;
    RconHarness rcon(config);
    ASSERT_TRUE(rcon.started());
    // Refused before the rate step: not counted.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rcon.reply(resigned_with("nonce", "short")).body, kBadNonce);
        // With the line above this makes eight refusals, well over the limit of three, and none
        // takes a place in the window.
        EXPECT_EQ(rcon.reply(signed_request("status", -100)).body, kOutsideWindow);
    }
    // Wrongly signed requests use up the window all the same.
    EXPECT_EQ(rcon.reply(signed_request("status", 0, std::string(64, 'f'))).body, kAuthFailed);
    EXPECT_EQ(rcon.reply(signed_request("say one")).status, 200);
    EXPECT_EQ(rcon.reply(signed_request("say two")).status, 200);
    // The wrong signature and the two commands before it have filled the three places, so even a
    // good request is turned away.
    EXPECT_EQ(rcon.reply(signed_request("say three")).body, error_body("rate limit exceeded"));
    // The rate answer replaces "authentication failed": the limit is checked before the signature.
    EXPECT_EQ(rcon.reply(signed_request("status", 0, std::string(64, 'f'))).body, error_body("rate limit exceeded"));
    // Another address has its own window; health checks are not limited.
    EXPECT_EQ(post_from("127.0.0.2", rcon.port(), signed_request("say four").dump()).status, 200);
    httplib::Client client("127.0.0.1", rcon.port());
    const httplib::Result health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // "say one", "say two" and, from the other address, "say four".
    EXPECT_EQ(rcon.executed().size(), 3u);
}

TEST(RconRequest, AFullRateTableRefusesNewAddressesAndServesKnownOnes) {
    RconHarness rcon;
    ASSERT_TRUE(rcon.started());
    // One text serves every address. It can be repeated because a wrong signature does not use up
    // its nonce, but it is stamped once, so the loop must finish within the timestamp window.
    const std::string wrong = signed_request("status", 0, std::string(64, 'f')).dump();
    ASSERT_EQ(rcon.reply(wrong).body, kAuthFailed);  // 127.0.0.1 is the first address
    for (int i = 1; i < 4096; ++i) {
        const std::string source = "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        const Reply reply = post_from(source, rcon.port(), wrong);
        ASSERT_EQ(reply.body, kAuthFailed) << source;
    }
    EXPECT_EQ(post_from("127.2.0.1", rcon.port(), wrong).body, error_body("rate limiter capacity exceeded"));
    // A good signature does not help a new address: the table is consulted before the signature is
    // checked.
    EXPECT_EQ(post_from("127.2.0.1", rcon.port(), signed_request("say new").dump()).body,
              error_body("rate limiter capacity exceeded"));
    EXPECT_EQ(rcon.reply(signed_request("say known")).status, 200);
    EXPECT_EQ(post_from("127.1.0.9", rcon.port(), signed_request("say known too").dump()).status, 200);
}

}  // namespace
}  // namespace QELMP::Server::Testing
