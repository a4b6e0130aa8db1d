// Script commands and timers in real resources: names, "onPlayerCommand", nesting, argument
// texts, and the timer pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/SteadyClock.h"
#include "scriptevents/ScriptEventsFixture.h"

namespace QELMP::Server::Testing {
namespace {

using Lines = std::vector<std::string>;

// Names are stored without one leading slash and in lower case, so "/Kick" is found as "KICK". The
// handler is given the stored name "kick", while onPlayerCommand gets the name as it was typed.
// The console acts as player 0 with "server-console" as the source.
TEST_F(ScriptEventsTest, ConsoleCommandsReachHandlersAfterOnPlayerCommand) {
    start("cmds", R"(
        addCommandHandler("/Kick", function(p, name, ...)
            outputDebugString("kick " .. p .. " " .. name .. " " .. table.concat({...}, "|"))
        end)
        addEventHandler("onPlayerCommand", root, function(p, c, args)
            outputDebugString("cmd " .. p .. " " .. c .. " [" .. args .. "] " .. eventOrigin .. " " .. source.name)
        end)
        addCommandHandler("fail", function() error("bad command") end)
        outputDebugString(table.concat({tostring(addCommandHandler("//kick", print)),
            tostring(addCommandHandler(string.rep("a", 65), print)), tostring(addCommandHandler("a b", print)),
            tostring(addCommandHandler(string.rep("A", 64), print)), tostring(removeCommandHandler("none")),
            tostring(addCommandHandler("fail", nil))}, " "))
    )");
    // The result tells whether a handler was found, not whether it succeeded: "greet" has none and
    // gives false, though onPlayerCommand is still raised for it, and "fail" gives true although
    // its handler raises an error.
    EXPECT_TRUE(router.execute_console_command("KICK", {"a", "b"}));
    EXPECT_FALSE(router.execute_console_command("greet", {"a", "b"}));
    EXPECT_TRUE(router.execute_console_command("fail", {}));
    // The first line was printed while the resource loaded. Only the name of exactly 64 characters
    // registers; a second slash, 65 characters, a space, removing an unknown name and a nil
    // handler each give false.
    EXPECT_EQ(info(), (Lines{"false false false true false false", "cmd 0 KICK [a b] resource server-console",
                             "kick 0 kick a|b", "cmd 0 greet [a b] resource server-console",
                             "cmd 0 fail [] resource server-console"}));
    ASSERT_EQ(host.messages("error").size(), 1u);
    EXPECT_NE(host.messages("error")[0].find("bad command"), std::string::npos);

    host.log.clear();
    // The player is checked before onPlayerCommand is raised, so scripts never see a command from
    // someone who is not connected.
    EXPECT_FALSE(router.execute_command_handler("cmds", 9, "kick", {})) << "player 9 is not connected";
    EXPECT_TRUE(info().empty()) << "no onPlayerCommand for a player who is gone";
}

TEST_F(ScriptEventsTest, ScriptCommandsNestSixteenDeepAndKeepNumberValues) {
    // Player 3 has to be connected, because script calls for an unconnected player are refused, as
    // the call for player 4 shows below.
    host.connected = {3};
    start("nest", R"(
        addCommandHandler("nest", function(p, name, n)
            n = tonumber(n)
            if not executeCommandHandler("nest", 3, n + 1) then outputDebugString("stopped at " .. n) end
        end)
        addCommandHandler("args", function(p, name, ...) outputDebugString(p .. " " .. table.concat({...}, "|")) end)
        addCommandHandler("run", function()
            executeCommandHandler("ARGS", 3, 3, 2.5, true, 10000000, 0.1, 1/3, "s")
            local many = {}
            for i = 1, 32 do many[i] = "x" end
            outputDebugString(table.concat({tostring(executeCommandHandler("args", 3, unpack(many))),
                tostring(executeCommandHandler("args", 3, "x", unpack(many))),
                tostring(executeCommandHandler("args", 3, nil)), tostring(executeCommandHandler("args", 3, {})),
                tostring(executeCommandHandler("args", 0)), tostring(executeCommandHandler("args", 4)),
                tostring(executeCommandHandler("args", 4294967296)),
                tostring(executeCommandHandler("args", 3, string.rep("y", 2049)))}, " "))
        end)
    )");
    // The console call with 1 is the first level and each handler calls the next with n + 1, so
    // the handler holding 16 is the one whose call is refused. Only that innermost handler sees
    // false; the fifteen around it get true, which leaves one "stopped" line.
    EXPECT_TRUE(router.execute_console_command("nest", {"1"}));
    EXPECT_TRUE(router.execute_console_command("run", {}));
    // Arguments reach the handler as texts: table.concat would raise an error on a real boolean,
    // yet "true" is joined like the rest. A number keeps enough digits to be read back unchanged,
    // so 1/3 has sixteen of them and 10000000 has no exponent.
    EXPECT_EQ(info(), (Lines{"stopped at 16", "3 3|2.5|true|10000000|0.1|0.3333333333333333|s",
                             "3 x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x|x",
                             "true false false false false false false false"}));
    EXPECT_EQ(host.messages("error"), Lines{"command recursion limit exceeded"});
    EXPECT_EQ(host.log.front().resource, "nest");
}

// Timer a runs three times, b has count 0 and repeats until its second run kills it, and c leaves
// the count out and repeats as well. The refused calls, 9 ms and a nil function, return 0 and use
// up no id, so b and c get 2 and 3.
TEST_F(ScriptEventsTest, TimersRunTheirCountOncePerPassWithoutCatchingUp) {
    start("clock", R"(
        count_a = 0
        a = setTimer(function() count_a = count_a + 1; outputDebugString("a " .. count_a .. " " .. tostring(isTimer(a))) end, 10, 3)
        outputDebugString("ids " .. a .. " " .. setTimer(function() end, 9, 1) .. " " .. setTimer(nil, 10))
        local seen = {n = 0}
        b = setTimer(function(t)
            t.n = t.n + 1
            outputDebugString("b " .. t.n)
            if t.n == 2 then outputDebugString("kill " .. tostring(killTimer(b))) end
        end, 10, 0, seen)
        c = setTimer(function() error("boom") end, 10)
        outputDebugString("more " .. b .. " " .. c)
        addCommandHandler("state", function()
            outputDebugString(tostring(isTimer(a)) .. " " .. tostring(killTimer(b)) .. " " .. tostring(isTimer(c)))
        end)
    )");
    ScriptRuntime& runtime = *runtimes.back();
    // The clock is read after the resource has started, so 25 ms on top puts every 10 ms timer
    // past its due time. The passes are then driven by made-up times, and the test never has to
    // sleep.
    const std::uint64_t first = steady_now_ms() + 25;
    runtime.tick(first);      // 25 ms late: one run each, next due 10 ms after this pass
    runtime.tick(first + 9);  // nothing due yet
    runtime.tick(first + 10);
    // The timers were due at first + 20. Eighty milliseconds late still means a single run, which
    // is the third and last for a.
    runtime.tick(first + 100);
    runtime.tick(first + 200);
    router.execute_console_command("state", {});
    // Inside its last run a is already gone, hence "a 3 false". The table given to b is the same
    // one on each run, which is why t.n reaches 2. At the end a has finished, killing b again
    // gives false, and c is still scheduled.
    EXPECT_EQ(info(), (Lines{"ids 1 0 0", "more 2 3", "a 1 true", "b 1", "a 2 true", "b 2", "kill true", "a 3 false",
                             "false false true"}));
    // c fails in the passes at first, first + 10, first + 100 and first + 200, which makes four;
    // the pass at first + 9 runs nothing.
    EXPECT_EQ(host.messages("error").size(), 4u) << "the failing timer keeps its schedule";
    EXPECT_NE(host.messages("error")[0].find("timer 3"), std::string::npos) << host.messages("error")[0];

    runtime.stop();
    runtime.tick(first + 300);
    EXPECT_EQ(host.messages("error").size(), 4u) << "a stopped resource runs no timer";
}

// Intervals and run counts are checked before they are narrowed to 32 bits: a value that would
// wrap into range is refused and uses up no id.
TEST_F(ScriptEventsTest, TimerIntervalsAndRunCountsOutsideTheirRangeAreRefused) {
    // Cut to 32 bits, 4294967306 and -4294967286 would both become 10, and -4294967293 runs would
    // become 3, all of them valid. A run count of 2^32 would become 0, which means without end.
    start("bounds", R"(
        local f = function() end
        local cases = {
            {"interval 2^32+10", 4294967306, 1}, {"interval -2^32+10", -4294967286, 1},
            {"interval 2^32", 4294967296, 1}, {"interval 9.4", 9.4, 1}, {"interval 1e300", 1e300, 1},
            {"runs -1", 10, -1}, {"runs 2^32", 10, 4294967296}, {"runs -2^32+3", 10, -4294967293},
            {"interval 2^32-1", 4294967295, 1}, {"interval 9.5", 9.5, 1}, {"runs 2^32-1", 10, 4294967295},
        }
        for _, case in ipairs(cases) do
            outputDebugString(case[1] .. " " .. setTimer(f, case[2], case[3]))
        end
    )");
    // The limit of 10 ms applies to the rounded interval: 9.5 counts as 10 and is accepted, 9.4
    // counts as 9 and is refused. The largest 32-bit value is accepted for both parameters. The
    // ids 1, 2 and 3 show that the eight refusals before them took none.
    EXPECT_EQ(info(), (Lines{"interval 2^32+10 0", "interval -2^32+10 0", "interval 2^32 0", "interval 9.4 0",
                             "interval 1e300 0", "runs -1 0", "runs 2^32 0", "runs -2^32+3 0", "interval 2^32-1 1",
                             "interval 9.5 2", "runs 2^32-1 3"}));
}

}  // namespace
}  // namespace QELMP::Server::Testing
