// The Discord presence functions and state, and the presentation player sets, through the
// resource manager with real Lua resources: the manager's tick runs on an injected clock, client
// reports go in as the receive path hands them over, and what the server sends is recorded.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lifecycle/LifecycleFixture.h"
#include "resources/DiscordPresenceState.h"
#include "resources/ResourceManager.h"

namespace QELMP::Test {
namespace {

using Server::ResourceManager;
using Server::ScriptValue;
using Server::ScriptValueList;

// One client event as the manager handed it to the sink. The first argument is kept as an empty
// string when there is none or when it is not a string.
struct Sent {
    std::uint32_t player;
    std::string resource;
    std::string event;
    std::string first;  // the first argument as text
};

// One setter call and what it answers.
struct PresenceCase {
    // A Lua expression, pasted as it stands into the script, so it must be valid after "return".
    const char* call;
    // The space after "true" belongs to the answer: the script joins the result and the reason
    // with a space, and the reason of an accepted call is an empty string.
    const char* answer;  // "true " or "false <reason>"
};

// In order: the first case runs before any application id is set; player 7 is connected, 8 is
// connected without a presence, 99 is not connected.
const std::vector<PresenceCase>& presence_cases() {
    // The cases share one manager and build on each other, so their order matters. The application
    // id must be canonical decimal text that fits 64 bits: 18446744073709551615 passes and one
    // more is refused, as are 16 digits, a leading zero and a plain number. The second accepted id
    // replaces the first and is the one read back at the end.
    static const std::vector<PresenceCase> cases = {
        {"setPlayerDiscordPresence(7, {state = 'a'})", "false application-id-required"},
        {"setDiscordApplicationId('1234567890123456')", "false application-id-must-be-a-decimal-string"},
        {"setDiscordApplicationId('123456789012345678901')", "false application-id-must-be-a-decimal-string"},
        {"setDiscordApplicationId('01234567890123456')", "false application-id-must-be-a-decimal-string"},
        {"setDiscordApplicationId('1234567890123456a')", "false application-id-must-be-a-decimal-string"},
        {"setDiscordApplicationId('18446744073709551616')", "false application-id-must-be-a-decimal-string"},
        {"setDiscordApplicationId(12345678901234567)", "false application-id-must-be-a-decimal-string"},
        {"setDiscordApplicationId('18446744073709551615')", "true "},
        {"setDiscordApplicationId('12345678901234567')", "true "},
        {"setPlayerDiscordPresence(7.5, {state = 'a'})", "false invalid-player"},
        {"clearPlayerDiscordPresence(7.5)", "false player-not-connected"},
        {"setPlayerDiscordPresence(7, 'a')", "false presence-table-required"},
        {"setPlayerDiscordPresence(7, {'a'})", "false field-name-required"},
        {"setPlayerDiscordPresence(7, {State = 'a'})", "false unknown-presence-field:State"},
        {"setPlayerDiscordPresence(7, {state = true})", "false invalid-field-type:state"},
        {"updatePlayerDiscordPresence(7, {state = true})", "false invalid-field-type:state"},
        {"setPlayerDiscordPresence(7, {partySize = math.huge})", "false finite-number-required:partySize"},
        {"setPlayerDiscordPresence(99, {state = 'a'})", "false player-not-connected"},
        {"setPlayerDiscordPresence(7, {partySize = 3, partyMax = 2, partyId = 'p'})", "false invalid-party-size"},
        {"setPlayerDiscordPresence(7, {partyMax = 4})", "false party-id-required"},
        {"setPlayerDiscordPresence(7, {partyId = 'p'})", "false party-max-required"},
        {"setPlayerDiscordPresence(7, {partySize = 1.5, partyMax = 2, partyId = 'p'})",
         "false invalid-number:partySize"},
        {"setPlayerDiscordPresence(7, {partySize = '3'})", "false number-required:partySize"},
        {"setPlayerDiscordPresence(7, {state = 5})", "false string-required:state"},
        {"setPlayerDiscordPresence(7, {state = 'a\\1'})", "false invalid-text:state"},
        {"setPlayerDiscordPresence(7, {startTimestamp = 200, endTimestamp = 100})", "false invalid-timestamp-range"},
        {"setPlayerDiscordPresence(7, {startTimestamp = 100, endTimestamp = 100})", "true "},
        {"setPlayerDiscordPresence(7, {endTimestamp = 100})", "true "},
        {"setPlayerDiscordPresence(7, {button1Label = 'Join'})", "false button-label-and-url-required"},
        {"setPlayerDiscordPresence(7, {button1Label = 'Join', button1Url = ''})",
         "false button-label-and-url-required"},
        {"setPlayerDiscordPresence(7, {button2Label = 'Join', button2Url = 'https://a.example/x'})",
         "false button1-required"},
        {"setPlayerDiscordPresence(7, {largeImage = 'a b'})", "false asset-key-required:largeImage"},
        {"setPlayerDiscordPresence(7, {button1Label = 'Go', button1Url = 'http://a.example'})",
         "false https-url-required:button1Url"},
        {"setPlayerDiscordPresence(7, {button1Label = 'Go', button1Url = 'https://.example'})",
         "false https-url-required:button1Url"},
        {"setPlayerDiscordPresence(7, {button1Label = string.rep('x', 33), button1Url = 'https://a.example'})",
         "false invalid-text:button1Label"},
        {"updatePlayerDiscordPresence(8, {state = 'a'})", "false presence-not-set"},
        {"setPlayerDiscordPresence(7, {state = 's', details = 'd', largeImage = 'map_1'})", "true "},
        {"updatePlayerDiscordPresence(7, {details = false, smallText = 't'})", "true "},
        {"updatePlayerDiscordPresence(7, {partyId = 'p'})", "false party-max-required"},
    };
    return cases;
}

std::string script() {
    // Builds the one script that both resources run. What it prints through say() is what said()
    // hands back to the tests.
    std::ostringstream lua;
    lua << "local cases = {\n";
    // Wrapping the call in a function delays it until the "cases" event, so nothing is set while
    // the resource loads, and both return values are passed on.
    for (const PresenceCase& c : presence_cases()) lua << "    function() return " << c.call << " end,\n";
    lua << R"(}
local function say(...) outputDebugString(table.concat({...}, " ")) end
addEventHandler("cases", root, function()
    for _, call in ipairs(cases) do
        local ok, reason = call()
        say("case", tostring(ok), reason)
    end
    local now = getPlayerDiscordPresence(7)
    say("fields", now.state, tostring(now.details), now.smallText, now.largeImage, now.applicationId, now.owner)
    local stamp = getDiscordTimestamp()
    say("ids", getDiscordApplicationId(), tostring(stamp % 1 == 0 and stamp > 1.7e9), tostring(getPlayerDiscordPresence(8)))
end)
addEventHandler("onPlayerDiscordPresenceStatus", root, function(player, status) say("status", player, status) end)
addEventHandler("set", root, function(player)
    setDiscordApplicationId("12345678901234567")
    local ok, reason = setPlayerDiscordPresence(player, {state = "In town"})
    say("set", tostring(ok), reason)
end)
addEventHandler("clear", root, function(player)
    local ok, reason = clearPlayerDiscordPresence(player)
    say("clear", tostring(ok), reason)
end)
addEventHandler("read", root, function(player) say("read", getPlayerDiscordPresenceStatus(player)) end)
addEventHandler("screens", root, function(count)
    local shown = 0
    for p = 1, count do
        if showChapterScreen(p, "", "x") then shown = shown + 1 end
    end
    say("screens", shown, tostring(showChapterScreen(count + 1, "", "x")), tostring(showChapterScreen(1, "", "y")))
end)
addEventHandler("more", root, function(player)
    say("more", tostring(showChapterScreen(player, "", "x")), tostring(ShowAreaNotification(1, "", "x")),
        tostring(SetCameraPos(1, 1, 2, 3)), tostring(SetCameraPos(2, 1, 2, 3)))
end)
)";
    return lua.str();
}

// Runs a resource manager inside the test process with two resources, a and b, made from the same
// script, so that either can play the owner and the other the rival. Tests trigger an event in one
// of them, feed in reports and move time with tick(). They then compare the printed lines and the
// recorded client events.
class PresenceManager : public ::testing::Test {
protected:
    void SetUp() override {
        folder.add("a", script());
        folder.add("b", script());
        manager = std::make_unique<ResourceManager>(folder.config({}));
        manager->set_player_callbacks({
            .is_player_connected_callback = [this](std::uint32_t player) { return connected.count(player) != 0; },
        });
        manager->set_client_event_sink([this](std::uint32_t player, const std::string& resource,
                                              const std::string& event, const ScriptValueList& arguments) {
            // The checks come before as_string, so an event with no arguments or with another type
            // first is recorded too.
            sent.push_back({player, resource, event,
                            arguments.empty() || !arguments[0].is_string() ? "" : arguments[0].as_string()});
            // Tells the manager that the event was delivered.
            return true;
        });
        std::string error;
        // Starting inside capture keeps start-up output away from the lines the tests compare.
        capture([&] {
            ASSERT_TRUE(manager->start_resource("a", error)) << error;
            ASSERT_TRUE(manager->start_resource("b", error)) << error;
        });
    }

    void TearDown() override {
        // The manager is destroyed here and not with the fixture's members: connected and sent are
        // declared after it and would be gone first, while its callbacks still refer to them.
        capture([&] { manager.reset(); });
    }

    // What the resources said while `body` ran, as "a: ..." and "b: ..." lines.
    template <class Body>
    std::vector<std::string> said(Body&& body) {
        const Printed printed = capture(body);
        std::vector<std::string> lines;
        for (const std::string& line : lines_starting(printed.out, "[lua][")) {
            // "[lua][" is 6 characters long, so the name runs from index 6 to the next bracket:
            // "[lua][a][info] set true " gives "a".
            const std::string resource = line.substr(6, line.find(']', 6) - 6);
            // Skips the 7 characters of "[info] ". In a line without that mark npos + 7 wraps
            // around to 6, so the line is still returned, in a form that matches no expected text.
            lines.push_back(resource + ": " + line.substr(line.find("[info] ") + 7));
        }
        return lines;
    }

    // Triggers the event in the named resource only and returns what was printed during the call.
    // The number is usually a player, but "screens" takes it as a count.
    std::vector<std::string> call(const std::string& resource, const std::string& event, std::int64_t player = 7) {
        return said([&] { manager->trigger_resource_event(resource, event, {ScriptValue::from_integer(player)}); });
    }

    // Status events are raised from the manager's tick, so a changed status shows up in the lines
    // of the next tick and not when the report comes in.
    std::vector<std::string> tick(std::uint64_t now) {
        return said([&] { manager->tick(now); });
    }

    // Puts a report of player 7 straight into the state. The time passed here should fit that of
    // the ticks around it, since the intervals are measured between the two.
    void report(const std::string& status, std::uint64_t revision, std::uint64_t now) {
        manager->discord_presence().record_presence_report(7, status, revision, now);
    }

    // The presence states sent so far, as JSON text in sending order; events from other channels
    // are left out.
    std::vector<std::string> states() const {
        std::vector<std::string> found;
        for (const Sent& s : sent) {
            if (s.resource == "qel_discord" && s.event == "state:v1") found.push_back(s.first);
        }
        return found;
    }

    ResourceFolder folder;
    std::unique_ptr<ResourceManager> manager;
    // Both are connected, but only 7 gets a presence, so 8 serves the cases about a missing one.
    std::set<std::uint32_t> connected{7, 8};
    std::vector<Sent> sent;
};

// Compares the whole list at once, so a missing, extra or reordered line fails as well.
TEST_F(PresenceManager, SettersAnswerEveryReasonAndChangeNothingWhenTheyRefuse) {
    std::vector<std::string> expected;
    for (const PresenceCase& c : presence_cases()) expected.push_back("a: case " + std::string(c.answer));
    // What is left after the last cases: the set gave state, details and largeImage; the update
    // removed details with false and added smallText. The final update with only a party id was
    // refused and changed nothing.
    expected.push_back("a: fields s nil t map_1 12345678901234567 a");
    // The "true" says that the timestamp is a whole number above 1.7e9, which fits seconds and not
    // a clock that started with the server. The nil shows that the refused update for player 8
    // created no presence.
    expected.push_back("a: ids 12345678901234567 true nil");
    std::vector<std::string> lines = call("a", "cases");
    EXPECT_EQ(lines, expected);
}

// Follows one presence through time: unsupported until the client reports, then connecting,
// applied, and unsupported again after silence. Both resources listen for the status event, so a
// tick result with only an "a:" line shows that b was not told.
TEST_F(PresenceManager, ReportsMakeTheRecordActiveAndStatusesReachTheOwnerOnly) {
    EXPECT_EQ(call("a", "set"), std::vector<std::string>{"a: set true "});
    // A presence can be set before the client has reported anything; it is stored, but its status
    // stays unsupported.
    EXPECT_EQ(call("a", "read"), std::vector<std::string>{"a: read unsupported"});
    EXPECT_EQ(tick(1000), std::vector<std::string>{"a: status 7 unsupported"});
    EXPECT_TRUE(states().empty()) << "a client that never reported gets nothing";

    // A first report about an older revision: "connecting", and the record goes out at once.
    report("idle", 0, 1000);
    EXPECT_EQ(tick(1000), std::vector<std::string>{"a: status 7 connecting"});
    ASSERT_EQ(states().size(), 1u);
    // Revision 1 is the first presence. The client named revision 0, so it has not shown this one
    // yet, and the status is connecting.
    EXPECT_EQ(states()[0], R"({"applicationId":"12345678901234567","fields":{"state":"In town"},"revision":1})");

    report("applied", 1, 1500);  // within 1000 ms of the last one: ignored
    EXPECT_TRUE(tick(1500).empty());
    // Exactly 1000 ms after the report accepted at 1000, which is enough. The ignored report at
    // 1500 did not restart the interval, or this one would be refused as well.
    report("applied", 1, 2000);
    EXPECT_EQ(tick(2000), std::vector<std::string>{"a: status 7 applied"});

    // The owner rule: the other resource can neither replace nor clear the presence.
    EXPECT_EQ(call("b", "set"), std::vector<std::string>{"b: set false presence-owned-by-another-resource"});
    EXPECT_EQ(call("b", "clear"), std::vector<std::string>{"b: clear false presence-owned-by-another-resource"});
    // Ownership limits writing only; any resource may read the status.
    EXPECT_EQ(call("b", "read"), std::vector<std::string>{"b: read applied"});

    // Resent every 15000 ms; 90001 ms after the last report the client counts as gone.
    tick(15999);
    // The state went out at 1000, so the next one is due at 16000 and not a millisecond earlier.
    // The change to applied in between caused no extra send.
    EXPECT_EQ(states().size(), 1u);
    tick(16000);
    EXPECT_EQ(states().size(), 2u);
    // The last accepted report came at 2000. At 92000 it is exactly 90000 ms old, which still
    // counts.
    EXPECT_TRUE(tick(92000).empty());
    EXPECT_EQ(tick(92001), std::vector<std::string>{"a: status 7 unsupported"});
}

// Stopping the owner withdraws the presence but keeps the record of the client, which is why
// another resource can take over without waiting for a new report.
TEST_F(PresenceManager, AStoppedOwnerClearsItsPresenceAndTheActiveClientGetsNull) {
    call("a", "set");
    report("idle", 0, 1000);
    tick(1000);
    ASSERT_EQ(states().size(), 1u);
    std::string error;
    capture([&] { ASSERT_TRUE(manager->stop_resource("a", error)) << error; });
    // Only 1 ms after the last send: a changed presence goes out at the next tick and does not
    // wait for the resend at 16000.
    tick(1001);
    ASSERT_EQ(states().size(), 2u);
    // Clearing counts as a change of its own, so the revision moves from 1 to 2 and the client can
    // tell it from the state before.
    EXPECT_EQ(states()[1], R"({"applicationId":"","fields":null,"revision":2})");
    // The record stays with its status; the other resource may now set a presence.
    EXPECT_EQ(call("b", "read"), std::vector<std::string>{"b: read connecting"});
    EXPECT_EQ(call("b", "set"), std::vector<std::string>{"b: set true "});

    // A player who left is forgotten at the next tick.
    connected.erase(7);
    tick(1002);
    // Connected again before reading, so the answer comes from the forgotten record and not from
    // the player being away.
    connected.insert(7);
    EXPECT_EQ(call("b", "read"), std::vector<std::string>{"b: read unsupported"});
}

// The manager remembers which players were shown something, so that stopping a resource can undo
// it for them. A player who quits must leave those sets, or the sets would fill up and a stop
// would act on players who are gone.
TEST_F(PresenceManager, PlayersWhoQuitLeaveThePresentationSets) {
    std::vector<std::pair<std::uint32_t, std::string>> actions;
    // Records the actions asked of players and accepts them by returning true.
    manager->set_player_inventory_callbacks({
        .run_player_action_callback =
            [&](const std::string&, std::uint32_t player, const std::string& action, const ScriptValueList&) {
                actions.emplace_back(player, action);
                return true;
            },
    });
    // One player more than a set holds; 7 and 8 are in already and are not added twice.
    for (std::uint32_t p = 1; p <= 8193; ++p) connected.insert(p);

    // A full set refuses a new player but still serves one already in it.
    EXPECT_EQ(call("a", "screens", 8192), std::vector<std::string>{"a: screens 8192 false true"});
    for (std::uint32_t p = 1; p <= 8192; ++p) manager->forget_player(p);
    // With the set emptied, player 8193 now fits. Player 1 gets a notification and a camera
    // position, player 2 only a camera position.
    EXPECT_EQ(call("a", "more", 8193), std::vector<std::string>{"a: more true true true true"});
    manager->forget_player(1);

    // Drops what was recorded while showing, so that only the actions caused by the stop remain.
    actions.clear();
    std::string error;
    capture([&] { ASSERT_TRUE(manager->stop_resource("a", error)) << error; });
    // One undo for each player still in a set. Player 1 was forgotten and gets neither action, and
    // the 8192 players from the first round get no chapter_hide.
    EXPECT_EQ(actions,
              (std::vector<std::pair<std::uint32_t, std::string>>{{8193, "chapter_hide"}, {2, "camera_reset"}}));
}

}  // namespace
}  // namespace QELMP::Test
