#pragma once
// How monster state images reach the players: each viewer keeps the set of monsters streamed in
// to it, and every image sent out streams the monster in to viewers that now see it, on to those
// that keep seeing it, and out of those that no longer do. Main thread only.
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/PlayerSession.h"
#include "protocol/Packets.h"

namespace QELMP::Server {

// The scripts' nameplate of each monster that ever had its name or id visibility changed.
using MonsterNameplateTable = std::unordered_map<std::uint64_t, Net::MonsterNameplatePacket>;

struct MonsterAudience {
    PlayerSessionMap& sessions;
    const MonsterNameplateTable& nameplates;
    double sync_distance = 0.0;
};

// The viewer has a snapshot in `dimension` within the sync distance of the point.
bool viewer_sees_monster(const PlayerSession& viewer, std::uint32_t dimension, float x, float y, float z,
                         double sync_distance);

// The image a viewer gets when a monster leaves its view: present bit cleared, dead bit and the
// spawn bit kept as a destroyed monster's final image has them.
Net::MonsterStatePacket monster_stream_out_copy(const Net::MonsterStatePacket& packet);

// `dimension` is the monster's (none once it is gone); `channel` is the channel value of the send.
void broadcast_monster_state(const MonsterAudience& audience, std::optional<std::uint32_t> dimension,
                             const Net::MonsterStatePacket& packet, std::uint8_t channel);

}  // namespace QELMP::Server
