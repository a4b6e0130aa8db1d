// Speech on a fresh machine: the running server against the repository's development speech worker
// (scripts/speech-worker on espeak-ng and oggenc). A resource's line becomes real Ogg Vorbis that a
// test client gets announced in a signed message, downloads with its token and decodes; the disk
// store answers the same line again without the worker; and the worker's failures reach the
// script as the job errors the server gives them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundation/Sha256.h"
#include "servercore/ServerTestFiles.h"
#include "support/HttpPoll.h"
#include "support/ScriptStep.h"
#include "support/ScriptedServerProcess.h"
#include "tts/ReferenceWorker.h"
#include "tts/SignedPlaybackMessages.h"

namespace QELMP::Test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The same text goes into the server's token file and into the workers that are to accept it; a
// worker started with another token stands for the mismatch.
constexpr const char* kWorkerTestToken = "reference-worker-test-token-0123456789abcdef";

// What the handlers print is what the tests wait for in the server's output. Jobs are numbered in
// the order of the run steps, from 1 for each new server, and only job 1 is played, so later jobs
// add no playback messages. A step that is none of the three names is itself spoken as an English
// line.
constexpr const char* kWorkerScript = R"(
local LINE = "The gate opens at dawn. Bring a lantern, and keep to the road past the old mill."
addEventHandler("onTtsJobStateChange", root, function(id, n)
    print("job " .. id .. " " .. n.state .. " source=" .. tostring(n.source) .. " error=" .. tostring(n.error))
end)
addEventHandler("onTtsReady", root, function(id, n)
    print(string.format("ready %d %s %d %.6f", id, n.sha256, n.bytes, n.duration))
    if id == 1 then
        local playback, code = playTts(id, {})
        print("play " .. tostring(playback) .. " " .. tostring(code))
    end
end)
addEvent("run", true)
addEventHandler("run", root, function(player, step)
    local job, code
    if step == "speak" then
        job, code = generateTts(LINE, {engine = "chatterbox_v3", language = "en"})
    elseif step == "again" then
        job, code = generateTts(LINE, {engine = "chatterbox_v3", language = "en", saveAs = "gate"})
    elseif step == "ukrainian" then
        job, code = generateTts("Брама відчиняється на світанку.", {engine = "styletts2_uk", language = "uk",
            reference = "voices/narrator.wav", referenceHash = string.rep("a", 64), parameters = {speed = 1.25}})
    else
        job, code = generateTts(step, {engine = "chatterbox_v3", language = "en"})
    end
    print("generate " .. tostring(job) .. " " .. tostring(code))
end)
)";

// The [tts] section of a server whose workers are at these URLs and whose token is kWorkerTestToken.
std::string speech_section(const TestSupport::ServerFolder& folder, const std::string& chatterbox,
                           const std::string& ukrainian) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts: this function runs while the arguments of start() are being made. The
    // section names the file relative to the server's folder.
    std::ofstream(folder.dir() / "server.token") << kWorkerTestToken << "\n";
    return "[tts]\nenabled = true\nchatterboxUrl = " + chatterbox + "\nukrainianUrl = " + ukrainian +
           "\ntokenFile = server.token\ndataDirectory = tts-data\n";
}

class TtsReferenceWorkerProcess : public ScriptedServerProcess {
protected:
    void start_with(const std::string& chatterbox, const std::string& ukrainian, const char* script = kWorkerScript) {
        // An ASSERT inside a helper leaves only that helper. The wrapper makes a failed start or
        // join stop this method too, and the tests wrap start_with for the same reason.
        ASSERT_NO_FATAL_FAILURE(start(script, speech_section(folder, chatterbox, ukrainian)));
        ASSERT_NO_FATAL_FAILURE(join(add_client("Listener")));
        const auto catalog = TestSupport::get_when_listening(http, "/v1/catalog.json");
        ASSERT_TRUE(catalog);
        // A catalog without the member gives an empty key instead of an exception, and the failure
        // then shows where the tests check the signature.
        public_key = json::parse(catalog->body).value("ttsPublicKey", std::string());
    }

    // The number is raised before it is used, so the first step carries 1. A test that sends an
    // event by itself must raise the same counter, as the example game mode's test does.
    void run(const std::string& step) { send_run_step(*clients[0], ++sequence, "demo", step); }

    // The port can be read here because folder belongs to the base class, which is built before
    // this member.
    httplib::Client http{"127.0.0.1", folder.httpPort};
    std::string public_key;
    std::uint32_t sequence = 0;
};

TEST_F(TtsReferenceWorkerProcess, ALineIsSpokenPlayedSignedDownloadedDecodedAndThenServedFromDisk) {
    ReferenceWorker worker(kWorkerTestToken);
    ASSERT_TRUE(worker.up()) << worker.output();
    ASSERT_NO_FATAL_FAILURE(start_with(worker.chatterbox_url(), worker.ukrainian_url()));

    run("speak");
    ASSERT_TRUE(output_has("job 1 ready source=generated")) << child->output() << worker.output();
    ASSERT_TRUE(output_has("play 1 nil")) << child->output();
    // The message arrives at the test client and not in the server's output, so the client has to
    // be pumped until it holds one that can be read.
    ASSERT_TRUE(pump_until([&] { return !signed_playback_messages(*clients[0], public_key).empty(); }))
        << child->output();
    // The signature is checked with the key from the catalog, so this also ties the published key
    // to the one the server signs with.
    const SignedPlaybackMessage prepare = signed_playback_messages(*clients[0], public_key).front();
    EXPECT_TRUE(prepare.verified);
    EXPECT_EQ(prepare.message.at("op"), "prepare");
    const std::string sha256 = prepare.message.at("sha256");
    const double duration = prepare.message.at("duration");

    const auto audio = http.Get("/v1/tts/" + sha256 + ".ogg",
                                {{"Authorization", "Bearer " + prepare.message.at("token").get<std::string>()}});
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->status, 200);
    // The hash and the size announced in the message must both fit the bytes that were downloaded,
    // so the listener could check the file without asking the server again.
    EXPECT_EQ(Server::sha256_hex(audio->body), sha256);
    EXPECT_EQ(audio->body.size(), prepare.message.at("bytes").get<std::size_t>());
    const OggVorbisFacts facts = read_ogg_vorbis(audio->body, folder.dir());
    EXPECT_TRUE(facts.vorbis);
    EXPECT_EQ(facts.channels, 1);
    EXPECT_EQ(facts.sampleRate, 24000u);
    ASSERT_TRUE(facts.decodedSeconds.has_value()) << "oggdec could not decode the audio";
    EXPECT_GT(duration, 1.0) << "a sentence of some fifteen words";
    // The tolerance is a fifth of the announced length: for 5 seconds, the decoded audio may last
    // from 4 to 6. The lower bound on the duration before it keeps a nearly empty file from
    // passing.
    EXPECT_NEAR(*facts.decodedSeconds, duration, duration * 0.2);

    // The same line with a name goes to the generation worker, which finds it in the disk store.
    run("again");
    // Job 2 asks for the same line with saveAs, and its hash must be that of job 1. The count of
    // 200 answers stays at exactly 1, so the worker was not asked a second time.
    ASSERT_TRUE(output_has("job 2 ready source=disk")) << child->output();
    EXPECT_TRUE(output_has("ready 2 " + sha256)) << "the same audio: " << child->output();
    EXPECT_EQ(worker.wait_for_requests("200 ", 1), 1u) << worker.output();

    // The other engine, on its own address, with its speed honoured.
    run("ukrainian");
    ASSERT_TRUE(output_has("job 3 ready source=generated")) << child->output() << worker.output();
    // The second 200 also means that the worker took the speed, the reference and a hash of 64
    // lower-case letters; the same length in upper case is refused with 400.
    EXPECT_EQ(worker.wait_for_requests("200 ", 2), 2u) << worker.output();
    EXPECT_NE(worker.output().find("] styletts2_uk 200 uk "), std::string::npos) << worker.output();
}

// The server gets a different worker for each engine: English lines go to the one with the wrong
// token, Ukrainian lines to the one that holds its encoder. One running server can so be led
// through all three failures.
TEST_F(TtsReferenceWorkerProcess, AWrongTokenAWorkerKilledMidLineAndNoWorkerGiveTheirJobErrors) {
    ReferenceWorker other_token("a-token-that-the-server-does-not-hold-0123");
    ReferenceWorker held(kWorkerTestToken, ReferenceWorker::Encoder::held);
    ASSERT_TRUE(other_token.up() && held.up()) << other_token.output() << held.output();
    ASSERT_NO_FATAL_FAILURE(start_with(other_token.chatterbox_url(), held.ukrainian_url()));

    // This text is no step name, so the script speaks it with chatterbox_v3 and it reaches the
    // worker that answers 401.
    run("a line the worker refuses");
    ASSERT_TRUE(output_has("job 1 failed source=generated error=worker-rejected")) << child->output();
    EXPECT_EQ(other_token.wait_for_requests("401 ", 1), 1u) << other_token.output();

    run("ukrainian");
    // The kill has to wait until the line is being held. A worker killed earlier would give the
    // same error through a failed connection, and the loss of a running transfer would go
    // untested.
    ASSERT_TRUE(held.wait_for_held(1)) << held.output();
    held.kill_now();
    ASSERT_TRUE(output_has("job 2 failed source=generated error=worker-unavailable")) << child->output();

    // Nothing listens there any more.
    run("ukrainian");
    // Job 3 finds no listener at all, yet gets the same error as the transfer that broke off, so a
    // script sees one error for both.
    ASSERT_TRUE(output_has("job 3 failed source=generated error=worker-unavailable")) << child->output();
}

// The shipped example game mode's /say, with speech on and the worker beside the server.
TEST_F(TtsReferenceWorkerProcess, TheExampleGameModeSpeaksWhatAPlayerSays) {
    ReferenceWorker worker(kWorkerTestToken);
    ASSERT_TRUE(worker.up()) << worker.output();
    // The game mode is copied into the server's folder before the start, and the server is given
    // an empty script, so the speech can only come from the shipped resource.
    const fs::path shipped = fs::path(QELMP_TEST_SOURCE_DIR) / ".." / "resources" / "example_gamemode";
    fs::create_directories(folder.dir() / "resources");
    fs::copy(shipped, folder.dir() / "resources" / "example_gamemode", fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(start_with(worker.chatterbox_url(), worker.ukrainian_url(), ""));
    // Started after the player joined, as an operator would on the console.
    child->console("start example_gamemode");
    ASSERT_TRUE(output_has("started: guard")) << child->output();

    send_client_event(*clients[0], ++sequence, "example_gamemode", "example:command",
                      {Server::ScriptValue::from_string("/say Hello from the example game mode")});
    ASSERT_TRUE(pump_until([&] { return !signed_playback_messages(*clients[0], public_key).empty(); }, 15000))
        << child->output() << worker.output();
    const SignedPlaybackMessage prepare = signed_playback_messages(*clients[0], public_key).front();
    EXPECT_TRUE(prepare.verified);
    const auto audio = http.Get("/v1/tts/" + prepare.message.at("sha256").get<std::string>() + ".ogg",
                                {{"Authorization", "Bearer " + prepare.message.at("token").get<std::string>()}});
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->status, 200);
    EXPECT_EQ(worker.wait_for_requests("200 ", 1), 1u) << worker.output();
}

// The scripting reference's own speech examples, as written there, against the worker.
std::string lua_example_after(const std::string& page, const std::string& heading) {
    const std::size_t at = page.find("### `" + heading + "`");
    // When the heading is missing, at is npos and this search finds nothing either. Otherwise it
    // takes the first Lua block after the heading, even if that block stands under a later one.
    const std::size_t start = page.find("```lua\n", at);
    // Seven is the length of the opening fence: three backticks, "lua" and the line break. If
    // start is npos the sum wraps round to 6, which does no harm because the next check rejects
    // the result.
    const std::size_t end = page.find("```", start + 7);
    if (at == std::string::npos || start == std::string::npos || end == std::string::npos) return "";
    return page.substr(start + 7, end - start - 7);
}

TEST_F(TtsReferenceWorkerProcess, TheReferenceExamplesOfAVoiceAndAGenerationPlayALine) {
    ReferenceWorker worker(kWorkerTestToken);
    ASSERT_TRUE(worker.up()) << worker.output();
    std::ifstream in(fs::path(QELMP_TEST_SOURCE_DIR) / ".." / ".." / "docs" / "scripting" / "services.md");
    std::ostringstream page;
    page << in.rdbuf();
    const std::string voice = lua_example_after(page.str(), "createTtsVoice");
    const std::string generate = lua_example_after(page.str(), "generateTts");
    // A page that cannot be opened reads as empty text, so a moved page or a renamed heading stops
    // the test here and not as a puzzling script error.
    ASSERT_FALSE(voice.empty() || generate.empty());
    // Both examples are put into one handler, so local variables of the first can be used by the
    // second. The print comes last and is reached only if neither of them raised an error.
    const std::string script = "addEvent(\"run\", true)\naddEventHandler(\"run\", root, function(player, step)\n" +
                               voice + generate + "print(\"examples ran\")\nend)\n";
    ASSERT_NO_FATAL_FAILURE(start_with(worker.chatterbox_url(), worker.ukrainian_url(), script.c_str()));
    run("examples");
    ASSERT_TRUE(output_has("examples ran")) << child->output();
    ASSERT_TRUE(pump_until([&] { return !signed_playback_messages(*clients[0], public_key).empty(); }, 15000))
        << child->output() << worker.output();
    EXPECT_TRUE(signed_playback_messages(*clients[0], public_key).front().verified);
    // Exactly one 200 means that the two examples together had one line generated: the voice
    // example by itself sends nothing to the worker that is answered with a 200.
    EXPECT_EQ(worker.wait_for_requests("200 ", 1), 1u) << worker.output();
}

}  // namespace
}  // namespace QELMP::Test
