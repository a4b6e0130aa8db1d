/*
 * Turns one script event into one encoded message and sends it to a single player or to every
 * admitted peer. trigger_client_event() first diverts the mount trial to its callback, then
 * numbers, fills and encodes the message, and the player id picks between the two send helpers.
 */
#include "protocol/clientevents/ClientEventSink.h"

#include <vector>

#include "protocol/clientevents/ClientEvent.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/sessions/PlayerPredicates.h"

namespace QELMP::Server {

namespace {

bool broadcast(PlayerSessionMap& sessions, const std::vector<std::uint8_t>& bytes) {
    Net::SharedPacket packet(Net::kChannelReliable, ENET_PACKET_FLAG_RELIABLE, bytes.data(), bytes.size());
    for (PlayerSession& session : sessions) {
        if (has_admitted_peer(session)) packet.send_to(session.peer);
    }
    return true;
}

bool send_to_player(PlayerSessionMap& sessions, std::uint32_t player_id, const std::vector<std::uint8_t>& bytes) {
    PlayerSession* session = sessions.find_by_player_id(player_id);
    if (session == nullptr || !has_admitted_peer(*session)) return false;
    return Net::send_packet(session->peer, Net::kChannelReliable, ENET_PACKET_FLAG_RELIABLE, bytes.data(),
                            bytes.size());
}

}  // namespace

bool ClientEventSink::trigger_client_event(std::uint32_t player_id, const std::string& resource,
                                           const std::string& event, const ScriptValueList& arguments) {
    if (event == kMountSpawnTrialEvent) return mount_trial_ && mount_trial_(player_id, resource, arguments);
    Net::ClientEvent message;
    // The number is taken before encoding: if 42 goes to a message that fails to encode, the next
    // message carries 43.
    message.sequence = sequence_.next();
    message.flags = Net::kClientEventFlagFromServer;
    message.channel = resource;
    message.event_name = event;
    message.arguments = arguments;
    std::vector<std::uint8_t> bytes;
    if (!Net::encode_event_arguments(message, bytes)) return false;
    // Id 0 is tested before the lookup, so it never reaches the search by player id.
    if (player_id == 0) return broadcast(sessions_, bytes);
    return send_to_player(sessions_, player_id, bytes);
}

}  // namespace QELMP::Server
