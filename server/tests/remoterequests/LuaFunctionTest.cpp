// requestRemote, abortRemoteRequest and getRemoteRequestInfo in a resource's Lua state over a
// running service and a loopback peer: the refusals and their log lines, the callback's
// arguments and result table, cancelling and inspecting.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPeer.h"
#include "runtime/RuntimeTestSupport.h"

namespace QELMP::Server::Testing {
namespace {

using namespace std::chrono_literals;

// Registers its routes on a peer that has not started yet. It ends with the shared trickle route,
// so the same peer serves both requests that finish at once and one that stays open long enough to
// be aborted.
void add_lua_routes(LoopbackPeer& peer) {
    auto& r = peer.routes();
    // The reply spells out what arrived, so one string checks method, body and header together. A
    // PUT with body "b" and no X-Keep header gives "PUT [b] keep=", because a missing header reads
    // as an empty string.
    const auto echo = [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.method + " [" + request.body + "] keep=" + request.get_header_value("X-Keep"),
                             "text/plain");
    };
    r.Get("/echo", echo);
    r.Post("/echo", echo);
    r.Put("/echo", echo);
    // set_header adds to the response's headers and does not replace, so X-Dup goes out twice. The
    // Lua result table is expected to hold both values joined as "one, two".
    r.Get("/twice", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("X-Dup", "one");
        response.set_header("X-Dup", "two");
        response.set_content("ok", "text/plain");
    });
    add_trickle_route(peer);
}

// Joins each entry as level, space, message, for example "info put\tPUT [b] keep=", so a test can
// compare severity and text in one string.
std::vector<std::string> log_lines(const RecordingScriptHost& host) {
    std::vector<std::string> lines;
    for (const RecordingScriptHost::LogEntry& entry : host.log) lines.push_back(entry.level + " " + entry.message);
    return lines;
}

// Each test gets its own peer, service and log. The Lua state is not built in SetUp, because a
// test chooses through make_state whether the runtime gets the service.
class RemoteRequestLuaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The routes have to be in place before start(), which begins serving from another thread.
        add_lua_routes(peer);
        peer.start();
        ASSERT_TRUE(service.start());
    }
    // Drops the runtime while the host, service and peer it was set up with still exist.
    void TearDown() override { runtime.reset(); }

    // A runtime state on the service (or none), owner registered as its start would.
    void make_state(RemoteRequestService* with) {
        runtime = std::make_unique<ScriptRuntime::Impl>(test_manifest("web"), host, nullptr, nullptr, with,
                                                        test_limits(), nullptr);
        // Without a service there is nothing to register with, so the owner keeps its initial
        // value.
        if (with != nullptr) runtime->remote_request_owner = with->register_owner("web");
        ASSERT_TRUE(runtime->create_lua_state());
        // Set by hand, since the test builds the Lua state directly and does not go through a
        // normal start.
        runtime->running = true;
        // Scripts build their URLs from PEER because the port is only known once the peer has
        // bound.
        set_global("PEER", peer.origin());
    }
    void set_global(const char* name, const std::string& value) {
        lua_pushlstring(runtime->lua, value.data(), value.size());
        lua_setglobal(runtime->lua, name);
    }
    bool run(const std::string& code) { return run_lua(*runtime, code); }
    // The expression's value: "true", "false", or the type name of anything else.
    std::string eval(const std::string& expression) {
        // Goes through a global because run() only reports success. The assignment keeps just the
        // first return value, and a chunk that fails gives "error", which no row expects.
        if (!run("__result = " + expression)) return "error";
        lua_State* L = runtime->lua;
        lua_getglobal(L, "__result");
        // Copied into a std::string before the pop, so the result does not depend on the Lua
        // stack.
        const std::string out = lua_isboolean(L, -1) ? (lua_toboolean(L, -1) ? "true" : "false") : luaL_typename(L, -1);
        lua_pop(L, 1);
        return out;
    }
    // Ticks until the log holds `count` lines or 20 s have passed.
    void tick_until(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (host.log.size() < count && std::chrono::steady_clock::now() < deadline) {
            runtime->tick(0);
            std::this_thread::sleep_for(2ms);
        }
    }

    // Members are destroyed in reverse order: runtime, host, service, then peer. Keep the runtime
    // last and the peer first, so that nothing outlives what it uses.
    LoopbackPeer peer;
    RemoteRequestService service{loopback_config()};
    RecordingScriptHost host;
    std::unique_ptr<ScriptRuntime::Impl> runtime;
};

TEST_F(RemoteRequestLuaTest, WrongCallsAndRefusalsLogAndReturnFalse) {
    make_state(&service);
    run("cb = function() end; URL = PEER .. '/echo'");
    struct Row {
        const char* call;
        const char* result;
        const char* log;  // level and message; empty: nothing logged
    };
    // Wrong argument types log an "error", while well-typed requests the service turns down log a
    // "warning" with its reason. So connectionAttempts = 1.5 is an error but 9 is a warning.
    // 4294967296 is 2^32, one more than 32 bits can hold. In {headers = {'a'}} the key is the
    // number 1, not a string. With postData = 'a' the wrongly typed body = 5 is not an error, so
    // postData takes precedence.
    const Row rows[] = {
        {"requestRemote(URL)", "false", "error requestRemote expects url, [options,] callback, [callbackArguments]"},
        {"requestRemote(5, cb)", "false", "error requestRemote expects url, [options,] callback, [callbackArguments]"},
        {"requestRemote(URL, nil, cb)", "false", "error requestRemote requires a callback function"},
        {"requestRemote(URL, {}, 'cb')", "false", "error requestRemote requires a callback function"},
        {"requestRemote(URL, {method = 5}, cb)", "false", "error requestRemote options.method must be a string"},
        {"requestRemote(URL, {postData = 5}, cb)", "false", "error requestRemote options.postData must be a string"},
        {"requestRemote(URL, {body = true}, cb)", "false", "error requestRemote options.body must be a string"},
        {"requestRemote(URL, {postData = 'a', body = 5}, cb)", "number", ""},
        {"requestRemote(URL, {username = 5}, cb)", "false", "error requestRemote contains an invalid option value"},
        {"requestRemote(URL, {connectionAttempts = 1.5}, cb)", "false",
         "error requestRemote contains an invalid option value"},
        {"requestRemote(URL, {connectionAttempts = -1}, cb)", "false",
         "error requestRemote contains an invalid option value"},
        {"requestRemote(URL, {timeout = '2000'}, cb)", "false", "error requestRemote contains an invalid option value"},
        {"requestRemote(URL, {maxRedirects = 4294967296}, cb)", "false",
         "error requestRemote contains an invalid option value"},
        {"requestRemote(URL, {connectionAttempts = 9}, cb)", "false",
         "warning requestRemote rejected: HTTP request options are outside the allowed limits"},
        {"requestRemote(URL, {headers = 'x'}, cb)", "false", "error requestRemote options.headers must be a table"},
        {"requestRemote(URL, {headers = {['Content-Type'] = 5}}, cb)", "false",
         "error requestRemote header names and values must be strings"},
        {"requestRemote(URL, {headers = {'a'}}, cb)", "false",
         "error requestRemote header names and values must be strings"},
        {"requestRemote(URL, {headers = {Host = 'x'}}, cb)", "false",
         "warning requestRemote rejected: invalid or forbidden request header"},
        {"requestRemote(URL, cb, 'x')", "false", "error requestRemote callbackArguments must be an array table"},
        {"requestRemote(URL, cb, {}, 1)", "false", "error requestRemote received too many arguments"},
        {"requestRemote('ftp://127.0.0.1/x', cb)", "false",
         "warning requestRemote rejected: only http and https URLs are allowed"},
        {"requestRemote('http://u:p@127.0.0.1/x', cb)", "false", "warning requestRemote rejected: invalid URL"},
        {"requestRemote(URL, cb)", "number", ""},
        {"abortRemoteRequest('nonsense')", "false", ""},
        {"getRemoteRequestInfo(12345)", "false", ""},
    };
    for (const Row& row : rows) {
        // Cleared for each row, so the comparison below sees only this call's lines.
        host.log.clear();
        EXPECT_EQ(eval(row.call), row.result) << row.call;
        // Comparing whole vectors also catches an extra line, or any line where none is expected.
        const std::vector<std::string> expected = row.log[0] == '\0' ? std::vector<std::string>{}
                                                                     : std::vector<std::string>{row.log};
        EXPECT_EQ(log_lines(host), expected) << row.call;
    }
    // Just two rows return a request id, and this test never ticks, so both callbacks are still
    // waiting. The refused calls must leave none behind.
    EXPECT_EQ(runtime->pending_remote_callbacks.size(), 2u);
}

// The call itself is well formed, yet with no service it is answered with the usage error. Abort
// and info return false without logging.
TEST_F(RemoteRequestLuaTest, WithoutTheServiceNothingIsRequested) {
    make_state(nullptr);
    EXPECT_EQ(eval("requestRemote(PEER .. '/echo', function() end)"), "false");
    EXPECT_EQ(log_lines(host),
              std::vector<std::string>{"error requestRemote expects url, [options,] callback, [callbackArguments]"});
    EXPECT_EQ(eval("abortRemoteRequest(1)"), "false");
    EXPECT_EQ(eval("getRemoteRequestInfo(1)"), "false");
    EXPECT_EQ(peer.requests.load(), 0);
}

// id, slow and other are declared before they are assigned, so that the callbacks capture the
// locals; with "local id = requestRemote(...)" the function would see a global id instead. The
// first request names no method and is expected as POST because it has a body. The abort line
// tries an id as a string, an id with a fraction (other + 0.4 still means other) and other + 1,
// which matches no request.
constexpr const char* kCallbackScript = R"(
local id
id = requestRemote(PEER .. "/echo?secret=1#f", {body = "hello", headers = {["X-Keep"] = "k"}},
    function(body, result, a, b, extra)
        print("echo", body, a, b, extra)
        print("fields", result.requestId == id, result.success, result.statusCode, result.effectiveUrl,
              result.bytesReceived, result.attempts, result.aborted, "[" .. tostring(result.error) .. "]",
              type(result.durationMs), result.headers["Content-Type"])
    end, {"first", "second"})
requestRemote(PEER .. "/echo", {method = "PUT", body = "b"}, function(body) print("put", body) end)
requestRemote(PEER .. "/twice", function(body, result) print("dup", result.headers["X-Dup"]) end)
local slow
slow = requestRemote(PEER .. "/trickle", function(body, result)
    print("trickle", result.aborted, result.error, result.success, getRemoteRequestInfo(slow))
end)
local info = getRemoteRequestInfo(slow)
print("info", info.requestId == slow, info.state == "queued" or info.state == "running", info.url,
      info.cancelRequested, type(info.elapsedMs))
-- Each form aborts its own request: a cancelled one may finish before the next call.
local other
other = requestRemote(PEER .. "/trickle", function(body, result) print("other", result.aborted) end)
print("abort", abortRemoteRequest(tostring(slow)), abortRemoteRequest(other + 0.4), abortRemoteRequest(other + 1))
print("cancelled", getRemoteRequestInfo(slow).cancelRequested)
)";

TEST_F(RemoteRequestLuaTest, CallbackGetsBodyResultTableAndArguments) {
    make_state(&service);
    ASSERT_TRUE(run(kCallbackScript)) << (host.log.empty() ? "" : host.log.back().message);
    // Nine lines: three printed by the script itself (info, abort, cancelled) and six by
    // callbacks, as the echo callback prints two and put, dup, trickle and other print one each.
    tick_until(9);
    const std::vector<std::string> lines = log_lines(host);
    // Must stop the test on a mismatch, because the fixed indexes and begin() + 3 below need all
    // nine lines.
    ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
    // The script runs to its end before the first tick, so its own three lines come ahead of any
    // callback's.
    EXPECT_EQ(lines[0], "info info\ttrue\ttrue\t" + peer.url("/trickle") + "\tfalse\tnumber");
    EXPECT_EQ(lines[1], "info abort\ttrue\ttrue\tfalse");
    EXPECT_EQ(lines[2], "info cancelled\ttrue");
    // The callbacks come in the order the requests finished.
    std::vector<std::string> callbacks(lines.begin() + 3, lines.end());
    std::sort(callbacks.begin(), callbacks.end());
    // Listed in sorted order to match the sort above; a new line has to go in its alphabetical
    // place. The 19 is bytesReceived, the length of "POST [hello] keep=k", and the effective URL
    // is expected without the "?secret=1#f" that was requested. The last false on the trickle line
    // is getRemoteRequestInfo(slow), which no longer finds the request once its callback runs.
    const std::vector<std::string> expected = {
        "info dup\tone, two",
        "info echo\tPOST [hello] keep=k\tfirst\tsecond\tnil",
        "info fields\ttrue\ttrue\t200\t" + peer.url("/echo") + "\t19\t1\tfalse\t[nil]\tnumber\ttext/plain",
        "info other\ttrue",
        "info put\tPUT [b] keep=",
        "info trickle\ttrue\trequest aborted\tfalse\tfalse",
    };
    EXPECT_EQ(callbacks, expected);
    // Aborted requests count too: their callbacks have run and must be gone from the pending set
    // like those of the completed ones.
    EXPECT_TRUE(runtime->pending_remote_callbacks.empty());
}

}  // namespace
}  // namespace QELMP::Server::Testing
