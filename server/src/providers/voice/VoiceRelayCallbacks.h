#pragma once
// The voice relay's three callbacks over the session map: whether a player may still use voice,
// where a player stands for the proximity hearing rule, and where every changed voice state goes
// (to the players on the game connection, and to the scripts as the talking and voice events).
// The same entry routes a client's own voice state (type 56) into the relay. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/packets/records/VoiceRecords.h"
#include "protocol/sessions/PlayerSession.h"
#include "protocol/voice/VoicePackets.h"
#include "protocol/voice/VoiceRelay.h"

namespace QELMP::Server {

class PacketHandlerTable;

struct VoiceRelayWiring {
    PlayerSessionMap& sessions;
    // The players whose talking the scripts were told of; the session end forgets a player here.
    std::unordered_set<std::uint32_t>& talking_players;
    // Whether the player's disconnection is queued or under way.
    std::function<bool(std::uint32_t player_id)> is_disconnecting;
    std::function<void(const std::string& event, const ScriptValueList& arguments)> trigger_server_event;
};

// A joined player with a connected, admitted peer whose disconnection is not under way.
bool is_voice_player_known(const VoiceRelayWiring& wiring, std::uint32_t player_id);
// The position of a joined player's movement snapshot, with the player's dimension.
std::optional<VoicePosition> get_voice_position(PlayerSessionMap& sessions, std::uint32_t player_id);
// Sends the state reliably on channel 1 to every joined, eligible player (its owner included),
// raises "onPlayerStartTalking"/"onPlayerVoiceStart" or "onPlayerStopTalking"/"onPlayerVoiceStop"
// when the talking bit changed, then "onPlayerVoiceStateChange".
void relay_voice_state(VoiceRelayWiring& wiring, const Net::PlayerVoiceStatePacket& state);

// Installs the three callbacks into the relay (before it starts) and the type 56 handler into the
// receive path. The wiring's references must outlive the relay.
void install_voice_relay_callbacks(VoiceRelay& relay, PacketHandlerTable& receive, VoiceRelayWiring wiring);

}  // namespace QELMP::Server
