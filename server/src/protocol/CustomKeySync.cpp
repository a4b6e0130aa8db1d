/*
 * Gives each registered player a sequence number one higher than the last and keeps it with the
 * player's sorted definition ids. Removing a player does not free its number, so registering again
 * yields a new one. A refusal changes nothing and uses up no number.
 */
#include "protocol/CustomKeySync.h"

#include <algorithm>
#include <limits>

namespace QELMP::Server {

KeySyncRegistration CustomKeySyncRegistry::register_player_for_key_sync(
    std::uint32_t player_id, std::vector<std::string> current_definition_ids) {
    if (!can_register(player_id)) return {};
    KeySyncRegistration registration;
    registration.sequence = ++last_sequence_;
    std::sort(current_definition_ids.begin(), current_definition_ids.end());
    registration.definition_ids = std::move(current_definition_ids);
    players_.emplace(player_id, registration);
    return registration;
}

bool CustomKeySyncRegistry::can_register(std::uint32_t player_id) const {
    // The last test keeps the counter from wrapping to 0, which means refused.
    return player_id != 0 && players_.count(player_id) == 0 && players_.size() < kMaxKeySyncPlayers &&
           last_sequence_ != std::numeric_limits<std::uint64_t>::max();
}

void CustomKeySyncRegistry::remove_player(std::uint32_t player_id) { players_.erase(player_id); }

const KeySyncRegistration* CustomKeySyncRegistry::find(std::uint32_t player_id) const {
    auto found = players_.find(player_id);
    return found == players_.end() ? nullptr : &found->second;
}

}  // namespace QELMP::Server
