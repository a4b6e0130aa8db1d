// Script events between real resources: declaration, handlers, the event globals, the reserved
// names and the nesting limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scriptevents/ScriptEventsFixture.h"

namespace QELMP::Server::Testing {
namespace {

using Lines = std::vector<std::string>;

// Each "dive" handler raises "dive" again from within itself, so only the limit ends the chain.
// The counter is a global that is never lowered, so it holds the number of handlers entered when
// the refusal comes.
TEST_F(ScriptEventsTest, HandlerChainStopsAtTheDepthLimitWithOneLogLine) {
    start("deep", R"(
        depth = 0
        addEventHandler("dive", root, function()
            depth = depth + 1
            local ok = triggerEvent("dive", root)
            if not ok then outputDebugString("refused at " .. depth) end
        end)
        addCommandHandler("go", function() outputDebugString("result " .. tostring(triggerEvent("dive", root))) end)
    )");
    EXPECT_TRUE(router.execute_console_command("go", {}));
    // The console command's own trigger of "onPlayerCommand" does not count: 32 nested dives run.
    EXPECT_EQ(info(), (Lines{"refused at 32", "result true"}));
    // The refused call returns false to the 32nd handler alone. The 31 around it get true, as
    // their own events did run a handler, so the chain unwinds without further messages.
    EXPECT_EQ(host.messages("error"), Lines{"event recursion limit exceeded"});
    EXPECT_EQ(host.log.back().resource, "deep");
    EXPECT_EQ(router.get_event_client(), 0u);
}

// A script may listen to a reserved name, but it can neither raise it nor open it to clients.
TEST_F(ScriptEventsTest, ReservedEventsAreRefusedToScriptsAndReachTheirResourceFromTheServer) {
    start("watcher", R"(
        addEventHandler("onWorldItemDrop", root, function(a) outputDebugString("drop " .. a .. " " .. eventOrigin) end)
        outputDebugString("trigger " .. tostring(triggerEvent("onWorldItemDrop", root, 1)))
        outputDebugString("open " .. tostring(addEvent("onWorldItemDrop", true)))
    )");
    EXPECT_EQ(info(), (Lines{"trigger false", "open false"}));
    host.log.clear();
    // Raising the event in the name of a resource or of a client is refused as it is for a script.
    // Only trigger_resource_event gets through, and the handler sees "server" as the origin.
    EXPECT_FALSE(router.trigger_event("watcher", "onWorldItemDrop", {}));
    EXPECT_FALSE(router.dispatch_client_event(7, "watcher", "onWorldItemDrop", {}));
    EXPECT_TRUE(router.trigger_resource_event("watcher", "onWorldItemDrop", {ScriptValue::from_integer(5)}));
    EXPECT_EQ(info(), Lines{"drop 5 server"});
    EXPECT_TRUE(host.messages("error").empty()) << "refusals are silent";
}

// The first handler always fails, so each line printed by the second also shows that an error does
// not end the handler list. The script's own "source" is a plain string, to tell it apart from the
// tables events put there.
TEST_F(ScriptEventsTest, EventGlobalsNameTheSourceAndComeBackAfterTheDispatch) {
    start("listener", R"(
        source = "before"
        addEventHandler("ping", root, function() error("first handler fails") end)
        addEventHandler("ping", root, function(a, b)
            outputDebugString(eventOrigin .. " " .. source.type .. ":" .. source.name .. " " ..
                sourceResource.type .. ":" .. sourceResource.name .. " " .. tostring(a) .. " " .. tostring(b))
        end)
        addCommandHandler("check", function() outputDebugString("source " .. tostring(source)) end)
    )");
    start("sender", R"(
        addCommandHandler("send", function() triggerEvent("ping", root, 2.0, 0.5) end)
    )");
    EXPECT_TRUE(router.trigger_server_event("ping", {ScriptValue::from_integer(1), ScriptValue::nil()}));
    EXPECT_TRUE(router.execute_console_command("send", {}));
    // "server-console" is not a started resource here; the name alone is enough to build the
    // source tables.
    EXPECT_TRUE(router.trigger_event("server-console", "ping", {}));
    EXPECT_TRUE(router.execute_console_command("check", {}));
    EXPECT_EQ(info(),
              (Lines{"server resource-root:server resource:server 1 nil",
                     "resource resource-root:sender resource:sender 2 0.5",
                     "resource resource-root:server-console resource:server-console nil nil", "source before"}));
    EXPECT_EQ(host.messages("error").size(), 3u) << "the failing handler is reported each time";
}

TEST_F(ScriptEventsTest, ValuesEventsCannotCarryRaiseNothing) {
    // The calls are made while the script loads and print their results in order: two for
    // triggerEvent, then five for triggerClientEvent, of which only the last is valid.
    start("strict", R"(
        addEventHandler("data", root, function() outputDebugString("ran") end)
        local cyclic = {}
        cyclic.self = cyclic
        outputDebugString(tostring(triggerEvent("data", root, cyclic)))
        outputDebugString(tostring(triggerEvent("data", root, 1/0)))
        outputDebugString(tostring(triggerClientEvent(0, "data")))
        outputDebugString(tostring(triggerClientEvent("5", "data")))
        outputDebugString(tostring(triggerClientEvent(root, "data", nil, {})))
        outputDebugString(tostring(pcall(triggerClientEvent, 1.5, "data")))
        outputDebugString(tostring(triggerClientEvent(4294967295, "hello", nil, 1, "x", true)))
    )");
    EXPECT_EQ(info(), (Lines{"false", "false", "false", "false", "false", "false", "true"}));
    // Six calls give false but only five messages are logged. The target 1.5 raises a Lua error in
    // the caller, which pcall catches, so its "false" is the status from pcall and not a result of
    // triggerClientEvent.
    EXPECT_EQ(host.messages("error"),
              (Lines{"triggerEvent cannot copy a table argument: cannot copy a table that contains itself",
                     "triggerEvent only supports nil, boolean, number and string values",
                     "triggerClientEvent target player id is invalid",
                     "triggerClientEvent target must be root, nil or a player id",
                     "triggerClientEvent only supports nil, boolean, number and string values"}));
    ASSERT_EQ(host.sent.size(), 1u);
    // The largest 32-bit id is still a valid target and arrives unchanged. The nil after the event
    // name is a parameter of its own and is not among the arguments sent.
    EXPECT_EQ(host.sent[0].player, 4294967295u);
    EXPECT_EQ(host.sent[0].resource, "strict");
    EXPECT_EQ(host.sent[0].arguments, (ScriptValueList{ScriptValue::from_integer(1), ScriptValue::from_string("x"),
                                                       ScriptValue::from_bool(true)}));
}

TEST_F(ScriptEventsTest, DeclarationAndHandlerRegistry) {
    // Event names may have 1 to 128 characters. The second parameter of addEvent has to be a
    // boolean, so 1 is refused where true is accepted.
    start("registry", R"(
        local long = string.rep("e", 128)
        outputDebugString(table.concat({tostring(addEvent(long)), tostring(addEvent(long .. "e")), tostring(addEvent("")),
            tostring(addEvent("opened", 1)), tostring(addEvent("opened", true))}, " "))
      -- A resource receives events once its start is over.
      addCommandHandler("go", function()
        local count = 0
        local function h() count = count + 1 end
        addEventHandler("twice", root, h)
        addEventHandler("twice", root, h)
        triggerEvent("twice", root)
        outputDebugString("calls " .. count)
        outputDebugString(tostring(removeEventHandler("twice", root, h)) .. " " .. tostring(removeEventHandler("twice", root, h)))
        outputDebugString(tostring(addEventHandler("x", root, nil)) .. " " .. tostring(addEventHandler("x", h)) ..
            " " .. tostring(pcall(addEventHandler, "x", root, 5)))
        local order = {}
        local second = function() order[#order + 1] = "second" end
        addEventHandler("mix", root, function()
            order[#order + 1] = "first"
            removeEventHandler("mix", root, second)
            addEventHandler("mix", root, function() order[#order + 1] = "late" end)
        end)
        addEventHandler("mix", root, second)
        triggerEvent("mix", root)
        triggerEvent("mix", root)
        outputDebugString(table.concat(order, ","))
      end)
    )");
    EXPECT_TRUE(router.execute_console_command("go", {}));
    // Registering h twice makes it run twice, and one removal takes out both entries, so the
    // second gives false. A dispatch works on the handlers present when it began: "second" still
    // runs in the event that removes it, and "late" waits for the next one. That next event adds
    // another "late", which for the same reason does not run in it.
    EXPECT_EQ(info(), (Lines{"true false false true false", "calls 2", "true false", "false false false",
                             "first,second,first,late"}));
}

TEST_F(ScriptEventsTest, ClientEventsReachOnlyOpenedNamesWithTheClientSet) {
    start("first", R"(
        addEvent("vote", true)
        addEvent("closed")
        addEventHandler("vote", root, function(player, choice)
            outputDebugString("vote " .. player .. " " .. choice .. " " .. client .. " " .. source.type .. ":" ..
                source.id .. " " .. eventOrigin .. " " .. tostring(sourceResource) .. " " .. getEventClient())
        end)
        addEventHandler("closed", root, function() outputDebugString("closed") end)
    )");
    // This resource has a handler for "vote" but has not opened the name with addEvent, so client
    // events pass it by.
    start("second", R"(
        addEventHandler("vote", root, function() outputDebugString("second") end)
    )");
    // The resource named by the client does not decide who receives the event. It names "second",
    // yet the handler that runs is in "first", the one that opened "vote".
    EXPECT_TRUE(router.dispatch_client_event(7, "second", "vote", {ScriptValue::from_string("yes")}));
    // Refused in turn are a name declared without being opened, player id 0, a resource name of 97
    // characters and an event name of 129.
    EXPECT_FALSE(router.dispatch_client_event(7, "first", "closed", {}));
    EXPECT_FALSE(router.dispatch_client_event(0, "first", "vote", {}));
    EXPECT_FALSE(router.dispatch_client_event(7, std::string(97, 'r'), "vote", {}));
    EXPECT_FALSE(router.dispatch_client_event(7, "first", std::string(129, 'v'), {}));
    EXPECT_FALSE(router.dispatch_client_event(7, "first", "vote", {ScriptValue::from_integer(std::int64_t{1} << 60)}))
        << "an integer without an exact Lua number is not delivered";
    // Exactly one line for all the calls. The player id comes before the event's own argument,
    // client and getEventClient() agree with it, and a client event has no sourceResource.
    EXPECT_EQ(info(), Lines{"vote 7 yes 7 player:7 client nil 7"});
    EXPECT_EQ(router.get_event_client(), 0u);
}

TEST_F(ScriptEventsTest, JoinSendsTextsOnlyForAConnectedIntegerPlayerAfterTheHandlers) {
    start("greeter", R"(addEventHandler("onPlayerJoin", root, function(p) outputDebugString("join " .. p) end))");
    host.connected = {7};
    router.trigger_server_event("onPlayerJoin", {ScriptValue::from_double(7.0)});
    EXPECT_TRUE(texts_sent_to.empty());
    // This is an integer, but player 8 is not in the connected list.
    router.trigger_server_event("onPlayerJoin", {ScriptValue::from_integer(8)});
    EXPECT_TRUE(texts_sent_to.empty());
    router.trigger_server_event("onPlayerJoin", {ScriptValue::from_integer(7)});
    EXPECT_EQ(texts_sent_to, std::vector<std::uint32_t>{7});
    EXPECT_EQ(info(), (Lines{"join 7", "join 8", "join 7"}));
}

TEST_F(ScriptEventsTest, NativeNotificationsDrainAtSixtyFourPerPassWithOneOverflowWarning) {
    start("doors", R"(
        delivered = 0
        addEventHandler("onWorldDoorStateChange", root, function(n)
            delivered = delivered + 1
        end)
        addCommandHandler("count", function() outputDebugString("delivered " .. delivered) end)
    )");
    // The queue holds 4096 entries, so 904 of these 5000 do not fit. Nothing is delivered while
    // queueing; the script sees them only when deliver_native_notifications is called.
    for (int i = 0; i < 5000; ++i) {
        router.queue_native_notification("doors", "onWorldDoorStateChange", {ScriptValue::from_integer(i)});
    }
    // The queue is already full and the size stays the same. The count of 0 after the drop at the
    // end shows that no entry for "gone" was kept.
    router.queue_native_notification("gone", "onWorldDoorStateChange", {});
    EXPECT_EQ(router.queued_native_notifications(), 4096u);
    router.deliver_native_notifications();
    // One pass takes 64 off the queue: 4096 - 64 = 4032. The second pass leaves 3968, and the
    // script has then counted 128.
    EXPECT_EQ(router.queued_native_notifications(), 4032u);
    router.deliver_native_notifications();
    router.execute_console_command("count", {});
    // All 905 notifications beyond the limit share a single warning.
    EXPECT_EQ(host.messages("warning"), Lines{"native notification queue overflow; query current door state"});
    // The last entry is the "delivered 128" line from the command, so the warning is the one
    // before it.
    EXPECT_EQ(host.log[host.log.size() - 2].resource, "server");
    EXPECT_EQ(info(), Lines{"delivered 128"});
    // Dropping by resource name removes the 3968 entries still waiting for "doors".
    router.drop_native_notifications("doors");
    EXPECT_EQ(router.queued_native_notifications(), 0u);
}

}  // namespace
}  // namespace QELMP::Server::Testing
