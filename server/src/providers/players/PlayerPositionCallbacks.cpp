/*
 * Turns the stored movement snapshot and interaction state of a session into the plain records
 * handed to scripts. Both reads find the session by player id, copy values out and change nothing,
 * so a result stays valid after the session is gone.
 */
#include "providers/players/PlayerPositionCallbacks.h"

#include <cmath>

#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "providers/players/InteractionMontageTable.h"

namespace QELMP::Server {

namespace {

// Reported for a running action whose own code is 0.
constexpr std::uint8_t kGenericActionCode = 1;

}  // namespace

std::optional<ScriptPlayerPosition> get_player_position(PlayerSessionMap& sessions, std::uint32_t player) {
    const PlayerSession* session = sessions.find_by_player_id(player);
    if (session == nullptr || !session->has_snapshot) return std::nullopt;
    const Net::PlayerMovementPacket& snapshot = session->snapshot;
    const float x = snapshot.get(Net::PlayerMovementPacket::x), y = snapshot.get(Net::PlayerMovementPacket::y),
                z = snapshot.get(Net::PlayerMovementPacket::z);
    // One coordinate that is NaN or infinite drops the whole position, so scripts do not receive a
    // partly usable one.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return std::nullopt;
    return ScriptPlayerPosition{x, y, z, snapshot.get(Net::PlayerMovementPacket::yaw)};
}

std::optional<ScriptPlayerInteraction> get_player_interaction(PlayerSessionMap& sessions, std::uint32_t player) {
    const PlayerSession* session = sessions.find_by_player_id(player);
    if (session == nullptr) return std::nullopt;
    ScriptPlayerInteraction interaction;
    const StateImages& images = session->state_images;
    const Net::InteractionStatePacket& state = images.interaction;
    if (!images.has_interaction || state.get(Net::InteractionStatePacket::kind) != kInteractionKindAction ||
        state.get(Net::InteractionStatePacket::state) != kInteractionStateRunning) {
        // The record as constructed, with no field filled in: the player exists but runs no
        // action. An unknown player gives an empty optional instead.
        return interaction;
    }
    const std::uint8_t code = state.get(Net::InteractionStatePacket::action_code);
    // Code 0 becomes 1, and other codes pass unchanged, so an active record does not carry 0.
    interaction.actionCode = code == 0 ? kGenericActionCode : code;
    interaction.active = true;
    interaction.actionId = state.get(Net::InteractionStatePacket::sequence);
    interaction.startedAtMs = state.get(Net::InteractionStatePacket::start_time_ms);
    const std::uint32_t montage = state.get(Net::InteractionStatePacket::animation_id);
    // Montage 0 skips the table lookup and leaves the crafting station at its initial value.
    if (montage != 0) interaction.craftingStation = find_montage_station(montage);
    return interaction;
}

}  // namespace QELMP::Server
