// What keeps one resource from taking the server down: pattern work charged to the call's
// budget, a heap full of garbage collected again after a refusal, the host's entries counted
// against the memory limit, a heap kept full failing only the resource's own calls, and due
// timers run in creation order.
#include "RuntimeTestSupport.h"

#include <string>

#include "core/foundation/SteadyClock.h"

namespace QELMP::Server::Testing {
namespace {

class SandboxHardeningTest : public RuntimeStateTest {};

TEST_F(SandboxHardeningTest, PatternWorkIsChargedToTheCallsBudget) {
    struct Case {
        const char* what;
        const char* code;
    };
    const Case cases[] = {
        {"quadratic find", "string.find(string.rep('a', 5000), '(.-)*b')"},
        {"exponential match", "string.match(('a'):rep(22), ('a?'):rep(22) .. ('a'):rep(22) .. 'b')"},
        {"gsub caught and retried",
         "local s = string.rep('a', 5000) while true do pcall(string.gsub, s, '(.-)*b', '') end"},
        {"plain find of a long near miss",
         "string.find(string.rep('a', 50000), string.rep('a', 5000) .. 'b', 1, true)"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(call(c.code, "event match")) << c.what;
        EXPECT_TRUE(ends_with(last_error(), "script instruction limit exceeded")) << c.what << ": " << last_error();
    }
    // Ordinary matching within the budget works, with a fresh count per call.
    EXPECT_TRUE(call("n = select(2, string.gsub(string.rep('ab', 2000), 'b', 'c'))")) << last_error();
    EXPECT_EQ(global("n"), "2000");
}

TEST_F(SandboxHardeningTest, CallbacksNestOnlyToTheirLimit) {
    const char* const recursions[] = {
        "local function g() return (string.gsub('a', 'a', g)) end g()",
        "local function c(a, b) table.sort({3, 2, 1}, c) return a < b end table.sort({3, 2, 1}, c)",
        "local t = setmetatable({}, {__tostring = function(x) return string.format('%s', x) end}) tostring(t)",
    };
    for (const char* code : recursions) {
        EXPECT_FALSE(call(code, "event deep")) << code;
        EXPECT_TRUE(ends_with(last_error(), "stack overflow")) << code << ": " << last_error();
    }
    EXPECT_TRUE(call("local t = {3, 1, 2} table.sort(t, function(a, b) return a < b end) sorted = table.concat(t)"));
    EXPECT_EQ(global("sorted"), "123");
}

TEST_F(SandboxHardeningTest, XpcallHandlersRunUnderTheWatchdog) {
    EXPECT_FALSE(call("xpcall(function() while true do end end, function(e) while true do end end)", "event h"));
    EXPECT_TRUE(ends_with(last_error(), "script instruction limit exceeded")) << last_error();
    // The handler still sees the error and gives xpcall its result.
    EXPECT_TRUE(call("ok, why = xpcall(function() error('boom', 0) end, function(e) return 'handled ' .. e end)"));
    EXPECT_EQ(global("ok"), "false");
    EXPECT_EQ(global("why"), "handled boom");
}

TEST_F(SandboxHardeningTest, AHeapFullOfGarbageIsCollectedAfterTheRefusal) {
    ScriptRuntimeLimits limits = test_limits();
    limits.memory_limit_bytes = 4ull * 1024 * 1024;
    limits.instruction_limit = 100000000;
    make_runtime(limits);
    const char* fill = "local hoard = {} for i = 1, 1e7 do hoard[i] = ('x'):rep(100) .. i end";
    EXPECT_FALSE(call(fill, "timer 1"));
    EXPECT_EQ(last_error(), "timer 1: not enough memory");
    // The next call finds the room the garbage held.
    EXPECT_TRUE(call("room = #('y'):rep(1024 * 1024)", "timer 1")) << last_error();
    EXPECT_EQ(global("room"), "1048576");
    // Within one call: a script that catches the refusal finds the room once the watchdog has
    // run (it collects at its next run).
    EXPECT_TRUE(call(std::string("pcall(function() ") + fill +
                         " end) for i = 1, 2000 do end "
                         "again = #('y'):rep(1024 * 1024)",
                     "timer 2"))
        << last_error();
    EXPECT_EQ(global("again"), "1048576");
}

TEST_F(SandboxHardeningTest, WhatTheHostKeepsCountsAgainstTheMemoryLimit) {
    ScriptRuntimeLimits limits = test_limits();
    limits.memory_limit_bytes = 4ull * 1024 * 1024;
    limits.instruction_limit = 100000000;
    make_runtime(limits);
    const std::uint64_t idle = runtime->memory.host_held;
    EXPECT_FALSE(call("for i = 1, 1e7 do addEvent('name' .. i) end", "event names"));
    EXPECT_EQ(last_error(), "event names: not enough memory");
    EXPECT_GT(runtime->memory.host_held, idle + 2u * 1024 * 1024);
    EXPECT_LE(runtime->memory.in_use + runtime->memory.host_held, limits.memory_limit_bytes);
    runtime->release();
    EXPECT_EQ(runtime->memory.host_held, 0u);

    // Handlers and timers give their share back when they go.
    make_runtime(limits);
    const std::uint64_t before = runtime->memory.host_held;
    EXPECT_TRUE(call("f = function() end for i = 1, 100 do addEventHandler('e', root, f) end "
                     "ids = {} for i = 1, 100 do ids[i] = setTimer(f, 1000, 1) end "
                     "addCommandHandler('c', f)"));
    EXPECT_GT(runtime->memory.host_held, before);
    EXPECT_TRUE(call("removeEventHandler('e', root, f) for i = 1, 100 do killTimer(ids[i]) end "
                     "removeCommandHandler('c')"));
    // The entry of the event name stays, as the handler map keeps it.
    EXPECT_EQ(runtime->memory.host_held, before + host_name_bytes(1));
}

// With the heap full of live values, what the host does around each call (a timer's 3000
// values on the stack, an event's argument and globals, a command's arguments) fails in the
// guard, is reported under the call's name, and the stop still releases everything.
TEST_F(SandboxHardeningTest, AHeapKeptFullFailsEachCallUnderItsNameAndTheStopStillReleases) {
    ScriptRuntimeLimits limits = test_limits();
    limits.memory_limit_bytes = 4ull * 1024 * 1024;
    limits.instruction_limit = 100000000;
    make_runtime(limits);
    runtime->running = true;
    ASSERT_TRUE(call("local many = {} for i = 1, 3000 do many[i] = i end "
                     "setTimer(function(...) local got = {...} end, 10, 0, unpack(many)) "
                     "local function use() local room = (' '):rep(100000) end "
                     "addEventHandler('onJoin', root, use) addEventHandler('onResourceStop', root, use) "
                     "addCommandHandler('ping', use) "
                     "pcall(function() while true do hoard = {hoard} end end)"))
        << last_error();
    const std::string full = ": not enough memory";

    runtime->tick(steady_now_ms() + 20);
    EXPECT_EQ(last_error(), "timer 1" + full);
    EXPECT_FALSE(runtime->dispatch_event("onJoin", {ScriptValue::from_integer(1)}, "server"));
    EXPECT_EQ(last_error(), "event onJoin" + full);
    EXPECT_TRUE(runtime->execute_command(0, "ping", {"now"}));
    EXPECT_EQ(last_error(), "command ping" + full);

    runtime->stop();
    EXPECT_EQ(last_error(), "event onResourceStop" + full);
    EXPECT_EQ(host.messages("error").size(), 4u);
    EXPECT_EQ(runtime->lua, nullptr);
    EXPECT_FALSE(runtime->running);
    EXPECT_TRUE(runtime->timers.empty());
    EXPECT_TRUE(runtime->event_handlers.empty());
    EXPECT_EQ(runtime->memory.in_use, 0u);
    EXPECT_EQ(runtime->memory.host_held, 0u);
}

TEST_F(SandboxHardeningTest, DueTimersRunInCreationOrderWhateverTheirDueTimes) {
    runtime->running = true;
    ASSERT_TRUE(call("order = {} "
                     "for _, interval in ipairs({50, 10, 30, 10, 40}) do "
                     "  local id id = setTimer(function() order[#order + 1] = id end, interval, 1) "
                     "end"));
    runtime->tick(steady_now_ms() + 60);
    ASSERT_TRUE(call("result = table.concat(order, ',')"));
    EXPECT_EQ(global("result"), "1,2,3,4,5");
    EXPECT_TRUE(runtime->timers.empty());
}

}  // namespace
}  // namespace QELMP::Server::Testing
