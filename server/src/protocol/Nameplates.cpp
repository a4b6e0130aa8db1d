/*
 * Keeps two sets of nameplate data: one state packet per player, and overrides between a viewer
 * and a target. The override pairs are indexed both by the resource that set a slot and by player,
 * so removing a pair must clean every index along with it. Registering a player hands out a token
 * and first drops pairs left from an earlier registration.
 */
#include "protocol/Nameplates.h"

#include <vector>

namespace QELMP::Server {

// The counter is shared by all players and skips 0 when it wraps.
std::uint32_t NameplateStateRegistry::next_revision() {
    ++revision_;
    if (revision_ == 0) revision_ = 1;
    return revision_;
}

// An existing state is returned unchanged, so a repeated call uses up no revision.
const Net::NameplateStatePacket& NameplateStateRegistry::ensure_player(std::uint32_t player_id) {
    auto found = states_.find(player_id);
    if (found != states_.end()) return found->second;
    Net::NameplateStatePacket state;
    state.write<std::uint32_t, 7>(player_id);
    state.write<std::uint32_t, 11>(next_revision());
    state.write<std::uint16_t, 15>(kNameplateVisible);
    state.write<std::int32_t, 17>(-1);
    return states_.emplace(player_id, state).first->second;
}

const Net::NameplateStatePacket* NameplateStateRegistry::find(std::uint32_t player_id) const {
    auto found = states_.find(player_id);
    return found == states_.end() ? nullptr : &found->second;
}

void NameplateStateRegistry::erase(std::uint32_t player_id) { states_.erase(player_id); }

NameplateOverrideRegistry::NameplateOverrideRegistry(const NameplateConfig& limits) : limits_(limits) {}

std::uint64_t NameplateOverrideRegistry::register_player(std::uint32_t player_id) {
    if (player_id == 0) return 0;
    // This must precede the new entry, since it also erases the player's registration.
    remove_player(player_id);
    ++last_token_;
    // 0 is the result for a refused player id, so a wrapped counter restarts at 1.
    if (last_token_ == 0) last_token_ = 1;
    players_[player_id] = NameplateRegistration{player_id, last_token_};
    return last_token_;
}

void NameplateOverrideRegistry::remove_player(std::uint32_t player_id) {
    // The last remove_pair also erases the set itself through unindex_player, which is another
    // reason for the copy.
    if (auto found = by_player_.find(player_id); found != by_player_.end()) {
        // remove_pair edits the set being walked, so walk a copy.
        const std::vector<std::uint64_t> keys(found->second.begin(), found->second.end());
        for (const std::uint64_t key : keys) remove_pair(key);
    }
    players_.erase(player_id);
}

void NameplateOverrideRegistry::remove_pair(std::uint64_t key) {
    auto found = pairs_.find(key);
    if (found == pairs_.end()) return;
    const NameplateOverridePair& pair = found->second;
    // Slots sharing one resource are fine: the first unindex drops the key and the later ones find
    // nothing to do.
    for (const NameplateOverrideSlot* slot : {&pair.text, &pair.visible, &pair.id_visible}) {
        if (slot->present) unindex(by_resource_, slot->resource, key);
    }
    unindex_player(pair.viewer_id, key);
    unindex_player(pair.target_id, key);
    // Erased last, because pair refers into this entry and the unindexing above reads it.
    pairs_.erase(found);
}

std::optional<NameplateRegistration> NameplateOverrideRegistry::find_player(std::uint32_t player_id) const {
    auto found = players_.find(player_id);
    if (found == players_.end()) return std::nullopt;
    return found->second;
}

void NameplateOverrideRegistry::unindex(std::unordered_map<std::string, std::unordered_set<std::uint64_t>>& index,
                                        const std::string& name, std::uint64_t key) {
    auto found = index.find(name);
    if (found == index.end()) return;
    found->second.erase(key);
    if (found->second.empty()) index.erase(found);
}

void NameplateOverrideRegistry::unindex_player(std::uint32_t player_id, std::uint64_t key) {
    auto found = by_player_.find(player_id);
    if (found == by_player_.end()) return;
    found->second.erase(key);
    if (found->second.empty()) by_player_.erase(found);
}

}  // namespace QELMP::Server
