// The protected call: the watchdog's instruction and time limits (also against scripts that
// catch its error and against calls nested into the same runtime), the memory limit, the
// failure reports and the `client` global.
#include "RuntimeTestSupport.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace QELMP::Server::Testing {
namespace {

using Clock = std::chrono::steady_clock;

class ProtectedCallTest : public RuntimeStateTest {
protected:
    // Binds reenter(f): runs f through this runtime's own protected call, as an event that a
    // handler raises into its own resource would.
    void bind_reenter() {
        bind_lua_function(L(), "reenter", [this](LuaCall& c) {
            return c.results(runtime->protected_call(c.value(1), {}, "event inner"));
        });
    }

    // Expects the last report to be `call_name` followed by a watchdog error, and the call to
    // have been stopped well within the test's patience.
    void expect_stopped(bool result, Clock::time_point started, const std::string& call_name, const char* error) {
        EXPECT_FALSE(result);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
        const std::string report = last_error();
        EXPECT_EQ(report.rfind(call_name + ": ", 0), 0u) << report;
        EXPECT_TRUE(ends_with(report, error)) << report;
    }
};

TEST_F(ProtectedCallTest, RunawayCodeIsStoppedAtTheInstructionLimit) {
    struct LoopCase {
        const char* what;
        const char* code;
    };
    const LoopCase cases[] = {
        {"plain endless loop", "while true do end"},
        {"loop that catches the error with pcall", "while true do pcall(function() while true do end end) end"},
        {"loop that catches the error with xpcall and a handler",
         "while true do xpcall(function() while true do end end, function(e) return e end) end"},
        {"nested pcall that swallows and retries",
         "local function spin() while true do end end "
         "while true do local ok = pcall(function() pcall(spin) spin() end) end"},
    };
    for (const LoopCase& c : cases) {
        const auto started = Clock::now();
        expect_stopped(call(c.code, "event spin"), started, "event spin", "script instruction limit exceeded");
        SCOPED_TRACE(c.what);
        // The next call runs normally with a fresh count.
        EXPECT_TRUE(call("after = 1 for i = 1, 1000 do after = after + 1 end")) << c.what << ": " << last_error();
        EXPECT_EQ(global("after"), "1001") << c.what;
    }
}

TEST_F(ProtectedCallTest, EveryOutermostCallStartsAFreshCount) {
    // 150000 instructions or so per call, under the limit of 200000, ten times over.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(call("local x = 0 for i = 1, 50000 do x = x + i end")) << last_error();
    EXPECT_TRUE(host.messages().empty());
}

TEST_F(ProtectedCallTest, NestedCallsIntoTheSameRuntimeShareTheBudget) {
    bind_reenter();
    // Each nested call is short, but together they run forever: they must not reset the
    // outer call's count or deadline.
    auto started = Clock::now();
    expect_stopped(call("while true do reenter(function() for i = 1, 200 do end end) end", "event outer"), started,
                   "event outer", "script instruction limit exceeded");

    // A nested call that hits the limit stops the outer call too, even when the outer one
    // catches the failure and keeps looping.
    started = Clock::now();
    expect_stopped(call("while true do pcall(reenter, function() while true do end end) end", "event outer"), started,
                   "event outer", "script instruction limit exceeded");
    EXPECT_EQ(runtime->call_depth, 0u);

    // Afterwards a nested call works as before.
    host.log.clear();
    EXPECT_TRUE(call("nested_ok = reenter(function() inner_ran = true end)"));
    EXPECT_EQ(global("nested_ok"), "true");
    EXPECT_EQ(global("inner_ran"), "true");
    EXPECT_TRUE(host.messages().empty());
}

TEST_F(ProtectedCallTest, SlowHostCallsReachTheTimeout) {
    ScriptRuntimeLimits limits = test_limits();
    limits.instruction_limit = 1000000000;
    limits.timeout_ms = 100;
    limits.hook_interval = 100;
    make_runtime(limits);
    bind_lua_function(L(), "slowHostCall", [](LuaCall& c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return c.results(true);
    });
    const auto started = Clock::now();
    expect_stopped(call("while true do slowHostCall() end", "timer 7"), started, "timer 7", "script execution timeout");
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(100));
    // The same under pcall: the deadline stays passed.
    expect_stopped(call("while true do pcall(function() while true do slowHostCall() end end) end", "timer 8"),
                   Clock::now(), "timer 8", "script execution timeout");
}

TEST_F(ProtectedCallTest, MemoryBombFailsAndLeavesTheStateUsable) {
    ScriptRuntimeLimits limits = test_limits();
    limits.memory_limit_bytes = 4ull * 1024 * 1024;
    limits.instruction_limit = 1000000000;
    make_runtime(limits);
    const std::uint64_t before = runtime->memory.in_use;
    EXPECT_FALSE(call("bomb = string.rep('x', 1e9)", "event bomb"));
    EXPECT_EQ(last_error(), "event bomb: not enough memory");
    EXPECT_LE(runtime->memory.in_use, runtime->limits.memory_limit_bytes);
    // Growing a table until the limit is hit, caught by the script itself (the globals for
    // the outcome exist beforehand: storing them needs no memory then).
    EXPECT_TRUE(call("ok, err = 0, 0 local t = {} ok, err = pcall(function() for i = 1, 1e9 do t[i] = i end end)"))
        << last_error();
    EXPECT_EQ(global("ok"), "false");
    EXPECT_EQ(global("err"), "not enough memory");
    // The table is garbage once the call is over.
    lua_gc(L(), LUA_GCCOLLECT, 0);
    EXPECT_LT(runtime->memory.in_use, before + 1024 * 1024);
    // The state goes on working.
    EXPECT_TRUE(call("after = table.concat({'still', 'usable'}, ' ')"));
    EXPECT_EQ(global("after"), "still usable");
}

TEST_F(ProtectedCallTest, FailuresAreReportedUnderTheCallName) {
    struct ReportCase {
        const char* code;
        const char* report;
    };
    const ReportCase cases[] = {
        {"error('boom')", "event test: test:1: boom"},
        {"error('plain', 0)", "event test: plain"},
        {"error(42)", "event test: test:1: 42"},  // error() makes a number a positioned text
        {"error(42, 0)", "event test: 42"},
        {"error(2.5, 0)", "event test: 2.5"},
        {"error({})", "event test: (error object is a table value)"},
        {"error()", "event test: (error object is a nil value)"},
        {"error(true)", "event test: (error object is a boolean value)"},
        {"local x = nil + 1", "event test: test:1: attempt to perform arithmetic on a nil value"},
        {"throwStd()", "event test: host failure text"},
    };
    bind_lua_function(L(), "throwStd", [](LuaCall&) -> int { throw std::runtime_error("host failure text"); });
    for (const ReportCase& c : cases) {
        EXPECT_FALSE(call(c.code)) << c.code;
        EXPECT_EQ(last_error(), c.report) << c.code;
        EXPECT_EQ(host.log.back().resource, "testres");
    }
    EXPECT_EQ(lua_gettop(L()), 0);

    // An exception outside Lua, here from the host while the call is prepared.
    host.throw_from_event_client = true;
    EXPECT_FALSE(call("ran = true", "command greet"));
    EXPECT_EQ(last_error(), "command greet: native exception: event client lookup failed");
    EXPECT_EQ(global("ran"), "nil");
}

TEST_F(ProtectedCallTest, ClientGlobalHoldsTheEventClientForOneCall) {
    runtime->state->set_global("client", "before");
    host.event_client = 7;
    ASSERT_TRUE(call("seen = client"));
    EXPECT_EQ(global("seen"), "7");
    EXPECT_EQ(global("client"), "before");
    host.event_client = 0;
    ASSERT_TRUE(call("seen = tostring(client)"));
    EXPECT_EQ(global("seen"), "nil");
    // Restored after a failure too, also when the script assigned it.
    EXPECT_EQ(global("client"), "before");
    host.event_client = 9;
    EXPECT_FALSE(call("client = 'changed' error('x')"));
    EXPECT_EQ(global("client"), "before");
    // And when the host fails between saving it and the call; nothing is left on the stack.
    host.throw_from_event_client = true;
    EXPECT_FALSE(call("client = 'changed'"));
    EXPECT_EQ(global("client"), "before");
    EXPECT_EQ(lua_gettop(L()), 0);
}

void foreign_hook(lua_State*, lua_Debug*) {}

TEST_F(ProtectedCallTest, WatchdogIsPutBackAfterEachCall) {
    bind_reenter();
    // The watchdog's own hook may stay armed between calls; a hook of anyone else's is put
    // back, also after a call the watchdog stopped.
    lua_sethook(L(), foreign_hook, LUA_MASKCOUNT, 77);
    ASSERT_TRUE(call("reenter(function() end)"));
    EXPECT_EQ(lua_gethook(L()), &foreign_hook);
    EXPECT_EQ(lua_gethookmask(L()), LUA_MASKCOUNT);
    EXPECT_EQ(lua_gethookcount(L()), 77);
    EXPECT_FALSE(call("while true do end"));
    EXPECT_EQ(lua_gethook(L()), &foreign_hook);
    EXPECT_EQ(lua_gethookcount(L()), 77);
    EXPECT_EQ(runtime->call_depth, 0u);
    lua_sethook(L(), nullptr, 0, 0);
    // A call after a stopped one gets its whole budget again, with the hook left in place.
    EXPECT_FALSE(call("while true do end"));
    ASSERT_TRUE(call("local x = 0 for i = 1, 1000 do x = x + i end"));
    EXPECT_EQ(runtime->exceeded_limit, ExceededLimit::none);
}

TEST_F(ProtectedCallTest, CallsIntoAnotherRuntimeHaveTheirOwnBudget) {
    RecordingScriptHost other_host;
    ScriptRuntime::Impl other(test_manifest("other"), other_host, nullptr, nullptr, nullptr, test_limits(), nullptr);
    ASSERT_TRUE(other.create_lua_state());
    // other's handler runs about 150000 instructions: within its own limit, whatever this
    // runtime has used so far.
    luaL_loadstring(other.lua, "local x = 0 for i = 1, 50000 do x = x + i end other_done = true");
    LuaRef handler = LuaRef::from_stack(other.lua, -1);
    lua_pop(other.lua, 1);
    bind_lua_function(L(), "raiseInOther",
                      [&](LuaCall& c) { return c.results(other.protected_call(handler, {}, "event elsewhere")); });
    ASSERT_TRUE(call("local x = 0 for i = 1, 50000 do x = x + i end results = {} "
                     "for i = 1, 3 do results[i] = raiseInOther() end "
                     "all = results[1] and results[2] and results[3]"))
        << last_error();
    EXPECT_EQ(global("all"), "true");
    EXPECT_TRUE(other_host.messages().empty());
    // And this runtime's own hook is back once the other's call returned: it still stops.
    EXPECT_FALSE(call("raiseInOther() while true do end"));
    EXPECT_TRUE(ends_with(last_error(), "script instruction limit exceeded")) << last_error();
    handler.reset();
    other.release();
}

}  // namespace
}  // namespace QELMP::Server::Testing
