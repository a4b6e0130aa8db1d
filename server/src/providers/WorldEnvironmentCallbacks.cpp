/*
 * Scripts read and change the world's time and weather here, with WorldEnvironmentClock as the one
 * holder of the state. Each setter asks the clock first: a refusal returns false and nothing is
 * sent, while an accepted change goes through announce and then returns true.
 */
#include "providers/WorldEnvironmentCallbacks.h"

#include "core/Weather.h"
#include "world/WorldEnvironmentClock.h"

namespace QELMP::Server {

std::optional<ScriptWorldEnvironment> WorldEnvironmentCallbacks::get_world_environment() const {
    // The values are decoded from the packet the clock builds for this moment, so scripts read the
    // same fields that packet carries.
    const WorldEnvironmentSnapshot now = read_world_environment(clock_.build_packet(hooks_.now()));
    ScriptWorldEnvironment environment;
    environment.day = now.day;
    environment.hour = now.hour();
    environment.minute = now.minute();
    environment.minute_duration_ms = now.ms_per_minute;
    environment.revision = now.revision;
    environment.transition_ms = now.transition_ms;
    environment.weather = std::string(weather_name(now.weather));
    return environment;
}

void WorldEnvironmentCallbacks::announce(const char* event, ScriptValueList arguments) {
    // An empty broadcast or raise_event is skipped; now is called without such a check and must be
    // set. The broadcast runs first, before handlers of the event.
    if (hooks_.broadcast) hooks_.broadcast();
    if (hooks_.raise_event) hooks_.raise_event(event, arguments);
}

bool WorldEnvironmentCallbacks::set_time(const std::string& resource, std::uint32_t day, std::uint16_t hour,
                                         std::uint16_t minute) {
    if (!clock_.set_time(day, hour, minute, hooks_.now())) return false;
    // The event puts the day after the hour and minute, unlike the parameters.
    announce("onTimeChange", {ScriptValue::from_integer(hour), ScriptValue::from_integer(minute),
                              ScriptValue::from_integer(day), ScriptValue::from_string(resource)});
    return true;
}

bool WorldEnvironmentCallbacks::set_minute_duration(const std::string& resource, std::uint32_t ms_per_minute) {
    if (!clock_.set_minute_duration(ms_per_minute, hooks_.now())) return false;
    announce("onMinuteDurationChange",
             {ScriptValue::from_integer(ms_per_minute), ScriptValue::from_string(resource)});
    return true;
}

bool WorldEnvironmentCallbacks::set_weather(const std::string& resource, const std::string& weather,
                                            std::uint32_t transition_ms) {
    // Read before the change, or the old name would be lost. The new name is read back from the
    // clock, not taken from the argument.
    const std::string previous = clock_.current_weather_name();
    if (!clock_.set_weather(weather, transition_ms)) return false;
    announce("onWeatherChange", {ScriptValue::from_string(previous), ScriptValue::from_string(clock_.current_weather_name()),
                                 ScriptValue::from_integer(transition_ms), ScriptValue::from_string(resource)});
    return true;
}

}  // namespace QELMP::Server
