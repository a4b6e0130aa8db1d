#pragma once
// The scripts' world clock, weather and world objects: reading the environment and one player's
// acknowledged view of it, changing time, minute duration and weather, and setting a world
// object's state. An accepted clock or weather change is broadcast at once and announced to the
// resources; an accepted object state is stored for later players and sent to every joined one.
// Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/worldobjects/WorldObjectType.h"
#include "world/environment/ScriptWorldEnvironment.h"

namespace QELMP::Server {

class PlayerSessionMap;
class WorldEnvironmentClock;
struct WorldObjectStates;

struct WorldEnvironmentHooks {
    std::function<std::uint64_t()> now;                                           // steady-clock ms
    std::function<void()> broadcast;                                              // the environment broadcast
    std::function<void(const std::string&, const ScriptValueList&)> raise_event;  // a server event
};

class WorldEnvironmentCallbacks {
public:
    // `sync_interval_ms` is world.syncIntervalMs; `objects` is the table shared with the players'
    // world object requests.
    WorldEnvironmentCallbacks(WorldEnvironmentClock& clock, PlayerSessionMap& sessions, WorldObjectStates& objects,
                              std::uint32_t sync_interval_ms, WorldEnvironmentHooks hooks)
        : clock_(clock),
          sessions_(sessions),
          objects_(objects),
          sync_interval_ms_(sync_interval_ms),
          hooks_(std::move(hooks)) {}

    // Always present.
    std::optional<ScriptWorldEnvironment> get_world_environment() const;
    // Empty unless a joined session has that id; "pending" until its client acknowledged.
    std::optional<ScriptWorldEnvironmentSync> get_player_weather_sync(std::uint32_t player) const;
    bool set_time(const std::string& resource, std::uint32_t day, std::uint16_t hour, std::uint16_t minute);
    bool set_minute_duration(const std::string& resource, std::uint32_t ms_per_minute);
    bool set_weather(const std::string& resource, const std::string& weather, std::uint32_t transition_ms);
    // Object id not 0, kind 1..4; time 0 stands for now; a new id within the resource's
    // kMaxScriptWorldObjectsPerResource. Raises no event.
    bool set_world_object_state(const std::string& resource, std::uint64_t object, Net::WorldObjectType type,
                                bool first_flag, bool second_flag, std::uint64_t time_ms);

    // Age above which an acknowledgement counts as stale: 3 x the sync interval, at least 5000 ms.
    std::uint64_t stale_limit_ms() const;

private:
    void announce(const char* event, ScriptValueList arguments);

    WorldEnvironmentClock& clock_;
    PlayerSessionMap& sessions_;
    WorldObjectStates& objects_;
    std::uint32_t sync_interval_ms_;
    WorldEnvironmentHooks hooks_;
};

}  // namespace QELMP::Server
