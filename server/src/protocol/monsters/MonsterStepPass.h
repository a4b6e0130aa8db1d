#pragma once
// What the main loop does with the monsters every 16 ms: it hands the simulation the joined
// players and the capsules of players and NPCs, sends every state image the step returns, drops
// the owner and nameplate entries of monsters found gone, raises the move, target and attack
// events, and applies the landed attacks to the players. Main thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/monsters/MonsterBroadcast.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

struct LifeStateServices;
struct MonsterAttack;
class MonsterSystem;
class MovementColliders;

struct MonsterStepServices {
    PlayerSessionMap& sessions;
    MonsterSystem& monsters;
    MonsterNameplateTable& nameplates;
    MonsterOwnerTable& owners;
    double sync_distance = 0.0;
    const LifeStateServices& life;
    // The players' and NPCs' capsules; none when unset.
    const MovementColliders* colliders = nullptr;
    // Raised in every resource, and in one resource only.
    std::function<void(const std::string&, const ScriptValueList&)> raise;
    std::function<void(const std::string&, const std::string&, const ScriptValueList&)> raise_in;
    // Whether the player rides; unset: nobody does.
    std::function<bool(std::uint32_t, std::uint64_t)> player_is_mounted;

    MonsterAudience audience() const { return {sessions, nameplates, sync_distance}; }
};

void run_monster_step(const MonsterStepServices& services, std::uint64_t now);
void run_monster_streaming(const MonsterStepServices& services);

// One landed attack on its player; skipped unless the player is joined, alive, has a snapshot and
// combat figures and is in the monster's dimension.
void apply_monster_attack(const MonsterStepServices& services, const MonsterAttack& attack, std::uint64_t now);

}  // namespace QELMP::Server
