#include "providers/players/PositionCommandAction.h"

#include <algorithm>
#include <cmath>

#include "protocol/movement/MovementColliders.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/players/PositionControl.h"
#include "protocol/sessions/PlayerPredicates.h"
#include "providers/players/PlayerActionArguments.h"
#include "world/collision/ActorCapsule.h"

namespace QELMP::Server {

namespace {

constexpr double kFullTurnDegrees = 360.0;

// x, y, z and yaw at positions 0 to 3; later values are ignored.
std::optional<PositionCommand> build_command(const std::string& resource, const std::string& action,
                                             const ScriptValueList& arguments, std::uint64_t now) {
    const auto x = read_number_argument(arguments, 0), y = read_number_argument(arguments, 1),
               z = read_number_argument(arguments, 2), yaw = read_number_argument(arguments, 3);
    if (!x || !y || !z || !yaw) return std::nullopt;
    if (std::fabs(*x) > kMaxActionCoordinate || std::fabs(*y) > kMaxActionCoordinate ||
        std::fabs(*z) > kMaxActionCoordinate) {
        return std::nullopt;
    }
    PositionCommand command;
    command.resource = resource;
    command.action = action;
    command.x = static_cast<float>(*x * kEngineUnitsPerScriptUnit);
    command.y = static_cast<float>(*y * kEngineUnitsPerScriptUnit);
    command.z = static_cast<float>(*z * kEngineUnitsPerScriptUnit);
    // IEEE remainder: -180..180, ties to the even quotient.
    command.yaw = static_cast<float>(std::remainder(*yaw, kFullTurnDegrees));
    command.queued_ms = now;
    return command;
}

bool may_queue(const PlayerActionServices& services, const PlayerSession& session) {
    return session.joined && has_admitted_peer(session) && !services.movement.disconnecting(session.player_id) &&
           session.position_commands.size() < kMaxQueuedPositionCommands;
}

// The player's capsule swept from where the player stands (or from the target without a
// snapshot) to the target must meet no actor.
bool placement_clear(const PlayerActionServices& services, const PlayerSession& session,
                     const PositionCommand& command) {
    MovementColliders* colliders = services.movement.colliders;
    if (colliders == nullptr) return true;
    const PlayerCapsule& capsule = colliders->player_capsule();
    CapsuleSweepQuery query;
    query.actor_id = session.player_id;
    query.start_x = session.has_snapshot ? session.snapshot.get(Net::PlayerMovementPacket::x) : command.x;
    query.start_y = session.has_snapshot ? session.snapshot.get(Net::PlayerMovementPacket::y) : command.y;
    query.start_z = session.has_snapshot ? session.snapshot.get(Net::PlayerMovementPacket::z) : command.z;
    query.end_x = command.x;
    query.end_y = command.y;
    query.end_z = command.z;
    query.radius = capsule.radius;
    query.half_height = std::max(capsule.half_height, capsule.radius);
    query.mode = kSweepWholeMove;
    query.dimension = session.dimension;
    return colliders->refresh_collision_grid().query_capsule(query).status == CapsuleSweepStatus::clear;
}

bool sequence_in_use(const PlayerSession& session, std::uint32_t sequence) {
    if (sequence == 0 || sequence == session.last_acknowledged_command) return true;
    return std::any_of(session.position_commands.begin(), session.position_commands.end(),
                       [sequence](const PositionCommand& queued) { return queued.command_id == sequence; });
}

// The next sequence after the last issued one that is neither 0, the last acknowledged one nor
// held by a queued command; at most ten steps, the queue holding at most eight.
std::uint32_t next_sequence(PlayerSession& session) {
    std::uint32_t sequence = session.next_command_id;
    do {
        ++sequence;
    } while (sequence_in_use(session, sequence));
    session.next_command_id = sequence;
    return sequence;
}

}  // namespace

bool queue_position_command(const PlayerActionServices& services, const std::string& resource, std::uint32_t player,
                            const std::string& action, const ScriptValueList& arguments) {
    const std::uint64_t now = services.now_ms();
    std::optional<PositionCommand> command = build_command(resource, action, arguments, now);
    if (!command) return false;
    PlayerSession* session = services.sessions.find_by_player_id(player);
    if (session == nullptr || !may_queue(services, *session) || !placement_clear(services, *session, *command)) {
        return false;
    }
    command->command_id = next_sequence(*session);
    session->position_commands.push_back(std::move(*command));
    services.sessions.upkeep_watch().note_due();
    if (!session->has_snapshot) return true;
    if (send_position_command(services.movement, *session, now)) return true;
    // The send ran no script, but find the session again rather than trust the reference.
    session = services.sessions.find_by_player_id(player);
    if (session != nullptr && !session->position_commands.empty()) session->position_commands.pop_back();
    return false;
}

}  // namespace QELMP::Server
