#pragma once
// How a player struck by another player's melee hit reacts: the push direction and the side hit,
// the stagger, knockback and reaction level (light, medium, heavy, knockdown) from the run of hits
// it took and its poise, the hit-stun and reaction lock that follow, and the push of its stored
// position. A mounted target takes the damage but neither staggers nor moves. Main thread only.
#include <cstdint>

#include "protocol/packets/records/MeleeRecords.h"

namespace QELMP::Server {

struct PlayerSession;

// Fills the reaction fields of `hit` (its damage, health, max health and killed flag already set)
// and updates the target's reaction state and stored position.
void apply_hit_reaction(const PlayerSession& attacker, PlayerSession& target, std::uint64_t now,
                        Net::CombatHitPacket& hit, bool mounted);

}  // namespace QELMP::Server
