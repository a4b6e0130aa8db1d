#pragma once
// Actors (players, monsters, NPCs) collide as vertical capsules: the points within `radius` of a
// vertical segment through the centre reaching half_height - radius up and down. A sweep asks
// whether a capsule may move from one point to another (or stand at a point) without entering
// another capsule of the same dimension, and if not, which one blocks it. No operation throws or
// logs: bad input comes back as a status.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace QELMP::Server {

struct ActorCapsule {
    std::uint64_t id = 0;  // the actor's player, NPC or monster id
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;  // centre, engine units
    float radius = 0.0f;
    float half_height = 0.0f;
    std::uint32_t kind = 0;  // chosen by the list's builder, reported back on a hit
    std::uint32_t dimension = 0;
};

// Kinds of the movement grids.
inline constexpr std::uint32_t kColliderKindPlayer = 1;
inline constexpr std::uint32_t kColliderKindNpc = 2;
inline constexpr std::uint32_t kColliderKindMonster = 3;

// Finite fields, radius > 0 and radius <= half height.
inline bool capsule_is_valid(const ActorCapsule& c) {
    return std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z) && std::isfinite(c.radius) &&
           std::isfinite(c.half_height) && c.radius > 0.0f && c.radius <= c.half_height;
}

inline constexpr std::uint8_t kSweepWholeMove = 0;
inline constexpr std::uint8_t kSweepEndOnly = 1;

struct CapsuleSweepQuery {
    std::uint64_t actor_id = 0;  // the mover; not read by the sweep
    float start_x = 0.0f;
    float start_y = 0.0f;
    float start_z = 0.0f;
    float end_x = 0.0f;
    float end_y = 0.0f;
    float end_z = 0.0f;
    float radius = 0.0f;
    float half_height = 0.0f;
    std::uint8_t mode = kSweepWholeMove;
    std::uint32_t dimension = 0;
};

bool sweep_query_is_valid(const CapsuleSweepQuery& query);

enum class CapsuleSweepStatus : std::uint8_t {
    clear = 0,
    invalid_query = 1,
    invalid_collider = 2,  // a capsule of the query's dimension is not valid
    blocked_at_end = 3,
    blocked_on_path = 4,
};

struct CapsuleSweepResult {
    CapsuleSweepStatus status = CapsuleSweepStatus::clear;
    std::uint64_t collider_id = 0;
    std::int64_t collider_index = -1;  // in the list or grid swept; -1 when none
    std::uint8_t egress = 0;           // began inside a capsule and was let through on the way out
    std::uint8_t collider_kind = 0;    // low byte of the blocker's kind
};

// The sweep over a plain list, in array order: the first capsule that blocks decides, not the
// nearest one.
CapsuleSweepResult sweep_capsule_against_colliders(const CapsuleSweepQuery& query,
                                                   std::span<const ActorCapsule> capsules);

// True when a valid capsule's centre lies so far beside the query's swept box, horizontally, that
// no sweep of the query can report it: the cheap test an index runs before the full one. Never
// true for an invalid capsule (the sweep reports those wherever they are).
inline bool capsule_beyond_sweep(const CapsuleSweepQuery& q, const ActorCapsule& c) {
    // One unit of slack over the combined radius keeps rounding on the side of the full test.
    const double reach = double(c.radius) + double(q.radius) + 1.0;
    const double x = c.x, y = c.y;
    const bool beyond =
        x < double(std::min(q.start_x, q.end_x)) - reach || x > double(std::max(q.start_x, q.end_x)) + reach ||
        y < double(std::min(q.start_y, q.end_y)) - reach || y > double(std::max(q.start_y, q.end_y)) + reach;
    return beyond && capsule_is_valid(c);
}

// Both valid, same dimension, and the capsules intersect.
bool capsules_overlap(const ActorCapsule& a, const ActorCapsule& b);

namespace detail {

// What the sweep carries from one capsule to the next.
struct SweepScan {
    const CapsuleSweepQuery& query;
    std::uint8_t egress = 0;
};

// Tests one capsule (at `index` of the caller's array); a result when it ends the sweep.
bool sweep_one_capsule(SweepScan& scan, const ActorCapsule& capsule, std::int64_t index, CapsuleSweepResult& out);

}  // namespace detail

}  // namespace QELMP::Server
