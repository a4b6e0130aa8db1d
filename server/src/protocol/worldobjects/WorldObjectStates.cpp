/*
 * Builds an object's next state packet, keeps it as the latest one and sends that same packet to
 * the eligible sessions. The revision counter is shared by all objects, so revisions order changes
 * across the whole table, not per object.
 */
#include "protocol/worldobjects/WorldObjectStates.h"

#include "protocol/packets/PacketSend.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

namespace {

constexpr std::uint8_t kServerObjectState = 1u << 3;

}  // namespace

const Net::WorldObjectStatePacket& set_and_broadcast_world_object_state(WorldObjectStates& objects,
                                                                        PlayerSessionMap& sessions,
                                                                        std::uint32_t player, std::uint64_t time_ms,
                                                                        std::uint64_t object, std::uint8_t type,
                                                                        std::uint8_t state) {
    Net::WorldObjectStatePacket packet;
    packet.set(Net::WorldObjectStatePacket::player_id, player);
    packet.set(Net::WorldObjectStatePacket::revision, ++objects.revision);
    packet.set(Net::WorldObjectStatePacket::server_time_ms, time_ms);
    packet.set(Net::WorldObjectStatePacket::object_id, object);
    packet.set(Net::WorldObjectStatePacket::object_type, type);
    // Drops the query bit and whatever else lies above bit 1, then marks the state as the
    // server's: 7 becomes 3 | 8 = 11.
    packet.set(Net::WorldObjectStatePacket::state, static_cast<std::uint8_t>((state & 0x3u) | kServerObjectState));
    // References to unordered_map elements survive rehashing, so the returned one stays valid
    // while the entry exists.
    Net::WorldObjectStatePacket& stored = objects.states[object] = packet;
    for (const PlayerSession& session : sessions) {
        if (is_broadcast_eligible(session)) Net::send_reliable(session.peer, stored);
    }
    return stored;
}

}  // namespace QELMP::Server
