#include "protocol/NativeFeatureSenders.h"

#include <vector>

#include "protocol/ClientEvent.h"
#include "protocol/PacketSend.h"

namespace QELMP::Server {

bool NativeFeatureSenders::send_mount_native_state(std::uint32_t player_id, const std::string& event,
                                                   const ScriptValueList& arguments) {
    return send(mount_sequence_, kMountNativeChannel, player_id, event, arguments, Net::kChannelReliable);
}

bool NativeFeatureSenders::send_acrobatics_native_state(std::uint32_t player_id, const std::string& event,
                                                        const ScriptValueList& arguments) {
    return send(acrobatics_sequence_, kAcrobaticsNativeChannel, player_id, event, arguments, Net::kChannelReliable);
}

bool NativeFeatureSenders::send_climb_native_state(std::uint32_t player_id, const std::string& event,
                                                   const ScriptValueList& arguments) {
    return send(climb_sequence_, kClimbNativeChannel, player_id, event, arguments, Net::kChannelReliable);
}

bool NativeFeatureSenders::send_look_native_state(std::uint32_t player_id, const std::string& event,
                                                  const ScriptValueList& arguments, std::uint8_t enet_channel) {
    return send(look_sequence_, kLookNativeChannel, player_id, event, arguments, enet_channel);
}

bool NativeFeatureSenders::send(std::uint32_t& counter, const char* channel, std::uint32_t player_id,
                                const std::string& event, const ScriptValueList& arguments,
                                std::uint8_t enet_channel) {
    PlayerSession* session = sessions_.find_by_player_id(player_id);
    if (session == nullptr || !is_broadcast_eligible(*session)) return false;
    Net::ClientEvent message;
    message.sequence = ++counter;
    message.flags = Net::kClientEventFlagFromServer;
    message.channel = channel;
    message.event_name = event;
    message.arguments = arguments;
    std::vector<std::uint8_t> bytes;
    if (!Net::encode_event_arguments(message, bytes)) return false;
    const std::uint32_t flags = enet_channel == Net::kChannelReliable ? ENET_PACKET_FLAG_RELIABLE : 0;
    return Net::send_packet(session->peer, enet_channel, flags, bytes.data(), bytes.size());
}

}  // namespace QELMP::Server
