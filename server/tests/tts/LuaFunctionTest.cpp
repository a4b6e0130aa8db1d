// The speech globals in a resource's Lua state, over a running service and without one: each
// wrong shape gets its code as (false, code), never a Lua error, and replies come back as Lua
// values; the job events reach the resource's handlers at tick time.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "runtime/RuntimeTestSupport.h"
#include "tts/TtsFixture.h"

namespace QELMP::Server::Testing {
namespace {

// What a call returned: the count, then each value through tostring (tables as "table").
constexpr const char* kShow = R"(
function show(...)
    local out = {}
    for i = 1, select('#', ...) do
        local v = select(i, ...)
        out[i] = type(v) == "table" and "table" or tostring(v)
    end
    return select('#', ...) .. ":" .. table.concat(out, ",")
end
)";

// A Lua expression and the text that show makes of its results, such as "2:false,invalid-job" for
// two values.
struct Row {
    const char* call;
    const char* shown;
};

// Runs a resource's Lua state directly, without a server process. A test calls make_state first,
// with the service or with null, and then evaluates expressions through shown and check.
class TtsLuaTest : public TtsServiceTest {
protected:
    // The runtime is built over host and service, so it is dropped here while both are still
    // alive.
    void TearDown() override { runtime.reset(); }

    // Null stands for a server without speech: no owner is registered then. The running flag is
    // set by hand because the test creates the Lua state itself, and kShow has to be loaded before
    // shown can be used.
    void make_state(TtsService* with) {
        runtime = std::make_unique<ScriptRuntime::Impl>(test_manifest("demo"), host, nullptr, nullptr, nullptr,
                                                        test_limits(), with);
        if (with != nullptr) runtime->tts_owner = with->register_owner("demo");
        ASSERT_TRUE(runtime->create_lua_state());
        runtime->running = true;
        ASSERT_TRUE(run_lua(*runtime, kShow));
    }

    // Results travel through a global as one string. The count in front comes from select('#'),
    // which includes nils, so a single nil reads "1:nil" and differs from no result at all. "lua
    // error" means that the call raised instead of returning a code.
    std::string shown(const std::string& call) {
        if (!run_lua(*runtime, "__shown = show(" + call + ")")) return "lua error";
        return lua_global_text(runtime->lua, "__shown");
    }

    // The rows run in order in one Lua state, so a row may build on an earlier one: the voice 'v'
    // is created before its engine is read. A failed row does not stop the rest.
    void check(std::initializer_list<Row> rows) {
        for (const Row& row : rows) EXPECT_EQ(shown(row.call), row.shown) << row.call;
    }

    TtsService service{config()};
    RecordingScriptHost host;
    std::unique_ptr<ScriptRuntime::Impl> runtime;
};

TEST_F(TtsLuaTest, EachWrongShapeGetsItsCode) {
    make_state(&service);
    // Argument shapes are judged before the job is looked up. No job 1 exists, yet setTtsVolume(1,
    // '0.5') reports the number, and only the well-formed getTtsJobState(1) reaches unknown-job. A
    // missing voice is no error: it reads as nil, and deleting it gives a plain false without a
    // code.
    check({
        {"generateTts('x', {})", "2:false,unsupported-engine"},
        {"generateTts('x')", "2:false,expected-text-and-options"},
        {"generateTts(1, {engine = 'chatterbox_v3'})", "2:false,string-argument-required"},
        {"generateTts('x', {f = print})", "2:false,invalid-options"},
        {"generateTts('x', 'options')", "2:false,options-must-be-a-table"},
        {"generateTts('x', {1, 2})", "2:false,options-must-be-a-table"},
        {"loadTtsAudio()", "2:false,expected-audio-name"},
        {"getTtsLanguages('a', 'b')", "2:false,too-many-arguments"},
        {"importTtsPresets()", "2:false,expected-presets-table"},
        {"createTtsVoice('v')", "2:false,invalid-argument-count"},
        {"createTtsVoice(1, {})", "2:false,string-argument-required"},
        {"getTtsJobState(1.5)", "2:false,invalid-job"},
        {"getTtsJobState(0)", "2:false,invalid-job"},
        {"getTtsJobState(2^53)", "2:false,invalid-job"},
        {"getTtsJobState('1')", "2:false,invalid-handle-or-arguments"},
        {"getTtsJobState(1)", "2:false,unknown-job"},
        {"setTtsDistance(1, 2)", "2:false,invalid-handle-or-arguments"},
        {"setTtsVolume(1, '0.5')", "2:false,invalid-number"},
        {"setTtsPaused(1, 1)", "2:false,invalid-pause"},
        {"setTtsPosition(1, {1, 2, 3, 4})", "2:false,invalid-position"},
        {"isTtsAvailable(1)", "2:false,unexpected-arguments"},
        {"isTtsAvailable()", "1:true"},
        {"playTts(1, {})", "2:false,tts-transport-unavailable"},
        {"getTtsVoice('nobody')", "1:nil"},
        {"createTtsVoice('v', {engine = 'chatterbox_v3', language = 'en', parameters = {}})", "1:table"},
        {"getTtsVoice('v').engine", "1:chatterbox_v3"},
        {"deleteTtsVoice('nobody')", "1:false"},
        {"getTtsLanguages('styletts2_uk')[1]", "1:uk"},
    });
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // log.
    EXPECT_TRUE(host.log.empty()) << "no Lua error: " << host.log.front().message;
}

TEST_F(TtsLuaTest, WithoutTheServiceOnlyTheCatalogueAnswers) {
    make_state(nullptr);
    // Shapes are still checked first: job 0 is invalid-job, while the well-formed job 1 gets
    // tts-disabled.
    check({
        {"isTtsAvailable()", "1:false"},
        {"getTtsCapabilities().enabled", "1:false"},
        {"getTtsCapabilities().workerThreads", "1:0"},
        {"getTtsLanguages('styletts2_uk')[1]", "1:uk"},
        {"getTtsLanguages('nope')", "2:false,unsupported-engine"},
        {"playTts(1, {})", "2:false,tts-disabled"},
        {"playTts(0, {})", "2:false,invalid-job"},
        {"generateTts('x', {engine = 'chatterbox_v3', language = 'en'})", "2:false,tts-disabled"},
    });
}

TEST_F(TtsLuaTest, AFinishedJobRaisesItsEventsAtTickTime) {
    make_state(&service);
    // The handlers append to one string, so it records the order of events as well as their
    // content. The text "[503]" makes the worker refuse the second job, which gives one success
    // and one failure.
    ASSERT_TRUE(run_lua(*runtime, R"(
        seen = ""
        addEventHandler("onTtsJobStateChange", root, function(id, n) seen = seen .. "job " .. id .. " " .. n.state .. ";" end)
        addEventHandler("onTtsReady", root, function(id, n) seen = seen .. "ready " .. n.sha256:len() .. ";" end)
        addEventHandler("onTtsError", root, function(id, n) seen = seen .. "error " .. n.error .. ";" end)
        generateTts("hello", {engine = "chatterbox_v3", language = "en"})
        generateTts("[503]", {engine = "chatterbox_v3", language = "en"})
    )"));
    // Generation runs in real time, so the loop ticks until an error shows up. After 20 seconds it
    // gives up, and the checks below then fail with whatever was seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lua_global_text(runtime->lua, "seen").find("error") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        runtime->tick(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string seen = lua_global_text(runtime->lua, "seen");
    // Each job's state event must be followed directly by its ready or error event; 64 is the
    // length of the digest in hex.
    EXPECT_NE(seen.find("job 1 ready;ready 64;"), std::string::npos) << seen;
    EXPECT_NE(seen.find("job 2 failed;error worker-rejected;"), std::string::npos) << seen;
}

}  // namespace
}  // namespace QELMP::Server::Testing
