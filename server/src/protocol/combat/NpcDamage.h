#pragma once
// The one way a hit on an NPC reaches the world, whatever dealt it (a melee swing, an arrow, a
// spell): the NPC's new state goes to its viewers first, then the scripts hear of the damage and,
// for a killing hit, of the death, in that order. Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/clientevents/ScriptValue.h"

namespace QELMP::Server {

struct NpcAudience;
struct NpcProjectileHitResult;

// Raises a server event in every resource.
using NpcEventRaise = std::function<void(const std::string&, const ScriptValueList&)>;

// The hit as `NpcSystem::apply_projectile_hit` reported it (the record after the hit, the damage
// dealt, the killed flag), the attacker's player id and the source word ("melee", "ranged",
// "magic"). Streams the NPC in to viewers that do not have it yet, sends its movement and life
// state, and after a death its equipment, ranged state and running animation; then "onNpcDamage"
// and, when it died, "onNpcDeath".
void publish_npc_damage(const NpcAudience& audience, const NpcEventRaise& raise, const NpcProjectileHitResult& hit,
                        std::uint32_t attacker, std::string_view source, std::uint64_t now);

}  // namespace QELMP::Server
