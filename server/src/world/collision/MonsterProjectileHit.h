#pragma once
// One projectile hit on a monster or NPC capsule, collected by a replication object's step and
// applied by the gameplay code afterwards (the world systems never damage each other directly).
#include <array>
#include <cstdint>

namespace QELMP::Server {

inline constexpr std::uint8_t kProjectileHitSourceRanged = 2;
inline constexpr std::uint8_t kProjectileHitSourceMagic = 3;

struct MonsterProjectileHit {
    std::uint64_t target_id = 0;    // monster id, or NPC id
    std::uint32_t attacker_id = 0;  // the projectile's owner
    std::uint32_t cast_or_draw_id = 0;
    std::uint32_t projectile_id = 0;
    std::uint8_t source_kind = 0;  // kProjectileHitSource...
    float damage = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    std::uint8_t reaction_only = 0;  // 1: no damage, only the hit reaction
    std::uint8_t target_kind = 0;    // 0 monster, 1 NPC
    std::uint8_t damage_type = 0;
    std::uint32_t dimension = 0;
    std::array<float, 7> typed_damage{};  // edge, blunt, point, fire, wind, ice, energy
    std::uint8_t typed = 0;
};

}  // namespace QELMP::Server
