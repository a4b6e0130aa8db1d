#pragma once
// The paced world bootstrap of newly admitted players: the world object states and dropped items
// queued at admission go out a few per main-loop pass, so a large world does not flood a new
// client in one pass. Main thread only.
#include <cstddef>
#include <cstdint>

#include "protocol/items/PendingWorldItemDropTable.h"

namespace QELMP::CustomKeys {
class Catalog;
}

namespace QELMP::Server {

class PlayerSessionMap;
struct WorldObjectStates;
class WorldItemDropTable;

inline constexpr std::size_t kBootstrapPacketsPerPass = 96;

// For every joined player with a connected peer: at most 96 packets, the queued object states
// first (an id without a stored state is passed over), then the queued items (a drop with an
// open transaction, one no longer live and one the player may not see are passed over; `keys`
// tells who sees custom key items). When both queues are done, "BOOTSTRAP_PACED ..." is printed
// once and the queues are released. Without a drop table every queued item is passed over.
void run_world_bootstrap(PlayerSessionMap& sessions, const WorldObjectStates& objects, const WorldItemDropTable* drops,
                         const PendingWorldItemDropTable& pending, std::uint64_t now_ms,
                         const CustomKeys::Catalog* keys = nullptr);

}  // namespace QELMP::Server
