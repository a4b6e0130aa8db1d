// The world functions in real resources: the argument rules of time, minute duration, weather and
// world objects, the events a second resource receives, one player's weather sync on a clock the
// test moves, and the 3D text options and colours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <enet/enet.h>

#include "worldapi/WorldApiFixture.h"

namespace QELMP::Test {
namespace {

using Lines = std::vector<std::string>;

// Runs Lua expressions inside a started resource named "probe" and compares the text they print. A
// test calls probes() once with its expressions, then probe() for one at a time. The resource
// lives for the whole test, so state left by one call is seen by the next.
class WorldLua : public WorldApiTest {
protected:
    // Starts the probe with every expression the test will run.
    void probes(const std::vector<std::string>& codes) { start("probe", probe_script(codes)); }
    // Takes the first printed line as the result. With no line at all it returns "<nothing> " and
    // the raw output, so a failed comparison shows what was printed instead.
    std::string probe(const std::string& code) {
        const Lines lines = command("probe", "probe", {code});
        return lines.empty() ? "<nothing> " + last_output : lines.front();
    }
};

// The rows run in order on one clock, so a refused row must still show the time of the last
// accepted one. Numbers are rounded before the range check: 23.4 becomes hour 23, 23.5 becomes 24
// and is refused, and -0.4 becomes 0 and passes. A missing day, or a fractional one such as 2.5,
// keeps the current day, while a whole day above 1000000 refuses the call.
TEST_F(WorldLua, SetTimeRoundsAndKeepsTheDay) {
    const struct {
        const char* call;
        const char* result;
        const char* time_after;  // getTime(): hour minute day
    } cases[] = {
        {"setTime(1, 0, 7)", "true", "1 0 7"},
        {"setTime(23.4, 59.4)", "true", "23 59 7"},
        {"setTime(23.5, 0)", "false", "23 59 7"},
        {"setTime(-0.4, 0)", "true", "0 0 7"},
        {"setTime(12, 0, 2.5)", "true", "12 0 7"},
        {"setTime(12, 0, 1000001)", "false", "12 0 7"},
        {"setTime(12, 0, 1000000)", "true", "12 0 1000000"},
        {"setTime(-1, 0)", "false", "12 0 1000000"},
        {"setTime(0/0, 0)", "false", "12 0 1000000"},
        {"setTime(12, 60)", "false", "12 0 1000000"},
    };
    // getTime() is listed once, although the loop below runs it after every row.
    std::vector<std::string> codes{"getTime()"};
    for (const auto& c : cases) codes.push_back(c.call);
    probes(codes);
    for (const auto& c : cases) {
        EXPECT_EQ(probe(c.call), c.result) << c.call;
        EXPECT_EQ(probe("getTime()"), c.time_after) << c.call;
    }
}

// The rows build on each other as well. The duration is rounded (1.4 gives 1) and may be 0 to
// 3600000. A transition that is missing or fractional, such as 1.5, falls back to 3000, but a
// whole number outside 0 to 300000 refuses the call. 'RAIN3' is stored as rain3, and the three
// refused rows after it must leave that name in place.
TEST_F(WorldLua, MinuteDurationAndWeatherArguments) {
    const struct {
        const char* call;
        const char* result;
        const char* check;
        const char* expected;
    } cases[] = {
        {"setMinuteDuration(3600000)", "true", "getMinuteDuration()", "3600000"},
        {"setMinuteDuration(3600001)", "false", "getMinuteDuration()", "3600000"},
        {"setMinuteDuration(-1)", "false", "getMinuteDuration()", "3600000"},
        {"setMinuteDuration(1.4)", "true", "getMinuteDuration()", "1"},
        {"setMinuteDuration(0)", "true", "getMinuteDuration()", "0"},
        {"setWeather('rain1')", "true", "getWeatherTransitionDuration()", "3000"},
        {"setWeather('rain2', 0)", "true", "getWeatherTransitionDuration()", "0"},
        {"setWeather('RAIN3', 1.5)", "true", "getWeatherTransitionDuration()", "3000"},
        {"setWeather('rain1', 300001)", "false", "getWeather()", "rain3"},
        {"setWeather('drizzle')", "false", "getWeather()", "rain3"},
        {"setWeather('sunny', -1)", "false", "getWeather()", "rain3"},
    };
    // Reads the list's length, its first entry and its last; Lua tables count from 1, so entry 43
    // is the end of a list of 43.
    const std::string types = "#getWeatherTypes(), getWeatherTypes()[1], getWeatherTypes()[43]";
    std::vector<std::string> codes{types};
    for (const auto& c : cases) codes.insert(codes.end(), {c.call, c.check});
    probes(codes);
    for (const auto& c : cases) {
        EXPECT_EQ(probe(c.call), c.result) << c.call;
        EXPECT_EQ(probe(c.check), c.expected) << c.call;
    }
    EXPECT_EQ(probe(types), "43 sunny orccity_dust3");
}

// Each accepted change raises one event in the second resource, with the new values and, as the
// last argument, the name of the resource that made the change. The weather event also carries the
// old name first: sunny, rain1, 3000. A refused call raises no event and causes no broadcast.
TEST_F(WorldLua, ChangesReachAnotherResourceWithTheirValues) {
    probes({"setTime(6, 30, 2)", "setMinuteDuration(250)", "setWeather('rain1')", "setWeather('rain1', 300001)",
            "getWeatherRevision()"});
    // The handlers sit on root, and ipairs stops at the first nil, so a nil argument would cut the
    // printed line short and fail the comparison.
    start("watcher", R"(
        local function show(name)
            addEventHandler(name, root, function(...)
                local parts = { name }
                for _, v in ipairs({...}) do parts[#parts + 1] = tostring(v) end
                outputDebugString(table.concat(parts, " "))
            end)
        end
        show("onTimeChange") show("onMinuteDurationChange") show("onWeatherChange")
    )");
    // Counted from here, so that whatever the start of the two resources broadcast does not
    // matter.
    const int before = broadcasts;
    // Runs the expression in the probe but keeps the watcher's lines only, because the probe
    // prints the call's own result too.
    const auto watch = [&](const std::string& code) {
        const Printed printed = capture([&] { manager().execute_console_command("probe", {code}); });
        return info_lines(printed, "watcher");
    };
    EXPECT_EQ(watch("setTime(6, 30, 2)"), Lines{"onTimeChange 6 30 2 probe"});
    EXPECT_EQ(watch("setMinuteDuration(250)"), Lines{"onMinuteDurationChange 250 probe"});
    EXPECT_EQ(watch("setWeather('rain1')"), Lines{"onWeatherChange sunny rain1 3000 probe"});
    EXPECT_EQ(watch("setWeather('rain1', 300001)"), Lines{});
    EXPECT_EQ(broadcasts - before, 3);
    // The clock starts at revision 1 and the three accepted changes raise it to 4; the refused one
    // adds nothing.
    EXPECT_EQ(probe("getWeatherRevision()"), "4");
}

// An id may be a string or a number, but not 0, and type names ignore case. The flags go by Lua
// truth, so 1 and nil serve as true and false. A time of -5 is refused where 1234 passes.
TEST_F(WorldLua, WorldObjectStateArguments) {
    const struct {
        const char* call;
        const char* result;
    } cases[] = {
        {"setWorldObjectState('42', 'Campfire', true, false)", "true"},
        {"setWorldObjectState('42', 'lamp', true, false)", "false"},
        {"setWorldObjectState('0', 'torch', true, false)", "false"},
        {"setWorldObjectState(42, 'torch', true, false)", "true"},
        {"setWorldObjectState('43', 'BED', 1, nil, -5)", "false"},
        {"setWorldObjectState('43', 'usable', 1, nil, 1234)", "true"},
    };
    std::vector<std::string> codes;
    for (const auto& c : cases) codes.push_back(c.call);
    probes(codes);
    for (const auto& c : cases) EXPECT_EQ(probe(c.call), c.result) << c.call;
    // Three calls succeed, but two of them name object 42: the torch replaces the campfire, which
    // leaves two entries.
    ASSERT_EQ(objects.states.size(), 2u);
    const Net::WorldObjectStatePacket& torch = objects.states.at(42);
    // The later torch call must have overwritten the type stored by the campfire call.
    EXPECT_EQ(torch.get(Net::WorldObjectStatePacket::object_type), 2);
    EXPECT_EQ(torch.get(Net::WorldObjectStatePacket::state), 0x09);  // first flag and the server bit
    // Without a fifth argument the state is stamped with the server's current time; object 43
    // below keeps the 1234 it was given.
    EXPECT_EQ(torch.get(Net::WorldObjectStatePacket::server_time_ms), now_ms);
    EXPECT_EQ(torch.get(Net::WorldObjectStatePacket::revision), 2u);  // refused calls advanced no sequence
    const Net::WorldObjectStatePacket& usable = objects.states.at(43);
    EXPECT_EQ(usable.get(Net::WorldObjectStatePacket::server_time_ms), 1234u);
    EXPECT_EQ(usable.get(Net::WorldObjectStatePacket::revision), 3u);
}

// Fills in a player's session by hand instead of sending packets, and moves now_ms to age the
// acknowledgement. Lua then reports status, weather, revision, age in ms, flags and minute, in
// that order; an empty weather name shows as two spaces.
class WeatherSync : public WorldApiTest {
protected:
    // A joined player 5 whose client acknowledged the clock's current state at minute `minute`.
    void acknowledge(std::uint16_t minute, std::uint8_t flags = 7) {
        Server::PlayerSession& session = sessions.find_or_create(&peer);
        session.joined = true;
        session.player_id = 5;
        // Decodes a packet built at now_ms, so that revision and weather agree with the clock and
        // only the flags, the minute and later changes can spoil the match. The receive time is
        // now_ms too, so every call starts again at age 0.
        const auto now = Server::read_world_environment(clock.build_packet(now_ms));
        session.environment_ack = {true, now.revision, 0, now_ms, now.weather, flags, minute};
    }
    // Passes the interval to the manager before probe_line starts the probe, so this must be the
    // test's first query.
    std::string sync(std::uint32_t interval_ms = 5000) {
        manager(interval_ms);
        return probe_line("getPlayerWeatherSync(5)");
    }
    // Starts the probe on first use with the four expressions these tests run; one used by a new
    // test belongs in this list too.
    std::string probe_line(const std::string& code) {
        if (!probing_) {
            start("probe", probe_script({"getPlayerWeatherSync(5)", "getPlayerWeatherSync(0)",
                                         "getPlayerWeatherSync(5.4)", "setWeather('rain1', 0)"}));
            probing_ = true;
        }
        const Lines lines = command("probe", "probe", {code});
        return lines.empty() ? "<nothing> " + last_output : lines.front();
    }
    ENetPeer peer{};
    bool probing_ = false;
};

// Walks one player through the statuses and shows which wins when several apply: outdated and
// mismatch are both reported for an acknowledgement that is already 5001 ms old and so stale as
// well.
TEST_F(WeatherSync, StatusesInOrder) {
    world.minuteDurationMs = 0;  // paused: the minute of day stays 8:00 (480)
    clock.init(world, kStartMs);
    EXPECT_EQ(sync(1000), "not-connected  0 -1 0 -1");  // a stale limit of 5000 ms
    // The same session that acknowledge() fills, since both look it up by the same peer; the
    // reference stays in use until the end of the test.
    Server::PlayerSession& session = sessions.find_or_create(&peer);
    session.joined = true;
    session.player_id = 5;
    EXPECT_EQ(probe_line("getPlayerWeatherSync(5)"), "pending  0 0 0 0");
    EXPECT_EQ(probe_line("getPlayerWeatherSync(0)"), "not-connected  0 -1 0 -1");
    // Flags 3 lack the bit of value 4, and only the full set of 7 counts as complete.
    acknowledge(480, 3);
    EXPECT_EQ(probe_line("getPlayerWeatherSync(5)"), "incomplete sunny 1 0 3 480");
    // Two minutes away from the clock's 480 is still ok, three (483) is not. The id 5.4 is rounded
    // to player 5.
    acknowledge(482);
    EXPECT_EQ(probe_line("getPlayerWeatherSync(5.4)"), "ok sunny 1 0 7 482");
    acknowledge(483);
    EXPECT_EQ(probe_line("getPlayerWeatherSync(5)"), "time-mismatch sunny 1 0 7 483");
    acknowledge(480);
    now_ms += 5001;
    EXPECT_EQ(probe_line("getPlayerWeatherSync(5)"), "stale sunny 1 5001 7 480");
    // The clock goes to revision 2 while the acknowledgement stays at 1.
    probe_line("setWeather('rain1', 0)");
    EXPECT_EQ(probe_line("getPlayerWeatherSync(5)"), "outdated sunny 1 5001 7 480");
    // Now the revisions agree, but the player still reports sunny against the clock's rain1.
    session.environment_ack.revision = 2;
    EXPECT_EQ(probe_line("getPlayerWeatherSync(5)"), "mismatch sunny 2 5001 7 480");
}

TEST_F(WeatherSync, TimeMismatchAcrossMidnightWithTheClockRunning) {
    world.hour = 0;
    world.minute = 2;
    world.minuteDurationMs = 1000;
    clock.init(world, kStartMs);
    acknowledge(1439);  // 1439 against 2 is 3 minutes around the day
    EXPECT_EQ(sync(), "time-mismatch sunny 1 0 7 1439");
    acknowledge(1439);
    now_ms += 1000;  // the client's minute moves on with the clock: 0 against 3
    EXPECT_EQ(probe_line("getPlayerWeatherSync(5)"), "time-mismatch sunny 1 1000 7 1439");
    // The clock stands at minute 3 by now, so minute 1 is two away and within the tolerance.
    acknowledge(1);
    EXPECT_EQ(probe_line("getPlayerWeatherSync(5)"), "ok sunny 1 0 7 1");
}

// An interval of 1000 ms allows an age of 5000 and one of 2000 allows 6000; an age equal to the
// limit is still ok. The clock is paused, so ageing cannot turn into a time mismatch.
TEST_F(WeatherSync, StaleLimitFollowsTheSyncInterval) {
    world.minuteDurationMs = 0;
    clock.init(world, kStartMs);
    const struct {
        std::uint32_t interval;
        std::uint64_t age;
        const char* status;
    } cases[] = {{1000, 5000, "ok"}, {1000, 5001, "stale"}, {2000, 6000, "ok"}, {2000, 6001, "stale"}};
    for (const auto& c : cases) {
        // Built directly, without Lua, so that each row can have its own interval.
        Server::WorldEnvironmentCallbacks callbacks(clock, sessions, objects, c.interval,
                                                    Server::WorldEnvironmentHooks{[&] { return now_ms; }, {}, {}});
        acknowledge(480);
        now_ms += c.age;
        EXPECT_EQ(callbacks.get_player_weather_sync(5)->status, c.status) << c.interval << " " << c.age;
        // Put back for the next row, which acknowledges at now_ms again.
        now_ms -= c.age;
    }
}

// The rows share one set of texts: refused creations use up no id, so the accepted ones get 1, 2
// and 3. A fourth argument that is no table is ignored, but a bad value inside a table refuses the
// call. '001' and the number 1 both name text 1. The text limit counts characters, not bytes: 128
// two-byte characters pass, 129 single-byte ones do not.
TEST_F(WorldLua, Text3DOptionsAndColours) {
    const struct {
        const char* call;
        const char* result;
    } cases[] = {
        {"create3DText('Shop', 1, 2, 3)", "1"},
        {"create3DText('Shop', 0, 0, 0, { r = 12.5 })", "false"},
        {"create3DText('Shop', 0, 0, 0, { r = '12' })", "false"},
        {"create3DText('Shop', 0, 0, 0, { a = 256 })", "false"},
        {"create3DText('Shop', 0, 0, 0, { scale = 1/0 })", "false"},
        {"create3DText('Shop', 0, 0, 0, { drawDistance = 0 })", "false"},
        {"create3DText('Shop', 0, 0, 0, 'not a table')", "2"},
        {"create3DText('Shop', 0, 0, 0, { r = 1, g = 2, b = 3, a = 4, drawDistance = 1000, scale = 5 })", "3"},
        {"set3DTextColor('1', 12.4, 0, 0)", "true"},
        {"set3DTextColor('1', 256, 0, 0)", "false"},
        {"set3DTextColor('1', -1, 0, 0)", "false"},
        {"set3DTextColor('1', 1, 2, 3, 0.5)", "true"},
        {"set3DTextColor('001', 1, 2, 3, 0)", "true"},
        {"set3DTextColor(1, 1, 2, 3)", "true"},
        {"set3DTextColor('0', 1, 2, 3)", "false"},
        {"set3DTextPosition('1', 1000000, 0, 0)", "true"},
        {"set3DTextPosition('1', 1000000.001, 0, 0)", "false"},
        {"set3DTextText('1', string.rep('a', 129))", "false"},
        {"set3DTextText('1', string.rep('\\195\\169', 128))", "true"},
        {"set3DTextDrawDistance('1', 0.5)", "false"},
        {"set3DTextScale('1', 0.25)", "true"},
        {"destroy3DText('2')", "true"},
        {"destroy3DText('2')", "false"},
    };
    std::vector<std::string> codes;
    for (const auto& c : cases) codes.push_back(c.call);
    probes(codes);
    for (const auto& c : cases) EXPECT_EQ(probe(c.call), c.result) << c.call;
    // Accepted calls appear here in call order: 0 to 2 are the three creations, and the colour
    // changes follow.
    const auto upserts = sent_named("qel:3dText:upsert:v1");
    ASSERT_GE(upserts.size(), 4u);
    const SentClientEvent& first = upserts[0];
    EXPECT_DOUBLE_EQ(first.values[2].as_double(), 1);  // positions unscaled
    // Created without options, so values 5 to 10 are the defaults: 30, 1 and four times 255.
    EXPECT_DOUBLE_EQ(first.values[5].as_double(), 30);
    EXPECT_DOUBLE_EQ(first.values[6].as_double(), 1);
    for (int i = 7; i <= 10; ++i) EXPECT_EQ(first.values[i].as_integer(), 255);
    EXPECT_EQ(upserts[3].values[7].as_integer(), 12);    // 12.4 rounded
    EXPECT_EQ(upserts[4].values[10].as_integer(), 255);  // alpha 0.5 counts as absent
}

TEST_F(WorldLua, OwnerChecksBetweenTwoResources) {
    probes({"create3DText('Mine', 0, 0, 0)", "set3DTextText('1', 'Still mine')"});
    ASSERT_EQ(probe("create3DText('Mine', 0, 0, 0)"), "1");
    // tostring is needed because table.concat raises an error on booleans.
    start("intruder", R"(
        addCommandHandler("meddle", function()
            outputDebugString(table.concat({ tostring(set3DTextText('1', 'Yours')), tostring(set3DTextColor('1', 1, 1, 1)),
                tostring(set3DTextPosition('1', 1, 1, 1)), tostring(destroy3DText('1')) }, " "))
        end)
    )");
    // Drops the event of the creation, so that an empty list afterwards proves the four refused
    // calls sent nothing.
    sent.clear();
    EXPECT_EQ(command("intruder", "meddle"), Lines{"false false false false"});
    EXPECT_TRUE(sent.empty());
    // Still true for the owner, so the refused destroy left the text alive.
    EXPECT_EQ(probe("set3DTextText('1', 'Still mine')"), "true");
}

}  // namespace
}  // namespace QELMP::Test
