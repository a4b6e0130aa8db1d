#pragma once
// The one generic player action through which every script effect on a player's client goes
// (run_player_action_callback): an action name and its argument list, judged in a fixed order
// and carried out by the row of the action table; what reaches the client leaves as the event
// "qel:playerControl:v1" of the calling resource. Refusals answer false, change nothing and log
// nothing. Main thread only; sending may run Lua handlers, so sessions are looked up again
// after a send.
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/movement/MovementIntake.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

struct LifeStateServices;

inline constexpr std::size_t kMaxQueuedPositionCommands = 8;
inline constexpr double kMaxActionCoordinate = 1000000.0;  // script units
inline constexpr float kEngineUnitsPerScriptUnit = 100.0f;

struct PlayerActionServices {
    PlayerSessionMap& sessions;
    // ResourceManager::trigger_client_event: (resource, player, event, arguments) -> delivered.
    std::function<bool(const std::string&, std::uint32_t, const std::string&, const ScriptValueList&)>
        send_client_event;
    // The position command sender, the queued-disconnection check and the collision grid.
    const MovementContext& movement;
    std::function<std::uint64_t()> now_ms;
    // The item actions ("spawn_item", "spawn_test_item", "complete_world_item_drop").
    std::function<bool(const std::string&, std::uint32_t, const std::string&, const ScriptValueList&)> item_action = {};
    // The damage and life-state actions; without it they answer false.
    const LifeStateServices* life = nullptr;
};

bool dispatch_player_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                            const std::string& action, const ScriptValueList& arguments);

}  // namespace QELMP::Server
