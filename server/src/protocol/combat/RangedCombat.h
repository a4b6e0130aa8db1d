#pragma once
// Bows and crossbows of the players: the shot requests (type 40), aim refreshes (type 42) and
// impact reports (type 47) of the clients go to the ranged replication, with the player's arrow
// or bolt count kept in step with the inventory; the equipment reports and confirmed weapons,
// the players' poses, stream-in, the quit and the per-pass step feed it; every result list goes
// out through the ranged result dispatch. Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/combat/RangedResults.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/RangedRecords.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/collision/ActorCapsule.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {

class PacketHandlerTable;

struct RangedCombatServices {
    PlayerSessionMap& sessions;
    RangedReplication& ranged;
    // ResourceManager::trigger_server_event; unset: no script events.
    ServerEventTrigger trigger_server_event;
    // ResourceManager::trigger_client_event (resource, player, event, arguments).
    std::function<bool(const std::string&, std::uint32_t, const std::string&, const ScriptValueList&)>
        send_client_event;
};

struct ProjectileHitServices;

// The pose the ranged replication keeps of a player: its stored snapshot, health, attributes,
// protections and bow and crossbow talents.
RangedActorPose ranged_pose_of(const PlayerSession& session);

class RangedCombat {
public:
    explicit RangedCombat(RangedCombatServices services) : s_(std::move(services)) {}

    // The handlers of types 40, 42 and 47.
    void install(PacketHandlerTable& receive_path);
    void handle_shot_request(PlayerSession& session, const Net::RangedShotRequestPacket& request, std::uint64_t now);
    void handle_aim_input(PlayerSession& session, const Net::RangedAimPacket& packet, std::uint64_t now);
    void handle_projectile_input(PlayerSession& session, const Net::RangedProjectileInputPacket& packet,
                                 std::uint64_t now);

    // The equipment control's hooks: an accepted type 9 and a confirmed ranged weapon (kind 7
    // or 8 with its item, or 0 and 0).
    void handle_weapon_input(std::uint32_t player, const Net::EquipmentStatePacket& packet, std::uint64_t now);
    void handle_weapon_mode(std::uint32_t player, std::uint8_t kind, std::uint32_t weapon_id, std::uint64_t now);

    // The refresh of one session, the sweeps'; only a joined session with a snapshot
    // has a pose. Skipped while neither the pose's inputs nor the record changed (PoseRefreshGate).
    // True when the refresh ran.
    bool update_ranged_position(PlayerSession& session);
    // Why update_ranged_position would run now (see pose_refresh_due_input), or null.
    const char* ranged_position_due_input(const PlayerSession& session) const;
    // update_ranged_position for the sessions the pose marks hold (PoseSweep.h): after the
    // pass's receiving, before a shot request, aim or projectile input (which read the poses),
    // and at the step. Movement reports only mark their sessions, so a pose is worked out once a
    // pass however many reports came.
    void sweep_ranged_positions(std::uint64_t now);
    // The stream-in of `target`: its weapon state, then each of its live arrows and bolts.
    void send_ranged_state(ENetPeer* receiver, const PlayerSession& target, std::uint64_t now);
    // The quit: the player's arrows and bolts end and its record goes.
    void remove_player(std::uint32_t player, std::uint64_t now);
    // The step of every main-loop pass: the poses of the players whose inputs or records changed
    // (PoseSweep.h), the target list, the flight, its hits on
    // monsters and NPCs, the hit players' health, the results, then the deaths ("ranged").
    void run_ranged_step(std::uint64_t now);
    // The arrows and bolts in flight, which the step moves.
    std::size_t projectile_count() const;
    // What the step strikes besides the players, and their health; unset: players alone.
    void set_projectile_hits(const ProjectileHitServices* hits) { hits_ = hits; }

private:
    void dispatch(const RangedResults& results, bool with_events);
    // Sets the inventory to the replication's count of the mode's ammunition and tells the client.
    void sync_ammunition(PlayerSession& session, std::uint8_t mode, std::uint16_t count);

    RangedCombatServices s_;
    const ProjectileHitServices* hits_ = nullptr;
    std::vector<std::uint32_t> changed_actors_;  // the sweep's buffer, kept for its capacity
};

}  // namespace QELMP::Server
