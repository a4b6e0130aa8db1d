#pragma once
// The world doors that resources placed, by the runtime id of the placing resource, and the
// per-player delivery tables of doors and keys. Doors arrive through the resources' door
// placement; admission queues the placements for a new player, the quit drops its tables.
// Main thread only.
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace QELMP::Server {

class WorldDoorPlacements {
public:
    bool any() const { return !doors_.empty(); }
    // Runtime ids of the resources that placed doors, ascending.
    std::vector<std::uint64_t> runtime_ids() const;

private:
    std::map<std::uint64_t, std::vector<std::uint64_t>> doors_;  // resource runtime id -> door ids
};

// Door placement queue of each player: the resource runtime ids whose placement document the
// player still has to receive, drained by the player upkeep.
using DoorPlacementQueue = std::set<std::uint64_t>;

class DoorDeliveryTables {
public:
    DoorPlacementQueue& placement_queue(std::uint32_t player_id) { return placement_queues_[player_id]; }
    const DoorPlacementQueue* find_placement_queue(std::uint32_t player_id) const;
    // The player's entries in all three tables.
    void remove_player(std::uint32_t player_id);

private:
    std::unordered_map<std::uint32_t, DoorPlacementQueue> placement_queues_;
    std::unordered_map<std::uint32_t, std::map<std::uint64_t, std::uint64_t>> known_doors_;  // door -> key ordinal
    std::unordered_map<std::uint32_t, std::set<std::uint32_t>> key_rings_;
};

}  // namespace QELMP::Server
