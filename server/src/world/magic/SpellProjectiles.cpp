// Spell projectiles: their creation at a release, the owner's world-impact reports (type 28) and
// the per-pass step that runs the cast timers and moves the projectiles until they end.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "protocol/packets/records/MagicRecords.h"
#include "world/magic/MagicReplication.h"
#include "world/magic/MagicReplicationImpl.h"
#include "world/magic/SpellGeometry.h"

namespace QELMP::Server {

namespace {

// The longest time one step may cover. After a gap of 250 ms a projectile moves 100 ms worth and
// the other 150 ms are dropped, not caught up later.
constexpr std::uint64_t kMaxStepMs = 100;
constexpr std::uint64_t kDefaultLockMs = 4000;
constexpr std::uint16_t kProjectileFlags = 96;
constexpr std::uint8_t kRemovedImpact = 1;
constexpr std::uint8_t kRemovedExpired = 2;
constexpr std::uint8_t kRemovedOutOfRange = 3;
constexpr std::uint8_t kImpactOther = 2;
constexpr std::uint16_t kImpactWorld = 4;
constexpr std::uint16_t kImpactFreezes = 8;
constexpr std::uint16_t kImpactKnocksBack = 0x10;
// Half-angles in degrees, as cone_touches expects them.
constexpr float kFistOfWindCone = 32.5f;
constexpr float kIceBlockCone = 22.5f;

// Level 1 gives exactly 1, and each level above adds `per_level`: level 3 at 0.5 gives 2.
float level_factor(std::uint8_t level, float per_level) { return 1.0f + per_level * static_cast<float>(level - 1); }

}  // namespace

// Base 20 at level 3 with half charge on a chargeable spell gives 20 * 2 * 0.775 = 31. A spell
// that cannot be charged ignores `charge`. A base that is zero, negative or NaN gives 0.
float spell_damage(const SpellDefinition& definition, std::uint8_t level, float charge) {
    if (!(definition.row.damage > 0.0f)) return 0.0f;
    const float charged = definition.has_flag(kSpellChargeable) ? 0.55f + 0.45f * clamp01(charge) : 1.0f;
    return definition.row.damage * level_factor(spell_level(definition, level), 0.5f) * charged;
}

// Base 10 at level 2 gives 11.2 at full charge and 9.52 at none, when the spell can be charged.
float spell_projectile_radius(const SpellDefinition& definition, std::uint8_t level, float charge) {
    const float charged = definition.has_flag(kSpellChargeable) ? 0.85f + 0.15f * clamp01(charge) : 1.0f;
    return definition.row.collision_radius * level_factor(spell_level(definition, level), 0.12f) * charged;
}

// Takes the larger of level progress and charge, not their product: level 3 of 5 is 0.5 and gives
// 255, while a charge of 0.8 raises that to 402. A spell with fewer than two levels has no
// progress to divide by and goes by charge alone.
float ball_lightning_radius(const SpellDefinition& definition, std::uint8_t level, float charge) {
    const std::uint8_t top = definition.row.max_level;
    const float f = top >= 2 ? static_cast<float>(level - 1) / static_cast<float>(top - 1) : 0.0f;
    return 10.0f + 490.0f * std::max(f, clamp01(charge));
}

Net::SpellProjectilePacket projectile_packet(const SpellProjectile& projectile, std::uint64_t now_ms) {
    Net::SpellProjectilePacket p;
    p.set(Net::SpellProjectilePacket::projectile_id, projectile.projectile_id);
    p.set(Net::SpellProjectilePacket::owner_id, projectile.owner_id);
    p.set(Net::SpellProjectilePacket::cast_id, projectile.cast_id);
    p.set(Net::SpellProjectilePacket::server_time_ms, now_ms);
    p.set(Net::SpellProjectilePacket::spell_id, projectile.spell);
    p.set(Net::SpellProjectilePacket::level, projectile.level);
    p.set(Net::SpellProjectilePacket::damage_type, projectile.damage_type);
    p.set(Net::SpellProjectilePacket::flags, kProjectileFlags);
    write_vec(p, Net::SpellProjectilePacket::position, projectile.position);
    write_vec(p, Net::SpellProjectilePacket::velocity, projectile.velocity);
    p.set(Net::SpellProjectilePacket::radius, projectile.client_radius);
    // The time left is sent in seconds, so 1500 ms become 1.5. The comparison comes first because
    // the unsigned subtraction would wrap once the expiry has passed.
    const float left = projectile.expiry_ms > now_ms ? static_cast<float>(projectile.expiry_ms - now_ms) / 1000.0f
                                                     : 0.0f;
    p.set(Net::SpellProjectilePacket::expires_in_s, left);
    return p;
}

// Copies what the flight needs from the caster into the projectile, so a later cast by the same
// actor does not alter one already under way. The direction is used as it stands, so its length
// scales the velocity.
void MagicReplication::Impl::launch_projectile(const MagicActor& caster, std::uint64_t now_ms, MagicResults& out) {
    const SpellDefinition& definition = caster.definition;
    const std::uint8_t level = spell_level(definition, caster.cast_level);
    SpellProjectile p;
    p.dimension = caster.pose.dimension;
    p.projectile_id = take_projectile_id();
    p.owner_id = caster.actor_id;
    p.cast_id = caster.active_cast_id;
    p.spell = caster.cast_spell;
    p.level = caster.cast_level;
    p.damage_type = definition.row.damage_type;
    p.damage = spell_damage(definition, level, caster.charge);
    // Tests whether an override is present, not its value, so an override of 0 is used as 0.
    p.lock_duration_ms = definition.duration_override_ms ? *definition.duration_override_ms : kDefaultLockMs;
    p.charge = caster.charge;
    p.target_id = caster.target_id;
    p.start = caster.origin;
    p.position = caster.origin;
    p.direction = caster.direction;
    // A base speed of 1000 becomes 1060 at level 2. The range below is not scaled by level.
    const float speed = definition.row.projectile_speed * level_factor(level, 0.06f);
    p.velocity = {caster.direction.x * speed, caster.direction.y * speed, caster.direction.z * speed};
    p.radius = spell_projectile_radius(definition, level, caster.charge);
    p.client_radius = p.radius;
    if (p.spell == kSpellFistOfWind || p.spell == kSpellIceBlock) {
        p.mode = kProjectileModeCone;
        p.cone_half_angle = p.spell == kSpellFistOfWind ? kFistOfWindCone : kIceBlockCone;
    } else if (p.spell == kSpellBallLightning) {
        p.mode = kProjectileModeBall;
        // Changes the radius sent to clients. The hit tests go on using `radius`.
        p.client_radius = ball_lightning_radius(definition, caster.cast_level, caster.charge);
    }
    p.range = definition.row.range;
    // Starting the sync clock now holds the first position update back by one interval; the packet
    // queued below already gives the starting state.
    p.created_ms = p.last_step_ms = p.last_sync_ms = now_ms;
    // An ice block lasts as long as its lock, since it comes to rest at its range and stays there.
    // Other spells use the lifetime of their row.
    p.expiry_ms = now_ms + (p.spell == kSpellIceBlock ? p.lock_duration_ms : definition.row.projectile_lifetime_ms);
    // Has to be built before the projectile is moved into the map.
    out.push_back(magic_result(kMagicAudienceViewers, p.owner_id, 0, projectile_packet(p, now_ms)));
    projectiles.emplace(p.projectile_id, std::move(p));
}

namespace {

// NPC projectiles stop at the last clear point of their step.
bool clip_to_world(const MagicReplication::LineOfSightTest& test, SpellProjectile& p, const Vec3& before) {
    // World contact of other owners' projectiles is not looked for here; it comes in through
    // handle_projectile_input.
    if (!npc_owned(p.owner_id)) return false;
    const float from[3] = {before.x, before.y, before.z};
    const float to[3] = {p.position.x, p.position.y, p.position.z};
    const std::optional<float> clear = world_clip_fraction(test, from, to, p.radius);
    if (!clear) return false;
    // The result is the clear share of the step: 0.5 on a step from 0 to 60 leaves the projectile
    // at 30.
    p.position = {before.x + (to[0] - before.x) * *clear, before.y + (to[1] - before.y) * *clear,
                  before.z + (to[2] - before.z) * *clear};
    return true;
}

}  // namespace

// Moves each projectile, then cuts the step short at the world, then looks for hits, so that
// nothing beyond the clear point is struck. What ends is erased inside the loop, and `at` moves on
// either through erase or at the bottom, never both.
void MagicReplication::Impl::step_projectiles(std::uint64_t now_ms, MagicResults& out) {
    // A rate of 30 gives 33 ms. A rate of 0 counts as 1, which avoids dividing by zero, and rates
    // above 1000 are held at 1 ms.
    const std::uint64_t sync_interval =
        std::max<std::uint64_t>(1000 / std::max<std::uint32_t>(config.projectileTickrate, 1), 1);
    for (auto at = projectiles.begin(); at != projectiles.end();) {
        SpellProjectile& p = at->second;
        // A clock that has not advanced gives a step of 0; the unsigned difference would otherwise
        // wrap to a huge time.
        const float dt = now_ms > p.last_step_ms
                             ? static_cast<float>(std::min(now_ms - p.last_step_ms, kMaxStepMs)) / 1000.0f
                             : 0.0f;
        const Vec3 before = p.position;
        p.position = {p.position.x + p.velocity.x * dt, p.position.y + p.velocity.y * dt,
                      p.position.z + p.velocity.z * dt};
        // An ice block with range 800 that moves from 790 to 820 is set back to 800 and rests
        // there. `stopped` keeps rounding in the distance from ending it as out of range further
        // down.
        if (p.spell == kSpellIceBlock && !p.stopped && distance(p.position, p.start) >= p.range) {
            const Vec3 u = normalised_or_x(p.direction);
            p.position = {p.start.x + u.x * p.range, p.start.y + u.y * p.range, p.start.z + u.z * p.range};
            p.velocity = {};
            p.stopped = true;
        }
        p.last_step_ms = now_ms;
        const bool blocked = clip_to_world(line_of_sight, p, before);
        std::uint8_t reason = 0;
        // Expiry is named before range when both apply. Either reason skips the hit tests below,
        // so a projectile strikes nothing on its last step.
        if (now_ms >= p.expiry_ms) {
            reason = kRemovedExpired;
        } else if (!p.stopped && distance(p.position, p.start) > p.range) {
            reason = kRemovedOutOfRange;
        }
        if (reason == 0) {
            if (p.mode == kProjectileModePlain) {
                // The hit test has already queued the removal packet, so the entry is erased
                // without passing the removal code below.
                if (test_plain_hits(p, before, now_ms, out)) {
                    at = projectiles.erase(at);
                    continue;
                }
            } else {
                test_area_hits(p, before, now_ms, out);
            }
        }
        // A cone or ball that meets the world ends there, even on its last step.
        if (blocked && (reason == 0 || p.mode != kProjectileModePlain)) reason = kRemovedImpact;
        if (reason != 0) {
            out.push_back(magic_result(kMagicAudienceViewers, p.owner_id, 0,
                                       projectile_remove_packet(p.projectile_id, now_ms, reason)));
            at = projectiles.erase(at);
            continue;
        }
        // Sent on the first pass at or after the interval: with 50 ms and a pass every 20 ms,
        // updates go out every 60 ms.
        if (now_ms - p.last_sync_ms >= sync_interval) {
            p.last_sync_ms = now_ms;
            ++p.update_sequence;
            const auto update =
                projectile_update_packet<Net::SpellProjectileUpdatePacket>(p.projectile_id, p.update_sequence, now_ms,
                                                                           {p.position.x, p.position.y, p.position.z},
                                                                           {p.velocity.x, p.velocity.y, p.velocity.z});
            // Each update holds the full position and velocity, so the next one makes up for a
            // lost one, and the rising sequence lets a late one be recognised.
            out.push_back(magic_result(kMagicAudienceViewers, p.owner_id, 0, update, Net::kChannelUnreliable));
        }
        ++at;
    }
}

// Clears the collected capsule hits of the previous call, so they must be picked up before the
// next one. While magic is disabled projectiles neither move nor expire.
MagicResults MagicReplication::update(std::uint64_t now_ms, const ActorCapsule* capsules, std::size_t count) {
    Impl& magic = *impl_;
    magic.hits.clear();
    MagicResults results;
    if (!magic.config.enabled) {
        magic.last_update_ms = now_ms;
        return results;
    }
    // Timers run before the projectiles are stepped. One launched with this same time has a step
    // of 0 and stays at its origin for this pass.
    for (auto& [id, actor] : magic.actors) magic.run_cast_timers(actor, now_ms, results);
    if (!magic.projectiles.empty()) {
        // Gathered once for the whole pass and shared by its projectiles.
        magic.collect_targets(capsules, count, true);
        magic.step_projectiles(now_ms, results);
    }
    magic.last_update_ms = now_ms;
    for (MagicResult& result : results) {
        // Fills in the dimension from the actor's record in one place. Results whose actor is not
        // found keep the value they had.
        if (const MagicActor* actor = magic.find(result.actor_id)) result.dimension = actor->pose.dimension;
    }
    return results;
}

namespace {

// Whether an actor other than the owner stood on the reported flight path.
bool path_blocked(const MagicReplication::Impl& magic, const SpellProjectile& p, const Vec3& impact, const Vec3& u,
                  float reach, std::uint64_t now_ms) {
    const float capsule_radius = magic.config.playerCapsuleRadius;
    const float half_height = magic.config.playerCapsuleHalfHeight;
    float r = p.radius;
    // Worked out again from the catalogue row, level and charge, so a ball is tested by its body
    // and not by the much wider radius sent to clients.
    if (p.spell == kSpellBallLightning) {
        r = spell_projectile_radius(magic.resolve_for_projectile(p), p.level, p.charge);
    }
    for (const auto& [id, actor] : magic.actors) {
        // Leaves out the same records as `strikeable`, so an actor that could not be struck does
        // not hold up a report either.
        if (id == p.owner_id || actor.pose.server_driven != 0 || !actor.pose_valid ||
            actor.pose.dimension != p.dimension || !(actor.pose.health > 0.0f) || !magic.pose_fresh(actor, now_ms)) {
            continue;
        }
        const Vec3 at{actor.pose.x, actor.pose.y, actor.pose.z};
        if (p.mode == kProjectileModeCone) {
            // An ice block aimed at someone is held up by that actor alone; without a target any
            // actor in its cone counts.
            if (p.target_id != 0 && id != p.target_id) continue;
            if (std::find(p.actor_hits.begin(), p.actor_hits.end(), id) != p.actor_hits.end()) continue;
            if (cone_touches(p.start, u, p.cone_half_angle, at, capsule_radius, 0.0f, reach)) return true;
        } else {
            const Vec3 bottom{at.x, at.y, at.z - half_height};
            const Vec3 top{at.x, at.y, at.z + half_height};
            const float limit = r + capsule_radius;
            // Covers the whole way from the start to the reported point, not just the latest step.
            if (segment_capsule_distance(p.start, impact, bottom, top) <= limit * limit) return true;
        }
    }
    return false;
}

}  // namespace

// Looks the spell up again by number: spell 5 reads row 4. A number outside the catalogue gives an
// empty definition without damage. Settings made on the caster's definition, such as a duration
// override, are not in the result, which is why the projectile carries its own lock duration.
SpellDefinition MagicReplication::Impl::resolve_for_projectile(const SpellProjectile& p) const {
    SpellDefinition definition;
    if (p.spell < 1 || p.spell > Magic::kSpellCount) return definition;
    definition.row = Magic::spell_catalogue()[p.spell - 1];
    definition.valid = definition.row.id == p.spell;
    return definition;
}

// Takes the owner's word for where a projectile met the world, after checking it against the
// flight the server knows. A report that fails a check returns an empty result and leaves the
// projectile flying.
MagicResults MagicReplication::handle_projectile_input(std::uint32_t actor_id,
                                                       const Net::SpellProjectileInputPacket& packet,
                                                       std::uint64_t now_ms) {
    Impl& magic = *impl_;
    MagicResults results;
    MagicActor* actor = magic.find(actor_id);
    if (actor == nullptr || !magic.config.enabled || packet.get(Net::SpellProjectileInputPacket::actor_id) != actor_id)
        return results;
    const std::uint32_t sequence = packet.get(Net::SpellProjectileInputPacket::sequence);
    const Vec3 impact = read_vec(packet, Net::SpellProjectileInputPacket::impact);
    const Vec3 normal = read_vec(packet, Net::SpellProjectileInputPacket::normal);
    // Sequence numbers must rise: after 5, a 6 is taken and a repeated 5 is dropped.
    if (sequence == 0 || sequence <= actor->last_projectile_input_sequence || !finite(impact) || !finite(normal)) {
        return results;
    }
    // Stored before the projectile is looked up, so a report turned down further on still uses up
    // its number.
    actor->last_projectile_input_sequence = sequence;

    const auto found = magic.projectiles.find(packet.get(Net::SpellProjectileInputPacket::projectile_id));
    if (found == magic.projectiles.end()) return results;
    SpellProjectile& p = found->second;
    if (p.owner_id != actor_id || p.cast_id != packet.get(Net::SpellProjectileInputPacket::cast_id) ||
        now_ms >= p.expiry_ms)
        return results;
    const bool cone = p.mode == kProjectileModeCone;
    // Of the cones, only an ice block that has struck nobody and is not yet held may report the
    // world.
    if (cone && (p.spell != kSpellIceBlock || !p.actor_hits.empty() || p.held != 0)) return results;

    // A resting ice block has no velocity, and normalised_or_x would turn that into the x axis, so
    // cones go by their direction.
    const Vec3 u = normalised_or_x(cone ? p.direction : p.velocity);
    const Vec3 offset = minus(impact, p.start);
    const float s = dot(offset, u);
    // With range 1000 and radius 20 the point may lie from 100 behind the start to 1170 ahead of
    // it.
    if (s < -100.0f || s > p.range + 150.0f + p.radius) return results;
    const float along = std::max(s, 0.0f);
    const Vec3 on_line{p.start.x + u.x * along, p.start.y + u.y * along, p.start.z + u.z * along};
    const float speed = std::sqrt(dot(p.velocity, p.velocity));
    // The point may lie 250 off the flight line, or 300 for a radius of 150. It must also be near
    // the server's position: within 700 at rest, 1100 at speed 1000 and at most 2500.
    if (distance(impact, on_line) > std::max(150.0f + p.radius, 250.0f) ||
        distance(impact, p.position) > std::clamp(0.75f * speed + 350.0f, 700.0f, 2500.0f)) {
        return results;
    }
    // An actor in the way takes precedence, leaving the outcome to the hit tests of the next step.
    if (path_blocked(magic, p, impact, u, s, now_ms)) return results;

    // A normal shorter than 0.1 has no usable direction, so straight up stands in for it.
    const Vec3 n = dot(normal, normal) > 0.01f ? normalised_or_x(normal) : Vec3{0.0f, 0.0f, 1.0f};
    const SpellDefinition definition = magic.resolve_for_projectile(p);
    std::uint16_t flags = kImpactWorld;
    if (!cone) {
        if (definition.has_effect(kSpellEffectFreezes)) flags |= kImpactFreezes;
        if (definition.has_effect(kSpellEffectKnocksBack)) flags |= kImpactKnocksBack;
    }
    const Net::SpellProjectileImpactPacket hit =
        spell_impact_packet(p, now_ms, 0, kImpactOther, flags, impact, n, 0.0f);
    results.push_back(magic_result(kMagicAudienceViewers, p.owner_id, 0, hit));
    // An ice block that met the world stays in the map and ends in step_projectiles; `held` makes
    // further reports for it fall through.
    if (cone) {
        p.held = 1;
    } else {
        results.push_back(magic_result(kMagicAudienceViewers, p.owner_id, 0,
                                       projectile_remove_packet(p.projectile_id, now_ms, kRemovedImpact)));
        // Erased last, because `p` refers to this entry and the removal packet still reads it.
        magic.projectiles.erase(found);
    }
    return results;
}

}  // namespace QELMP::Server
