/*
 * Connects the voice relay to the sessions, the clients and the scripts. The relay asks through
 * two callbacks whether a player is known and where the player stands, and passes changed states
 * to a sink. The sink sends the state to the eligible players, then updates the set of talking
 * players, then raises the script events. States from clients take the opposite way, from the
 * packet handler into the relay.
 */
#include "providers/voice/VoiceRelayCallbacks.h"

#include <memory>

#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/MovementRecords.h"

namespace QELMP::Server {

namespace {

const PlayerSession* joined_session(PlayerSessionMap& sessions, std::uint32_t player_id) {
    const PlayerSession* session = sessions.find_by_player_id(player_id);
    return session != nullptr && session->joined ? session : nullptr;
}

// Without a trigger function the event is dropped, so the relay also works with no script side
// wired.
void raise(VoiceRelayWiring& wiring, const char* event, const ScriptValueList& arguments) {
    if (wiring.trigger_server_event) wiring.trigger_server_event(event, arguments);
}

// Keeps the set of talking players in step with the state's talking bit and tells the scripts of
// a change.
void announce_talking(VoiceRelayWiring& wiring, std::uint32_t player_id, bool talking) {
    // The set holds what the scripts were last told. A state that changes only the range while the
    // player keeps talking finds talking equal to known and raises no talking event.
    const bool known = wiring.talking_players.count(player_id) != 0;
    if (talking == known) return;
    const ScriptValueList player{ScriptValue::from_integer(player_id)};
    if (talking) {
        // The set changes before the events are raised, so a state relayed from inside a handler
        // is compared with the new value and does not announce the same start twice.
        wiring.talking_players.insert(player_id);
        raise(wiring, "onPlayerStartTalking", player);
        raise(wiring, "onPlayerVoiceStart", player);
    } else {
        wiring.talking_players.erase(player_id);
        raise(wiring, "onPlayerStopTalking", player);
        raise(wiring, "onPlayerVoiceStop", player);
    }
}

}  // namespace

bool is_voice_player_known(const VoiceRelayWiring& wiring, std::uint32_t player_id) {
    const PlayerSession* session = wiring.sessions.find_by_player_id(player_id);
    if (session == nullptr || !is_broadcast_eligible(*session)) return false;
    // An unset is_disconnecting counts as nobody leaving, so the eligibility test alone decides.
    return !wiring.is_disconnecting || !wiring.is_disconnecting(player_id);
}

std::optional<VoicePosition> get_voice_position(PlayerSessionMap& sessions, std::uint32_t player_id) {
    const PlayerSession* session = joined_session(sessions, player_id);
    // A joined player may not have sent any movement yet; nullopt then keeps unset coordinates
    // from being taken for a real position.
    if (session == nullptr || !session->has_snapshot) return std::nullopt;
    return VoicePosition{session->snapshot.get(Net::PlayerMovementPacket::x),
                         session->snapshot.get(Net::PlayerMovementPacket::y),
                         session->snapshot.get(Net::PlayerMovementPacket::z), session->dimension};
}

void relay_voice_state(VoiceRelayWiring& wiring, const Net::PlayerVoiceStatePacket& state) {
    // The clients are sent the state before any script event is raised, and the packet goes out
    // unchanged.
    for (const PlayerSession& session : wiring.sessions) {
        if (is_broadcast_eligible(session)) Net::send_reliable(session.peer, state);
    }
    const Net::PlayerVoiceState fields = Net::PlayerVoiceState::from(state);
    announce_talking(wiring, fields.player_id, (fields.flags & Net::kVoiceFlagTalking) != 0);
    raise(wiring, "onPlayerVoiceStateChange",
          {ScriptValue::from_integer(fields.player_id), ScriptValue::from_integer(fields.mode),
           ScriptValue::from_integer(fields.preset), ScriptValue::from_integer(fields.flags),
           ScriptValue::from_integer(fields.channel), ScriptValue::from_double(fields.range),
           ScriptValue::from_double(fields.gain)});
}

// The packet handler captures the relay by reference, so the relay must live as long as the table
// can still dispatch this packet type.
void install_voice_relay_callbacks(VoiceRelay& relay, PacketHandlerTable& receive, VoiceRelayWiring wiring) {
    // One wiring shared by the three callbacks, which the relay holds for its whole life.
    const auto shared = std::make_shared<VoiceRelayWiring>(std::move(wiring));
    relay.set_player_known_check(
        [shared](std::uint32_t player_id) { return is_voice_player_known(*shared, player_id); });
    relay.set_position_provider(
        [shared](std::uint32_t player_id) { return get_voice_position(shared->sessions, player_id); });
    relay.set_voice_state_sink(
        [shared](const Net::PlayerVoiceStatePacket& state) { relay_voice_state(*shared, state); });
    // The receive path has already matched the packet's player id to the sender.
    receive.set_handler(Net::PlayerVoiceStatePacket::kType,
                        typed_handler<Net::PlayerVoiceStatePacket>(
                            [&relay](const PacketContext& context, const Net::PlayerVoiceStatePacket& packet) {
                                // The player id comes from the sender's session. Nothing is
                                // broadcast here: the relay takes the state in, and what it passes
                                // on arrives through the sink above.
                                relay.apply_client_voice_state(context.session.player_id, packet, context.now_ms);
                            }));
}

}  // namespace QELMP::Server
