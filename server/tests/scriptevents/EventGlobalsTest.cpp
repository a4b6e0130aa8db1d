// What each handler of an event sees in its globals: its own source tables, its own globals
// whatever the handler before it did, the outer event's globals back after a nested one, and a
// global table with metamethods left untouched.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scriptevents/ScriptEventsFixture.h"

namespace QELMP::Server::Testing {
namespace {

using Lines = std::vector<std::string>;

// Prepended to a script so that its handlers can print the four event globals on one line. The
// loop counts to 2 and does not use ipairs, which would stop at a nil source or sourceResource. A
// resource source is shown by its name and a player, which has no name, by its id.
constexpr const char* kDescribe = R"(
    function describe(label)
        local parts = {label, tostring(eventOrigin), tostring(client)}
        local values = {source, sourceResource}
        for i = 1, 2 do
            local value = values[i]
            if type(value) == "table" then
                parts[#parts + 1] = tostring(value.type) .. ":" .. tostring(value.name or value.id)
            else
                parts[#parts + 1] = tostring(value)
            end
        end
        outputDebugString(table.concat(parts, " "))
    end
)";

// Two chains run here, one begun by a client and one by the server. Each handler describes its
// globals before and after raising another event, so a value left behind by the inner event would
// show up in the "after" or "tock" line.
TEST_F(ScriptEventsTest, NestedEventsPutBackTheOuterEventsGlobals) {
    start("outer", std::string(kDescribe) + R"(
        addEvent("poke", true)
        addEventHandler("poke", root, function()
            describe("before")
            triggerEvent("inner", root)
            describe("after")
        end)
        addEventHandler("inner", root, function() describe("inner") error("inner fails") end)
        addEventHandler("inner", root, function() describe("inner2") end)
        addEventHandler("tick", root, function()
            describe("tick")
            triggerEvent("inner", root)
            describe("tock")
        end)
    )");
    // "other" is started second, so its handler for "inner" runs after both handlers of "outer".
    // It raises an event of its own, which adds a third level.
    start("other", std::string(kDescribe) + R"(
        addEventHandler("inner", root, function() describe("other") triggerEvent("deeper", root) end)
        addEventHandler("deeper", root, function() describe("deeper") end)
    )");
    EXPECT_TRUE(router.dispatch_client_event(7, "outer", "poke", {}));
    EXPECT_TRUE(router.trigger_server_event("tick", {}));
    // A nested event takes its origin and source from the resource that raised it, but the client
    // stays that of the outermost event: "deeper" still sees 7 in the first chain and nil in the
    // second. "inner2" runs although the handler before it failed.
    EXPECT_EQ(info(), (Lines{"before client 7 player:7 nil", "inner resource 7 resource-root:outer resource:outer",
                             "inner2 resource 7 resource-root:outer resource:outer",
                             "other resource 7 resource-root:outer resource:outer",
                             "deeper resource 7 resource-root:other resource:other", "after client 7 player:7 nil",
                             "tick server nil resource-root:server resource:server",
                             "inner resource nil resource-root:outer resource:outer",
                             "inner2 resource nil resource-root:outer resource:outer",
                             "other resource nil resource-root:outer resource:outer",
                             "deeper resource nil resource-root:other resource:other",
                             "tock server nil resource-root:server resource:server"}));
    // The failing "inner" handler runs once in each chain.
    EXPECT_EQ(host.messages("error").size(), 2u);
}

// The first handler edits, extends and puts a metatable on its source table, and removes a field
// from sourceResource. The second reads "extra" with rawget, so that a leaked field could not be
// mistaken for an answer from a leaked __index.
TEST_F(ScriptEventsTest, EachHandlerGetsSourceTablesAsTheEventMadeThem) {
    start("meddler", R"(
        local seen = {}
        addEventHandler("ping", root, function()
            seen[#seen + 1] = source
            source.name = "changed"
            source.extra = true
            sourceResource.type = nil
            setmetatable(source, {__index = function() return "meta" end})
        end)
        addEventHandler("ping", root, function()
            seen[#seen + 1] = source
            outputDebugString(source.type .. ":" .. source.name .. " " .. tostring(rawget(source, "extra")) ..
                " " .. tostring(getmetatable(source)) .. " " .. sourceResource.type .. ":" .. sourceResource.name)
        end)
        addCommandHandler("count", function()
            local distinct = {}
            for _, value in ipairs(seen) do distinct[value] = true end
            local n = 0
            for _ in pairs(distinct) do n = n + 1 end
            outputDebugString("distinct " .. n .. " of " .. #seen)
        end)
    )");
    EXPECT_TRUE(router.trigger_server_event("ping", {}));
    EXPECT_TRUE(router.trigger_server_event("ping", {}));
    EXPECT_TRUE(router.execute_console_command("count", {}));
    // Two handlers and two events make four source tables. The script keeps all of them in "seen",
    // so none can be collected and have its address used again, and counting them as table keys
    // compares them by identity.
    EXPECT_EQ(info(), (Lines{"resource-root:server nil nil resource:server",
                             "resource-root:server nil nil resource:server", "distinct 4 of 4"}));
}

TEST_F(ScriptEventsTest, EveryHandlerStartsFromTheEventsGlobalsWhateverTheOneBeforeDid) {
    // Each handler edits its source table and overwrites the four globals before it returns,
    // fails or is stopped by the watchdog; the next sees its own, and after the event the
    // script's own values are back (`client` is the command call's own: nil).
    start("listener", std::string(kDescribe) + R"(
        source, sourceResource, eventOrigin, client = "mine", "mineToo", "own", "c"
        local function clobber()
            if type(source) == "table" then source.name, source.id, source.type = "edited", -1, "edited" end
            source, sourceResource, eventOrigin, client = 1, 2, 3, 4
        end
        addEvent("ping", true)
        addEventHandler("ping", root, function() describe("returns") clobber() end)
        addEventHandler("ping", root, function() describe("fails") clobber() error("broken") end)
        addEventHandler("ping", root, function()
            describe("spins")
            clobber()
            while true do pcall(function() while true do end end) end
        end)
        addEventHandler("ping", root, function() describe("last") end)
        addCommandHandler("check", function()
            outputDebugString(table.concat({tostring(source), tostring(sourceResource), tostring(eventOrigin),
                tostring(client)}, " "))
        end)
    )");
    // A second resource raises the same event, so that the listener's handlers also meet a source
    // that is neither the server nor a player.
    start("sender", R"(addCommandHandler("send", function() triggerEvent("ping", root) end))");
    // One way of raising "ping", together with the globals its handlers must find.
    struct Raise {
        const char* what;
        std::function<bool()> raise;
        const char* globals;  // what describe prints after the label
    };
    // The three rows cover the three values of eventOrigin. Only the client event has a client,
    // and it is also the only one without a sourceResource.
    const Raise raises[] = {
        {"server event", [&] { return router.trigger_server_event("ping", {}); },
         "server nil resource-root:server resource:server"},
        {"client event", [&] { return router.dispatch_client_event(9, "listener", "ping", {}); },
         "client 9 player:9 nil"},
        {"resource event", [&] { return router.execute_console_command("send", {}); },
         "resource nil resource-root:sender resource:sender"},
    };
    // All rows run against the same listener, so a global damaged in one row would also spoil the
    // next one. The log is cleared first because info() and messages() read everything logged so
    // far.
    for (const Raise& raise : raises) {
        host.log.clear();
        EXPECT_TRUE(raise.raise()) << raise.what;
        EXPECT_TRUE(router.execute_console_command("check", {})) << raise.what;
        const std::string seen = std::string(" ") + raise.globals;
        // Four equal descriptions show that the globals are set anew for each handler, even after
        // one the watchdog has stopped. The last line comes from the "check" command and shows the
        // listener's own values.
        EXPECT_EQ(info(),
                  (Lines{"returns" + seen, "fails" + seen, "spins" + seen, "last" + seen, "mine mineToo own nil"}))
            << raise.what;
        const Lines errors = host.messages("error");
        // Both entries are read by index below, so a wrong count has to end the test here.
        ASSERT_EQ(errors.size(), 2u) << raise.what;
        EXPECT_TRUE(errors[0].starts_with("event ping: ") && errors[0].ends_with(": broken")) << errors[0];
        // The spinning handler wraps its inner loop in pcall inside another endless loop. Catching
        // the limit error once must not buy it more time, or the event would never return.
        EXPECT_TRUE(errors[1].starts_with("event ping: ") && errors[1].ends_with("script instruction limit exceeded"))
            << errors[1];
    }
}

TEST_F(ScriptEventsTest, AGlobalTableWithMetamethodsNeverSeesTheEventGlobals) {
    // A strict-mode script: reading or writing an undeclared global is an error. The event
    // globals are set and put back raw, before and after the handler that installs it.
    start("strict", R"(
        writes = {}
        local function strict()
            setmetatable(_G, {
                __index = function(_, key) error("undeclared " .. key, 2) end,
                __newindex = function(_, key) error("undeclared write " .. key, 2) end,
            })
        end
        addEventHandler("ping", root, function()
            outputDebugString("first " .. eventOrigin .. " " .. source.name)
            if not getmetatable(_G) then strict() end
        end)
        addEventHandler("ping", root, function()
            outputDebugString("second " .. eventOrigin .. " " .. source.name .. " " .. sourceResource.name)
        end)
        addCommandHandler("check", function()
            outputDebugString("after " .. tostring(rawget(_G, "eventOrigin")) .. " " .. tostring(rawget(_G, "client")) ..
                " " .. source.type)
        end)
    )");
    // In the first event the metatable is installed halfway: the first handler starts without it,
    // while the second one is set up and cleaned up with it in place. The second event runs under
    // it from start to end.
    EXPECT_TRUE(router.trigger_server_event("ping", {}));
    EXPECT_TRUE(router.trigger_server_event("ping", {}));
    EXPECT_TRUE(router.execute_console_command("check", {}));
    // The command reads eventOrigin and client with rawget, since a plain read of a missing global
    // would raise the strict error. It can read source directly because the resource has a source
    // of its own outside events, here a resource-root table.
    EXPECT_EQ(info(), (Lines{"first server server", "second server server server", "first server server",
                             "second server server server", "after nil nil resource-root"}));
    // An event global set or restored through __newindex, or looked up through __index, would have
    // raised an "undeclared" error and been logged here.
    EXPECT_TRUE(host.messages("error").empty()) << last("error");
}

// Any value with a __call metamethod can be a handler. It gets itself as the first parameter and
// the event's arguments after that.
TEST_F(ScriptEventsTest, CallableTableHandlersSeeTheEventAndFailAsAnyCall) {
    start("callable", R"(
        local meta = {__call = function(self, a) outputDebugString("called " .. a .. " " .. eventOrigin .. " " .. source.name) end}
        local handler = setmetatable({}, meta)
        addEventHandler("ping", root, handler)
        addCommandHandler("break", function() meta.__call = nil end)
    )");
    EXPECT_TRUE(router.trigger_server_event("ping", {ScriptValue::from_integer(3)}));
    EXPECT_TRUE(router.execute_console_command("break", {}));
    // The script has removed __call from the metatable the handler still uses, so the table can be
    // registered and yet not be callable. No handler completes and the event gives false; with
    // another handler that succeeds, a failing one does not change the result to false.
    EXPECT_FALSE(router.trigger_server_event("ping", {ScriptValue::from_integer(4)}));
    EXPECT_EQ(info(), Lines{"called 3 server server"});
    EXPECT_EQ(host.messages("error"), Lines{"event ping: attempt to call a table value"});
}

}  // namespace
}  // namespace QELMP::Server::Testing
