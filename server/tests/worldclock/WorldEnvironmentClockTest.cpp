/*
 * Checks the clock that turns elapsed milliseconds into day, minute and thousandths of a minute,
 * and that keeps the weather and a revision number. A clock is set up with init() at a given time;
 * later times are passed in by the tests, so nothing waits. Most results are read by decoding the
 * packet the clock builds, so the packet's contents are tested along with the arithmetic. Accepted
 * changes raise the revision by one, and refused ones must leave the state as it was.
 */
#include "world/environment/WorldEnvironmentClock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "core/config/ServerConfig.h"

using namespace QELMP::Server;

namespace {

constexpr std::uint64_t kStart = 1000000;  // an arbitrary steady-clock anchor

// Sets only the time fields; weather and transition keep the defaults of WorldConfig.
WorldEnvironmentClock clock_at(std::uint32_t day, std::uint16_t hour, std::uint16_t minute, std::uint32_t ms_per_minute,
                               std::uint64_t now = kStart) {
    WorldConfig world;
    world.day = day;
    world.hour = hour;
    world.minute = minute;
    world.minuteDurationMs = ms_per_minute;
    WorldEnvironmentClock clock;
    clock.init(world, now);
    return clock;
}

WorldEnvironmentSnapshot seen(const WorldEnvironmentClock& clock, std::uint64_t now) {
    return read_world_environment(clock.build_packet(now));
}

}  // namespace

// Two full days and 61000 ms after day 3, 00:00 give day 5, minute 61. At 3 ms per minute, 10 ms
// are 3 minutes with 1 ms left, and 1/3 is cut to 333 thousandths. A time before the anchor counts
// as no time elapsed.
TEST(WorldEnvironmentClock, TimeOfDayFromStartScaleAndElapsed) {
    struct Case {
        std::uint32_t day;
        std::uint16_t hour, minute;
        std::uint32_t ms_per_minute;
        std::int64_t elapsed;  // negative: a time before the anchor
        std::uint32_t want_day;
        std::uint16_t want_minute_of_day;
        std::uint16_t want_progress;
    };
    const Case cases[] = {
        {0, 8, 0, 1000, 0, 0, 480, 0},
        {0, 8, 0, 1000, 999, 0, 480, 999},
        {0, 8, 0, 1000, 1000, 0, 481, 0},
        {0, 8, 0, 1000, 1750, 0, 481, 750},
        {0, 23, 59, 1000, 1000, 1, 0, 0},  // midnight rolls the day
        {3, 0, 0, 1000, 1440LL * 1000 * 2 + 61000, 5, 61, 0},
        {0, 8, 0, 0, 10000000, 0, 480, 0},             // paused
        {0, 8, 0, 1000, -5000, 0, 480, 0},             // before the anchor
        {0, 0, 0, 3600000, 5400000, 0, 1, 500},        // slowest rate
        {0, 0, 0, 1, 1439, 0, 1439, 0},                // fastest rate
        {0, 0, 0, 3, 10, 0, 3, 333},                   // integer thousandths
        {1000000, 23, 59, 1000, 1000, 1000001, 0, 0},  // past the settable day
    };
    for (const Case& c : cases) {
        const WorldEnvironmentClock clock = clock_at(c.day, c.hour, c.minute, c.ms_per_minute);
        // Added as signed numbers, so that -5000 gives a time before the anchor.
        const std::uint64_t now = static_cast<std::uint64_t>(static_cast<std::int64_t>(kStart) + c.elapsed);
        const WorldEnvironmentSnapshot s = seen(clock, now);
        SCOPED_TRACE(testing::Message() << "day " << c.day << " " << c.hour << ":" << c.minute << " rate "
                                        << c.ms_per_minute << " elapsed " << c.elapsed);
        EXPECT_EQ(s.day, c.want_day);
        EXPECT_EQ(s.minute_of_day, c.want_minute_of_day);
        EXPECT_EQ(s.progress, c.want_progress);
        // The absolute count of minutes has to agree with the packet: day 5, minute 61 is 5 * 1440
        // + 61 = 7261.
        EXPECT_EQ(clock.minutes_at(now), static_cast<std::uint64_t>(c.want_day) * 1440 + c.want_minute_of_day);
    }
}

// At 1 ms per minute, 1440 ms make a day, so the elapsed time is ten days more than 32 bits can
// count. The day stops at the maximum instead of wrapping. The elapsed time is a whole number of
// days, so the minute stays at the starting 5.
TEST(WorldEnvironmentClock, DayIsClampedInThePacket) {
    const WorldEnvironmentClock clock = clock_at(0, 0, 5, 1);
    const std::uint64_t far = 1440ull * (std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 10);
    const WorldEnvironmentSnapshot s = seen(clock, kStart + far);
    EXPECT_EQ(s.day, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(s.minute_of_day, 5);
}

// Compares the raw bytes, so a moved field or a changed byte order fails even if builder and
// reader change together. Numbers are stored low byte first: minute 787 is 0x0313 and appears as
// 0x13, 0x03. Progress is 500 of 2000 ms, or 250 thousandths.
TEST(WorldEnvironmentClock, PacketAfterStartUpCarriesConfigurationAndInstantWeather) {
    WorldConfig world;
    world.day = 2;
    world.hour = 13;
    world.minute = 7;
    world.minuteDurationMs = 2000;
    world.weather = "foggy";
    world.weatherTransitionMs = 3000;
    WorldEnvironmentClock clock;
    clock.init(world, kStart);

    const QELMP::Net::WorldEnvironmentPacket packet = clock.build_packet(kStart + 500);
    // Must stop the test on failure, because the memcmp below reads 37 bytes.
    ASSERT_EQ(packet.size(), 37u);
    const std::uint8_t expected[37] = {
        'Q',  'L',  'M',  'P', 42, 0, 38,     // header
        1,    0,    0,    0,                  // revision
        0x34, 0x44, 0x0F, 0,   0,  0, 0,  0,  // server time 1000500
        2,    0,    0,    0,                  // day
        0x13, 0x03,                           // 13:07 = minute 787
        0xD0, 0x07, 0,    0,                  // 2000 ms per minute
        0xB8, 0x0B, 0,    0,                  // transition 3000 ms
        8,                                    // foggy
        2,                                    // instant weather, running
        0xFA, 0x00,                           // progress 250
    };
    EXPECT_EQ(std::memcmp(packet.data(), expected, sizeof expected), 0);
    EXPECT_EQ(clock.revision(), 1u);
    EXPECT_EQ(clock.current_weather_name(), "foggy");
}

// The name is matched without regard to case, and the alias "Rain" is stored as rain2. The second
// init() on the same clock replaces the weather of the first.
TEST(WorldEnvironmentClock, ConfiguredWeatherNameIsResolved) {
    WorldConfig world;
    world.weather = "Rain";
    WorldEnvironmentClock clock;
    clock.init(world, kStart);
    EXPECT_EQ(clock.current_weather_name(), "rain2");
    world.weather = "no_such_weather";  // the loader refuses it; the clock still falls back to sunny
    clock.init(world, kStart);
    EXPECT_EQ(clock.current_weather_name(), "sunny");
}

// A duration of 0 pauses the clock at the minute reached. Time spent paused never counts: after
// the resume, 2500 ms at 1000 ms per minute lead from 630 to 632.
TEST(WorldEnvironmentClock, PausedClockHoldsAndResumesFromTheSameMinute) {
    WorldEnvironmentClock clock = clock_at(0, 10, 0, 1000);
    ASSERT_TRUE(clock.set_minute_duration(0, kStart + 30500));  // 10:30, half a minute dropped
    for (std::uint64_t later : {kStart + 30500, kStart + 100000, kStart + 10000000}) {
        const WorldEnvironmentSnapshot s = seen(clock, later);
        EXPECT_EQ(s.minute_of_day, 630);
        EXPECT_EQ(s.flags & kEnvironmentClockPaused, kEnvironmentClockPaused);
        EXPECT_EQ(s.progress, 0);
        EXPECT_EQ(s.ms_per_minute, 0u);
    }
    // Far later than the pause, so any paused time counted by mistake would show in the minute.
    const std::uint64_t resume = kStart + 20000000;
    ASSERT_TRUE(clock.set_minute_duration(1000, resume));
    EXPECT_EQ(seen(clock, resume).minute_of_day, 630);
    EXPECT_EQ(seen(clock, resume + 2500).minute_of_day, 632);
    EXPECT_EQ(seen(clock, resume + 2500).flags & kEnvironmentClockPaused, 0);
}

// A new duration starts counting from the current whole minute at the moment of the change. The
// 750 ms already run are lost, so minute 486 comes a full 2000 ms later, and 1999 of 2000 ms show
// as 999 thousandths.
TEST(WorldEnvironmentClock, NewMinuteDurationDropsTheRunningMinutesPart) {
    WorldEnvironmentClock clock = clock_at(0, 8, 0, 1000);
    const std::uint64_t change = kStart + 5750;  // 750 ms into the sixth minute
    ASSERT_TRUE(clock.set_minute_duration(2000, change));
    WorldEnvironmentSnapshot s = seen(clock, change);
    EXPECT_EQ(s.minute_of_day, 485);
    EXPECT_EQ(s.progress, 0);
    s = seen(clock, change + 1999);
    EXPECT_EQ(s.minute_of_day, 485);
    EXPECT_EQ(s.progress, 999);
    EXPECT_EQ(seen(clock, change + 2000).minute_of_day, 486);

    // A refused duration must change neither the revision nor the rate; 3600000 is the largest one
    // accepted.
    const std::uint32_t revision = clock.revision();
    EXPECT_FALSE(clock.set_minute_duration(3600001, change + 3000));
    EXPECT_EQ(clock.revision(), revision);
    EXPECT_EQ(seen(clock, change + 3000).ms_per_minute, 2000u);
    EXPECT_TRUE(clock.set_minute_duration(3600000, change + 3000));
}

// An accepted time starts a fresh minute, with progress 0, and raises the revision to 2. A refused
// one leaves the clock running untouched.
TEST(WorldEnvironmentClock, SetTimeChecksRangeAndRestartsTheMinute) {
    struct Case {
        std::uint32_t day;
        std::uint16_t hour, minute;
        bool ok;
    };
    const Case cases[] = {
        {1000000, 23, 59, true}, {0, 0, 0, true},   {1000001, 0, 0, false},
        {0, 24, 0, false},       {0, 0, 60, false}, {0, 65535, 0, false},
    };
    for (const Case& c : cases) {
        WorldEnvironmentClock clock = clock_at(4, 8, 0, 1000);
        const std::uint64_t at = kStart + 12345;
        // Read at the same instant as the later snapshot: 12345 ms after 08:00 is minute 492 with
        // progress 345, which a refused call must preserve.
        const WorldEnvironmentSnapshot before = seen(clock, at);
        EXPECT_EQ(clock.set_time(c.day, c.hour, c.minute, at), c.ok) << c.day << " " << c.hour << ":" << c.minute;
        const WorldEnvironmentSnapshot after = seen(clock, at);
        if (c.ok) {
            EXPECT_EQ(after.day, c.day);
            EXPECT_EQ(after.minute_of_day, c.hour * 60 + c.minute);
            EXPECT_EQ(after.progress, 0);
            EXPECT_EQ(after.revision, 2u);
        } else {
            EXPECT_EQ(after.day, before.day);
            EXPECT_EQ(after.minute_of_day, before.minute_of_day);
            EXPECT_EQ(after.progress, before.progress);
            EXPECT_EQ(after.revision, 1u);
        }
    }
}

// The instant flag follows the transition given: 0 sets it, 300000 clears it. Names and aliases
// ignore case, so "CLEAR" becomes sunny.
TEST(WorldEnvironmentClock, SetWeatherTakesAliasesAndSetsInstantFromTransition) {
    WorldEnvironmentClock clock = clock_at(0, 8, 0, 1000);
    const std::uint64_t at = kStart + 4200;

    ASSERT_TRUE(clock.set_weather("rain", 300000));
    WorldEnvironmentSnapshot s = seen(clock, at);
    EXPECT_EQ(s.weather, 2);
    EXPECT_EQ(s.transition_ms, 300000u);
    EXPECT_EQ(s.flags & kEnvironmentWeatherInstant, 0);
    EXPECT_EQ(s.minute_of_day, 484);  // the time is not touched
    EXPECT_EQ(s.progress, 200);

    ASSERT_TRUE(clock.set_weather("CLEAR", 0));
    s = seen(clock, at);
    EXPECT_EQ(clock.current_weather_name(), "sunny");
    EXPECT_EQ(s.flags & kEnvironmentWeatherInstant, kEnvironmentWeatherInstant);
    EXPECT_EQ(s.revision, 3u);

    // One transition above the limit, one unknown name and one empty name; all must leave revision
    // 3 and sunny in place.
    EXPECT_FALSE(clock.set_weather("rain2", 300001));
    EXPECT_FALSE(clock.set_weather("orccity_dust1", 0));
    EXPECT_FALSE(clock.set_weather("", 0));
    EXPECT_EQ(clock.revision(), 3u);
    EXPECT_EQ(clock.current_weather_name(), "sunny");
}

// After the largest 32-bit value the revision goes on at 1, skipping 0.
TEST(WorldEnvironmentClock, RevisionNeverReturnsToZero) {
    EXPECT_EQ(next_environment_revision(1), 2u);
    EXPECT_EQ(next_environment_revision(4294967294u), 4294967295u);
    EXPECT_EQ(next_environment_revision(4294967295u), 1u);
}
