/*
 * Keeps script values per player under "owner.key" and keeps three tallies beside them: keys per
 * owner on a player, keys per owner overall, and value bytes per owner. set checks its limits
 * against those tallies and reports a changed value through `change`. Removal by nil, by
 * forget_player or by release_owner must lower the same tallies, or an owner would be refused for
 * data that is gone. Empty maps and zero tallies are erased, so neither players nor owners leave
 * remains.
 */
#include "resources/PlayerDataStore.h"

#include <algorithm>
#include <iterator>

namespace QELMP::Server {

namespace {

// What a value holds, roughly: its string bytes and a slot per table entry and scalar.
std::size_t value_bytes(const ScriptValue& value) {
    // A nested table adds its own slot and contents: {a = 1} counts 16 for the table, 17 for the
    // key "a" and 16 for the number, 49 in all.
    constexpr std::size_t kSlotBytes = 16;
    if (const std::string* text = value.if_string()) return kSlotBytes + text->size();
    if (!value.is_table()) return kSlotBytes;
    std::size_t bytes = kSlotBytes;
    for (const auto& [key, entry] : value.as_table().entries) bytes += value_bytes(key) + value_bytes(entry);
    return bytes;
}

}  // namespace

void PlayerDataStore::add_bytes(const std::string& owner, std::size_t bytes, bool add) {
    std::size_t& held = bytes_[owner];
    // Subtraction stops at zero, since the unsigned total would otherwise wrap to a huge number
    // and block the owner.
    held = add ? held + bytes : held - std::min(held, bytes);
    if (held == 0) bytes_.erase(owner);
}

void PlayerDataStore::count(const std::string& owner, std::uint32_t player, int step) {
    std::size_t& on_player = per_player_[{owner, player}];
    std::size_t& on_resource = per_resource_[owner];
    if (step > 0) {
        ++on_player;
        ++on_resource;
    } else {
        on_player -= std::min<std::size_t>(on_player, 1);
        on_resource -= std::min<std::size_t>(on_resource, 1);
    }
    // The lookups above create missing tallies, so zeros are erased here; the references must not
    // be used afterwards.
    if (on_player == 0) per_player_.erase({owner, player});
    if (on_resource == 0) per_resource_.erase(owner);
}

std::string PlayerDataStore::set(const std::string& owner, std::uint32_t player, const std::string& key,
                                 const ScriptValue& value, std::optional<PlayerDataChange>& change) {
    change.reset();
    if (key.empty() || key.size() > kPlayerDataLimits.key_bytes || key.find('.') != std::string::npos) {
        return "key must be 1 to " + std::to_string(kPlayerDataLimits.key_bytes) + " bytes without a dot";
    }
    const std::string whole = owner + "." + key;
    // This creates an empty map for a new player, which is why the paths below that store nothing
    // erase it again.
    std::map<std::string, Entry>& data = players_[player];
    const auto found = data.find(whole);
    if (value.is_nil()) {
        if (found == data.end()) {
            if (data.empty()) players_.erase(player);
            return {};
        }
        // The size must be taken before the next line moves the value out.
        add_bytes(owner, value_bytes(found->second.value), false);
        change = PlayerDataChange{player, whole, std::move(found->second.value), ScriptValue::nil()};
        data.erase(found);
        count(owner, player, -1);
        if (data.empty()) players_.erase(player);
        return {};
    }
    const std::size_t bytes = value_bytes(value);
    const auto held = bytes_.find(owner);
    const std::size_t held_bytes = held != bytes_.end() ? held->second : 0;
    const std::size_t replaced = found != data.end() ? value_bytes(found->second.value) : 0;
    // The replaced value's bytes are credited first: 8388600 held, 40 replaced and 48 new give
    // exactly 8388608, which still fits.
    if (held_bytes - replaced + bytes > kPlayerDataLimits.bytes_per_resource) {
        if (data.empty()) players_.erase(player);
        return "too much data for this resource";
    }
    // Overwriting leaves the key counts alone, so it works even at the key limits; an equal value
    // yields no change.
    if (found != data.end()) {
        if (!(found->second.value == value)) {
            change = PlayerDataChange{player, whole, found->second.value, value};
            found->second.value = value;
            add_bytes(owner, replaced, false);
            add_bytes(owner, bytes, true);
        }
        return {};
    }
    const auto on_player = per_player_.find({owner, player});
    if (on_player != per_player_.end() && on_player->second >= kPlayerDataLimits.keys_per_player) {
        if (data.empty()) players_.erase(player);
        return "too many keys on this player";
    }
    const auto on_resource = per_resource_.find(owner);
    if (on_resource != per_resource_.end() && on_resource->second >= kPlayerDataLimits.keys_per_resource) {
        if (data.empty()) players_.erase(player);
        return "too many keys for this resource";
    }
    data.emplace(whole, Entry{owner, value});
    count(owner, player, 1);
    add_bytes(owner, bytes, true);
    change = PlayerDataChange{player, whole, ScriptValue::nil(), value};
    return {};
}

// The pointer leads into the store, so it holds only until that key is overwritten or removed.
const ScriptValue* PlayerDataStore::get(std::uint32_t player, const std::string& whole_key) const {
    const auto on_player = players_.find(player);
    if (on_player == players_.end()) return nullptr;
    const auto found = on_player->second.find(whole_key);
    return found != on_player->second.end() ? &found->second.value : nullptr;
}

void PlayerDataStore::forget_player(std::uint32_t player) {
    const auto on_player = players_.find(player);
    if (on_player == players_.end()) return;
    for (const auto& [key, entry] : on_player->second) {
        // Keys of several owners may lie on one player, so each entry is taken off its own owner's
        // tallies.
        count(entry.owner, player, -1);
        add_bytes(entry.owner, value_bytes(entry.value), false);
    }
    players_.erase(on_player);
}

std::vector<PlayerDataChange> PlayerDataStore::release_owner(const std::string& owner) {
    std::vector<PlayerDataChange> removed;
    for (auto player = players_.begin(); player != players_.end();) {
        std::map<std::string, Entry>& data = player->second;
        for (auto entry = data.begin(); entry != data.end();) {
            if (entry->second.owner != owner) {
                ++entry;
                continue;
            }
            removed.push_back(PlayerDataChange{player->first, entry->first, std::move(entry->second.value), {}});
            entry = data.erase(entry);
        }
        // All of the owner's keys on this player are gone, so its tally is dropped whole.
        per_player_.erase({owner, player->first});
        player = data.empty() ? players_.erase(player) : std::next(player);
    }
    per_resource_.erase(owner);
    bytes_.erase(owner);
    return removed;
}

}  // namespace QELMP::Server
