/*
 * Tracks which players' clients have confirmed the current definition of each custom key, and
 * answers ownership and possession questions from that. Adding a player marks the active
 * definitions as pending and gives the player a keyring turn. An acknowledgement then passes a
 * rate window, a strict JSON check and a comparison with what was sent before its revision is
 * stored. A player counts as having a key definition while the stored revision equals the entry's
 * current one, so a revision change withdraws it until a new acknowledgement arrives.
 */
#include "protocol/items/CustomKeyCatalog.h"

#include <algorithm>

#include <bit>

#include <nlohmann/json.hpp>

#include "core/foundation/GameMode.h"
#include "protocol/clientevents/ClientJson.h"

namespace QELMP::CustomKeys {

namespace {

constexpr std::size_t kMaxAckBytes = 512;
constexpr std::uint32_t kAcksPerWindow = 16;
constexpr std::uint64_t kAckWindowMs = 999;  // a window restarts once more than this has passed
constexpr std::uint64_t kMaxAckNumber = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr const char* kDefaultDropOwner = Server::kGameModeResource;

// The bare prefix "ck:" passes too; whether an entry exists is left to find_entry.
bool is_key_code(std::string_view item) { return item.size() >= 3 && item.substr(0, 3) == "ck:"; }

// 1 to 2^63 - 1, as an integer (never a floating-point number).
std::optional<std::uint64_t> ack_number(const nlohmann::json& value) {
    // The JSON library stores non-negative integers it parses as unsigned, so 9223372036854775807
    // is accepted here and 9223372036854775808 falls through to nullopt.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n >= 1 && n <= kMaxAckNumber) return n;
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 1) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

struct Ack {
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    std::string item;
};

std::optional<Ack> parse_ack(std::string_view text) {
    nlohmann::json document;
    // Exactly four members, together with the four lookups below, means an object with an extra
    // key is refused. {"epoch":7,"revision":2,"item":"ck:a","ok":true} passes; the same text with
    // "ok":false does not.
    if (!Net::parse_client_json(text, kMaxAckBytes, document) || !document.is_object() || document.size() != 4) {
        return std::nullopt;
    }
    const auto epoch = document.find("epoch");
    const auto revision = document.find("revision");
    const auto item = document.find("item");
    const auto ok = document.find("ok");
    if (epoch == document.end() || revision == document.end() || item == document.end() || ok == document.end()) {
        return std::nullopt;
    }
    const auto epoch_value = ack_number(*epoch);
    const auto revision_value = ack_number(*revision);
    if (!epoch_value || !revision_value || !item->is_string() || !ok->is_boolean() || !ok->get<bool>()) {
        return std::nullopt;
    }
    return Ack{*epoch_value, *revision_value, item->get<std::string>()};
}

// Counts one acknowledgement in the player's window; false when it is over the window's ceiling.
bool count_in_window(PlayerKeyState& state, std::uint64_t now_ms) {
    // With a window started at 5000, a call at 5999 still counts in it and one at 6000 opens a new
    // one. A clock that steps back also restarts the window.
    if (now_ms < state.ack_window_start || now_ms - state.ack_window_start > kAckWindowMs) {
        state.ack_window_start = now_ms;
        state.acks_in_window = 0;
    }
    const std::uint32_t before = state.acks_in_window;
    // Refused calls are counted as well, and the counter stops at its maximum because wrapping to
    // 0 would let calls through again. The 16th call sees 15 before it and passes; the 17th sees
    // 16 and fails.
    if (state.acks_in_window < std::numeric_limits<std::uint32_t>::max()) ++state.acks_in_window;
    return before < kAcksPerWindow;
}

}  // namespace

// Leaves out revision and active, so entries differing just in those are equal. Weights are
// compared by bits: 0.0 and -0.0 differ, while identical NaNs match.
bool same_definition(const Entry& a, const Entry& b) {
    return a.owner == b.owner && a.id == b.id && a.item == b.item && a.name == b.name &&
           a.description == b.description && a.model == b.model && a.wire_id == b.wire_id && a.value == b.value &&
           a.max_stack == b.max_stack &&
           std::bit_cast<std::uint32_t>(a.weight) == std::bit_cast<std::uint32_t>(b.weight);
}

bool Catalog::has_active_definitions() const {
    for (const auto& [item, entry] : entries) {
        if (entry.active) return true;
    }
    return false;
}

std::vector<std::string> Catalog::active_item_codes() const {
    std::vector<std::string> codes;
    for (const auto& [item, entry] : entries) {
        if (entry.active) codes.push_back(item);
    }
    return codes;
}

bool Catalog::add_player(std::uint32_t player_id, std::uint64_t epoch) {
    // The cast refuses 0 and values from 2^63 up, the same range ack_number refuses; a client
    // could never acknowledge such an epoch.
    if (player_id == 0 || static_cast<std::int64_t>(epoch) <= 0 || players.count(player_id) != 0 ||
        players.size() >= kMaxCatalogPlayers) {
        return false;
    }
    PlayerKeyState state;
    state.keyring_epoch = epoch;
    state.definition_epoch = epoch;
    for (std::string& code : active_item_codes()) state.pending.insert(std::move(code));
    players.emplace(player_id, std::move(state));
    // The binary search needs keyring_turns sorted by player id, and inserting at its result keeps
    // it so: 5 goes between 3 and 9.
    const auto at = std::lower_bound(keyring_turns.begin(), keyring_turns.end(), player_id,
                                     [](const KeyringTurn& turn, std::uint32_t id) { return turn.player < id; });
    keyring_turns.insert(at, KeyringTurn{player_id, 0});
    definitions_may_wait = true;
    return true;
}

void Catalog::remove_player(std::uint32_t player_id) {
    players.erase(player_id);
    std::erase_if(keyring_turns, [player_id](const KeyringTurn& turn) { return turn.player == player_id; });
}

const PlayerKeyState* Catalog::find_player(std::uint32_t player_id) const {
    const auto found = players.find(player_id);
    return found == players.end() ? nullptr : &found->second;
}

bool Catalog::accept_definition_ack(std::uint32_t player_id, std::string_view text, std::uint64_t now_ms,
                                    std::string& item) {
    const auto tracked = players.find(player_id);
    if (tracked == players.end()) return false;
    PlayerKeyState& state = tracked->second;
    // The window is charged before the text is looked at, so oversized and malformed texts use it
    // up too.
    if (!count_in_window(state, now_ms) || text.size() > kMaxAckBytes) return false;
    const std::optional<Ack> ack = parse_ack(text);
    if (!ack) return false;
    const Entry* entry = find_entry(*this, ack->item, false);
    if (entry == nullptr) return false;
    const auto acknowledged = state.acknowledged.find(entry->wire_id);
    // A repeat for the current revision returns false, so the caller sees each confirmation once.
    if (acknowledged != state.acknowledged.end() && acknowledged->second == entry->revision) return false;
    const auto sent = state.sent.find(entry->wire_id);
    // If revision 2 was sent and the entry has since moved to 3, an acknowledgement of either is
    // refused until 3 is recorded as sent.
    if (state.definition_epoch == 0 || ack->epoch != state.definition_epoch || ack->revision != entry->revision ||
        sent == state.sent.end() || sent->second != entry->revision) {
        return false;
    }
    state.acknowledged[entry->wire_id] = ack->revision;
    item = entry->item;
    return true;
}

// The pointer leads into the catalog's own entries, so don't keep it past their removal.
const Entry* find_entry(const Catalog& catalog, std::string_view item, bool include_inactive) {
    const auto found = catalog.entries.find(std::string(item));
    if (found == catalog.entries.end() || (!include_inactive && !found->second.active)) return nullptr;
    return &found->second;
}

bool player_has_custom_key(const Catalog& catalog, std::uint32_t player_id, std::string_view item) {
    const Entry* entry = find_entry(catalog, item, false);
    const PlayerKeyState* state = catalog.find_player(player_id);
    if (entry == nullptr || state == nullptr || state->definition_epoch == 0) return false;
    const auto acknowledged = state->acknowledged.find(entry->wire_id);
    return acknowledged != state->acknowledged.end() && acknowledged->second == entry->revision;
}

std::string custom_key_owner_resource(const Catalog& catalog, std::string_view item) {
    // Items without the key prefix belong to the default resource, whereas an unknown or inactive
    // key yields an empty string.
    if (!is_key_code(item)) return kDefaultDropOwner;
    const Entry* entry = find_entry(catalog, item, false);
    return entry == nullptr ? std::string() : entry->owner;
}

}  // namespace QELMP::CustomKeys
