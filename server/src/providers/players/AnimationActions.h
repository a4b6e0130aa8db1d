#pragma once
// The player actions "start_animation" and "stop_animation": they rewrite the player's action
// state, send it to the player and its viewers, and log each start, stop and refusal.
#include <cstdint>
#include <string>

#include "providers/players/PlayerActions.h"

namespace QELMP::Server {

bool start_animation_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                            const ScriptValueList& arguments);
bool stop_animation_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                           const ScriptValueList& arguments);

}  // namespace QELMP::Server
