// Arrows and bolts in flight: each step moves them under gravity, clips an NPC's shot at the
// world, strikes the first player or capsule on the step (players with lag compensation over
// their last snapshot) and ends them on a strike, a wall, their expiry or their range.
#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/combat/CombatRules.h"
#include "protocol/packets/records/RangedRecords.h"
#include "world/magic/SpellGeometry.h"
#include "world/ranged/RangedReplication.h"
#include "world/ranged/RangedReplicationImpl.h"

namespace QELMP::Server {

namespace {

using Point = std::array<float, 3>;

// The longest flight time one step may move a projectile. After a 250 ms gap it advances by 100 ms
// of flight.
constexpr std::uint64_t kMaxStepMs = 100;
constexpr float kMaxDamage = 100000.0f;
constexpr std::uint8_t kImpactActor = 1;
constexpr std::uint8_t kImpactOther = 2;
constexpr std::uint8_t kHealthGone = 1;
// The last move is cut into three parts, which gives four sample points at 0, 1/3, 2/3 and 1 of
// the way.
constexpr int kLagSteps = 3;

Vec3 vec(const Point& p) { return {p[0], p[1], p[2]}; }
SweepPoint sweep_point(const Point& p) { return {p[0], p[1], p[2]}; }
Point pose_point(const RangedActorPose& pose) { return {pose.x, pose.y, pose.z}; }
Point capsule_point(const ActorCapsule& c) { return {c.x, c.y, c.z}; }

float distance(const Point& a, const Point& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Point unit_or_x(const Point& v) {
    const Vec3 u = normalised_or_x(vec(v));
    return {u.x, u.y, u.z};
}

// Where the actor's capsule stood: now, and (with a previous pose) at the thirds of its last move.
template <class Fn>
void for_each_lag_position(const RangedActor& actor, Fn&& fn) {
    const Point now = pose_point(actor.pose);
    if (fn(now) || !actor.previous_valid) return;
    const Point before = pose_point(actor.previous_pose);
    for (int k = 0; k <= kLagSteps; ++k) {
        const float f = static_cast<float>(k) / kLagSteps;
        if (fn(Point{before[0] + (now[0] - before[0]) * f, before[1] + (now[1] - before[1]) * f,
                     before[2] + (now[2] - before[2]) * f})) {
            return;
        }
    }
}

// `half` reaches from the capsule's centre to the centre of a round cap, not to its tip, so
// callers take the radius off the full half height first. `radius` is the capsule's and the
// projectile's together. The helper's value is compared with the squared radius, so no root is
// taken here.
bool segment_touches(const Point& from, const Point& to, const Point& centre, float half, float radius) {
    const Vec3 bottom{centre[0], centre[1], centre[2] - half};
    const Vec3 top{centre[0], centre[1], centre[2] + half};
    return segment_capsule_distance(vec(from), vec(to), bottom, top) <= radius * radius;
}

struct ActorDamage {
    float dealt = 0.0f;
    std::uint8_t flags = 0;
};

// Only a living record is damaged; one already at 0 is struck for nothing.
ActorDamage damage_actor(RangedActor& actor, const RangedProjectile& p) {
    ActorDamage d;
    if (!(actor.pose.health > 0.0f)) return d;
    d.dealt = p.typed != 0 ? sum_damage_over_protection(p.typed_damage, actor.pose.protections, 1.0f)
                           : std::max(p.damage - actor.pose.point_protection, 1.0f);
    actor.pose.health = std::max(actor.pose.health - d.dealt, 0.0f);
    actor.revision = next_record_revision();
    if (actor.pose.health <= 0.0f) d.flags = kHealthGone;
    return d;
}

// Position and velocity are read as they stand after the step's move, wall clip and gravity, so
// this must be built before the projectile is erased. Health fields are left to the caller, since
// only a struck actor has them.
Net::RangedProjectileImpactPacket impact_packet(const RangedProjectile& p, std::uint64_t now_ms,
                                                std::uint32_t hit_actor, std::uint8_t kind, std::uint8_t flags,
                                                float dealt) {
    Net::RangedProjectileImpactPacket hit;
    hit.set(Net::RangedProjectileImpactPacket::projectile_id, p.projectile_id);
    hit.set(Net::RangedProjectileImpactPacket::owner_id, p.owner_id);
    hit.set(Net::RangedProjectileImpactPacket::hit_actor_id, hit_actor);
    hit.set(Net::RangedProjectileImpactPacket::shot_id, p.shot_id);
    hit.set(Net::RangedProjectileImpactPacket::server_time_ms, now_ms);
    hit.set(Net::RangedProjectileImpactPacket::weapon_mode, p.mode);
    hit.set(Net::RangedProjectileImpactPacket::impact_kind, kind);
    hit.set(Net::RangedProjectileImpactPacket::flags, flags);
    hit.set(Net::RangedProjectileImpactPacket::weapon_item_id, p.weapon_item);
    hit.set(Net::RangedProjectileImpactPacket::ammunition_item_id, p.ammo_item);
    hit.set(Net::RangedProjectileImpactPacket::position, p.position);
    hit.set(Net::RangedProjectileImpactPacket::vector, unit_or_x(p.velocity));
    hit.set(Net::RangedProjectileImpactPacket::damage, dealt);
    return hit;
}

// Carries the hit on a capsule out of the flight step, where no health is taken from it. `damage`
// is the caller's bounded value, while the typed damage is copied as the projectile holds it.
MonsterProjectileHit capsule_hit_record(const RangedProjectile& p, const ActorCapsule& c, float damage) {
    MonsterProjectileHit hit;
    hit.target_id = c.id;
    hit.attacker_id = p.owner_id;
    hit.cast_or_draw_id = p.draw_id;
    hit.projectile_id = p.projectile_id;
    hit.source_kind = kProjectileHitSourceRanged;
    hit.damage = damage;
    hit.x = p.position[0];
    hit.y = p.position[1];
    hit.z = p.position[2];
    hit.target_kind = static_cast<std::uint8_t>(c.kind);
    hit.dimension = p.dimension;
    hit.typed_damage = p.typed_damage;
    hit.typed = p.typed;
    return hit;
}

RangedResult addressed(std::uint8_t audience, const RangedProjectile& p, std::uint32_t other, RangedPacket packet,
                       std::uint8_t channel = Net::kChannelReliable) {
    RangedResult result = ranged_result(audience, p.owner_id, std::move(packet));
    result.other_id = other;
    result.channel = channel;
    return result;
}

}  // namespace

// A pose stamped later than `now_ms` counts as fresh; testing that first keeps the unsigned
// subtraction from wrapping. Health is not looked at here, so a record at 0 can still stop a
// projectile.
bool RangedReplication::Impl::strikeable(const RangedActor& actor, const RangedProjectile& p,
                                         std::uint64_t now_ms) const {
    const bool fresh = now_ms < actor.pose.time_ms || now_ms - actor.pose.time_ms <= config.maxSnapshotAgeMs;
    return actor.actor_id != p.owner_id && actor.pose_valid && actor.pose.server_driven == 0 &&
           actor.pose.dimension == p.dimension && fresh;
}

// An actor's ground box spans its current and previous pose, widened by the capsule radius. The
// lag positions lie on the line between those poses, so the box covers them all; a box around the
// current pose alone could drop an actor that is struck where it stood before.
void RangedReplication::Impl::collect_targets(const ActorCapsule* capsules, std::size_t count, bool broad_phase) {
    const float r = config.playerCapsuleRadius;
    targets.build(
        actors,
        [r](const RangedActor& a) {
            if (!a.pose_valid) return kNoGroundBox;
            const RangedActorPose& was = a.previous_valid ? a.previous_pose : a.pose;
            return GroundBox{std::min(a.pose.x, was.x) - r, std::min(a.pose.y, was.y) - r,
                             std::max(a.pose.x, was.x) + r, std::max(a.pose.y, was.y) + r};
        },
        capsules, count, broad_phase);
}

std::optional<ProjectileContactTarget> RangedReplication::Impl::first_contact(const RangedProjectile& p,
                                                                              const Point& before,
                                                                              std::uint64_t now_ms) const {
    FirstContactSearch search(sweep_point(before), sweep_point(p.position));
    // The straight part of the capsule's axis, kept from going negative: a half height of 90 with
    // radius 30 gives 60, and one of 20 gives 0, a plain sphere.
    const double half = std::max(config.playerCapsuleHalfHeight - config.playerCapsuleRadius, 0.0f);
    const double reach = double(config.playerCapsuleRadius) + p.radius;
    for (const std::uint32_t i : targets.near_actors) {
        const RangedActor& actor = *targets.actors[i];
        // Stricter than strikeable: a pose stamped ahead of `now_ms` is refused here, and so is an
        // actor without health. The sight test uses the current pose, not the lag positions.
        const bool fresh = now_ms >= actor.pose.time_ms && now_ms - actor.pose.time_ms <= config.maxSnapshotAgeMs;
        if (!strikeable(actor, p, now_ms) || !fresh || !(actor.pose.health > 0.0f) ||
            !npc_shot_sees(line_of_sight, p.owner_id, search.from(), actor.pose.x, actor.pose.y, actor.pose.z)) {
            continue;
        }
        // Starts above any fraction of the step. The lambda returns false so that every lag
        // position is tried and the earliest contact kept.
        double t = std::numeric_limits<double>::infinity();
        for_each_lag_position(actor, [&](const Point& at) {
            t = std::min(t, sweep_capsule_hit(search.from(), search.to(), sweep_point(at), half, reach));
            return false;
        });
        search.offer_actor(t, actor.actor_id);
    }
    search.search_capsules(targets.near_capsules, targets.capsules, line_of_sight, p.owner_id, p.dimension, p.radius);
    return search.result();
}

bool RangedReplication::Impl::test_hits(RangedProjectile& p, const Point& before, std::uint64_t now_ms,
                                        RangedResults& out) {
    // Fills the near lists that first_contact and both loops below read, so it has to come first.
    targets.gather_segment(before[0], before[1], p.position[0], p.position[1], p.radius);
    std::optional<ProjectileContactTarget> only;
    // An NPC's shot settles on one target before anything is damaged, and the loops then skip all
    // others. For other shots `only` stays empty and the first touched entry is struck, actors
    // before capsules.
    if (npc_owned(p.owner_id)) {
        only = first_contact(p, before, now_ms);
        if (!only) return false;
    }
    const float half = std::max(config.playerCapsuleHalfHeight - config.playerCapsuleRadius, 0.0f);
    const float reach = p.radius + config.playerCapsuleRadius;
    for (const std::uint32_t i : targets.near_actors) {
        RangedActor& actor = *targets.actors[i];
        const std::uint32_t id = actor.actor_id;
        if (!strikeable(actor, p, now_ms) || (only && !only->is_actor(id))) continue;
        bool touched = false;
        for_each_lag_position(actor, [&](const Point& at) {
            // The assignment is intended: it keeps the outcome for the check below and also ends
            // the walk at the first touch.
            return touched = segment_touches(before, p.position, at, half, reach);
        });
        if (!touched) continue;
        const ActorDamage d = damage_actor(actor, p);
        changed.note(id);
        Net::RangedProjectileImpactPacket hit = impact_packet(p, now_ms, id, kImpactActor, d.flags, d.dealt);
        // Read after damage_actor, so the packet shows the health that remains.
        hit.set(Net::RangedProjectileImpactPacket::health, actor.pose.health);
        hit.set(Net::RangedProjectileImpactPacket::max_health, actor.pose.max_health);
        out.push_back(addressed(kRangedAudienceActorViewersOther, p, id, hit));
        out.push_back(addressed(kRangedAudienceActorViewersOther, p, id,
                                ranged_remove_packet(p.projectile_id, now_ms, kRangedRemoveImpact)));
        return true;
    }
    for (const std::uint32_t i : targets.near_capsules) {
        const ActorCapsule& c = targets.capsules[i];
        if (!projectile_capsule_counts(c) || c.dimension != p.dimension || (only && !only->is_capsule(c))) continue;
        // A capsule is tested only where it stands now; it has no lag positions.
        if (!segment_touches(before, p.position, capsule_point(c), capsule_axis_half_extent(c), c.radius + p.radius)) {
            continue;
        }
        // Bounds the damage to 1..100000: 0.2 becomes 1, 250000 becomes 100000, and a value that
        // is not finite becomes 1.
        const float d = std::isfinite(p.damage) ? std::clamp(p.damage, 1.0f, kMaxDamage) : 1.0f;
        hits.push_back(capsule_hit_record(p, c, d));
        out.push_back(addressed(kRangedAudienceActorAndViewers, p, 0, impact_packet(p, now_ms, 0, kImpactOther, 0, d)));
        out.push_back(addressed(kRangedAudienceActorAndViewers, p, 0,
                                ranged_remove_packet(p.projectile_id, now_ms, kRangedRemoveImpact)));
        return true;
    }
    return false;
}

void RangedReplication::Impl::step_projectiles(std::uint64_t now_ms, RangedResults& out) {
    // The least time between two position updates: a tickrate of 20 gives 50 ms, 0 is taken as 1
    // and gives 1000 ms, and rates above 1000 are held at 1 ms.
    const std::uint64_t sync_interval =
        std::max<std::uint64_t>(1000 / std::max<std::uint32_t>(config.projectileTickrate, 1), 1);
    // No increment in the header, because erase already answers the next projectile.
    for (auto it = projectiles.begin(); it != projectiles.end();) {
        RangedProjectile& p = it->second;
        // Zero when the clock has not advanced, which also keeps the unsigned difference from
        // wrapping. Time above the cap is not made up later, as last_step_ms moves on to `now_ms`.
        const float dt = now_ms > p.last_step_ms
                             ? static_cast<float>(std::min(now_ms - p.last_step_ms, kMaxStepMs)) / 1000.0f
                             : 0.0f;
        const Point before = p.position;
        // The move uses the velocity from before this step's gravity. From rest with gravity -1000
        // and steps of 0.05 s, the first step drops nothing and leaves -50, and the second drops
        // 2.5.
        for (std::size_t i = 0; i < 3; ++i) p.position[i] += p.velocity[i] * dt;
        p.velocity[2] += p.gravity * dt;
        p.last_step_ms = now_ms;
        bool blocked = false;
        if (npc_owned(p.owner_id)) {
            if (const std::optional<float> clear =
                    world_clip_fraction(line_of_sight, before.data(), p.position.data(), p.radius)) {
                // Shortens the step to its clear part: 0.25 of an 80 unit move leaves 20. The hit
                // test then runs over the shortened segment, so a target in front of the wall is
                // still struck before the wall ends the shot.
                for (std::size_t i = 0; i < 3; ++i) p.position[i] = before[i] + (p.position[i] - before[i]) * *clear;
                blocked = true;
            }
        }
        // Tested ahead of the end conditions, so a projectile can still strike on the step in
        // which it expires or leaves its range.
        if (test_hits(p, before, now_ms, out)) {
            it = projectiles.erase(it);
            continue;
        }
        // 0 means it flies on. A wall outranks expiry, and expiry outranks range, which is the
        // straight distance from the start and not the length of the curved path.
        std::uint8_t reason = 0;
        if (blocked) {
            reason = kRangedRemoveImpact;
        } else if (now_ms >= p.expiry_ms) {
            reason = kRangedRemoveExpired;
        } else if (distance(p.position, p.start) >= p.range) {
            reason = kRangedRemoveOutOfRange;
        }
        if (reason != 0) {
            out.push_back(
                addressed(kRangedAudienceActorAndViewers, p, 0, ranged_remove_packet(p.projectile_id, now_ms, reason)));
            it = projectiles.erase(it);
            continue;
        }
        // Checked once per step, so updates come no faster than the steps do. They go out on the
        // unreliable channel, and the rising sequence number gives them an order.
        if (now_ms - p.last_sync_ms >= sync_interval) {
            p.last_sync_ms = now_ms;
            ++p.update_sequence;
            out.push_back(addressed(kRangedAudienceViewers, p, 0,
                                    projectile_update_packet<Net::RangedProjectileUpdatePacket>(
                                        p.projectile_id, p.update_sequence, now_ms, p.position, p.velocity),
                                    Net::kChannelUnreliable));
        }
        ++it;
    }
}

std::optional<ProjectileContactTarget> RangedReplication::find_first_contact_target(
    std::uint32_t projectile_id, float from_x, float from_y, float from_z, const ActorCapsule* capsules,
    std::size_t count, std::uint64_t now_ms) {
    return first_contact_target_of(*impl_, projectile_id, from_x, from_y, from_z, capsules, count, now_ms);
}

}  // namespace QELMP::Server
