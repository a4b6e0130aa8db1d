#pragma once
// What the projectile steps of the main loop do around the magic and ranged updates: the target
// list of monster and NPC capsules they are tested against, the hits on monsters (applied here)
// and NPCs (handed on), and the players' health and deaths from the impacts. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/clientevents/ScriptValue.h"
#include "protocol/monsters/MonsterBroadcast.h"
#include "protocol/movement/Dimensions.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/collision/ActorCapsule.h"
#include "world/collision/MonsterProjectileHit.h"

namespace QELMP::Server {

struct LifeStateServices;
class MonsterSystem;
class NpcSystem;

// Kinds of the projectile target list.
inline constexpr std::uint32_t kProjectileTargetMonster = 0;
inline constexpr std::uint32_t kProjectileTargetNpc = 1;

struct ProjectileHitServices {
    MonsterSystem& monsters;
    const NpcSystem* npcs = nullptr;
    MonsterAudience audience;
    // ResourceManager::trigger_server_event.
    std::function<void(const std::string&, const ScriptValueList&)> raise;
    // The installed entity-dimension host callback; unset: no hit is applied.
    std::function<std::optional<std::uint32_t>(Dimensions::Kind, std::uint64_t)> entity_dimension;
    // Applies a hit on an NPC; unset: NPC hits are dropped.
    std::function<void(const MonsterProjectileHit&)> npc_hit;
    const LifeStateServices& life;
    std::function<std::uint64_t()> clock;
};

// The living monsters (kind 0), then every NPC with health above 0 (kind 1, radius 35, half
// height 80), anew before each projectile step.
void collect_projectile_targets(const ProjectileHitServices& services, std::vector<ActorCapsule>& out);

// The hits one projectile step collected, in order: dropped unless the attacker is in the hit's
// dimension; NPC hits go to the NPC callback; monsters are damaged (or only flinch) with their
// state broadcast and "onMonsterDamage" / "onMonsterDeath" raised with "server:" + the source.
void apply_player_hits_on_monsters(const ProjectileHitServices& services, const std::vector<MonsterProjectileHit>& hits,
                                   std::uint64_t now);

// "ranged", "magic", else "projectile".
const char* projectile_source_word(std::uint8_t source_kind);

// One impact on a player as the health pass reads it from a result.
struct ProjectileHealthHit {
    std::uint32_t victim = 0;
    std::uint32_t killer = 0;
    std::optional<std::uint32_t> dimension;
    float health = 0.0f;  // after the hit
    bool lethal = false;  // the impact's health-reached-0 flag
};

struct ProjectileDeath {
    std::uint32_t victim = 0;
    std::uint32_t killer = 0;
    std::uint32_t revision = 0;
};

// The health after each hit becomes the player's (stat 20 sent; with `only_changes` only when it
// changed); a lethal hit that takes a living health to 0 marks the player dead. The deaths are
// completed with finish_projectile_deaths after the results are dispatched.
std::vector<ProjectileDeath> apply_projectile_health(const LifeStateServices& life,
                                                     const std::vector<ProjectileHealthHit>& hits, bool only_changes,
                                                     std::uint64_t now);
void finish_projectile_deaths(const LifeStateServices& life, const std::vector<ProjectileDeath>& deaths,
                              const std::string& cause);

}  // namespace QELMP::Server
