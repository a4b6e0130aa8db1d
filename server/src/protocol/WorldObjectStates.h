#pragma once
// The world object states that players and scripts set, kept for the run: each object's last
// state packet (type 35), and the ids whose state was set. Admission queues them for a new
// player's world bootstrap. Main thread only.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "protocol/Packets.h"

namespace QELMP::Server {

struct WorldObjectStates {
    std::unordered_map<std::uint64_t, Net::WorldObjectStatePacket> states;
    std::unordered_set<std::uint64_t> changed_ids;
    std::uint32_t revision = 0;
};

}  // namespace QELMP::Server
