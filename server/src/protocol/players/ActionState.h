#pragma once
// The action state (type 63): the server's record of an animation that scripts start or stop on
// a player or an NPC. Main thread only.
#include <cstdint>

#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/PlayerRecords.h"

namespace QELMP::Server {

inline constexpr std::uint16_t kActionPlaying = 1;
inline constexpr std::uint16_t kActionLooped = 2;
inline constexpr std::uint16_t kActionAlwaysSet = 4;

// The next revision of an actor's counter: +1, skipping 0.
std::uint32_t next_action_revision(std::uint32_t& counter);
// A start: flags 5, or 7 when looped.
void build_action_start(Net::ActionStatePacket& packet, std::uint32_t& revision_counter, bool& has_state,
                        std::uint32_t actor_id, std::uint64_t now, std::uint16_t animation_index,
                        std::uint16_t blend_out_ms, bool looped);
// A stop: false, and nothing written, when the stored state is already stopped; otherwise the
// packet names what stopped (index and blend-out 0 when there was none) with flags 4.
bool build_action_state(Net::ActionStatePacket& packet, std::uint32_t& revision_counter, bool& has_state,
                        std::uint32_t actor_id, std::uint64_t now);
inline void send_action_state(ENetPeer* peer, const Net::ActionStatePacket& packet) {
    Net::send_reliable(peer, packet);
}

}  // namespace QELMP::Server
