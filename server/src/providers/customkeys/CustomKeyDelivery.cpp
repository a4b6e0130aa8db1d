/*
 * Builds the JSON documents for definitions and keyrings and decides when each player gets one.
 * Definitions are drained from the players' pending sets, with definitions_may_wait as the flag
 * that skips idle passes. Keyrings come from counting items, so they are rate limited and compared
 * with the last one sent. Both pumps record a document as sent only after the sender reports
 * success.
 */
#include "providers/customkeys/CustomKeyDelivery.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "protocol/items/CustomKeyCatalog.h"

namespace QELMP::CustomKeys {

namespace {

constexpr std::uint64_t kFinalKeyringRevision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The turn of the tracked player after the cursor, or of the first one.
KeyringTurn& next_turn(Catalog& catalog) {
    std::vector<KeyringTurn>& turns = catalog.keyring_turns;
    // The turns have to be sorted by player id and must not be empty. With players 2, 5 and 9, a
    // cursor of 5 gives 9 and a cursor of 9 wraps to 2; the cursor's own player may have left
    // meanwhile.
    const auto next = std::upper_bound(turns.begin(), turns.end(), catalog.keyring_cursor,
                                       [](std::uint32_t id, const KeyringTurn& turn) { return id < turn.player; });
    return next != turns.end() ? *next : turns.front();
}

// The turns again from the players, should the map have been changed around add_player and
// remove_player.
void check_turns(Catalog& catalog) {
    if (catalog.keyring_turns.size() == catalog.players.size()) return;
    catalog.keyring_turns.clear();
    for (const auto& [player, state] : catalog.players) {
        catalog.keyring_turns.push_back({player, state.next_keyring_time});
    }
}

std::set<std::uint32_t> held_keys(const Catalog& catalog, std::uint32_t player, const KeyItemCounter& count) {
    std::set<std::uint32_t> keys;
    for (const auto& [item, entry] : catalog.entries) {
        if (entry.active && count(player, item) >= 1) keys.insert(entry.wire_id);
    }
    return keys;
}

void serve_keyring(const Catalog& catalog, std::uint32_t player, PlayerKeyState& state, std::uint64_t now_ms,
                   const KeyItemCounter& count, const KeyringSender& send) {
    if (now_ms < state.next_keyring_time) return;
    // Moved on before the send, so a failed or unneeded one also waits: a try at 5000 ms makes the
    // next one due at 5100.
    state.next_keyring_time = now_ms + kKeyringIntervalMs;
    std::set<std::uint32_t> keys = held_keys(catalog, player, count);
    // Revision 0 means nothing was sent yet, so a player without keys still gets one empty
    // keyring.
    if (state.keyring_revision > 0 && keys == state.last_keyring) return;
    if (state.keyring_revision >= kFinalKeyringRevision) return;
    // A failed send leaves both the last keyring and the revision alone, so the next try carries
    // the same revision number.
    if (!send(player, build_keyring_document(state.keyring_epoch, keys, state.keyring_revision + 1))) return;
    state.last_keyring = std::move(keys);
    ++state.keyring_revision;
}

}  // namespace

std::string build_key_definition_document(const Entry& entry, std::uint64_t epoch) {
    // Plain json keeps its members sorted by name, which is the order the document needs.
    nlohmann::json options = {
        {"description", entry.description},
        {"maxStack", entry.max_stack},
        {"model", entry.model},
        {"name", entry.name},
        {"value", entry.value},
        {"weight", static_cast<double>(entry.weight)},
    };
    const nlohmann::json document = {
        {"active", entry.active},
        {"epoch", epoch},
        {"id", entry.id},
        {"options", std::move(options)},
        {"owner", entry.owner},
        {"revision", entry.revision},
        {"schema", 1},
    };
    return document.dump();
}

std::string build_keyring_document(std::uint64_t epoch, const std::set<std::uint32_t>& keys, std::uint64_t revision) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::uint32_t key : keys) list.push_back(key);
    const nlohmann::json document = {{"epoch", epoch}, {"keys", std::move(list)}, {"revision", revision}};
    return document.dump();
}

void deliver_pending_key_definitions(Catalog& catalog, const DefinitionSender& send) {
    if (!catalog.definitions_may_wait) return;
    // Cleared first and set again below when a player still has codes left: with 10 pending codes,
    // passes send 4, 4 and 2, and the third leaves it cleared.
    catalog.definitions_may_wait = false;
    for (auto& [player, state] : catalog.players) {
        for (std::size_t handled = 0; handled < kDefinitionsPerPlayerPass && !state.pending.empty(); ++handled) {
            const auto first = state.pending.begin();
            if (const Entry* entry = find_entry(catalog, *first, true)) {
                // `first` is used again after the send, so the sender must not remove this code
                // from the pending set.
                if (!send(player, *entry, state.keyring_epoch)) break;
                if (entry->active) state.sent[entry->wire_id] = entry->revision;
            }
            state.pending.erase(first);
        }
        if (!state.pending.empty()) catalog.definitions_may_wait = true;
    }
}

void send_custom_key_lists(Catalog& catalog, std::uint64_t now_ms, const KeyItemCounter& count,
                           const KeyringSender& send) {
    const std::size_t turns = std::min(catalog.players.size(), kKeyringPlayersPerPass);
    if (turns == 0) return;
    check_turns(catalog);
    for (std::size_t turn = 0; turn < turns; ++turn) {
        KeyringTurn& chosen = next_turn(catalog);
        // The cursor moves before the due check, so a player who is not due yet uses up a turn and
        // cannot hold back the others.
        catalog.keyring_cursor = chosen.player;
        if (now_ms < chosen.next_keyring_time) continue;
        const auto tracked = catalog.players.find(chosen.player);
        if (tracked == catalog.players.end()) continue;
        serve_keyring(catalog, chosen.player, tracked->second, now_ms, count, send);
        // The turn holds a copy of the player's due time, which lets the check above skip the
        // player lookup.
        chosen.next_keyring_time = tracked->second.next_keyring_time;
    }
}

}  // namespace QELMP::CustomKeys
