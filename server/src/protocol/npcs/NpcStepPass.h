#pragma once
// What the main loop does with the NPCs every 16 ms: it hands the simulation the living players
// and the monsters' capsules, sends the moved and changed NPCs to their viewers, closes finished
// swings, resolves the swings NPCs land on players, and tells the scripts of route points and of
// finished or blocked moves (those only to the NPC's owner). Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/npcs/NpcRecord.h"

namespace QELMP::Server {

struct LifeStateServices;
class MovementColliders;
struct NpcAudience;
class NpcCombat;
struct NpcMeleeAttackEvent;
class NpcSystem;

struct NpcStepServices {
    PlayerSessionMap& sessions;
    NpcSystem& npcs;
    const NpcAudience& audience;
    const LifeStateServices& life;
    // The monsters' capsules and the player capsule; without it no monster is met and players
    // get the default capsule.
    const MovementColliders* colliders = nullptr;
    // Raised in every resource, and in one resource only.
    std::function<void(const std::string&, const ScriptValueList&)> raise;
    std::function<void(const std::string&, const std::string&, const ScriptValueList&)> raise_in;
    // Whether the player rides; unset: nobody does.
    std::function<bool(std::uint32_t, std::uint64_t)> player_is_mounted;
    // The NPCs' shots and casts, right after the simulation; null: no NPC shoots or casts.
    NpcCombat* combat = nullptr;
};

// One pose per joined, living player with a snapshot whose peer is connected; fresh while it is
// not quitting and the snapshot is at most 1000 ms old.
std::vector<NpcPlayerPose> npc_step_players(const NpcStepServices& services, std::uint64_t now);

void run_npc_step(const NpcStepServices& services, std::uint64_t now);

// One swing event of the step: a start shows the swing, a landed swing hits the player when the
// NPC and the player are still where the swing can reach.
void apply_npc_melee_attack(const NpcStepServices& services, const NpcMeleeAttackEvent& attack, std::uint64_t now);

}  // namespace QELMP::Server
