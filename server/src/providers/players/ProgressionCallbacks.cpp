/*
 * Answers the scripts' progression reads and writes from the player sessions. Both reads share one
 * lookup that wants a stored progression, then build either the base or the effective snapshot. A
 * write goes through the shared value counter first, and the hooks follow only when it was
 * accepted.
 */
#include "providers/players/ProgressionCallbacks.h"

#include <utility>

#include "protocol/players/Progression.h"

namespace QELMP::Server {

ProgressionCallbacks::ProgressionCallbacks(PlayerSessionMap& sessions, Clock clock, std::uint32_t& value_counter)
    : sessions_(sessions), clock_(std::move(clock)), value_counter_(value_counter) {}

// The first session with the id, pending ones included.
const PlayerSession* ProgressionCallbacks::find_with_snapshot(std::uint32_t player) const {
    const PlayerSession* session = sessions_.find_by_player_id(player);
    // A session that has no progression yet gives the same null as an unknown player, so both
    // getters answer nullopt instead of a snapshot of unset values.
    return session != nullptr && session->state_images.has_progression ? session : nullptr;
}

std::optional<Net::ProgressionSnapshotPacket> ProgressionCallbacks::get_player_base_progression(
    std::uint32_t player) const {
    const PlayerSession* session = find_with_snapshot(player);
    if (session == nullptr) return std::nullopt;
    return stored_progression_snapshot(*session);
}

std::optional<Net::ProgressionSnapshotPacket> ProgressionCallbacks::get_player_progression(std::uint32_t player) const {
    const PlayerSession* session = find_with_snapshot(player);
    if (session == nullptr) return std::nullopt;
    return effective_progression_snapshot(*session);
}

bool ProgressionCallbacks::set_player_progression_value(const std::string& /*resource*/, std::uint32_t player,
                                                        Net::ProgressionValueKind kind, std::uint16_t index,
                                                        float value, bool flag) {
    // A refused write returns here, before either hook runs.
    if (!set_progression_value(sessions_, player, kind, index, flag, value_counter_, value, clock_())) return false;
    // The hooks may raise script events, so each finds the session afresh.
    if (PlayerSession* session = sessions_.find_by_player_id(player); session && hooks_.update_magic_position) {
        hooks_.update_magic_position(*session);
    }
    // Both the kind and the index must match, since a skill or guild may carry the same index
    // number as health. This runs after the magic hook, so the magic update comes before any death
    // or revive the health hook causes.
    if (kind == Net::ProgressionValueKind::stat && index == kStatHealth) {
        if (PlayerSession* session = sessions_.find_by_player_id(player); session && hooks_.health_written) {
            hooks_.health_written(*session);
        }
    }
    return true;
}

}  // namespace QELMP::Server
