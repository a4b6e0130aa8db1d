/*
 * Filters the players' world object requests and applies what passes. Refusals are silent and come
 * before any counter moves: first the sender's rate window and field checks, then the cap on
 * client-created objects. What is left either resends a stored packet or goes through
 * set_and_broadcast_world_object_state, and only non-queries go on to the changed ids and the
 * script event.
 */
#include "protocol/worldobjects/WorldObjectRequests.h"

#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kWindowMs = 1000;
constexpr std::uint32_t kRequestsPerWindow = 20;
constexpr std::uint8_t kQueryBit = 1u << 2;

}  // namespace

WorldObjectRequests::WorldObjectRequests(WorldObjectRequestServices services) : s_(std::move(services)) {}

void WorldObjectRequests::install(PacketHandlerTable& receive_path) {
    receive_path.set_handler(Net::WorldObjectStateRequestPacket::kType,
                             typed_handler<Net::WorldObjectStateRequestPacket>(
                                 [this](const PacketContext& context,
                                        const Net::WorldObjectStateRequestPacket& request) {
                                     // The handler captures this, so the object must outlive every
                                     // call the table can make.
                                     handle(context.session, request, context.now_ms);
                                 }));
}

void WorldObjectRequests::handle(PlayerSession& session, const Net::WorldObjectStateRequestPacket& request,
                                 std::uint64_t now_ms) {
    Window& window = windows_[session.player_id];
    // The first test catches a clock behind the window start, where the unsigned subtraction would
    // wrap. A new window keeps last_sequence, so old sequences stay refused.
    if (now_ms < window.start_ms || now_ms - window.start_ms >= kWindowMs) {
        window.start_ms = now_ms;
        window.accepted = 0;
    }
    const std::uint32_t player = request.get(Net::WorldObjectStateRequestPacket::player_id);
    const std::uint32_t sequence = request.get(Net::WorldObjectStateRequestPacket::sequence);
    const std::uint64_t object = request.get(Net::WorldObjectStateRequestPacket::object_id);
    const std::uint8_t type = request.get(Net::WorldObjectStateRequestPacket::object_type);
    const std::uint8_t state = request.get(Net::WorldObjectStateRequestPacket::state);
    // Since last_sequence starts at 0, sequence 0 is never accepted. State may use bits 0 to 2
    // only: 5 is a query carrying bit 0.
    if (window.accepted >= kRequestsPerWindow || player != session.player_id || sequence <= window.last_sequence ||
        object == 0 || type < 1 || type > 4 || state >= 8) {
        return;
    }
    const auto known = s_.objects.states.find(object);
    const bool query = (state & kQueryBit) != 0;
    // Checked before the budget and sequence are used, so a request dropped here costs the player
    // neither.
    if (known == s_.objects.states.end() && s_.objects.client_created >= s_.max_client_created) return;
    ++window.accepted;
    window.last_sequence = sequence;

    if (query && known != s_.objects.states.end()) return Net::send_reliable(session.peer, known->second);
    // Must precede the call below, which inserts the object and may invalidate the iterator.
    if (known == s_.objects.states.end()) ++s_.objects.client_created;
    set_and_broadcast_world_object_state(s_.objects, s_.sessions, player, now_ms, object, type, state);
    if (query) return;
    s_.objects.changed_ids.insert(object);
    if (!s_.trigger_server_event) return;
    s_.trigger_server_event("onWorldObjectStateChange",
                            {ScriptValue::from_string(std::to_string(object)), ScriptValue::from_integer(type),
                             ScriptValue::from_bool((state & 1u) != 0), ScriptValue::from_bool((state & 2u) != 0),
                             ScriptValue::from_integer(static_cast<std::int64_t>(now_ms)),
                             ScriptValue::from_integer(player)});
}

void WorldObjectRequests::remove_player(std::uint32_t player_id) { windows_.erase(player_id); }

}  // namespace QELMP::Server
