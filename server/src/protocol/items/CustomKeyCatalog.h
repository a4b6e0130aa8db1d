#pragma once
// The custom key items that resources define, and each joined player's delivery state of them.
// Definitions arrive through the resources' key registration (providers/customkeys/CustomKeyDefinition.h)
// and are never deleted during a run: a stopped resource's keys turn inactive and keep their
// codes, wire ids and places under the limits. Admission and quit only add and remove players;
// the delivery (providers/customkeys/CustomKeyDelivery.h) sends the documents. Main thread only.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::CustomKeys {

inline constexpr std::size_t kMaxCatalogPlayers = 1024;
inline constexpr std::size_t kMaxEntries = 256;
inline constexpr std::size_t kMaxEntriesPerResource = 64;
// The revision that refuses every further change.
inline constexpr std::uint64_t kFinalRevision = std::numeric_limits<std::uint64_t>::max();
inline constexpr const char* kKeyModel = "cavalorn_key";

// One key definition. The first ten fields are the definition proper; the revision and the
// active flag are the catalog's.
struct Entry {
    std::string owner;
    std::string id;
    std::string item;  // "ck:" owner ":" id; the key of the catalog
    std::string name;
    std::string description;
    std::string model = kKeyModel;
    std::uint32_t wire_id = 0;
    std::uint32_t value = 0;
    std::uint32_t max_stack = 99;
    float weight = 0.1f;
    std::uint64_t revision = 0;
    bool active = false;
};

// Texts byte for byte, numbers exactly (the weight as a 32-bit float).
bool same_definition(const Entry& a, const Entry& b);

// A door's key rule; the world doors fill the catalog's map of them.
struct DoorKeyRule {
    std::string owner;  // the resource that owns the door
    std::string key;    // item code of the required key
    bool locked = false;
};

struct PlayerKeyState {
    std::uint64_t keyring_epoch = 0;     // written into every document of the player
    std::uint64_t ack_window_start = 0;  // steady-clock ms
    std::uint32_t acks_in_window = 0;
    std::uint64_t definition_epoch = 0;                   // acknowledgements must carry it
    std::map<std::uint32_t, std::uint64_t> sent;          // wire id -> revision sent (active keys)
    std::map<std::uint32_t, std::uint64_t> acknowledged;  // wire id -> revision acknowledged
    std::set<std::string> pending;                        // item codes whose document is still to send
    std::uint64_t keyring_revision = 0;                   // keyring documents delivered
    std::uint64_t next_keyring_time = 0;                  // steady-clock ms
    std::set<std::uint32_t> last_keyring;
};

// A tracked player as the keyring round robin sees it: the id and the same next keyring time as
// its state, so a turn whose player is not due yet reads no state.
struct KeyringTurn {
    std::uint32_t player = 0;
    std::uint64_t next_keyring_time = 0;
};

class Catalog {
public:
    bool has_active_definitions() const;
    // Item codes of the active definitions, in catalog order (sorted).
    std::vector<std::string> active_item_codes() const;

    // Refused for player 0, an epoch that is not positive as a signed 64-bit number, a player
    // already present, or when 1024 players are. The new state's pending set holds every
    // active definition.
    bool add_player(std::uint32_t player_id, std::uint64_t epoch);
    void remove_player(std::uint32_t player_id);
    const PlayerKeyState* find_player(std::uint32_t player_id) const;
    std::size_t player_count() const { return players.size(); }

    // A client's "qel:customKeys:ready:v1" text. True when it acknowledges the revision sent
    // of an active key, whose item code goes to `item`; every refusal is silent and changes
    // nothing but the rate window.
    bool accept_definition_ack(std::uint32_t player_id, std::string_view text, std::uint64_t now_ms, std::string& item);

    std::map<std::string, Entry> entries;           // by item code
    std::map<std::uint32_t, std::string> wire_ids;  // wire id -> item code
    std::uint64_t revision = 0;
    std::map<std::uint64_t, DoorKeyRule> door_key_rules;  // by world door id
    std::map<std::uint32_t, PlayerKeyState> players;
    std::uint32_t keyring_cursor = 0;  // the player the keyring round robin served last
    // The players' turns in id order, kept by add_player and remove_player.
    std::vector<KeyringTurn> keyring_turns;
    // False once a delivery pass left every pending set empty; whatever fills one sets it, so
    // that an idle pass walks no player.
    bool definitions_may_wait = true;
};

// The entry of an item code; none when unknown or, unless asked for, inactive.
const Entry* find_entry(const Catalog& catalog, std::string_view item, bool include_inactive);

// Whether the player's client knows the key's current revision: the key is active, the player
// is tracked with a non-zero definition epoch and acknowledged exactly that revision. It does
// not tell whether the player holds one.
bool player_has_custom_key(const Catalog& catalog, std::uint32_t player_id, std::string_view item);

// The resource that drops of an item belong to: a key's owner while it is active (empty for an
// unknown or inactive key), "velmar_rp" for every other code.
std::string custom_key_owner_resource(const Catalog& catalog, std::string_view item);

}  // namespace QELMP::CustomKeys
