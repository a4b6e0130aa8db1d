/*
 * Keeps the key definitions and a delivery state for each player. A player's pending set is a copy
 * of the active item codes taken on joining, so it does not follow later changes to the entries by
 * itself.
 */
#include "providers/CustomKeyCatalog.h"

namespace QELMP::CustomKeys {

bool Catalog::has_active_definitions() const {
    for (const auto& [item, entry] : entries_) {
        if (entry.active) return true;
    }
    return false;
}

std::vector<std::string> Catalog::active_item_codes() const {
    std::vector<std::string> codes;
    for (const auto& [item, entry] : entries_) {
        if (entry.active) codes.push_back(item);
    }
    return codes;
}

bool Catalog::add_player(std::uint32_t player_id, std::uint64_t epoch) {
    // A second add is refused rather than overwriting, which keeps the delivery progress already
    // recorded.
    if (player_id == 0 || epoch == 0 || players_.count(player_id) != 0 || players_.size() >= kMaxCatalogPlayers) {
        return false;
    }
    PlayerKeyState state;
    state.player_id = player_id;
    state.epoch = epoch;
    // The codes are a temporary copy, so moving them out leaves the catalog's keys intact.
    for (std::string& code : active_item_codes()) state.pending.insert(std::move(code));
    players_.emplace(player_id, std::move(state));
    return true;
}

void Catalog::remove_player(std::uint32_t player_id) { players_.erase(player_id); }

const PlayerKeyState* Catalog::find_player(std::uint32_t player_id) const {
    auto found = players_.find(player_id);
    return found == players_.end() ? nullptr : &found->second;
}

}  // namespace QELMP::CustomKeys
