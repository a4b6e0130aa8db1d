#pragma once
// The scripts' reads of where a player is and what the player is doing: the last movement
// snapshot the server accepted and the last interaction state the client reported. Neither looks
// at the joined flag or the peer; the Lua functions test the player first. Main thread only.
#include <cstdint>
#include <optional>

#include "protocol/players/ScriptPlayerPosition.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

// The interaction kind and state of a running action (eating, mining, sitting ...).
inline constexpr std::uint8_t kInteractionKindAction = 9;
inline constexpr std::uint8_t kInteractionStateRunning = 20;

// get_player_position_callback: empty for an unknown player, one without a snapshot, or a
// snapshot with a coordinate that is not finite.
std::optional<ScriptPlayerPosition> get_player_position(PlayerSessionMap& sessions, std::uint32_t player);

// get_player_interaction_callback: a record for every found player, active only in a running
// action interaction.
std::optional<ScriptPlayerInteraction> get_player_interaction(PlayerSessionMap& sessions, std::uint32_t player);

}  // namespace QELMP::Server
