#pragma once
// The paced world bootstrap of newly admitted players: the world object states and dropped items
// queued at admission go out a few per main-loop pass, so a large world does not flood a new
// client in one pass. Main thread only.
#include <cstddef>
#include <cstdint>

namespace QELMP::Server {

class PlayerSessionMap;
struct WorldObjectStates;

inline constexpr std::size_t kBootstrapPacketsPerPass = 96;

// For every joined player with a connected peer: at most 96 packets, the queued object states
// first (an id without a stored state is passed over), then the queued items. The world keeps no
// dropped items yet, so every queued item id is passed over without a packet. When both queues
// are done, "BOOTSTRAP_PACED ..." is printed once and the queues are released.
void run_world_bootstrap(PlayerSessionMap& sessions, const WorldObjectStates& objects, std::uint64_t now_ms);

}  // namespace QELMP::Server
