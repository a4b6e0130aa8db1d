// The development speech worker (scripts/speech-worker) on its own, spoken to as the server speaks
// to it: it answers a good request with exactly the reply document the server reads, and refuses
// a wrong token, a malformed request, an oversized body and a line beyond its fixed concurrency.
// The server sends every member of the request; a request by hand may leave the optional ones out.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/Sha256.h"
#include "services/tts/TtsWorkerProtocol.h"
#include "support/RawHttp.h"
#include "support/TempDir.h"
#include "tts/ReferenceWorker.h"

namespace QELMP::Test {
namespace {

using nlohmann::json;

// The worker is started with this token and the tests also search its output for it, so it has to
// be a string that could not turn up in the log for another reason.
constexpr const char* kAloneToken = "worker-alone-test-token-0123456789abcdef";

httplib::Headers bearer_of(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Builds a request with all seven members, so that a test can change one of them and put the
// refusal down to that change. The parameters are json::object() because empty braces would become
// null in this JSON library, not an empty object.
json speech_request(const std::string& text) {
    return {{"engine", "chatterbox_v3"},    {"language", "en"}, {"text", text},       {"seed", 0},
            {"parameters", json::object()}, {"reference", ""},  {"referenceHash", ""}};
}

TEST(TtsReferenceWorkerAlone, AnswersALineWithExactlyTheReplyDocument) {
    ReferenceWorker worker(kAloneToken);
    ASSERT_TRUE(worker.up()) << worker.output();
    httplib::Client client("127.0.0.1", worker.chatterbox_port());
    // The body of the operators' guide's example ("Trying speech"): the three members it needs.
    const auto reply = client.Post("/v1/generate", bearer_of(kAloneToken),
                                   R"({"engine":"chatterbox_v3","language":"en","text":"Hello there."})",
                                   "application/json");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json document = json::parse(reply->body);
    // The names go into a set that is compared as a whole, so an extra member fails the test just
    // as a missing one does.
    std::set<std::string> members;
    for (const auto& [name, value] : document.items()) members.insert(name);
    EXPECT_EQ(members, (std::set<std::string>{"audio", "codec", "duration", "sampleRate", "schema", "sha256"}));
    EXPECT_EQ(document.at("schema"), 1);
    EXPECT_EQ(document.at("codec"), "vorbis");
    EXPECT_EQ(document.at("sampleRate"), 24000);
    // The audio is decoded before it is hashed, because sha256 covers the bytes of the file and
    // not their base64 text.
    const auto audio = Server::decode_strict_base64(document.at("audio").get<std::string>());
    ASSERT_TRUE(audio.has_value()) << "the server's strict base64 reads it";
    EXPECT_EQ(Server::sha256_hex(*audio), document.at("sha256"));
    TempDir scratch;
    const OggVorbisFacts facts = read_ogg_vorbis(*audio, scratch.path());
    EXPECT_EQ(facts.channels, 1);
    EXPECT_EQ(facts.sampleRate, 24000u);
    ASSERT_TRUE(facts.decodedSeconds.has_value());
    // The reply's own figure is held against the length of the decoded audio, with a fixed
    // tolerance: a stated duration of 1.00 passes for roughly 0.95 to 1.05 seconds of sound.
    EXPECT_NEAR(*facts.decodedSeconds, document.at("duration").get<double>(), 0.05);
}

TEST(TtsReferenceWorkerAlone, RefusesBadTokensMalformedRequestsAndOversizedBodies) {
    ReferenceWorker worker(kAloneToken);
    ASSERT_TRUE(worker.up()) << worker.output();
    httplib::Client client("127.0.0.1", worker.chatterbox_port());
    // Takes the document by value and returns the changed copy, so hi stays good for the next row.
    // Calls can be nested: the styletts2_uk row sets the engine and then its matching language,
    // which leaves the address as the only thing wrong.
    const auto with = [](json document, const char* member, json value) {
        document[member] = std::move(value);
        return document;
    };
    const std::string good = speech_request("Hello.").dump();
    const httplib::Headers ok = bearer_of(kAloneToken);
    const json hi = speech_request("Hi.");
    struct Row {
        const char* what;
        httplib::Headers headers;
        std::string body;
        int status;
    };
    // A wrong token with 70000 bytes expects 401 and not 413, so the token is judged before the
    // size. 65537 is one byte more than 64 KiB, while the nested arrays come to 60000 bytes and
    // the long text to little over 12001, so these get past the size check and fail on their
    // content. The doubled member, the NaN and the 400 digits are written as raw text because a
    // json value could not produce them.
    const std::vector<Row> rows = {
        {"no authorization", {}, good, 401},
        {"another scheme", {{"Authorization", std::string("Basic ") + kAloneToken}}, good, 401},
        {"a wrong token", bearer_of(std::string(kAloneToken) + "x"), good, 401},
        {"a wrong token with a body too large", bearer_of("nope"), std::string(70000, ' '), 401},
        {"a body too large", ok, std::string(65537, ' '), 413},
        {"not JSON", ok, "speak", 400},
        {"not an object", ok, "[1, 2]", 400},
        {"arrays nested 30000 deep", ok, std::string(30000, '[') + std::string(30000, ']'), 400},
        {"a member the server never sends", ok, with(hi, "voice", "narrator").dump(), 400},
        {"a member given twice", ok, R"({"engine":"chatterbox_v3","engine":"x","language":"en","text":"a"})", 400},
        {"an engine served at the other address", ok, with(with(hi, "engine", "styletts2_uk"), "language", "uk").dump(),
         400},
        {"a language of the other engine", ok, with(hi, "language", "uk").dump(), 400},
        {"no text", ok, speech_request("").dump(), 400},
        {"only whitespace", ok, speech_request(" \t\r\n").dump(), 400},
        {"a control character", ok, speech_request("a\x1b b").dump(), 400},
        {"12001 bytes of text", ok, speech_request(std::string(12001, 'a')).dump(), 400},
        {"a parameter of the other engine", ok, with(hi, "parameters", {{"speed", 1.0}}).dump(), 400},
        {"a parameter out of range", ok, with(hi, "parameters", {{"exaggeration", 2.5}}).dump(), 400},
        {"a fractional seed", ok, with(hi, "seed", 1.5).dump(), 400},
        {"a seed above 32 bits", ok, with(hi, "seed", 4294967296LL).dump(), 400},
        {"an upper-case reference hash", ok, with(hi, "referenceHash", std::string(64, 'A')).dump(), 400},
        {"a seed of 400 digits", ok,
         R"({"engine":"chatterbox_v3","language":"en","text":"a","seed":)" + std::string(400, '9') + "}", 400},
        {"a number that is not finite", ok, R"({"engine":"chatterbox_v3","language":"en","text":"a","seed":NaN})", 400},
    };
    // One client sends the rows in turn, and a missing reply ends the test at once; a worker that
    // broke on one row would therefore show at that row or the next, under its name.
    for (const Row& row : rows) {
        const auto reply = client.Post("/v1/generate", row.headers, row.body, "application/json");
        ASSERT_TRUE(reply) << row.what;
        EXPECT_EQ(reply->status, row.status) << row.what << ": " << reply->body;
        // accept() only checks the syntax and does not throw, so a refusal with an empty or
        // plain-text body is reported as a failed row.
        EXPECT_TRUE(json::accept(reply->body)) << row.what << ": an error document";
    }
    // The token and the path are good here, so only the method can be the cause; the request after
    // it has a good method, token and body and only a wrong path.
    const auto get = client.Get("/v1/generate", bearer_of(kAloneToken));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    const auto elsewhere = client.Post("/v1/other", ok, good, "application/json");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 404);
    // The client's view is checked against the worker's own record: not one request of this test
    // may have ended in a 200.
    EXPECT_EQ(worker.requests_with("200 "), 0u) << worker.output();
    EXPECT_EQ(worker.output().find(kAloneToken), std::string::npos) << "the log never holds the token";
}

// The first line goes to one engine's address and the second to the other's, and the third is
// refused at the first address, so the limit of two is counted over both addresses together. The
// held encoder keeps the first two unfinished for as long as the test needs them.
TEST(TtsReferenceWorkerAlone, ALineBeyondTheTwoBeingSpokenIsRefusedAsBusy) {
    ReferenceWorker worker(kAloneToken, ReferenceWorker::Encoder::held);
    ASSERT_TRUE(worker.up()) << worker.output();
    // Each call has a client of its own because two of the calls run on threads at the same time.
    // A held request gets no answer, so the read timeout has to outlast the wait for both holds
    // and the third request.
    const auto post = [](int port, const std::string& body) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        return client.Post("/v1/generate", bearer_of(kAloneToken), body, "application/json");
    };
    json ukrainian = speech_request("Добрий вечір.");
    ukrainian["engine"] = "styletts2_uk", ukrainian["language"] = "uk";
    std::thread first([&] { post(worker.chatterbox_port(), speech_request("First.").dump()); });
    std::thread second([&] { post(worker.ukrainian_port(), ukrainian.dump()); });
    // The result is kept and asserted only after the joins. An ASSERT here would return while the
    // threads are still joinable, and their destructors would then end the whole test program.
    const bool both_held = worker.wait_for_held(2);
    // Stays 0 when the two lines were not both held, and becomes -1 when the third request got no
    // reply, so neither can pass for the expected 503.
    int third = 0;
    if (both_held) {
        const auto reply = post(worker.chatterbox_port(), speech_request("Third.").dump());
        third = reply ? reply->status : -1;
    }
    // This has to come before the joins: the posts on both threads return only when the worker
    // answers or goes away, or when their read timeout runs out.
    worker.kill_now();  // ends the two held requests
    first.join();
    second.join();
    ASSERT_TRUE(both_held) << worker.output();
    EXPECT_EQ(third, 503) << worker.output();
}

// The status of the answer to `request` sent as it is on a connection of its own; 0 for none.
int raw_status(int port, const std::string& request) {
    const int fd = connect_from("127.0.0.1", static_cast<std::uint16_t>(port));
    // -1 tells a failed connection from an answer without a status line, which gives 0. No row
    // expects either value.
    if (fd < 0) return -1;
    // The sending side is shut down right after the request, so a worker that waits for more
    // header or body bytes sees the end of the input instead of waiting on.
    send_text(fd, request);
    ::shutdown(fd, SHUT_WR);
    std::string text;
    char buffer[4096];
    // Reads until the worker closes the connection (0) or an error comes (-1). The length is
    // passed to append because the buffer has no terminating zero.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    // In "HTTP/1.1 405 ..." the first nine characters are the version and a space, so substr(9, 3)
    // is "405". The test for twelve characters comes first because substr throws when it starts
    // beyond the end.
    return text.rfind("HTTP/1.", 0) == 0 && text.size() >= 12 ? std::atoi(text.substr(9, 3).c_str()) : 0;
}

TEST(TtsReferenceWorkerAlone, AnswersEveryMalformedRequestWithAClientErrorAndQueuesBurstsOfConnects) {
    ReferenceWorker worker(kAloneToken);
    ASSERT_TRUE(worker.up()) << worker.output();
    // Ends after the Authorization line, so a row adds its own headers and the blank line. The
    // token is good, so a 400 comes from the length headers and not from the authorization.
    const std::string post =
        std::string("POST /v1/generate HTTP/1.1\r\nHost: w\r\nAuthorization: Bearer ") + kAloneToken + "\r\n";
    std::string manyHeaders = "GET /v1/generate HTTP/1.1\r\n";
    for (int i = 0; i < 90; ++i) manyHeaders += "X-" + std::to_string(i) + ": " + std::string(300, 'v') + "\r\n";
    struct Row {
        const char* what;
        std::string request;
        int status;
    };
    // The requests are written out by hand because an HTTP client would set a proper length
    // itself. Two equal lengths are refused although they agree with the body. The rows with other
    // methods carry no token and still expect 405, so the method is judged before the
    // authorization.
    const std::vector<Row> rows = {
        {"a length of a non-ASCII digit", post + "Content-Length: \xC2\xB2\r\n\r\n", 400},
        {"a length of Arabic-Indic digits", post + "Content-Length: \xD9\xA1\xD9\xA2\r\n\r\n", 400},
        {"a negative length", post + "Content-Length: -1\r\n\r\n", 400},
        {"a length given twice", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"a length of 30 digits", post + "Content-Length: " + std::string(30, '9') + "\r\n\r\n", 400},
        {"a length beside chunks", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400},
        {"an unknown method", "BREW /v1/generate HTTP/1.1\r\nHost: w\r\n\r\n", 405},
        {"PUT", "PUT /v1/generate HTTP/1.1\r\nHost: w\r\nContent-Length: 0\r\n\r\n", 405},
        {"an unsupported version", "POST /v1/generate HTTP/2.0\r\nHost: w\r\n\r\n", 400},
        {"no request line at all", "garbage\r\n\r\n", 400},
        {"a request line of 20000 bytes", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"one header of 30000 bytes", "GET / HTTP/1.1\r\nX: " + std::string(30000, 'v') + "\r\n\r\n", 431},
        {"90 headers of 300 bytes", manyHeaders + "\r\n", 431},
    };
    for (const Row& row : rows) EXPECT_EQ(raw_status(worker.chatterbox_port(), row.request), row.status) << row.what;
    // Python begins its report of an uncaught exception with this word, so a row that got the
    // right status while the worker stumbled still fails here.
    EXPECT_EQ(worker.output().find("Traceback"), std::string::npos) << worker.output();
    EXPECT_EQ(worker.output().find(kAloneToken), std::string::npos) << "the log never holds the token";

    // The kernel queues a burst of connects instead of dropping them for the worker to retry.
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(worker.chatterbox_port()) + "' 2>/dev/null";
    if (FILE* listing = ::popen(command.c_str(), "r")) {
        char state[32] = {}, address[128] = {};
        unsigned queued = 0, backlog = 0;
        // The widths 31 and 127 leave room for the terminating zero. For a listening socket, ss
        // prints the connections waiting in the second column and the size of the queue in the
        // third.
        const int read = std::fscanf(listing, "%31s %u %u %127s", state, &queued, &backlog, address);
        ::pclose(listing);
        // Fewer than four fields means that ss is absent or printed no line, and the check is then
        // left out. The kernel caps the queue at net.core.somaxconn, so the machine needs at least
        // 1024 there.
        if (read == 4) {
            EXPECT_GE(backlog, 1024u) << "the listen backlog";
        }
    }
    // The 600 connections send nothing and stay open until a complete request has been answered
    // beside them, which shows that idle connections do not block the worker. Closing them earlier
    // would take away that condition.
    std::vector<int> burst;
    for (int i = 0; i < 600; ++i)
        burst.push_back(connect_from("127.0.0.1", static_cast<std::uint16_t>(worker.chatterbox_port())));
    EXPECT_EQ(std::count(burst.begin(), burst.end(), -1), 0);
    EXPECT_EQ(raw_status(worker.chatterbox_port(), "GET /v1/generate HTTP/1.1\r\nHost: w\r\n\r\n"), 405);
    for (const int fd : burst)
        if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace QELMP::Test
