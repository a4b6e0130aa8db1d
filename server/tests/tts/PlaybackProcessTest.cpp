// Speech playback in the running server: a resource generates speech through the stand-in
// worker and plays it to real test clients, which check each message's signature against the
// catalog key, download the audio by its token and report ready on channel 1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/foundation/Sha256.h"
#include "protocol/clientevents/ClientEvent.h"
#include "services/tts/TtsLabels.h"
#include "services/tts/TtsSigningKey.h"
#include "support/HttpPoll.h"
#include "support/ReceivedEvents.h"
#include "support/ScriptStep.h"
#include "support/ScriptedServerProcess.h"
#include "tts/SignedPlaybackMessages.h"
#include "tts/StandInWorker.h"

namespace QELMP::Test {
namespace {

using nlohmann::json;
using Server::ScriptValue;

constexpr const char* kToken = "playback-test-worker-token-0123456789";

// Playback starts from the ready event and not from the step itself. The step "timeout" therefore
// sets the shared options table before it generates, and playTts picks it up once the audio is
// there. Every handler prints a line, which is how the tests follow the script.
constexpr const char* kScript = R"(
local options = {}
addEventHandler("onTtsJobStateChange", root, function(id, n) print("job " .. id .. " " .. n.state) end)
addEventHandler("onTtsReady", root, function(id, n)
    print("ready " .. id)
    local playback, code = playTts(id, options)
    print("play " .. tostring(playback) .. " " .. tostring(code))
end)
addEventHandler("onTtsPlaybackStateChange", root, function(id, n)
    print("playback " .. id .. " " .. n.state)
end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    if step == "speak" then
        local job, code = generateTts("hello [size:20000]", {engine = "chatterbox_v3", language = "en"})
        print("generate " .. tostring(job) .. " " .. tostring(code))
    elseif step == "timeout" then
        options = {readyTimeoutMs = 500}
        generateTts("timeout", {engine = "chatterbox_v3", language = "en"})
    end
end)
)";

using StateMessage = SignedPlaybackMessage;

// Each test starts with a running server, two joined clients and the public key from the catalog.
// The run and report_ready helpers speak for a client, and states reads back what that client
// received.
class TtsPlaybackProcess : public ScriptedServerProcess {
protected:
    void SetUp() override {
        // The token file has to exist before the server starts with a configuration that points to
        // it.
        std::ofstream(folder.dir() / "worker.token") << kToken << "\n";
        const std::string section = "[tts]\nenabled = true\nchatterboxUrl = " + worker.chatterbox_url() +
                                    "\nukrainianUrl = " + worker.ukrainian_url() +
                                    "\ntokenFile = " + (folder.dir() / "worker.token").string() +
                                    "\ndataDirectory = " + (folder.dir() / "tts-data").string() + "\n";
        ASSERT_NO_FATAL_FAILURE(start(kScript, section));
        for (const char* name : {"First", "Second"}) ASSERT_NO_FATAL_FAILURE(join(add_client(name)));
        const auto catalog = TestSupport::get_when_listening(http, "/v1/catalog.json");
        ASSERT_TRUE(catalog);
        // If the catalog has no key, the default is an empty string, so the length check fails
        // cleanly instead of an exception ending the setup.
        public_key = json::parse(catalog->body).value("ttsPublicKey", std::string());
        ASSERT_EQ(public_key.size(), 128u);
    }

    // Reads the client's messages afresh on each call, so a caller waiting in pump_until sees new
    // arrivals. The result is a temporary; keep a copy of any message needed later.
    std::vector<StateMessage> states(const TestClient& client) const {
        return signed_playback_messages(client, public_key);
    }

    bool has_op(const TestClient& client, const std::string& op) const {
        for (const StateMessage& state : states(client))
            if (state.message.at("op") == op) return true;
        return false;
    }

    // Script steps and ready reports of a client draw on one counter. A new map entry starts at 0
    // and is raised before use, so the numbers run 1, 2, 3 across both kinds of event.
    void run(TestClient& client, const std::string& step) { send_run_step(client, ++sequences[&client], "demo", step); }

    // The event carries the playback's id and whether the client could prepare the audio; it goes
    // to "__qelmp_tts" and not to the resource "demo".
    void report_ready(TestClient& client, std::int64_t playback, bool ready) {
        send_client_event(client, ++sequences[&client], "__qelmp_tts", "qel:tts:ready:v1",
                          {ScriptValue::from_integer(playback), ScriptValue::from_bool(ready)});
    }

    httplib::Result download(const std::string& path, const httplib::Headers& headers) {
        return http.Get(path, headers);
    }

    static std::string audio_path(const json& message) {
        return "/v1/tts/" + message.at("sha256").get<std::string>() + ".ogg";
    }

    static httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

    Server::Testing::StandInWorker worker{kToken};
    // The port comes from the base class's folder, which is constructed before this member.
    httplib::Client http{"127.0.0.1", folder.httpPort};
    std::string public_key;
    std::map<TestClient*, std::uint32_t> sequences;
};

TEST_F(TtsPlaybackProcess, ResourcePlaysSpeechToTwoClientsThatDownloadAndReportReady) {
    TestClient& first = *clients[0];
    TestClient& second = *clients[1];
    run(first, "speak");
    // playTts returned playback 1 and no error code. By then generation has finished and the ready
    // handler has run.
    ASSERT_TRUE(output_has("play 1 nil")) << child->output();
    const std::string out = child->output();
    // The newline keeps "ready 1" from matching a longer job number.
    EXPECT_LT(out.find("job 1 ready"), out.find("ready 1\n")) << "the job event comes before the ready event";

    ASSERT_TRUE(pump_until([&] { return !states(first).empty() && !states(second).empty(); })) << child->output();
    // Copied out of the temporary list, since token, id and digest are needed until the end of the
    // test.
    const json prepare = states(first).front().message;
    for (TestClient* client : {&first, &second}) {
        const StateMessage state = states(*client).front();
        EXPECT_TRUE(state.verified);
        EXPECT_EQ(state.message.at("op"), "prepare");
        EXPECT_EQ(state.message.at("revision"), 2);
        EXPECT_FALSE(state.message.at("options").contains("players"));
        // This step leaves the options empty, so the 30000 is what applies when the script gives
        // no readyTimeoutMs.
        EXPECT_EQ(state.message.at("expiresAt").get<std::uint64_t>() -
                      state.message.at("serverNow").get<std::uint64_t>(),
                  30000u);
    }
    const std::string token = prepare.at("token");

    // The audio route, while the playback lives.
    const auto audio = download(audio_path(prepare), bearer(token));
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->status, 200);
    EXPECT_EQ(audio->get_header_value("Content-Type"), "audio/ogg");
    EXPECT_EQ(audio->get_header_value("Cache-Control"), "no-store");
    // The body is compared with the digest and size from the signed message, which ties the
    // download to what the client was told to expect.
    EXPECT_EQ(Server::sha256_hex(audio->body), prepare.at("sha256"));
    EXPECT_EQ(audio->body.size(), prepare.at("bytes").get<std::size_t>());
    // Repeats a character that differs from the token's first one, so the result has the right
    // length but cannot equal the token, whatever that is.
    const std::string other_token(64, token[0] == 'a' ? 'b' : 'a');
    const std::string sha = prepare.at("sha256");
    struct Row {
        const char* what;
        std::string path;
        httplib::Headers headers;
        int status;
    };
    // The table separates three refusals. Without a bearer token the answer is 403. A token or
    // digest that is wrong or one character off gets 404, the same as something unknown. A range
    // is refused with 416 even with the right token.
    const std::vector<Row> rows = {
        {"a range", audio_path(prepare), {{"Authorization", "Bearer " + token}, {"Range", "bytes=0-10"}}, 416},
        {"no authorization", audio_path(prepare), {}, 403},
        {"a short authorization", audio_path(prepare), {{"Authorization", "Bearer"}}, 403},
        {"another scheme", audio_path(prepare), {{"Authorization", "Basic " + token}}, 403},
        {"a wrong token", audio_path(prepare), bearer(other_token), 404},
        {"a 63-character token", audio_path(prepare), bearer(token.substr(1)), 404},
        {"a 65-character token", audio_path(prepare), bearer(token + "a"), 404},
        {"a 63-character path", "/v1/tts/" + sha.substr(1) + ".ogg", bearer(token), 404},
        {"a 65-character path", "/v1/tts/" + sha + "a.ogg", bearer(token), 404},
    };
    for (const Row& row : rows) {
        const auto reply = download(row.path, row.headers);
        ASSERT_TRUE(reply) << row.what;
        EXPECT_EQ(reply->status, row.status) << row.what;
        // Refusals must carry no-store too, not only the audio itself.
        EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-store") << row.what;
    }

    // A report for a playback that does not exist changes nothing.
    report_ready(first, 99, true);
    // Both clients answer with the id from the prepare message, and playback is expected to start
    // once they have.
    for (TestClient* client : {&first, &second}) report_ready(*client, prepare.at("id").get<std::int64_t>(), true);
    ASSERT_TRUE(output_has("playback 1 playing")) << child->output();
    ASSERT_TRUE(pump_until([&] { return has_op(first, "play") && has_op(second, "play"); })) << child->output();
    for (const StateMessage& state : states(second)) {
        if (state.message.at("op") != "play") continue;
        EXPECT_TRUE(state.verified);
        EXPECT_EQ(state.message.at("startAt").get<std::uint64_t>() - state.message.at("serverNow").get<std::uint64_t>(),
                  500u)
            << "the first play message";
        // Only the first play message is held to the lead of 500 between serverNow and startAt;
        // later ones are not checked.
        break;
    }

    ASSERT_TRUE(output_has("playback 1 finished")) << child->output();
    ASSERT_TRUE(pump_until([&] { return has_op(first, "stop") && has_op(second, "stop"); })) << child->output();
    // The stop message has to be the last one this client received, hence back() and not a search.
    const json stop = states(first).back().message;
    EXPECT_EQ(stop.at("op"), "stop");
    EXPECT_GE(stop.at("serverNow").get<std::uint64_t>(), stop.at("startAt").get<std::uint64_t>() + 1250 + 1000);
    // The same request that was answered with 200 while the playback lived.
    const auto gone = download(audio_path(prepare), bearer(token));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404) << "the token dies with its playback";
}

// Neither client reports ready, so the readyTimeoutMs of 500 set by the step decides the outcome:
// the playback ends as no-listener-ready, and both clients are still told to stop.
TEST_F(TtsPlaybackProcess, PlaybackWithNoReadyListenerEndsAtItsTimeout) {
    run(*clients[0], "timeout");
    ASSERT_TRUE(output_has("play 1 nil")) << child->output();
    ASSERT_TRUE(output_has("playback 1 no-listener-ready")) << child->output();
    ASSERT_TRUE(pump_until([&] { return has_op(*clients[0], "stop") && has_op(*clients[1], "stop"); }))
        << child->output();
    // Checked only after the stop message has arrived, when the playback is over; an earlier check
    // could pass merely because nothing had been sent yet.
    EXPECT_FALSE(has_op(*clients[0], "play"));
}

}  // namespace
}  // namespace QELMP::Test
