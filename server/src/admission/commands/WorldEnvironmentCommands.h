#pragma once
// The operator commands "time", "timescale" and "weather". The executor hands over the
// arguments after the command name; after a change the command broadcasts the new state at once
// and then reports the change, which the executor turns into the server event.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "admission/commands/AdminCommandResult.h"

namespace QELMP::Server {

class WorldEnvironmentClock;

struct WorldEnvironmentCommandHooks {
    std::function<void()> broadcast;  // broadcast_world_environment
    std::function<void(std::uint16_t hour, std::uint16_t minute, std::uint32_t day)> time_changed;
    std::function<void(std::uint32_t ms_per_minute)> minute_duration_changed;
    std::function<void(const std::string& previous, const std::string& current, std::uint32_t transition_ms)>
        weather_changed;
};

struct WorldEnvironmentCommandContext {
    WorldEnvironmentClock& clock;
    std::uint32_t default_transition_ms;  // world.weatherTransitionMs
    WorldEnvironmentCommandHooks hooks;   // unset hooks are skipped
};

using CommandArguments = std::vector<std::string>;

AdminCommandResult run_time_command(WorldEnvironmentCommandContext& context, const CommandArguments& arguments,
                                    std::uint64_t now_ms);
AdminCommandResult run_timescale_command(WorldEnvironmentCommandContext& context, const CommandArguments& arguments,
                                         std::uint64_t now_ms);
AdminCommandResult run_weather_command(WorldEnvironmentCommandContext& context, const CommandArguments& arguments);

}  // namespace QELMP::Server
