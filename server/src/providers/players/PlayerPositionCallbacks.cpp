#include "providers/players/PlayerPositionCallbacks.h"

#include <cmath>

#include "providers/players/InteractionMontageTable.h"

namespace QELMP::Server {

namespace {

constexpr std::uint8_t kGenericActionCode = 1;

}  // namespace

std::optional<ScriptPlayerPosition> get_player_position(PlayerSessionMap& sessions, std::uint32_t player) {
    const PlayerSession* session = sessions.find_by_player_id(player);
    if (session == nullptr || !session->has_snapshot) return std::nullopt;
    const Net::PlayerMovementPacket& snapshot = session->snapshot;
    const float x = snapshot.read<float, 23>(), y = snapshot.read<float, 27>(), z = snapshot.read<float, 31>();
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return std::nullopt;
    return ScriptPlayerPosition{x, y, z, snapshot.read<float, 39>()};
}

std::optional<ScriptPlayerInteraction> get_player_interaction(PlayerSessionMap& sessions, std::uint32_t player) {
    const PlayerSession* session = sessions.find_by_player_id(player);
    if (session == nullptr) return std::nullopt;
    ScriptPlayerInteraction interaction;
    const StateImages& images = session->state_images;
    const Net::InteractionStatePacket& state = images.interaction;
    if (!images.has_interaction || state.read<std::uint8_t, 35>() != kInteractionKindAction ||
        state.read<std::uint8_t, 36>() != kInteractionStateRunning) {
        return interaction;
    }
    const std::uint8_t code = state.read<std::uint8_t, 40>();
    interaction.actionCode = code == 0 ? kGenericActionCode : code;
    interaction.active = true;
    interaction.actionId = state.read<std::uint32_t, 11>();
    interaction.startedAtMs = state.read<std::uint64_t, 23>();
    const std::uint32_t montage = state.read<std::uint32_t, 47>();
    if (montage != 0) interaction.craftingStation = find_montage_station(montage);
    return interaction;
}

}  // namespace QELMP::Server
