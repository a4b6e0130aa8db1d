/*
 * Lists the placing resources and looks up or drops the players' delivery tables.
 */
#include "providers/WorldDoorPlacements.h"

namespace QELMP::Server {

std::vector<std::uint64_t> WorldDoorPlacements::runtime_ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(doors_.size());
    for (const auto& [runtime_id, doors] : doors_) ids.push_back(runtime_id);
    return ids;
}

// Unlike placement_queue, this creates no entry for an unknown player; null means no queue was
// ever handed out or it was removed.
const DoorPlacementQueue* DoorDeliveryTables::find_placement_queue(std::uint32_t player_id) const {
    auto found = placement_queues_.find(player_id);
    return found == placement_queues_.end() ? nullptr : &found->second;
}

void DoorDeliveryTables::remove_player(std::uint32_t player_id) {
    placement_queues_.erase(player_id);
    known_doors_.erase(player_id);
    key_rings_.erase(player_id);
}

}  // namespace QELMP::Server
