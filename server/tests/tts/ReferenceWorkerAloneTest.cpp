// The development speech worker (scripts/speech-worker) on its own, spoken to as the server speaks
// to it: it answers a good request with exactly the reply document the server reads, and refuses
// a wrong token, a malformed request, an oversized body and a line beyond its fixed concurrency.
// The server sends every member of the request; a request by hand may leave the optional ones out.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/Sha256.h"
#include "services/tts/TtsWorkerProtocol.h"
#include "support/TempDir.h"
#include "tts/ReferenceWorker.h"

namespace QELMP::Test {
namespace {

using nlohmann::json;

constexpr const char* kAloneToken = "worker-alone-test-token-0123456789abcdef";

httplib::Headers bearer_of(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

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
    std::set<std::string> members;
    for (const auto& [name, value] : document.items()) members.insert(name);
    EXPECT_EQ(members, (std::set<std::string>{"audio", "codec", "duration", "sampleRate", "schema", "sha256"}));
    EXPECT_EQ(document.at("schema"), 1);
    EXPECT_EQ(document.at("codec"), "vorbis");
    EXPECT_EQ(document.at("sampleRate"), 24000);
    const auto audio = Server::decode_strict_base64(document.at("audio").get<std::string>());
    ASSERT_TRUE(audio.has_value()) << "the server's strict base64 reads it";
    EXPECT_EQ(Server::sha256_hex(*audio), document.at("sha256"));
    TempDir scratch;
    const OggVorbisFacts facts = read_ogg_vorbis(*audio, scratch.path());
    EXPECT_EQ(facts.channels, 1);
    EXPECT_EQ(facts.sampleRate, 24000u);
    ASSERT_TRUE(facts.decodedSeconds.has_value());
    EXPECT_NEAR(*facts.decodedSeconds, document.at("duration").get<double>(), 0.05);
}

TEST(TtsReferenceWorkerAlone, RefusesBadTokensMalformedRequestsAndOversizedBodies) {
    ReferenceWorker worker(kAloneToken);
    ASSERT_TRUE(worker.up()) << worker.output();
    httplib::Client client("127.0.0.1", worker.chatterbox_port());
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
    for (const Row& row : rows) {
        const auto reply = client.Post("/v1/generate", row.headers, row.body, "application/json");
        ASSERT_TRUE(reply) << row.what;
        EXPECT_EQ(reply->status, row.status) << row.what << ": " << reply->body;
        EXPECT_TRUE(json::accept(reply->body)) << row.what << ": an error document";
    }
    const auto get = client.Get("/v1/generate", bearer_of(kAloneToken));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    const auto elsewhere = client.Post("/v1/other", ok, good, "application/json");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 404);
    EXPECT_EQ(worker.requests_with("200 "), 0u) << worker.output();
    EXPECT_EQ(worker.output().find(kAloneToken), std::string::npos) << "the log never holds the token";
}

TEST(TtsReferenceWorkerAlone, ALineBeyondTheTwoBeingSpokenIsRefusedAsBusy) {
    ReferenceWorker worker(kAloneToken, ReferenceWorker::Encoder::held);
    ASSERT_TRUE(worker.up()) << worker.output();
    const auto post = [](int port, const std::string& body) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        return client.Post("/v1/generate", bearer_of(kAloneToken), body, "application/json");
    };
    json ukrainian = speech_request("Добрий вечір.");
    ukrainian["engine"] = "styletts2_uk", ukrainian["language"] = "uk";
    std::thread first([&] { post(worker.chatterbox_port(), speech_request("First.").dump()); });
    std::thread second([&] { post(worker.ukrainian_port(), ukrainian.dump()); });
    const bool both_held = worker.wait_for_held(2);
    int third = 0;
    if (both_held) {
        const auto reply = post(worker.chatterbox_port(), speech_request("Third.").dump());
        third = reply ? reply->status : -1;
    }
    worker.kill_now();  // ends the two held requests
    first.join();
    second.join();
    ASSERT_TRUE(both_held) << worker.output();
    EXPECT_EQ(third, 503) << worker.output();
}

}  // namespace
}  // namespace QELMP::Test
