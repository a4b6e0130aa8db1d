/*
 * Fills the packet that holds an actor's animation state, for a start or for a stop. Both builders
 * go through write_state, take a fresh revision from the caller's counter and set has_state. The
 * packet is also the memory between calls: a stop reads from it what the last start wrote.
 */
#include "protocol/players/ActionState.h"

namespace QELMP::Server {

namespace {

constexpr std::uint16_t kAnimationKind = 1;

void write_state(Net::ActionStatePacket& packet, std::uint32_t revision, std::uint32_t actor_id, std::uint64_t now,
                 std::uint16_t index, std::uint16_t blend_out_ms, std::uint16_t flags) {
    // The reset keeps a field that is not set below from carrying over from the previous state.
    packet = Net::ActionStatePacket{};
    packet.set(Net::ActionStatePacket::player_id, actor_id);
    packet.set(Net::ActionStatePacket::revision, revision);
    packet.set(Net::ActionStatePacket::server_time_ms, now);
    packet.set(Net::ActionStatePacket::action_kind, kAnimationKind);
    packet.set(Net::ActionStatePacket::animation_index, index);
    packet.set(Net::ActionStatePacket::blend_out_ms, blend_out_ms);
    packet.set(Net::ActionStatePacket::action_flags, flags);
}

}  // namespace

std::uint32_t next_action_revision(std::uint32_t& counter) {
    ++counter;
    // The step after 4294967295 wraps to 0 and is moved on to 1, so the result is never 0.
    if (counter == 0) counter = 1;
    return counter;
}

void build_action_start(Net::ActionStatePacket& packet, std::uint32_t& revision_counter, bool& has_state,
                        std::uint32_t actor_id, std::uint64_t now, std::uint16_t animation_index,
                        std::uint16_t blend_out_ms, bool looped) {
    const auto flags = static_cast<std::uint16_t>(kActionAlwaysSet | kActionPlaying | (looped ? kActionLooped : 0));
    write_state(packet, next_action_revision(revision_counter), actor_id, now, animation_index, blend_out_ms, flags);
    has_state = true;
}

bool build_action_state(Net::ActionStatePacket& packet, std::uint32_t& revision_counter, bool& has_state,
                        std::uint32_t actor_id, std::uint64_t now) {
    // A repeated stop leaves before the counter moves, so it uses up no revision.
    if (has_state && (packet.get(Net::ActionStatePacket::action_flags) & kActionPlaying) == 0) return false;
    // Both values must be copied out first, because write_state clears the packet they come from.
    const std::uint16_t index = has_state ? packet.get(Net::ActionStatePacket::animation_index) : 0;
    const std::uint16_t blend_out = has_state ? packet.get(Net::ActionStatePacket::blend_out_ms) : 0;
    write_state(packet, next_action_revision(revision_counter), actor_id, now, index, blend_out, kActionAlwaysSet);
    has_state = true;
    return true;
}

}  // namespace QELMP::Server
