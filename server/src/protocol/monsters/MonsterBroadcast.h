#pragma once
// How monster state images reach the players: each viewer keeps the set of monsters streamed in
// to it, and every image sent out streams the monster in to viewers that now see it, on to those
// that keep seeing it, and out of those that no longer do. Main thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "protocol/packets/records/MonsterRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class MonsterSystem;

// The scripts' nameplate of each monster that ever had its name or id visibility changed.
using MonsterNameplateTable = std::unordered_map<std::uint64_t, Net::MonsterNameplatePacket>;
// Flag bits of the nameplate record's `flags` (type 60).
namespace MonsterNameplate {
inline constexpr std::uint16_t kFlagShown = 0x0001;
inline constexpr std::uint16_t kFlagIdHidden = 0x0002;
}  // namespace MonsterNameplate

// The name field up to its first NUL.
std::string monster_nameplate_name(const Net::MonsterNameplatePacket& nameplate);

// Which resource spawned each monster.
using MonsterOwnerTable = std::unordered_map<std::uint64_t, std::string>;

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

// The image to one player alone, reliable on channel 1: how a refused hit tells the client the
// monster's true state.
void send_monster_state(ENetPeer* peer, const Net::MonsterStatePacket& packet);

// The nameplate to every joined, admitted viewer that has the monster streamed in.
void broadcast_monster_nameplate(PlayerSessionMap& sessions, const Net::MonsterNameplatePacket& nameplate);

// The 100 ms pass: every monster to every reachable viewer by range alone; a monster that stays
// in view gets nothing here.
void stream_monsters_to_players(const MonsterAudience& audience, const MonsterSystem& monsters);

}  // namespace QELMP::Server
