/*
 * Connects the mechanism store with placements, door keys, script notifications and the players'
 * peers. install gives the store its lookup, access check and event callbacks and routes mechanism
 * requests into it; the states it sends come back through sender_ to mechanism_state, which finds
 * the peer. sender_ and the installed lambdas capture `this`, so the object must stay alive at the
 * same address while they are in use.
 */
#include "providers/world/MechanismCallbacks.h"

#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/sessions/PlayerPredicates.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

// Members are initialized in the order of their declaration, with w_ first. The requests are
// therefore built from w_, because `wiring` has already been moved from.
MechanismCallbacks::MechanismCallbacks(MechanismWiring wiring)
    : w_(std::move(wiring)),
      sender_(
          [this](std::uint32_t player, const Net::MechanismStatePacket& packet) { mechanism_state(player, packet); }),
      world_object_requests_(WorldObjectRequestServices{
          .sessions = w_.sessions,
          .objects = w_.world_objects,
          .trigger_server_event = w_.trigger_server_event,
      }) {}

std::optional<MechanismReplication::Placement> MechanismCallbacks::find_mechanism_placement(std::uint64_t id) const {
    // A placement made by a resource wins over a built-in one with the same id; the built-in
    // lookup runs only when the first is unset or finds nothing.
    if (w_.find_placed_placement) {
        if (std::optional<MechanismReplication::Placement> placed = w_.find_placed_placement(id)) return placed;
    }
    return MechanismReplication::find_builtin_placement(id);
}

bool MechanismCallbacks::player_can_use_door(std::uint32_t player, std::uint64_t id) const {
    const auto rule = w_.catalog.door_key_rules.find(id);
    if (rule == w_.catalog.door_key_rules.end() || !rule->second.locked) return true;
    // Player 0 can never pass a locked door, though it passes an unlocked one through the return
    // above.
    if (player == 0 || CustomKeys::find_entry(w_.catalog, rule->second.key, false) == nullptr) return false;
    // The key is only counted, not taken: holding one or five gives the same answer.
    return count_player_item(player, rule->second.key) >= 1;
}

std::int64_t MechanismCallbacks::count_player_item(std::uint32_t player, const std::string& item) const {
    return held_item_count(w_.sessions.find_by_player_id(player), item);
}

void MechanismCallbacks::door_state_changed(std::uint32_t player, std::uint64_t id, std::uint8_t open,
                                            std::uint8_t previous, std::uint64_t revision) const {
    if (!w_.find_placed_door || !w_.queue_notification) return;
    const std::optional<PlacedDoorName> door = w_.find_placed_door(id);
    // Built-in doors have no owning resource to notify, so they end here.
    if (!door) return;
    // The revision is 64 bits wide and goes out as decimal text; any nonzero `open` or `previous`
    // becomes true.
    w_.queue_notification(door->owner, "onWorldDoorStateChange",
                          {ScriptValue::from_string(door->id_text), ScriptValue::from_integer(player),
                           ScriptValue::from_bool(open != 0), ScriptValue::from_bool(previous != 0),
                           ScriptValue::from_string(std::to_string(revision))});
}

void MechanismCallbacks::door_access_denied(std::uint32_t player, std::uint64_t id) const {
    if (!w_.find_placed_door || !w_.queue_notification) return;
    const std::optional<PlacedDoorName> door = w_.find_placed_door(id);
    const auto rule = w_.catalog.door_key_rules.find(id);
    // The notification names the required key, which comes from the rule, so without a rule
    // nothing is queued.
    if (!door || rule == w_.catalog.door_key_rules.end()) return;
    w_.queue_notification(door->owner, "onWorldDoorAccessDenied",
                          {ScriptValue::from_string(door->id_text), ScriptValue::from_integer(player),
                           ScriptValue::from_string(rule->second.key), ScriptValue::from_string("key-required")});
}

void MechanismCallbacks::mechanism_state(std::uint32_t player, const Net::MechanismStatePacket& packet) const {
    const std::uint64_t id = packet.get(Net::MechanismStatePacket::object_id);
    // For a placed door the state is dropped when send_door_placement is unset or returns false.
    // Other ids skip this test and go straight to the peer lookup.
    if (w_.find_placed_door && w_.find_placed_door(id) &&
        (!w_.send_door_placement || !w_.send_door_placement(player, id))) {
        return;
    }
    const auto peer = w_.peers.find(player);
    if (peer == w_.peers.end()) return;
    const PlayerSession* session = w_.sessions.find(peer->second);
    // Having a peer entry is not enough: the session behind it must exist and be eligible at the
    // moment of sending.
    if (session == nullptr || !is_broadcast_eligible(*session)) return;
    Net::send_reliable(session->peer, packet);
}

void MechanismCallbacks::install(PacketHandlerTable& receive_path) {
    w_.store.set_mechanism_placement_lookup([this](std::uint64_t id) { return find_mechanism_placement(id); });
    w_.store.set_mechanism_access_check(
        [this](std::uint32_t player, std::uint64_t id) { return player_can_use_door(player, id); });
    w_.store.set_mechanism_event_callbacks(
        [this](std::uint32_t player, std::uint64_t id, std::uint8_t open, std::uint8_t previous,
               std::uint64_t revision) { door_state_changed(player, id, open, previous, revision); },
        [this](std::uint32_t player, std::uint64_t id) { door_access_denied(player, id); });
    receive_path.set_mechanism_handler(
        [this](const Net::MechanismRequestPacket& request, std::uint64_t now, const MechanismRequester& requester) {
            // Passing sender_ makes the states that a request causes take the same path through
            // mechanism_state as the streamed ones.
            return handle_mechanism_request(w_.store, request, now, sender_, requester);
        });
    world_object_requests_.install(receive_path);
}

void MechanismCallbacks::release_player(std::uint32_t player, std::uint64_t now_ms) {
    w_.store.release_player_claims(now_ms, sender_, player);
    world_object_requests_.remove_player(player);
}

void MechanismCallbacks::release_expired_claims(std::uint64_t now_ms) {
    // Player 0 names nobody who is quitting, so this pass is for expired claims only.
    w_.store.release_player_claims(now_ms, sender_, 0);
}

void MechanismCallbacks::send_queued_states() {
    // Spares the walk over all sessions on the loop passes where nothing is queued.
    if (!w_.store.has_queued_states()) return;
    for (const PlayerSession& session : w_.sessions) {
        // Id 0 is left out because it stands for no player, as in release_expired_claims.
        if (is_broadcast_eligible(session) && session.player_id != 0) {
            w_.store.send_queued_states(session.player_id, sender_);
        }
    }
}

}  // namespace QELMP::Server
