/*
 * Drives the movement intake for player 5 without a server or a real clock: the caller passes the
 * time to each call. The constructor points the context's hooks at vectors and counters in the
 * harness, and move() feeds a report through the intake so that a test can then read the session
 * and those records. store() and queue_command() write the session directly to set up a starting
 * state. Since the hooks and collider sources capture the harness's address, it must not be copied
 * or moved while they are in use.
 */
#pragma once
// One joined player's session with the movement context around it: every hook records what it
// was asked, the collider grid holds the NPC capsules the test places, and log lines can be
// captured around a call.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "listing/OutputCapture.h"
#include "movement/MovementFixtures.h"
#include "protocol/movement/MovementColliders.h"
#include "protocol/movement/MovementIntake.h"
#include "protocol/players/PositionControl.h"
#include "protocol/sessions/PlayerSession.h"
#include "support/TempDir.h"
#include "world/collision/ColliderGrid.h"

namespace QELMP::Test {

struct Disconnect {
    std::uint32_t player_id;
    std::uint8_t reason;
    std::string message;
};

// Used for both directions; events raised on the server have an empty channel and player id 0.
struct SentEvent {
    std::string channel;
    std::uint32_t player_id;
    std::string name;
    Server::ScriptValueList arguments;
};

struct Output {
    std::string out;
    std::string err;
};

// Runs `step` with standard output and error going to files, and returns what they got.
template <class Step>
Output capture_output(Step&& step) {
    // Declared before the capture so that it is destroyed after it, once nothing writes into the
    // directory any more.
    TempDir dir;
    OutputCapture capture(dir.path().string());
    step();
    // Output must be back in place before the captured text is read and before the caller's
    // assertions print anything.
    capture.restore();
    return Output{capture.out(), capture.err()};
}

// The search goes on one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class MovementHarness {
public:
    // The members are built in the order of their declaration, not of this list, so the grid and
    // the NPC list exist by the time the colliders are made.
    MovementHarness() : colliders(grid, sources(), Server::PlayerCapsule::from_settings(45.0f, 90.0f)) {
        grid.init(512.0f);
        // The expected log lines in the tests contain this id as player=5.
        session.player_id = 5;
        session.joined = true;
        context.disconnect_player = [this](std::uint32_t id, std::uint8_t reason, std::string_view message) {
            disconnects.push_back({id, reason, std::string(message)});
            return true;
        };
        // Answers from the recorded disconnects, so a player counts as disconnecting as soon as
        // the first one has been requested.
        context.is_disconnecting = [this](std::uint32_t id) {
            for (const Disconnect& d : disconnects) {
                if (d.player_id == id) return true;
            }
            return false;
        };
        context.trigger_client_event = [this](const std::string& channel, std::uint32_t id, const std::string& name,
                                              const Server::ScriptValueList& arguments) {
            sent.push_back({channel, id, name, arguments});
            // The event is recorded even when the test makes its delivery fail.
            return deliver_events;
        };
        context.trigger_server_event = [this](const std::string& name, const Server::ScriptValueList& arguments) {
            raised.push_back({"", 0, name, arguments});
        };
        context.update_magic_position = [this](Server::PlayerSession&) { ++magic_updates; };
        context.update_ranged_position = [this](Server::PlayerSession&) { ++ranged_updates; };
        context.colliders = &colliders;
    }

    // Places NPCs; the grid is rebuilt at the next movement check.
    void place_npcs(std::vector<Server::ActorCapsule> capsules) {
        npcs = std::move(capsules);
        // This counter is how the colliders learn of a change; assigning npcs without raising it
        // would go unnoticed.
        ++npc_counter;
    }

    // Runs the whole intake; whether the report was taken shows in the session, not in a return
    // value.
    void move(const Motion& motion, std::uint32_t sequence, std::uint64_t now) {
        Server::handle_player_movement(context, session, snapshot(motion, sequence), now);
    }

    // Gives the session a stored snapshot at `motion` as the intake would have taken it.
    void store(const Motion& motion, std::uint32_t sequence, std::uint64_t now) {
        // Writes past the guard, the collision check and the hooks, so the budget stays as it was
        // and the update counters do not move.
        session.snapshot = snapshot(motion, sequence);
        session.snapshot.set(Net::PlayerMovementPacket::player_id, session.player_id);
        session.snapshot_ms = now;
        session.has_snapshot = true;
        // Kept in step with the packet: the next move() needs a newer sequence than this one or it
        // is dropped.
        session.movement_sequence = sequence;
    }

    Server::PositionCommand& queue_command(std::string action, float x, float y, float z, float yaw,
                                           std::uint64_t queued_ms, bool dispatched = false) {
        Server::PositionCommand command;
        command.resource = "velmar_rp";
        command.action = std::move(action);
        // Raised before use, so the first command of a session has id 1.
        command.command_id = ++session.next_command_id;
        command.x = x;
        command.y = y;
        command.z = z;
        command.yaw = yaw;
        command.queued_ms = queued_ms;
        command.dispatched = dispatched;
        // A dispatched command counts as sent at the moment it was queued; one still waiting has
        // 0.
        command.dispatch_ms = dispatched ? queued_ms : 0;
        session.position_commands.push_back(command);
        // Refers to the element inside the session's queue, so it must not be used after the queue
        // is cleared.
        return session.position_commands.back();
    }

    float stored_x() const { return session.snapshot.get(Net::PlayerMovementPacket::x); }
    float stored_y() const { return session.snapshot.get(Net::PlayerMovementPacket::y); }
    float stored_z() const { return session.snapshot.get(Net::PlayerMovementPacket::z); }

    Server::PlayerSession session;
    Server::MovementContext context;
    Server::ColliderGrid grid;
    std::vector<Server::ActorCapsule> npcs;
    std::uint64_t npc_counter = 0;
    // Has to stay below grid, npcs and npc_counter, which it reads through its constructor
    // arguments and the sources.
    Server::MovementColliders colliders;
    std::vector<Disconnect> disconnects;
    std::vector<SentEvent> sent;
    std::vector<SentEvent> raised;
    // Set to false to make the client event hook report a failed delivery.
    bool deliver_events = true;
    int magic_updates = 0;
    int ranged_updates = 0;

private:
    // The lambdas read the harness's current state when they are called, so NPCs placed later are
    // seen.
    Server::ColliderSources sources() {
        Server::ColliderSources s;
        s.npc_change_counter = [this] { return npc_counter; };
        // Appends and leaves what the vector already holds.
        s.append_npcs = [this](std::vector<Server::ActorCapsule>& out) {
            out.insert(out.end(), npcs.begin(), npcs.end());
        };
        return s;
    }
};

inline Server::ActorCapsule npc(std::uint64_t id, float x, float y, float z) {
    return Server::ActorCapsule{
        id, x, y, z, Server::kNpcCapsuleRadius, Server::kNpcCapsuleHalfHeight, Server::kColliderKindNpc, 0};
}

}  // namespace QELMP::Test
