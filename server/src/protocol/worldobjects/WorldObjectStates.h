#pragma once
// The world object states that players and scripts set, kept for the run: each object's last
// state packet (type 35), the ids whose state a player or a script changed, and how many objects
// the players' requests and each resource's scripts created. Admission queues them for a new player's world bootstrap.
// Main thread only.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "protocol/packets/records/WorldObjectRecords.h"

namespace QELMP::Server {

class PlayerSessionMap;

// Objects are never removed, and a client may name any id: this bounds what clients can make the
// server keep and send every later joiner. Past it, a client's unknown id is dropped.
inline constexpr std::uint32_t kMaxClientCreatedWorldObjects = 16384;

// The same bound for each resource's scripts, which may name any id too: past it, a new id from
// that resource is refused (setWorldObjectState gives false); ids already kept stay free to set.
// The count lasts the run, as the entries do, so a restart gives no new room.
inline constexpr std::uint32_t kMaxScriptWorldObjectsPerResource = 8192;

struct WorldObjectStates {
    std::unordered_map<std::uint64_t, Net::WorldObjectStatePacket> states;
    std::unordered_set<std::uint64_t> changed_ids;
    std::uint32_t revision = 0;
    std::uint32_t client_created = 0;
    std::unordered_map<std::string, std::uint32_t> script_created;  // by resource name
};

// Stores the object's next state (revision + 1, state bits 0 and 1 plus the server's bit 3) and
// sends it reliably to every joined player with a connected peer.
const Net::WorldObjectStatePacket& set_and_broadcast_world_object_state(WorldObjectStates& objects,
                                                                        PlayerSessionMap& sessions,
                                                                        std::uint32_t player, std::uint64_t time_ms,
                                                                        std::uint64_t object, std::uint8_t type,
                                                                        std::uint8_t state);

}  // namespace QELMP::Server
