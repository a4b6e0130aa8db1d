/*
 * Keeps two sets of nameplate data: each player's own state, and the overrides that resources set
 * for a viewer and target pair. A player must be registered before overrides can name it, and the
 * token from that registration must accompany each patch. apply_patch checks a change on a copy of
 * the pair and store_pair then commits it. Two indexes, by player and by resource, list the pair
 * keys so that a leaving player or a stopped resource can be cleaned up without a full scan; they
 * must change together with the pair map.
 */
#include "protocol/players/Nameplates.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/players/NameplateView.h"

namespace QELMP::Server {

// After the counter wraps, 0 is skipped. Stored states and the packets built for viewers draw from
// this one counter.
std::uint32_t NameplateStateRegistry::next_revision() {
    ++revision_;
    if (revision_ == 0) revision_ = 1;
    return revision_;
}

// A new player starts visible with no custom text. A revision is used only when the state is
// created, not on later lookups.
const Net::NameplateStatePacket& NameplateStateRegistry::ensure_player(std::uint32_t player_id) {
    auto found = states_.find(player_id);
    if (found != states_.end()) return found->second;
    Net::NameplateStatePacket state;
    state.set(Net::NameplateStatePacket::target_id, player_id);
    state.set(Net::NameplateStatePacket::revision, next_revision());
    state.set(Net::NameplateStatePacket::flags, kNameplateVisible);
    state.set(Net::NameplateStatePacket::reserved_id, -1);
    return states_.emplace(player_id, state).first->second;
}

const Net::NameplateStatePacket* NameplateStateRegistry::find(std::uint32_t player_id) const {
    auto found = states_.find(player_id);
    return found == states_.end() ? nullptr : &found->second;
}

// Replaces flags and text together. The text is not validated here, and whatever lies beyond 96
// bytes is cut off. For a player without a state two revisions pass: creation takes, say, 5 and
// the store 6.
void NameplateStateRegistry::store(std::uint32_t player_id, std::uint16_t flags, std::string_view text) {
    ensure_player(player_id);
    Net::NameplateStatePacket& state = states_.at(player_id);
    state.set(Net::NameplateStatePacket::flags, flags);
    state.set(Net::NameplateStatePacket::revision, next_revision());
    // The 97-byte area keeps a NUL after the longest text.
    std::memset(state.data() + kNameplateTextOffset, 0, Net::NameplateStatePacket::size() - kNameplateTextOffset);
    std::memcpy(state.data() + kNameplateTextOffset, text.data(), std::min(text.size(), kNameplateTextMaxBytes));
}

void NameplateStateRegistry::erase(std::uint32_t player_id) { states_.erase(player_id); }

NameplateOverrideRegistry::NameplateOverrideRegistry(const NameplateConfig& limits) : limits_(limits) {}

// Returns the token that the player's session must keep, or 0 for player id 0. Registering again
// invalidates the earlier token and drops the pairs in which the player is viewer or target.
std::uint64_t NameplateOverrideRegistry::register_player(std::uint32_t player_id) {
    if (player_id == 0) return 0;
    remove_player(player_id);
    ++last_token_;
    // 0 stays reserved for a refused registration.
    if (last_token_ == 0) last_token_ = 1;
    players_[player_id] = NameplateRegistration{player_id, last_token_};
    return last_token_;
}

// The player index holds a pair under both its ids, so this finds the pairs the player sees and
// those in which it is seen.
void NameplateOverrideRegistry::remove_player(std::uint32_t player_id) {
    if (auto found = by_player_.find(player_id); found != by_player_.end()) {
        // remove_pair edits the set being walked, so walk a copy.
        const std::vector<std::uint64_t> keys(found->second.begin(), found->second.end());
        for (const std::uint64_t key : keys) remove_pair(key);
    }
    players_.erase(player_id);
}

// Also copes with a pair that is only partly indexed, which store_pair relies on when an
// allocation fails.
void NameplateOverrideRegistry::remove_pair(std::uint64_t key) {
    auto found = pairs_.find(key);
    if (found == pairs_.end()) return;
    const NameplateOverridePair& pair = found->second;
    for (const NameplateOverrideSlot* slot : {&pair.text, &pair.visible, &pair.id_visible}) {
        // When one resource holds two slots of the pair, the second call finds the key gone and
        // does nothing.
        if (slot->present) unindex(by_resource_, slot->resource, key);
    }
    unindex_player(pair.viewer_id, key);
    unindex_player(pair.target_id, key);
    // Must come last, because `pair` refers into the erased entry.
    pairs_.erase(found);
}

namespace {

constexpr std::size_t kMaxResourceNameBytes = 128;
constexpr std::int32_t kSlotKinds = 3;

// Kinds are 0 text, 1 visible and 2 id_visible. A number outside that range would also land on the
// last slot, so apply_patch checks the range first.
NameplateOverrideSlot& slot_of(NameplateOverridePair& pair, std::int32_t kind) {
    if (kind == 0) return pair.text;
    return kind == 1 ? pair.visible : pair.id_visible;
}

bool owns_any(const NameplateOverridePair& pair, const std::string& resource) {
    for (const NameplateOverrideSlot* slot : {&pair.text, &pair.visible, &pair.id_visible}) {
        if (slot->present && slot->resource == resource) return true;
    }
    return false;
}

bool has_any(const NameplateOverridePair& pair) {
    return pair.text.present || pair.visible.present || pair.id_visible.present;
}

// A flag is compared as true or false, so a patch value of 5 equals a stored true. An unset slot
// differs from any patch, even one that matches the default look.
bool same_setting(const NameplateOverrideSlot& slot, const ScriptNameplateOverridePatch& patch) {
    if (!slot.present) return false;
    return patch.field == 0 ? slot.text == patch.text : slot.value == (patch.value != 0);
}

}  // namespace

// The first result field tells whether the patch was accepted, the second whether something
// changed. Work is done on a copy, so a refusal at any check leaves the stored pair as it was.
NameplatePatchResult NameplateOverrideRegistry::apply_patch(const std::string& resource, std::uint32_t viewer_id,
                                                            std::uint64_t viewer_token, std::uint32_t target_id,
                                                            std::uint64_t target_token,
                                                            const ScriptNameplateOverridePatch& patch,
                                                            std::uint64_t now_ms) {
    constexpr NameplatePatchResult refused{false, false};
    constexpr NameplatePatchResult unchanged{true, false};
    if (resource.empty() || resource.size() > kMaxResourceNameBytes) return refused;
    if (patch.field < 0 || patch.field >= kSlotKinds || viewer_id == target_id) return refused;
    if (!registered(viewer_id, viewer_token) || !registered(target_id, target_token)) return refused;
    // An empty text is treated as a reset, since an empty override is not a valid setting.
    const bool reset = patch.reset != 0 || (patch.field == 0 && patch.text.empty());
    if (!reset && patch.field == 0 && !valid_nameplate_text(patch.text, false)) return refused;

    const std::uint64_t key = pair_key(viewer_id, target_id);
    const auto existing = pairs_.find(key);
    const bool is_new = existing == pairs_.end();
    NameplateOverridePair pair =
        is_new ? NameplateOverridePair{viewer_id, viewer_token, target_id, target_token, {}, {}, {}} : existing->second;
    NameplateOverrideSlot& slot = slot_of(pair, patch.field);
    // The first resource to set a slot owns it: others can neither replace nor reset it until it
    // is cleared. They may still set the pair's other slots.
    if (slot.present && slot.resource != resource) return refused;
    const bool owned_before = owns_any(pair, resource);

    if (reset) {
        // Resets return or proceed without touching the limits or the rate, so a resource that has
        // used up its quota can still clear its overrides.
        if (!slot.present) return unchanged;
        slot = {};
    } else {
        // Repeating a setting costs no rate token.
        if (same_setting(slot, patch)) return unchanged;
        if (is_new && pairs_.size() >= limits_.maxPairs) return refused;
        // Only a resource that is new to this pair adds to its count. With a limit of 10 and 10
        // pairs held, it may still set a second slot on one of them.
        if (!owned_before) {
            const auto owned = by_resource_.find(resource);
            if (owned != by_resource_.end() && owned->second.size() >= limits_.maxPairsPerResource) return refused;
        }
        // Tested last, so a patch refused by an earlier check does not use up a token.
        if (!take_token(resource, now_ms)) return refused;
        slot = {resource, patch.field == 0 ? patch.text : std::string{}, patch.value != 0, true};
    }
    store_pair(resource, key, std::move(pair), is_new, owned_before);
    return {true, true};
}

void NameplateOverrideRegistry::store_pair(const std::string& resource, std::uint64_t key, NameplateOverridePair pair,
                                           bool is_new, bool owned_before) {
    // A pair with no slot left is deleted, so pairs in the map have at least one override.
    if (!has_any(pair)) {
        remove_pair(key);
        return;
    }
    if (is_new) {
        try {
            const NameplateOverridePair& stored = pairs_.emplace(key, std::move(pair)).first->second;
            by_player_[stored.viewer_id].insert(key);
            by_player_[stored.target_id].insert(key);
            by_resource_[resource].insert(key);
        } catch (const std::bad_alloc&) {
            // Undoes a half-finished insert, so that no index names a pair that was not fully
            // stored.
            remove_pair(key);
            throw;
        }
        return;
    }
    // Must be read before the pair is moved away.
    const bool owns_now = owns_any(pair, resource);
    pairs_[key] = std::move(pair);
    // The resource index lists a key once however many slots the resource holds. Clearing one of
    // two slots leaves it alone; clearing the last one removes the key while another resource
    // keeps the pair alive.
    if (!owned_before && owns_now) by_resource_[resource].insert(key);
    if (owned_before && !owns_now) unindex(by_resource_, resource, key);
}

bool NameplateOverrideRegistry::registered(std::uint32_t player_id, std::uint64_t token) const {
    if (player_id == 0) return false;
    const auto found = players_.find(player_id);
    return found != players_.end() && found->second.player_id == player_id && found->second.token == token;
}

// A token bucket per resource that starts full. At 5 mutations per second with a burst of 10, 400
// ms bring back 2 tokens, never going above 10. Fractions are kept between calls.
bool NameplateOverrideRegistry::take_token(const std::string& resource, std::uint64_t now_ms) {
    const double burst = static_cast<double>(limits_.mutationBurst);
    auto [found, created] = buckets_.try_emplace(resource, Bucket{burst, now_ms});
    Bucket& bucket = found->second;
    // If the clock is behind the last call nothing is refilled; the unsigned subtraction would
    // otherwise wrap to a huge value.
    if (!created && now_ms >= bucket.last_ms) {
        const double refill =
            static_cast<double>(limits_.mutationsPerSecond) * static_cast<double>(now_ms - bucket.last_ms) / 1000.0;
        bucket.tokens = std::min(bucket.tokens + refill, burst);
    }
    bucket.last_ms = now_ms;
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
}

// Returns the (viewer, target) pairs that lost an override, in no particular order. Slots of other
// resources stay, and their pairs with them.
std::vector<std::pair<std::uint32_t, std::uint32_t>> NameplateOverrideRegistry::remove_resource(
    const std::string& resource) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changed;
    if (auto owned = by_resource_.find(resource); owned != by_resource_.end()) {
        const std::vector<std::uint64_t> keys(owned->second.begin(), owned->second.end());
        for (const std::uint64_t key : keys) {
            const auto found = pairs_.find(key);
            if (found == pairs_.end()) continue;
            NameplateOverridePair& pair = found->second;
            changed.emplace_back(pair.viewer_id, pair.target_id);
            for (NameplateOverrideSlot* slot : {&pair.text, &pair.visible, &pair.id_visible}) {
                // With these slots already empty, remove_pair skips this resource in the index;
                // the whole index entry is dropped after the loop.
                if (slot->present && slot->resource == resource) *slot = {};
            }
            if (!has_any(pair)) remove_pair(key);
        }
    }
    by_resource_.erase(resource);
    // If the resource comes back, it starts with a full bucket.
    buckets_.erase(resource);
    return changed;
}

std::optional<NameplateRegistration> NameplateOverrideRegistry::find_player(std::uint32_t player_id) const {
    auto found = players_.find(player_id);
    if (found == players_.end()) return std::nullopt;
    return found->second;
}

// Points into the map, so the result must not be used after the pair has been removed.
const NameplateOverridePair* NameplateOverrideRegistry::find_pair(std::uint64_t key) const {
    auto found = pairs_.find(key);
    return found == pairs_.end() ? nullptr : &found->second;
}

void NameplateOverrideRegistry::unindex(std::unordered_map<std::string, std::unordered_set<std::uint64_t>>& index,
                                        const std::string& name, std::uint64_t key) {
    auto found = index.find(name);
    if (found == index.end()) return;
    found->second.erase(key);
    // Empty sets are dropped, so the index does not keep the names of resources that no longer own
    // a pair.
    if (found->second.empty()) index.erase(found);
}

void NameplateOverrideRegistry::unindex_player(std::uint32_t player_id, std::uint64_t key) {
    auto found = by_player_.find(player_id);
    if (found == by_player_.end()) return;
    found->second.erase(key);
    if (found->second.empty()) by_player_.erase(found);
}

}  // namespace QELMP::Server
