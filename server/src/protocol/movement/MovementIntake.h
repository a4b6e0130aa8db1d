#pragma once
// The movement intake of joined players: every movement snapshot (type 3) passes the sequence
// test, the hold while a server position command awaits its acknowledgement, the freeze, the
// life and hit pins, the movement guard, the sanitising and the collision hold before it becomes
// the session's stored snapshot, which the movement relay sends on. Nothing here sends movement
// to other players. Main thread only, inside the packet dispatch.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class MovementColliders;
class PacketHandlerTable;

// What the intake and the position control use of the rest of the server. A hook left unset is a
// service this server does not run: no disconnection is queued, no event is raised, no client
// event is delivered, nothing is handed to the magic and ranged systems.
struct MovementContext {
    // disconnect_player: queues the player's disconnection; true when queued.
    std::function<bool(std::uint32_t player_id, std::uint8_t reason, std::string_view message)> disconnect_player;
    // Whether the player's disconnection is queued or under way.
    std::function<bool(std::uint32_t player_id)> is_disconnecting;
    // ResourceManager::trigger_client_event: true when the event was handed to the player's peer.
    std::function<bool(const std::string& resource, std::uint32_t player_id, const std::string& event_name,
                       const ScriptValueList& arguments)>
        trigger_client_event;
    // ResourceManager::trigger_server_event.
    std::function<void(const std::string& event_name, const ScriptValueList& arguments)> trigger_server_event;
    // update_magic_position and update_ranged_position: the stored snapshot goes to the magic and
    // ranged systems.
    std::function<void(PlayerSession&)> update_magic_position;
    std::function<void(PlayerSession&)> update_ranged_position;
    // The collision tests; without them no snapshot is held for a collision.
    MovementColliders* colliders = nullptr;
    // How long a queued or sent position command may wait for its acknowledgement before the
    // player is disconnected; only the test-only testing.positionControlTimeoutMs changes it.
    std::uint64_t position_control_timeout_ms = 30000;

    bool disconnect(std::uint32_t player_id, std::string_view message) const;
    bool disconnecting(std::uint32_t player_id) const;
    // Hands the stored snapshot to the magic and ranged systems (only with a snapshot).
    void update_combat_positions(PlayerSession& session) const;
};

// The type 3 handler.
void handle_player_movement(const MovementContext& context, PlayerSession& session,
                            const Net::PlayerMovementPacket& packet, std::uint64_t now);

// In-place normalisation of an accepted snapshot: reserved flag bits, velocity limits, unknown
// modes, and a velocity derived from the displacement (held up to 119 ms) in place of an
// implausible one.
void sanitize_movement_snapshot(PlayerSession& session, Net::PlayerMovementPacket& snapshot, std::uint64_t now);

// Registers the type 3 and type 62 handlers of joined players with the receive path; `context`
// must outlive it.
void install_movement_intake(PacketHandlerTable& path, const MovementContext& context);

}  // namespace QELMP::Server
