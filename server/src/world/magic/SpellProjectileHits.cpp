// What a spell projectile strikes in one step: a plain projectile the first actor record or
// capsule on its segment (and ends there), a cone or ball every actor and capsule it sweeps, each
// once. Actor records are the players of the object and take their damage here; capsules are
// monsters and NPCs, whose hits are collected for the gameplay code to apply.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "protocol/packets/records/MagicRecords.h"
#include "world/collision/ProjectileContact.h"
#include "world/magic/MagicReplication.h"
#include "world/magic/MagicReplicationImpl.h"
#include "world/magic/SpellGeometry.h"

namespace QELMP::Server {

namespace {

// Bounds a hit before protection is taken off and again after, since a negative protection value
// would raise it.
constexpr float kMaxDamage = 100000.0f;
constexpr std::uint8_t kRemovedImpact = 1;
constexpr std::uint8_t kImpactActor = 1;
constexpr std::uint8_t kImpactOther = 2;
constexpr std::uint16_t kHealthGone = 1;
constexpr std::uint16_t kImpactFreezes = 8;
constexpr std::uint16_t kImpactKnocksBack = 0x10;
// Distances along the way that differ by no more than this count as equal, and the lower actor id
// then wins.
constexpr float kNearestTie = 0.001f;

Vec3 pose_point(const MagicActor& actor) { return {actor.pose.x, actor.pose.y, actor.pose.z}; }
Vec3 capsule_point(const ActorCapsule& c) { return {c.x, c.y, c.z}; }
SweepPoint sweep_point(const Vec3& v) { return {v.x, v.y, v.z}; }
Vec3 scaled(const Vec3& v, float k) { return {v.x * k, v.y * k, v.z * k}; }
Vec3 plus(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }

// The segment test of a vertical capsule around `centre` reaching `half` up and down.
bool segment_touches(const Vec3& from, const Vec3& to, const Vec3& centre, float half, float radius) {
    // The centre is the middle of the body, so the axis runs `half` below and above it. The
    // distance comes back squared, which is why the radius is squared too.
    const Vec3 bottom{centre.x, centre.y, centre.z - half};
    const Vec3 top{centre.x, centre.y, centre.z + half};
    return segment_capsule_distance(from, to, bottom, top) <= radius * radius;
}

bool listed(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A capsule is recognised by id and kind together, so two kinds that share an id number are struck
// separately.
bool listed(const SpellProjectile& p, const ActorCapsule& c) {
    return std::find(p.capsule_hits.begin(), p.capsule_hits.end(), std::pair{c.id, c.kind}) != p.capsule_hits.end();
}

// The protection of the record against a damage type 1..5; type 0 and others meet none.
float protection_against(const ActorPose& pose, std::uint8_t damage_type) {
    if (damage_type < 1 || damage_type > pose.protections.size()) return 0.0f;
    // Type 1 reads entry 0. A non-finite entry counts as no protection, which keeps NaN out of the
    // health arithmetic.
    const float value = pose.protections[damage_type - 1];
    return std::isfinite(value) ? value : 0.0f;
}

// NaN would pass through std::clamp unchanged, so non-finite damage is turned into 0 first.
float clamp_damage(float damage) { return std::isfinite(damage) ? std::clamp(damage, 0.0f, kMaxDamage) : 0.0f; }

struct ActorDamage {
    float dealt = 0.0f;
    std::uint16_t flags = 0;
};

// Lowers the record's health copy by what its protection lets through.
ActorDamage damage_actor(MagicActor& actor, const SpellProjectile& p, const SpellDefinition& definition) {
    ActorDamage d;
    // Damage 80 against protection 30 deals 50; against protection 100 it deals 0, not a healing
    // amount. The figure is not cut to the health left: with 20 health the record drops to 0 while
    // 50 is still reported.
    d.dealt =
        std::min(std::max(clamp_damage(p.damage) - protection_against(actor.pose, p.damage_type), 0.0f), kMaxDamage);
    actor.pose.health = std::max(actor.pose.health - d.dealt, 0.0f);
    // A new revision is taken on every call, even when the protection absorbed the whole hit.
    actor.revision = next_record_revision();
    // Tested after the subtraction, so the flag tells that this hit left the record without
    // health. The effect flags follow from the spell alone and are set even when no damage got
    // through.
    if (actor.pose.health <= 0.0f) d.flags |= kHealthGone;
    if (definition.has_effect(kSpellEffectFreezes)) d.flags |= kImpactFreezes;
    if (definition.has_effect(kSpellEffectKnocksBack)) d.flags |= kImpactKnocksBack;
    return d;
}

// Describes the hit for the gameplay code and changes no health itself. The damage is stored as
// given, so callers clamp it first.
MonsterProjectileHit capsule_hit_record(const SpellProjectile& p, const ActorCapsule& c, float damage, const Vec3& at,
                                        bool reaction_only) {
    MonsterProjectileHit hit;
    hit.target_id = c.id;
    hit.attacker_id = p.owner_id;
    hit.cast_or_draw_id = p.cast_id;
    hit.projectile_id = p.projectile_id;
    hit.source_kind = kProjectileHitSourceMagic;
    hit.damage = damage;
    hit.x = at.x;
    hit.y = at.y;
    hit.z = at.z;
    hit.reaction_only = reaction_only ? 1 : 0;
    hit.target_kind = static_cast<std::uint8_t>(c.kind);
    hit.damage_type = p.damage_type;
    hit.dimension = p.dimension;
    return hit;
}

// Sight from `from` to the point for an NPC's projectile, when a test is installed.
bool npc_sees(const MagicReplication::LineOfSightTest& test, const SpellProjectile& p, const Vec3& from,
              const Vec3& point) {
    return npc_shot_sees(test, p.owner_id, sweep_point(from), point.x, point.y, point.z);
}

}  // namespace

// Builds the impact for actors, capsules and the world alike. `hit_actor` is 0 when no actor
// record was struck. `vector` is the flight direction or a surface normal, depending on the
// caller. The health fields are not set here; callers add them after an actor was damaged.
Net::SpellProjectileImpactPacket spell_impact_packet(const SpellProjectile& p, std::uint64_t now_ms,
                                                     std::uint32_t hit_actor, std::uint8_t kind, std::uint16_t flags,
                                                     const Vec3& at, const Vec3& vector, float dealt) {
    Net::SpellProjectileImpactPacket hit;
    hit.set(Net::SpellProjectileImpactPacket::projectile_id, p.projectile_id);
    hit.set(Net::SpellProjectileImpactPacket::owner_id, p.owner_id);
    hit.set(Net::SpellProjectileImpactPacket::hit_actor_id, hit_actor);
    hit.set(Net::SpellProjectileImpactPacket::cast_id, p.cast_id);
    hit.set(Net::SpellProjectileImpactPacket::server_time_ms, now_ms);
    hit.set(Net::SpellProjectileImpactPacket::spell_id, p.spell);
    hit.set(Net::SpellProjectileImpactPacket::damage_type, p.damage_type);
    hit.set(Net::SpellProjectileImpactPacket::impact_kind, kind);
    hit.set(Net::SpellProjectileImpactPacket::flags, flags);
    write_vec(hit, Net::SpellProjectileImpactPacket::position, at);
    write_vec(hit, Net::SpellProjectileImpactPacket::vector, vector);
    hit.set(Net::SpellProjectileImpactPacket::damage, dealt);
    return hit;
}

// Health is read from the live record, so an actor brought to 0 by one projectile is passed over
// by those stepped after it in the same pass. Written as `> 0.0f`, the test also turns down a NaN
// health.
bool MagicReplication::Impl::strikeable(const MagicActor& actor, const SpellProjectile& p, std::uint64_t now_ms) const {
    return actor.actor_id != p.owner_id && actor.pose_valid && actor.pose.server_driven == 0 &&
           actor.pose.dimension == p.dimension && actor.pose.health > 0.0f && pose_fresh(actor, now_ms);
}

namespace {

void gather_segment(SpellStepTargets& targets, const Vec3& from, const Vec3& to, float pad) {
    targets.gather_segment(from.x, from.y, to.x, to.y, pad);
}

}  // namespace

// Has to run before the projectiles are stepped: the hit tests below narrow this one list down to
// the part near each projectile.
void MagicReplication::Impl::collect_targets(const ActorCapsule* capsules, std::size_t count, bool broad_phase) {
    const float r = config.playerCapsuleRadius;
    targets.build(
        actors,
        [r](const MagicActor& a) {
            // A box on the ground as wide as the player capsule: radius 30 at (100, 200) gives
            // 70..130 by 170..230. Records without a valid pose get the empty box, as their
            // coordinates mean nothing.
            return a.pose_valid ? GroundBox{a.pose.x - r, a.pose.y - r, a.pose.x + r, a.pose.y + r} : kNoGroundBox;
        },
        capsules, count, broad_phase);
}

// Offers actors and capsules to the same search, so that the two kinds compete for one contact.
// Reads the near lists, so gather_segment must have run for this projectile's step.
std::optional<ProjectileContactTarget> MagicReplication::Impl::first_contact(const SpellProjectile& p,
                                                                             const Vec3& before,
                                                                             std::uint64_t now_ms) const {
    FirstContactSearch search(sweep_point(before), sweep_point(p.position));
    for (const std::uint32_t i : targets.near_actors) {
        const MagicActor& actor = *targets.actors[i];
        if (!strikeable(actor, p, now_ms) || !npc_sees(line_of_sight, p, before, pose_point(actor))) continue;
        search.offer_actor(sweep_capsule_hit(search.from(), search.to(), sweep_point(pose_point(actor)),
                                             config.playerCapsuleHalfHeight,
                                             double(config.playerCapsuleRadius) + p.radius),
                           actor.actor_id);
    }
    search.search_capsules(targets.near_capsules, targets.capsules, line_of_sight, p.owner_id, p.dimension, p.radius);
    return search.result();
}

// Returns true when something was struck. The impact and the removal packet are then both in
// `out`, and the caller must erase the projectile without announcing its end again.
bool MagicReplication::Impl::test_plain_hits(SpellProjectile& p, const Vec3& before, std::uint64_t now_ms,
                                             MagicResults& out) {
    gather_segment(targets, before, p.position, p.radius);
    std::optional<ProjectileContactTarget> only;
    // For an NPC's projectile the target is settled first, with sight taken into account, and the
    // loops below are narrowed to it. For other owners `only` stays empty and the first entry that
    // touches is taken, actors before capsules.
    if (npc_owned(p.owner_id)) {
        only = first_contact(p, before, now_ms);
        if (!only) return false;
    }
    const Vec3 along = normalised_or_x(p.velocity);
    const SpellDefinition definition = resolve_for_projectile(p);
    for (const std::uint32_t i : targets.near_actors) {
        MagicActor& actor = *targets.actors[i];
        const std::uint32_t id = actor.actor_id;
        if (!strikeable(actor, p, now_ms) || (only && !only->is_actor(id))) continue;
        if (!segment_touches(before, p.position, pose_point(actor), config.playerCapsuleHalfHeight,
                             p.radius + config.playerCapsuleRadius)) {
            continue;
        }
        const ActorDamage d = damage_actor(actor, p, definition);
        changed.note(id);
        // The impact is placed where the projectile ended its step, not on the body of the actor.
        Net::SpellProjectileImpactPacket hit =
            spell_impact_packet(p, now_ms, id, kImpactActor, d.flags, p.position, along, d.dealt);
        // Read after damage_actor, so the packet carries the health that is left.
        hit.set(Net::SpellProjectileImpactPacket::health, actor.pose.health);
        hit.set(Net::SpellProjectileImpactPacket::max_health, actor.pose.max_health);
        out.push_back(magic_result(kMagicAudienceOther, p.owner_id, id, hit));
        out.push_back(magic_result(kMagicAudienceViewers, p.owner_id, id,
                                   projectile_remove_packet(p.projectile_id, now_ms, kRemovedImpact)));
        return true;
    }
    // Reached when no actor was struck, so one projectile cannot hit an actor and a capsule in the
    // same step.
    for (const std::uint32_t i : targets.near_capsules) {
        const ActorCapsule& c = targets.capsules[i];
        if (!projectile_capsule_counts(c) || c.dimension != p.dimension || (only && !only->is_capsule(c))) continue;
        if (!segment_touches(before, p.position, capsule_point(c), capsule_axis_half_extent(c), c.radius + p.radius)) {
            continue;
        }
        // No protection is taken off here; the capsule hit carries the full clamped damage.
        const float d = clamp_damage(p.damage);
        hits.push_back(capsule_hit_record(p, c, d, p.position, false));
        out.push_back(
            magic_result(kMagicAudienceViewers, p.owner_id, 0,
                         spell_impact_packet(p, now_ms, 0, kImpactOther, 0, p.position, {0.0f, 0.0f, 1.0f}, d)));
        out.push_back(magic_result(kMagicAudienceViewers, p.owner_id, 0,
                                   projectile_remove_packet(p.projectile_id, now_ms, kRemovedImpact)));
        return true;
    }
    return false;
}

// Strikes what the step sweeps without ending the projectile. The hit lists live on the
// projectile, so a target struck in one step is skipped in the later ones.
void MagicReplication::Impl::test_area_hits(SpellProjectile& p, const Vec3& before, std::uint64_t now_ms,
                                            MagicResults& out) {
    const Vec3 u = normalised_or_x(p.direction);
    // The step as a span along the flight line, measured from the start: moving from 100 to 160
    // gives 100..160. The lower end is held at 0 and the upper end is no less than the lower, so
    // the span cannot turn over. For a projectile at rest it shrinks to one value, and the
    // target's radius still gives it depth.
    const float s0 = std::max(0.0f, dot(minus(before, p.start), u));
    const float s1 = std::max(dot(minus(p.position, p.start), u), s0);
    const float r = p.radius;
    const bool cone = p.mode == kProjectileModeCone;
    if (cone) {
        // The slice of the cone this step sweeps, as wide as its far end (targets add their own radius).
        const float reach = std::max(targets.widest, config.playerCapsuleRadius);
        // With s1 = 300, a reach of 50 and a half-angle of 45 degrees the pad is 350. Taking the
        // width at the far end covers the narrower part as well.
        const float widening = (s1 + reach) * std::tan(p.cone_half_angle * std::numbers::pi_v<float> / 180.0f);
        // Both ends are pushed out by the widest target radius, because a body can touch the slice
        // while its centre lies outside the span.
        const Vec3 near = plus(p.start, scaled(u, s0 - reach));
        const Vec3 far = plus(p.start, scaled(u, s1 + reach));
        // A width that is not finite becomes an infinite pad, so no NaN reaches the gathering.
        gather_segment(targets, near, far, std::isfinite(widening) ? widening : std::numeric_limits<float>::infinity());
    } else {
        gather_segment(targets, before, p.position, r);
    }
    // A cone treats the target as a ball around its centre and ignores `half` as well as the
    // projectile's own radius. A ball projectile is tested against the upright capsule with both
    // radii added.
    const auto touches = [&](const Vec3& point, float target_radius, float half) {
        if (cone) return cone_touches(p.start, u, p.cone_half_angle, point, target_radius, s0, s1);
        return segment_touches(before, p.position, point, half, target_radius + r);
    };
    const bool ice_block = p.spell == kSpellIceBlock;
    const SpellDefinition definition = resolve_for_projectile(p);

    // An ice block holds one actor: its target, else the nearest along its way that it touches.
    std::uint32_t chosen = p.target_id;
    // Skipped once the block has struck someone, as it then takes no further actor.
    if (ice_block && p.actor_hits.empty() && chosen == 0) {
        float nearest = std::numeric_limits<float>::infinity();
        for (const std::uint32_t i : targets.near_actors) {
            const MagicActor& actor = *targets.actors[i];
            const std::uint32_t id = actor.actor_id;
            if (!strikeable(actor, p, now_ms) || !touches(pose_point(actor), config.playerCapsuleRadius, 0.0f))
                continue;
            const float a = dot(minus(pose_point(actor), p.start), u);
            // The first candidate beats infinity. After id 7 at 200.0, id 3 at 200.0005 lies
            // within the tie and takes over, so the outcome does not hang on list order.
            if (a < nearest - kNearestTie || (std::fabs(a - nearest) <= kNearestTie && id < chosen)) {
                // Keeps the smaller distance even when the tie went to a slightly farther actor,
                // so a row of ties cannot creep outwards.
                nearest = std::min(nearest, a);
                chosen = id;
            }
        }
    }
    for (const std::uint32_t i : targets.near_actors) {
        MagicActor& actor = *targets.actors[i];
        const std::uint32_t id = actor.actor_id;
        // The hit list is filled further down, so this also ends the search within the same loop
        // after one actor.
        if (ice_block && (!p.actor_hits.empty() || id != chosen)) continue;
        // Sight is tested from where the spell started, not from the start of this step.
        if (!strikeable(actor, p, now_ms) || listed(p.actor_hits, id) ||
            !npc_sees(line_of_sight, p, p.start, pose_point(actor))) {
            continue;
        }
        if (!touches(pose_point(actor), config.playerCapsuleRadius, config.playerCapsuleHalfHeight)) continue;
        // With the list full an actor could not be remembered and would be struck again on each
        // step, so it is not struck at all.
        if (p.actor_hits.size() >= kProjectileHitListLimit) continue;
        p.actor_hits.push_back(id);
        const ActorDamage d = damage_actor(actor, p, definition);
        changed.note(id);
        Net::SpellProjectileImpactPacket hit =
            spell_impact_packet(p, now_ms, id, kImpactActor, d.flags, pose_point(actor), u, d.dealt);
        hit.set(Net::SpellProjectileImpactPacket::health, actor.pose.health);
        hit.set(Net::SpellProjectileImpactPacket::max_health, actor.pose.max_health);
        MagicResult result = magic_result(kMagicAudienceOther, p.owner_id, id, hit);
        // Other spells leave the lock duration of the result untouched.
        if (ice_block) result.lock_duration_ms = p.lock_duration_ms;
        out.push_back(std::move(result));
    }
    // Ice blocks hold actor records only; capsules are left alone.
    if (ice_block) return;
    const bool knocks_back = definition.has_effect(kSpellEffectKnocksBack);
    for (const std::uint32_t i : targets.near_capsules) {
        const ActorCapsule& c = targets.capsules[i];
        if (!projectile_capsule_counts(c) || c.dimension != p.dimension || own_npc_capsule(p.owner_id, c) ||
            listed(p, c) || !npc_sees(line_of_sight, p, p.start, capsule_point(c))) {
            continue;
        }
        if (!touches(capsule_point(c), c.radius, capsule_axis_half_extent(c))) continue;
        if (p.capsule_hits.size() >= kProjectileHitListLimit) continue;
        // Listed before the damage is looked at, so a capsule that gets nothing from this spell is
        // not tested again on later steps.
        p.capsule_hits.emplace_back(c.id, c.kind);
        const float d = clamp_damage(p.damage);
        // Without damage a hit is worth reporting only for its push: damage 0 with knock-back
        // becomes a reaction-only hit, damage 0 without it is dropped.
        if (d == 0.0f && !knocks_back) continue;
        const bool reaction_only = d == 0.0f;
        hits.push_back(capsule_hit_record(p, c, d, capsule_point(c), reaction_only));
        // The knock-back flag goes out with reaction-only hits; a hit that deals damage is sent
        // with flags 0.
        out.push_back(magic_result(kMagicAudienceViewers, p.owner_id, 0,
                                   spell_impact_packet(p, now_ms, 0, kImpactOther,
                                                       reaction_only ? kImpactKnocksBack : 0, capsule_point(c), u, d)));
    }
}

std::optional<ProjectileContactTarget> MagicReplication::find_first_contact_target(
    std::uint32_t projectile_id, float from_x, float from_y, float from_z, const ActorCapsule* capsules,
    std::size_t count, std::uint64_t now_ms) {
    return first_contact_target_of(*impl_, projectile_id, from_x, from_y, from_z, capsules, count, now_ms);
}

}  // namespace QELMP::Server
