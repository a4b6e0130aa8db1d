/*
 * Runs the admin commands for world time, time rate and weather against a real clock and checks
 * the reply text, the state clients would be sent and the order of the callbacks. A fixture owns
 * the clock and a command context built on it, whose hooks append to one list that a test compares
 * at its end. The current time is passed in as milliseconds, so nothing waits. A refused command
 * must leave the clock's revision and that list untouched, while an accepted change raises the
 * revision, broadcasts, and then calls its change hook.
 */
#include "admission/commands/WorldEnvironmentCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/ServerConfig.h"
#include "core/foundation/Weather.h"
#include "world/environment/WorldEnvironmentClock.h"

using namespace QELMP::Server;

namespace {

constexpr std::uint64_t kStart = 50000;

// A clock at day 3, 08:00, one second per game minute, sunny, with the hooks recorded in order.
struct CommandFixture : testing::Test {
    WorldEnvironmentClock clock;
    std::vector<std::string> calls;
    // The context is built from clock, so clock must be declared first. 3000 is the transition
    // time in milliseconds used when a weather command names none.
    WorldEnvironmentCommandContext context{clock, 3000, {}};

    CommandFixture() {
        WorldConfig world;
        world.day = 3;
        clock.init(world, kStart);
        // The revision is read when the broadcast runs, so "broadcast r2" also proves that the
        // clock had changed before it. A freshly started clock has revision 1, which makes the
        // first change r2.
        context.hooks.broadcast = [this] { calls.push_back("broadcast r" + std::to_string(clock.revision())); };
        context.hooks.time_changed = [this](std::uint16_t h, std::uint16_t m, std::uint32_t d) {
            calls.push_back("onTimeChange " + std::to_string(h) + " " + std::to_string(m) + " " + std::to_string(d));
        };
        context.hooks.minute_duration_changed = [this](std::uint32_t ms) {
            calls.push_back("onMinuteDurationChange " + std::to_string(ms));
        };
        context.hooks.weather_changed = [this](const std::string& before, const std::string& after, std::uint32_t t) {
            calls.push_back("onWeatherChange " + before + " " + after + " " + std::to_string(t));
        };
    }

    // Goes through the packet the clock builds, so the checks cover what is encoded for clients.
    WorldEnvironmentSnapshot seen(std::uint64_t now) const { return read_world_environment(clock.build_packet(now)); }
};

struct Expect {
    CommandArguments arguments;
    bool ok;
    std::string output;
};

}  // namespace

TEST_F(CommandFixture, TimeRefusals) {
    // A day that cannot be read as an unsigned number gives "Invalid day.", whereas 1000001 is
    // read and then refused for its size with the same text as a bad time.
    const Expect cases[] = {
        {{"24:00"}, false, "Invalid time or day."},
        {{"08:60"}, false, "Invalid time or day."},
        {{"08:00:00"}, false, "Invalid time or day."},
        {{"+8:00"}, false, "Invalid time or day."},
        {{"65544:00"}, false, "Invalid time or day."},      // would wrap to 8 in 16 bits
        {{"8:4294967357"}, false, "Invalid time or day."},  // would wrap to 61 in 32 bits
        {{":30"}, false, "Invalid time or day."},
        {{"08:"}, false, "Invalid time or day."},
        {{"08:00", "1000001"}, false, "Invalid time or day."},
        {{"08:00", "x"}, false, "Invalid day."},
        {{"08:00", "-1"}, false, "Invalid day."},
        {{"08:00", "99999999999999999999999"}, false, "Invalid day."},
        {{"0800"}, false, "Time must use HH:MM."},
        {{"08:00", "1", "2"}, false, "Usage: time HH:MM [day]"},
    };
    for (const Expect& c : cases) {
        const AdminCommandResult result = run_time_command(context, c.arguments, kStart + 100);
        EXPECT_EQ(result.ok, c.ok) << c.arguments[0];
        EXPECT_EQ(result.output, c.output) << c.arguments[0];
    }
    EXPECT_EQ(clock.revision(), 1u);
    EXPECT_TRUE(calls.empty());
}

TEST_F(CommandFixture, TimeShowsAndSets) {
    EXPECT_EQ(run_time_command(context, {}, kStart + 5000).output, "Time day=3 08:05");

    // Single digits are accepted for both parts: 8 * 60 + 5 = 485. At 65500 ms the old time was
    // half way through 09:05, so progress 0 shows that setting the time starts a new minute.
    AdminCommandResult result = run_time_command(context, {"8:5"}, kStart + 65500);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.output, "World time updated.");
    WorldEnvironmentSnapshot s = seen(kStart + 65500);
    EXPECT_EQ(s.day, 3u);  // the current day is kept
    EXPECT_EQ(s.minute_of_day, 485);
    EXPECT_EQ(s.progress, 0);

    result = run_time_command(context, {"23:59", "1000000"}, kStart + 70000);
    EXPECT_TRUE(result.ok);
    s = seen(kStart + 70000);
    EXPECT_EQ(s.day, 1000000u);
    EXPECT_EQ(s.minute_of_day, 1439);
    // One game minute after 23:59 the day rolls over. The running clock may pass 1000000, the
    // largest day the command accepts.
    EXPECT_EQ(run_time_command(context, {}, kStart + 71000).output, "Time day=1000001 00:00");

    const std::vector<std::string> want = {"broadcast r2", "onTimeChange 8 5 3", "broadcast r3",
                                           "onTimeChange 23 59 1000000"};
    EXPECT_EQ(calls, want);
}

TEST_F(CommandFixture, Timescale) {
    EXPECT_EQ(run_timescale_command(context, {}, kStart).output, "Milliseconds per game minute: 1000");

    // 4294967296 is 2^32 and would wrap to 0 in 32 bits, pausing the clock instead of being
    // refused.
    const Expect refusals[] = {
        {{"3600001"}, false, "Invalid minute duration."},
        {{"4294967296"}, false, "Invalid minute duration."},
        {{"-1"}, false, "Invalid minute duration."},
        {{"1e3"}, false, "Invalid minute duration."},
        {{"1", "2"}, false, "Usage: timescale <msPerGameMinute; 0 pauses>"},
    };
    for (const Expect& c : refusals) {
        const AdminCommandResult result = run_timescale_command(context, c.arguments, kStart);
        EXPECT_FALSE(result.ok) << c.arguments[0];
        EXPECT_EQ(result.output, c.output) << c.arguments[0];
    }
    EXPECT_TRUE(calls.empty());

    const AdminCommandResult result = run_timescale_command(context, {"0"}, kStart + 2500);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.output, "World time rate updated.");
    EXPECT_EQ(run_timescale_command(context, {}, kStart + 9000).output, "Milliseconds per game minute: 0");
    // 2500 ms is two and a half game minutes, so the clock stops within 08:02, which is 8 * 60 + 2
    // = 482.
    EXPECT_EQ(seen(kStart + 99000).minute_of_day, 482);  // paused at 08:02
    const std::vector<std::string> want = {"broadcast r2", "onMinuteDurationChange 0"};
    EXPECT_EQ(calls, want);
}

TEST_F(CommandFixture, WeatherListShowAndRefusals) {
    const AdminCommandResult list = run_weather_command(context, {"list"});
    EXPECT_TRUE(list.ok);
    std::string want = "Weather types:";
    for (std::string_view name : WeatherTable) want += " " + std::string(name);
    EXPECT_EQ(list.output, want);
    // The text above is built from the same table and would match any order of names; this prefix
    // check pins the first two.
    EXPECT_EQ(list.output.rfind("Weather types: sunny rain1 ", 0), 0u);

    EXPECT_EQ(run_weather_command(context, {}).output, "Weather: sunny");

    // 300001 is read as a number and refused as a transition, while 4294967296 does not fit in 32
    // bits and has its own message.
    const Expect refusals[] = {
        {{"list", "100"}, false, "Unknown weather or invalid transition."},  // a weather named list
        {{"rain2", "300001"}, false, "Unknown weather or invalid transition."},
        {{"orccity_dust1"}, false, "Unknown weather or invalid transition."},
        {{"rain", "4294967296"}, false, "Invalid transition time."},
        {{"rain", "fast"}, false, "Invalid transition time."},
        {{"rain", "1", "2"}, false, "Usage: weather <type> [transitionMs]"},
    };
    for (const Expect& c : refusals) {
        const AdminCommandResult result = run_weather_command(context, c.arguments);
        EXPECT_FALSE(result.ok) << c.arguments[0];
        EXPECT_EQ(result.output, c.output) << c.arguments[0];
    }
    EXPECT_EQ(clock.revision(), 1u);
    EXPECT_TRUE(calls.empty());
}

TEST_F(CommandFixture, WeatherChanges) {
    // rain is accepted as another name for rain2; the reply and the hook carry the resolved name.
    AdminCommandResult result = run_weather_command(context, {"rain"});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.output, "Weather changed to rain2.");
    WorldEnvironmentSnapshot s = seen(kStart);
    EXPECT_EQ(s.transition_ms, 3000u);  // the configured default
    EXPECT_EQ(s.flags & kEnvironmentWeatherInstant, 0);

    // A capital letter is accepted, and a transition of 0 sets the instant flag that the 3000 ms
    // change left clear.
    result = run_weather_command(context, {"Storm", "0"});
    EXPECT_EQ(result.output, "Weather changed to rain3.");
    s = seen(kStart);
    EXPECT_EQ(s.weather, 3);
    EXPECT_EQ(s.flags & kEnvironmentWeatherInstant, kEnvironmentWeatherInstant);

    const std::vector<std::string> want = {"broadcast r2", "onWeatherChange sunny rain2 3000", "broadcast r3",
                                           "onWeatherChange rain2 rain3 0"};
    EXPECT_EQ(calls, want);
}
