#pragma once
// The scripts' world clock and weather: reading the environment and changing time, minute
// duration and weather. An accepted change is broadcast at once and announced to the resources.
// Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/ScriptValue.h"
#include "world/ScriptWorldEnvironment.h"

namespace QELMP::Server {

class WorldEnvironmentClock;

struct WorldEnvironmentHooks {
    std::function<std::uint64_t()> now;                                       // steady-clock ms
    std::function<void()> broadcast;                                          // the environment broadcast
    std::function<void(const std::string&, const ScriptValueList&)> raise_event;  // a server event
};

class WorldEnvironmentCallbacks {
public:
    WorldEnvironmentCallbacks(WorldEnvironmentClock& clock, WorldEnvironmentHooks hooks)
        : clock_(clock), hooks_(std::move(hooks)) {}

    // Always present.
    std::optional<ScriptWorldEnvironment> get_world_environment() const;
    bool set_time(const std::string& resource, std::uint32_t day, std::uint16_t hour, std::uint16_t minute);
    bool set_minute_duration(const std::string& resource, std::uint32_t ms_per_minute);
    bool set_weather(const std::string& resource, const std::string& weather, std::uint32_t transition_ms);

private:
    void announce(const char* event, ScriptValueList arguments);

    WorldEnvironmentClock& clock_;
    WorldEnvironmentHooks hooks_;
};

}  // namespace QELMP::Server
