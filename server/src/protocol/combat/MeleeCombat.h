#pragma once
// Player melee combat. A client only claims that its swing connected: with a melee attack (type
// 11) against a player or an NPC, with a monster hit (type 52) against a monster. The server
// decides the rest from its own record of the attacker and the target (a live swing with the
// weapon out, the weapon's requirements, reach, height, facing, the target's block), then deals
// the damage, the reaction and the death. Players and NPCs hit learn it through the combat hit
// (type 12) sent to the attacker, the target and their viewers; a monster's new state goes to its
// viewers, and a refused monster hit sends the attacker the monster's true state. Scripts hear of
// every applied hit. Refusals are silent otherwise. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/combat/MeleeState.h"
#include "protocol/monsters/MonsterBroadcast.h"
#include "protocol/packets/records/MeleeRecords.h"
#include "protocol/packets/records/MonsterRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

class MonsterSystem;
class NpcSystem;
class PacketHandlerTable;
struct LifeStateServices;
struct NpcAudience;
struct NpcRecord;

struct MeleeServices {
    PlayerSessionMap& sessions;
    // The health writes, deaths and script events of struck players.
    const LifeStateServices& life;
    MonsterSystem& monsters;
    MonsterAudience monster_audience;
    // Whether the player rides; unset: nobody does.
    std::function<bool(std::uint32_t player, std::uint64_t now)> player_is_mounted;
    // The NPCs and their viewers; without them no NPC is struck.
    NpcSystem* npcs = nullptr;
    const NpcAudience* npc_audience = nullptr;
    // The attacker's capsule as the NPC's sight test sees it.
    float player_radius = 45.0f;
    float player_half_height = 90.0f;
};

// Result codes of the combat hit.
inline constexpr std::uint8_t kMeleeHit = 1;
inline constexpr std::uint8_t kMeleeOutOfReach = 2;
inline constexpr std::uint8_t kMeleeNotAllowed = 3;
inline constexpr std::uint8_t kMeleeNoTarget = 4;
inline constexpr std::uint8_t kMeleeBlocked = 6;

// The attacker at `attacker` reaches the point with a weapon of `reach` units: horizontal distance
// and height difference finite, at most `reach` and 150 units, and beyond 70 units the point lies
// in the front half of the attacker's facing.
bool melee_geometry_holds(const Pose& attacker, float x, float y, float z, double reach);

// The swing test of hits on NPCs: a live swing `swing_sequence` (non-zero) begun at most 2500 ms
// ago, a snapshot at most 1000 ms old, the weapon of the swing in hand and out (fists need not).
bool melee_hit_allowed(const std::optional<SwingSlot>& slot, const std::optional<HeldWeapon>& equipment,
                       std::uint32_t swing_sequence, bool has_snapshot, std::uint64_t snapshot_ms, std::uint64_t now);
bool npc_in_melee_reach(const NpcRecord& npc, const Pose& attacker, std::uint8_t weapon_kind);

void handle_melee_attack(const MeleeServices& services, PlayerSession& attacker, const Net::MeleeAttackPacket& packet,
                         std::uint64_t now);
void handle_monster_hit(const MeleeServices& services, PlayerSession& attacker, const Net::MonsterHitPacket& packet,
                        std::uint64_t now);

// Registers the type 11 and type 52 handlers.
void install_melee_combat(PacketHandlerTable& receive_path, MeleeServices services);

}  // namespace QELMP::Server
