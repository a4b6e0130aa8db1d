#pragma once
// Data that resources keep on players for each other to read: each resource writes only the
// keys of its own namespace ("resource.key"), any resource reads every key. A player's data
// goes when the player quits, a resource's keys when it stops. Bounded per player and resource
// and in size, with the reason of each refusal. Main thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"
#include "scripting/runtime/ScriptValueCopy.h"

namespace QELMP::Server {

// Raised in every resource for each change: (player, whole key, old value, new value).
inline constexpr const char* kPlayerDataChangeEvent = "onPlayerDataChange";

struct PlayerDataLimits {
    std::size_t key_bytes;           // longest key within a namespace
    std::size_t keys_per_player;     // keys one resource keeps on one player
    std::size_t keys_per_resource;   // keys one resource keeps on all players together
    std::size_t bytes_per_resource;  // what those values hold together, roughly
    ValueCopyLimits value;           // one value, as it is copied out of the writer's state
};

// The one place of the shared data's bounds.
inline constexpr PlayerDataLimits kPlayerDataLimits{64, 64, 16384, 8388608, ValueCopyLimits{65536, 16, 1024}};

// One change, for its event.
struct PlayerDataChange {
    std::uint32_t player = 0;
    std::string key;  // whole: "resource.key"
    ScriptValue old_value;
    ScriptValue new_value;
};

class PlayerDataStore {
public:
    // Sets (nil: removes) owner.key on player. Empty on success, else the refusal. `change` is
    // set when the value differs from the one before.
    std::string set(const std::string& owner, std::uint32_t player, const std::string& key, const ScriptValue& value,
                    std::optional<PlayerDataChange>& change);
    // The value under a whole key, or null.
    const ScriptValue* get(std::uint32_t player, const std::string& whole_key) const;
    // A player who quit: everything on them goes, without events.
    void forget_player(std::uint32_t player);
    // A resource that stopped: its keys go; the removals, for their events.
    std::vector<PlayerDataChange> release_owner(const std::string& owner);

private:
    struct Entry {
        std::string owner;
        ScriptValue value;
    };
    void count(const std::string& owner, std::uint32_t player, int step);
    void add_bytes(const std::string& owner, std::size_t bytes, bool add);

    std::map<std::uint32_t, std::map<std::string, Entry>> players_;
    std::map<std::pair<std::string, std::uint32_t>, std::size_t> per_player_;  // (owner, player) -> keys
    std::map<std::string, std::size_t> per_resource_;                          // owner -> keys
    std::map<std::string, std::size_t> bytes_;                                 // owner -> value bytes
};

}  // namespace QELMP::Server
