/*
 * Sends named feature events with script arguments to one player's client. The public senders look
 * up the receiver, take a sequence number and pass both to send, which encodes the event and
 * queues it on the player's peer. Mount events draw from the shared client event counter, while
 * acrobatics, climb and look each advance their own.
 */
#include "protocol/NativeFeatureSenders.h"

#include <vector>

#include "protocol/ClientEvent.h"
#include "protocol/PacketSend.h"

namespace QELMP::Server {

bool NativeFeatureSenders::send_mount_native_state(std::uint32_t player_id, const std::string& event,
                                                   const ScriptValueList& arguments) {
    PlayerSession* session = receiver(player_id);
    // The && stops before next() when there is no receiver, so an unreachable player uses up no
    // sequence number; the other senders rely on the same order.
    return session != nullptr && send(*session, client_events_.next(), kMountNativeChannel, event, arguments,
                                      Net::kChannelReliable);
}

bool NativeFeatureSenders::send_acrobatics_native_state(std::uint32_t player_id, const std::string& event,
                                                        const ScriptValueList& arguments) {
    PlayerSession* session = receiver(player_id);
    return session != nullptr && send(*session, ++acrobatics_sequence_, kAcrobaticsNativeChannel, event, arguments,
                                      Net::kChannelReliable);
}

bool NativeFeatureSenders::send_climb_native_state(std::uint32_t player_id, const std::string& event,
                                                   const ScriptValueList& arguments) {
    PlayerSession* session = receiver(player_id);
    return session != nullptr &&
           send(*session, ++climb_sequence_, kClimbNativeChannel, event, arguments, Net::kChannelReliable);
}

// The caller picks the ENet channel here, and send derives the delivery mode from it.
bool NativeFeatureSenders::send_look_native_state(std::uint32_t player_id, const std::string& event,
                                                  const ScriptValueList& arguments, std::uint8_t enet_channel) {
    PlayerSession* session = receiver(player_id);
    return session != nullptr && send(*session, ++look_sequence_, kLookNativeChannel, event, arguments, enet_channel);
}

// Null covers both an unknown player and a session that may not receive broadcasts yet.
PlayerSession* NativeFeatureSenders::receiver(std::uint32_t player_id) {
    PlayerSession* session = sessions_.find_by_player_id(player_id);
    return session != nullptr && is_broadcast_eligible(*session) ? session : nullptr;
}

bool NativeFeatureSenders::send(PlayerSession& session, std::uint32_t sequence, const char* channel,
                                const std::string& event, const ScriptValueList& arguments,
                                std::uint8_t enet_channel) {
    Net::ClientEvent message;
    message.sequence = sequence;
    message.flags = Net::kClientEventFlagFromServer;
    message.channel = channel;
    message.event_name = event;
    message.arguments = arguments;
    std::vector<std::uint8_t> bytes;
    // A failed encoding sends nothing, but the sequence number is already spent, so clients can
    // see a gap.
    if (!Net::encode_event_arguments(message, bytes)) return false;
    // Without the reliable flag ENet may drop the packet and does not resend it.
    const std::uint32_t flags = enet_channel == Net::kChannelReliable ? ENET_PACKET_FLAG_RELIABLE : 0;
    return Net::send_packet(session.peer, enet_channel, flags, bytes.data(), bytes.size());
}

}  // namespace QELMP::Server
