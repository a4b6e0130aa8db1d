#pragma once
// NPCs shoot and cast through the same ranged and magic replication that serves the players: the
// server plays each combat NPC's client. After every NPC simulation step it keeps the NPC
// registered with both systems and its pose fresh, pushes its weapon, ammunition, mana and spell
// when they change, walks its shots and casts stage by stage with server-built requests, writes
// the outcome back into the NPC record, and hands the systems' results on for sending. Main
// thread only.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>

#include "protocol/combat/RangedResults.h"
#include "protocol/packets/records/MagicRecords.h"
#include "protocol/packets/records/RangedRecords.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/magic/MagicTypes.h"
#include "world/npcs/NpcRecord.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {

class MagicReplication;
class NpcSystem;

// What the step last pushed for one NPC and where its running shot or cast stands.
struct NpcCombatState {
    std::uint64_t syncedCombatRevision = 0;
    std::uint64_t stageDeadlineMs = 0;
    std::uint64_t readyAtMs = 0;
    std::uint64_t syncedStatsRevision = 0;
    std::uint32_t requestSequence = 0;
    std::uint32_t actionId = 0;
    std::uint32_t lastTarget = 0;
    std::uint32_t dimension = 0;
    std::string syncedWeapon;
    std::uint32_t syncedWeaponMode = 0;
    std::uint16_t syncedSpell = 0;
    // 0 idle; a shot 1 drawing, 2 aiming, 3 releasing; a cast 1 casting, 2 charged.
    std::uint32_t stage = 0;
    std::uint8_t registered = 0;
    Net::RangedShotRequestPacket shotRequest;
    Net::SpellCastRequestPacket castRequest;

    NpcCombatState();
};

// By NPC id, kept by the entry point for the whole run.
using NpcCombatStates = std::unordered_map<std::uint32_t, NpcCombatState>;
NpcCombatStates make_npc_combat_states();

// The results of one step: the ranged list first, then the magic list, each in handler order.
struct NpcCombatResult {
    RangedResults ranged;
    MagicResults magic;
};

// (x1, y1, z1, x2, y2, z2, radius) in engine units; true when clear. Empty: every segment is clear.
using NpcSegmentTest = std::function<bool(float, float, float, float, float, float, float)>;

// What one step works on; the companion operations share it.
struct NpcCombatStep {
    NpcSystem& npcs;
    RangedReplication& ranged;
    MagicReplication& magic;
    std::uint64_t now = 0;
    NpcCombatResult& out;
};

NpcCombatResult update_npc_magic_and_ranged(NpcCombatStates& states, NpcSystem& npcs,
                                            std::span<const NpcPlayerPose> players, RangedReplication& ranged,
                                            MagicReplication& magic, std::uint64_t now,
                                            const NpcSegmentTest& segment_test);

NpcCombatState& find_or_create_npc_combat_state(NpcCombatStates& states, std::uint32_t npc);
// Aborts the running shot (state 16) or cast (phase 7); the NPC waits at least its cooldown.
void cancel_npc_combat_action(const NpcCombatStep& step, NpcCombatState& state, const NpcRecord& npc);
// An attack order ends with its shot or cast, finished or failed: the target is dropped.
void drop_attack_once_target(NpcSystem& npcs, const NpcRecord& npc, std::uint64_t now);

// The entry point's side: the states of the run, and each step's results sent ranged first,
// then magic, with their script events.
struct NpcCombatServices {
    PlayerSessionMap& sessions;
    NpcSystem& npcs;
    RangedReplication& ranged;
    MagicReplication& magic;
    // ResourceManager::trigger_server_event; unset: the results raise no events.
    ServerEventTrigger raise;
    NpcSegmentTest segment_test;
};

class NpcCombat {
public:
    explicit NpcCombat(NpcCombatServices services);

    // Right after NpcSystem::update in the 16 ms NPC step, with the same player poses.
    void run_step(std::span<const NpcPlayerPose> players, std::uint64_t now);
    // The end of an NPC's stream-in to one viewer, each when the systems hold it: the ranged
    // weapon and actor states, the spell equip and cast state, then the NPC's live arrows and
    // bolts and its live spell projectiles.
    void send_stream_in_state(ENetPeer* viewer, std::uint32_t npc, std::uint64_t now) const;
    const NpcCombatStates& states() const { return states_; }

private:
    NpcCombatServices s_;
    NpcCombatStates states_;
};

}  // namespace QELMP::Server
