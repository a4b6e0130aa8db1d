/*
 * Lets a test call the player action dispatcher in-process and inspect what would have gone to
 * clients. A test adds players and NPCs, calls run, and then reads the recorded events or the
 * session itself. Sends made directly and sends made through the movement context end in the same
 * list, and a single switch makes both report failure. Time stands still unless a test changes it,
 * so timestamps can be compared exactly.
 */
#pragma once
// Player sessions with admitted peers, the movement context and collider grid around them, and a
// client event sink that records what the player actions send.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "protocol/movement/MovementColliders.h"
#include "protocol/movement/MovementIntake.h"
#include "protocol/sessions/PlayerSession.h"
#include "providers/players/PlayerActions.h"
#include "world/collision/ColliderGrid.h"

namespace QELMP::Server::Testing {

// One attempted send. It is recorded even when the sink reports failure, so an entry does not
// prove delivery.
struct SentControl {
    std::string resource;
    std::uint32_t player = 0;
    std::string event;
    ScriptValueList arguments;
};

inline ScriptValue text(const char* value) { return ScriptValue::from_string(value); }
inline ScriptValue number(double value) { return ScriptValue::from_double(value); }
inline ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }
inline ScriptValue boolean(bool value) { return ScriptValue::from_bool(value); }

class PlayerActionFixture : public ::testing::Test {
protected:
    // The collider set is built from the grid and from callbacks that read the NPC list, so those
    // members are declared before it. The same recorder is then installed on both send paths, and
    // it returns the deliver flag as the outcome.
    PlayerActionFixture() : colliders(grid, npc_sources(), PlayerCapsule::from_settings(45.0f, 90.0f)) {
        grid.init(512.0f);
        const auto record = [this](const std::string& resource, std::uint32_t player, const std::string& event,
                                   const ScriptValueList& arguments) {
            sent.push_back({resource, player, event, arguments});
            return deliver;
        };
        movement.trigger_client_event = record;
        movement.is_disconnecting = [this](std::uint32_t player) { return disconnecting.count(player) != 0; };
        movement.colliders = &colliders;
        send_client_event = record;
    }

    // A joined player with an admitted peer, standing at (x, y, z) engine units when `snapshot`.
    PlayerSession& add_player(std::uint32_t id, bool snapshot = true, float x = 0, float y = 0, float z = 0) {
        // Sessions keep a pointer to their peer. A deque leaves earlier elements in place when it
        // grows at the end, whereas a growing vector would move them and leave those pointers
        // dangling.
        ENetPeer& peer = peers.emplace_back();
        peer.state = ENET_PEER_STATE_CONNECTED;
        set_peer_player_id(&peer, id);
        PlayerSession& session = sessions.find_or_create(&peer);
        session.peer = &peer;
        session.player_id = id;
        session.joined = true;
        if (snapshot) {
            session.has_snapshot = true;
            session.snapshot.set(Net::PlayerMovementPacket::x, x);
            session.snapshot.set(Net::PlayerMovementPacket::y, y);
            session.snapshot.set(Net::PlayerMovementPacket::z, z);
        }
        return session;
    }

    void place_npc(float x, float y, float z) {
        // Ids start at 2^31, far above the small player ids used in tests: the first NPC gets
        // 2147483648, the next 2147483649. Raising the counter is what signals that the list has
        // changed, so NPCs should be added here and not pushed directly.
        npcs.push_back(ActorCapsule{2147483648u + npcs.size(), x, y, z, 35.0f, 80.0f, kColliderKindNpc, 0});
        ++npc_counter;
    }

    bool run(std::uint32_t player, const std::string& action, const ScriptValueList& arguments) {
        return dispatch_player_action(services, "demo", player, action, arguments);
    }

    PlayerSessionMap sessions;
    std::deque<ENetPeer> peers;
    std::vector<ActorCapsule> npcs;
    std::uint64_t npc_counter = 0;
    ColliderGrid grid;
    MovementColliders colliders;
    MovementContext movement;
    std::function<bool(const std::string&, std::uint32_t, const std::string&, const ScriptValueList&)>
        send_client_event;
    std::set<std::uint32_t> disconnecting;
    std::vector<SentControl> sent;
    bool deliver = true;
    std::uint64_t now = 5000;
    // The sender goes through a lambda because this initializer runs before the constructor body
    // assigns send_client_event. Copying the function here would copy an empty one. Reading now
    // through a lambda likewise lets a test move the clock later.
    PlayerActionServices services{sessions,
                                  [this](const std::string& r, std::uint32_t p, const std::string& e,
                                         const ScriptValueList& a) { return send_client_event(r, p, e, a); },
                                  movement, [this] { return now; }};

private:
    ColliderSources npc_sources() {
        ColliderSources sources;
        sources.npc_change_counter = [this] { return npc_counter; };
        sources.append_npcs = [this](std::vector<ActorCapsule>& out) {
            out.insert(out.end(), npcs.begin(), npcs.end());
        };
        return sources;
    }
};

}  // namespace QELMP::Server::Testing
