#pragma once
// The players' side of spell casting: the handlers of the client magic packets (types 19, 20, 22
// and 28), a player's magic state at stream-in, and the projectile step of every main-loop pass. Every result list is
// dispatched right after the operation that produced it. Main thread only.
#include <cstdint>
#include <functional>
#include <vector>

#include <enet/enet.h>

#include "protocol/combat/MagicResults.h"
#include "protocol/packets/records/MagicRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class MagicReplication;
class PacketHandlerTable;
struct ProjectileHitServices;

struct MagicServices {
    PlayerSessionMap& sessions;
    MagicReplication& magic;
    // Script events of the results (ResourceManager::trigger_server_event).
    MagicEventSink raise;
    std::function<std::uint64_t()> clock;
    // The server-wide count of progression value changes (the mana a release leaves is one).
    std::uint32_t& progression_values;
};

class MagicGameplay {
public:
    explicit MagicGameplay(MagicServices services);

    // The handlers of types 19, 20, 22 and 28.
    void install(PacketHandlerTable& path);

    // The spell equip, state sync, active effect, cast state and live projectiles of `target`.
    void send_magic_state(ENetPeer* receiver, const PlayerSession& target, std::uint64_t now) const;
    // Every pass: the poses of the players whose inputs or records changed (PoseSweep.h), the target list, the magic
    // step, its hits on monsters and NPCs, the hit players' health, the results, then the deaths ("spell").
    void run_projectile_step(std::uint64_t now);
    // The spells in flight, which the step moves.
    std::size_t projectile_count() const;
    // What the step strikes besides the players, and their health; unset: players alone.
    void set_projectile_hits(const ProjectileHitServices* hits) { hits_ = hits; }

    void dispatch(const MagicResults& results) { dispatch_magic_results(services_.sessions, results, services_.raise); }

    void handle_cast_request(PlayerSession& session, const Net::SpellCastRequestPacket& packet, std::uint64_t now);

    // The poses of the players whose inputs or records changed (PoseSweep.h): after the pass's
    // receiving, before a cast, aim or projectile input (which read them), and at the step.
    // Movement reports only mark their sessions, so a pose is worked out once a pass however
    // many reports came.
    void refresh_poses(std::uint64_t now);

private:
    void refresh_poses_before_input(std::uint64_t now);

    MagicServices services_;
    const ProjectileHitServices* hits_ = nullptr;
    std::vector<std::uint32_t> changed_actors_;  // the sweep's buffer, kept for its capacity
};

}  // namespace QELMP::Server
