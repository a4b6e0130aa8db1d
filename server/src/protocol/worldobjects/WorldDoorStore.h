#pragma once
// The doors that resources place in the world: each resource hands in the whole list of its doors
// as one JSON document, and every door lives in the store under a 64-bit runtime id that the
// mechanism store knows it by. A door whose spec is unchanged keeps its id through a new list; a
// moved, turned or re-modelled one gets a new id, never a used one. Beside the store, the
// per-player delivery tables: the doors whose placement a player still has to receive, and the
// doors it was sent with the key it was sent for. Main thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/worldobjects/MechanismStore.h"

namespace QELMP::Server {

inline constexpr std::size_t kMaxWorldDoors = 4096;
inline constexpr std::size_t kMaxDoorListBytes = 512000;
inline constexpr std::size_t kMaxDoorListElements = 1024;
// At or past this the counter could run into the top of the id range.
inline constexpr std::uint64_t kLastWorldDoorIdStart = 18446744073709547520ull;  // 2^64 - 4096

// One door as a resource describes it; positions in script units.
struct WorldDoorSpec {
    std::string id;
    std::string prefab;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double yaw = 0.0;

    bool operator==(const WorldDoorSpec&) const = default;
};

// One placed door. The placement's path views point into this record, which never moves while
// it is in the store.
struct WorldDoor {
    std::uint64_t runtime_id = 0;
    std::string owner;
    WorldDoorSpec spec;
    std::u32string actor_path;
    std::u32string class_path;
    MechanismReplication::Placement placement;
};

// The door prefabs, in table order.
std::span<const std::string_view> door_prefab_names();
// The prefab's engine class path in lower case; none for a name that is no door prefab.
std::optional<std::u32string> door_class_path(std::string_view prefab);

class WorldDoorStore {
public:
    WorldDoorStore() = default;
    WorldDoorStore(const WorldDoorStore&) = delete;
    WorldDoorStore& operator=(const WorldDoorStore&) = delete;

    bool any() const { return !doors_.empty(); }
    std::size_t size() const { return doors_.size(); }
    std::vector<std::uint64_t> runtime_ids() const;
    const WorldDoor* find(std::uint64_t runtime_id) const;
    // The owner's door whose spec id is the text.
    const WorldDoor* find_owned(std::string_view owner, std::string_view id) const;
    // The owner's doors in ascending runtime id order.
    std::vector<const WorldDoor*> owned(std::string_view owner) const;
    std::uint64_t next_runtime_id() const { return next_runtime_id_; }

private:
    friend bool replace_owner_doors(WorldDoorStore&, const std::string&, const std::string&, bool,
                                    std::vector<std::uint64_t>&, std::vector<std::uint64_t>&, std::string&);
    std::uint64_t take_runtime_id();

    std::map<std::uint64_t, WorldDoor> doors_;
    std::uint64_t next_runtime_id_ = 1;
};

// The reason is "invalid-door-list" on every refusal and empty on success.
bool parse_door_list(std::string_view text, std::vector<WorldDoorSpec>& specs, std::string& reason);
bool parse_door_record(const nlohmann::json& element, WorldDoorSpec& spec);
// {"id","prefab","x","y","yaw","z"}, numbers with fraction.
nlohmann::json door_to_json(const WorldDoorSpec& spec);

// Replaces the owner's doors by the list. A refused owner name fails with an empty reason; every
// failure leaves the store as it was, and so does validation alone.
bool replace_owner_doors(WorldDoorStore& store, const std::string& owner, const std::string& text, bool validate_only,
                         std::vector<std::uint64_t>& removed, std::vector<std::uint64_t>& added, std::string& reason);

// The doors whose placement a player still has to receive, smallest runtime id first.
using DoorPlacementQueue = std::set<std::uint64_t>;

class DoorDeliveryTables {
public:
    // A queue handed out may be filled: the pump looks at the queues again.
    DoorPlacementQueue& placement_queue(std::uint32_t player_id) {
        placements_may_wait_ = true;
        return placement_queues_[player_id];
    }
    const DoorPlacementQueue* find_placement_queue(std::uint32_t player_id) const;
    // Every player's queue, for the pump.
    std::unordered_map<std::uint32_t, DoorPlacementQueue>& placement_queues() { return placement_queues_; }
    // False once the pump found every queue empty and no queue was handed out since, so that an
    // idle pump touches no session.
    bool placements_may_wait() const { return placements_may_wait_; }
    void pump_finished();
    // The doors a player was sent, with the wire id of the key each was sent for.
    std::map<std::uint64_t, std::uint32_t>& known_doors(std::uint32_t player_id) { return known_doors_[player_id]; }
    // The player's entries in both tables.
    void remove_player(std::uint32_t player_id);

private:
    std::unordered_map<std::uint32_t, DoorPlacementQueue> placement_queues_;
    std::unordered_map<std::uint32_t, std::map<std::uint64_t, std::uint32_t>> known_doors_;
    bool placements_may_wait_ = true;
};

}  // namespace QELMP::Server
