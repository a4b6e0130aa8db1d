#pragma once
// The actor capsules that players' movement and hit tests meet: the entry point's collider grid
// of NPCs and monsters, rebuilt only when one of those systems reports a change, and plain
// capsule lists of players, NPCs and monsters for hit tests. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "world/collision/ActorCapsule.h"
#include "world/collision/ColliderGrid.h"

namespace QELMP::Server {

class PlayerSessionMap;

// NPCs and monsters as the movement checks see them.
inline constexpr float kNpcCapsuleRadius = 35.0f;
inline constexpr float kNpcCapsuleHalfHeight = 80.0f;

// The player capsule of the movement checks, read once at start-up.
struct PlayerCapsule {
    float radius = 45.0f;
    float half_height = 90.0f;  // never below the radius

    static PlayerCapsule from_settings(float radius, float half_height);
};

// What the NPC and monster systems offer the collision tests. Each system's change counter moves
// whenever its actors change; its capsules are the living NPCs (radius 35, half height 80, kind
// NPC) or the active, living monsters (their type's size, kind monster) in their dimensions. A
// system that is not set has no actors.
struct ColliderSources {
    std::function<std::uint64_t()> npc_change_counter;
    std::function<std::uint64_t()> monster_change_counter;
    std::function<void(std::vector<ActorCapsule>&)> append_npcs;
    std::function<void(std::vector<ActorCapsule>&)> append_monsters;
};

class MovementColliders {
public:
    // `grid` is the entry point's grid (initialised at start-up); it is not owned.
    MovementColliders(ColliderGrid& grid, ColliderSources sources, PlayerCapsule player);

    // refresh_collision_grid: rebuilds the grid from the NPCs and monsters when either change
    // counter differs from the one recorded at the last rebuild, and returns it.
    const ColliderGrid& refresh_collision_grid();

    // collect_dynamic_colliders: joined, alive players with a snapshot whose peer is eligible
    // (kind player), living NPCs and monsters, leaving out the excluded NPC and monster.
    std::vector<ActorCapsule> collect_dynamic_colliders(const PlayerSessionMap& sessions, bool include_players,
                                                        bool include_npcs, bool include_monsters,
                                                        std::optional<std::uint64_t> excluded_npc,
                                                        std::optional<std::uint64_t> excluded_monster) const;

    const PlayerCapsule& player_capsule() const { return player_; }

private:
    std::uint64_t npc_counter() const;
    std::uint64_t monster_counter() const;

    ColliderGrid& grid_;
    ColliderSources sources_;
    PlayerCapsule player_;
    std::uint64_t npcCounterAtRebuild_ = 0;
    std::uint64_t monsterCounterAtRebuild_ = 0;
};

}  // namespace QELMP::Server
