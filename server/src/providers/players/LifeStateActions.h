#pragma once
// The player actions that hurt, down, revive and kill players ("damage", "set_downed",
// "revive", "set_dead") and the scripts' read of a player's life state. The health goes through
// the stat write itself, not the scripts' progression callback, so a lethal hit dies once, with
// its attacker and cause. Refusals change, raise, send and log nothing. Main thread only.
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

struct PlayerActionServices;

bool damage_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                   const ScriptValueList& arguments);
bool set_downed_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                       const ScriptValueList& arguments);
bool revive_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                   const ScriptValueList& arguments);
bool set_dead_action(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                     const ScriptValueList& arguments);

// A copy of the first session's record (pending sessions count); NPC ids find nothing.
std::optional<Net::PlayerLifeStatePacket> get_player_life_state(PlayerSessionMap& sessions, std::uint32_t player);

}  // namespace QELMP::Server
