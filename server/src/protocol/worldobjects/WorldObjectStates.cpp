#include "protocol/worldobjects/WorldObjectStates.h"

#include "protocol/sessions/PlayerSession.h"
#include "protocol/packets/PacketSend.h"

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
    packet.write<std::uint32_t, 7>(player);
    packet.write<std::uint32_t, 11>(++objects.revision);
    packet.write<std::uint64_t, 15>(time_ms);
    packet.write<std::uint64_t, 23>(object);
    packet.write<std::uint8_t, 31>(type);
    packet.write<std::uint8_t, 32>(static_cast<std::uint8_t>((state & 0x3u) | kServerObjectState));
    Net::WorldObjectStatePacket& stored = objects.states[object] = packet;
    for (const PlayerSession& session : sessions) {
        if (is_broadcast_eligible(session)) Net::send_reliable(session.peer, stored);
    }
    return stored;
}

}  // namespace QELMP::Server
