#pragma once
// What spell projectiles and arrows share when they meet the world and the actors: the world
// clip of NPC shots, the first-contact sweep against a vertical capsule (in doubles, so that
// the ordering of near-equal contact times is stable) and which capsule records take part.
#include <cstdint>
#include <functional>
#include <optional>

#include "world/ActorCapsule.h"

namespace QELMP::Server {

// (x1, y1, z1, x2, y2, z2, radius) in engine units; true when the segment is clear.
using ProjectileSegmentTest = std::function<bool(float, float, float, float, float, float, float)>;

// Owner ids from 2^31 are NPCs: only their shots are clipped by the world and search for the
// first thing they touch.
inline constexpr std::uint32_t kNpcOwnerBit = 0x80000000u;
inline bool npc_owned(std::uint32_t owner_id) { return (owner_id & kNpcOwnerBit) != 0; }

struct SweepPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// The smallest t in [0, 1] at which the point moving from `from` to `to` touches the vertical
// capsule around `centre` (axis half extent `half_extent`, radius `radius`): the end spheres (a
// start inside counts as 0) and the entry into the cylinder within the axis slab; +infinity
// when it never does.
double sweep_capsule_hit(const SweepPoint& from, const SweepPoint& to, const SweepPoint& centre, double half_extent,
                         double radius);

// A capsule record takes part in projectile tests with a non-zero id, a finite position and a
// finite positive radius and half height.
bool projectile_capsule_counts(const ActorCapsule& capsule);
// The record's axis reaches this far up and down from its centre.
float capsule_axis_half_extent(const ActorCapsule& capsule);

// When `test` is installed and the step from `from` to `to` is not clear: the fraction of the
// step that is, found by bisecting 14 times. Nothing when the step is clear or no test is set.
std::optional<float> world_clip_fraction(const ProjectileSegmentTest& test, const float from[3], const float to[3],
                                         float radius);

// What the first-contact search of an NPC's shot picked: one actor record or one capsule.
struct ProjectileContactTarget {
    bool capsule = false;
    std::uint32_t actor_id = 0;
    std::uint64_t capsule_id = 0;
    std::uint32_t capsule_kind = 0;

    bool is_actor(std::uint32_t id) const { return !capsule && actor_id == id; }
    bool is_capsule(const ActorCapsule& c) const { return capsule && capsule_id == c.id && capsule_kind == c.kind; }
};

}  // namespace QELMP::Server
