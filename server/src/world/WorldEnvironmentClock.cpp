/*
 * Fills the clock state from the world settings, tying the starting game minute to a steady-clock
 * time.
 */
#include "world/WorldEnvironmentClock.h"

#include "core/Weather.h"

namespace QELMP::Server {

void WorldEnvironmentClock::init(const WorldConfig& world, std::uint64_t nowMs) {
    // Day 1 at 8:30 gives 1440 + 480 + 30 = 1950; widening first keeps the products in 64 bits.
    totalMinutes = static_cast<std::uint64_t>(world.day) * 1440u + static_cast<std::uint64_t>(world.hour) * 60u + world.minute;
    anchorMs = nowMs;
    msPerMinute = world.minuteDurationMs;
    weatherId = canonical_weather_name(world.weather).value_or(0);
    transitionMs = world.weatherTransitionMs;
    instantWeather = transitionMs == 0;
}

}  // namespace QELMP::Server
