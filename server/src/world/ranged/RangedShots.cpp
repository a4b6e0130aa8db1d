// Shot requests (type 40), aim refreshes (type 42) and the owner's impact reports (type 47).
#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/packets/records/RangedRecords.h"
#include "world/ranged/RangedReplication.h"
#include "world/ranged/RangedReplicationImpl.h"

namespace QELMP::Server {

namespace {

// In a request's flags this bit says whether the client holds the weapon drawn. is_aim_refresh
// compares it with the record's own drawn state, so a request that changes it goes through the
// full state change.
constexpr std::uint16_t kRequestFlagDrawn = 2;
// The flags field is 16 bits wide, but shot requests and aim refreshes with a value above 255 are
// turned away.
constexpr std::uint16_t kMaxRequestFlags = 255;
// Kept squared, so distances are compared without a square root: an origin may lie up to 350 units
// from the actor's pose, and a reported impact up to 350 units from the projectile.
constexpr float kMaxAimDistanceSquared = 350.0f * 350.0f;
// The square of 0.5. A shorter direction is refused before normalised divides by its length.
constexpr float kMinDirectionLengthSquared = 0.25f;
// Tested against the clamped strength, and only for a bow's kFire. kFireAnyStrength skips it.
constexpr float kMinBowDrawStrength = 0.08f;
constexpr std::uint64_t kShotWindowMs = 1000;
constexpr std::uint64_t kProjectileLifetimeMs = 8000;
constexpr float kProjectileRadius = 4.0f;
constexpr float kGravity = -735.0f;
constexpr std::uint32_t kSeedFactor = 0x9E3779B1u;

// Item stats read by the shot.
constexpr std::uint8_t kStatDamage = 0;
constexpr std::uint8_t kStatRequiredStrength = 29;
constexpr std::uint8_t kStatRequiredDexterity = 30;
constexpr std::uint8_t kStatProjectileRange = 34;  // script units
constexpr std::uint8_t kStatProjectileGravity = 35;
// The index, among the seven typed components, that receives skill damage and whatever weapon or
// ammunition damage comes without a profile.
constexpr std::size_t kPointComponent = 2;

using Vec3 = std::array<float, 3>;

// Has to come before a distance or length test: comparisons with NaN are false, so "greater than
// the limit" would let a NaN origin pass.
bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
float length_squared(const Vec3& v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

float distance_squared(const Vec3& a, float x, float y, float z) {
    const float dx = a[0] - x, dy = a[1] - y, dz = a[2] - z;
    return dx * dx + dy * dy + dz * dz;
}

// Divides without a check, so callers first make sure that the vector is not close to zero length.
Vec3 normalised(const Vec3& v) {
    const float length = std::sqrt(length_squared(v));
    return {v[0] / length, v[1] / length, v[2] / length};
}

// The finite test comes first because std::clamp would hand a NaN back unchanged. Infinity also
// becomes 0, not 1, while a finite 1.7 becomes 1.
float clamped_strength(float value) { return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f; }

// An origin within reach of the pose and a usable direction.
bool aim_acceptable(const RangedActor& actor, const Vec3& origin, const Vec3& direction) {
    // The same limits as in handle_shot_request, folded into one answer because an aim refresh
    // gets no reply that could name a reason.
    return finite3(origin) &&
           distance_squared(origin, actor.pose.x, actor.pose.y, actor.pose.z) <= kMaxAimDistanceSquared &&
           finite3(direction) && length_squared(direction) >= kMinDirectionLengthSquared;
}

// The caller must have checked origin and direction. Shots later read these stored values and not
// the packet, so whatever is kept here is where the next projectile starts and heads.
void store_aim(RangedActor& a, const Vec3& origin, const Vec3& direction, float strength, std::uint32_t target) {
    a.aim_origin = origin;
    a.aim_direction = normalised(direction);
    a.draw_strength = clamped_strength(strength);
    a.aim_target = target;
}

// Only a requirement the item sets is checked.
bool meets_requirements(const ItemTypeRegistry& registry, const RangedActor& a) {
    // NaN marks a stat the item does not set. A plain number could not do so, since it might be a
    // real requirement.
    const float unset = std::numeric_limits<float>::quiet_NaN();
    const float strength = registry.stat_override(a.weapon_item, kStatRequiredStrength, unset);
    const float dexterity = registry.stat_override(a.weapon_item, kStatRequiredDexterity, unset);
    return (std::isnan(strength) || a.pose.strength >= strength) &&
           (std::isnan(dexterity) || a.pose.dexterity >= dexterity);
}

// An aim refresh of the current draw: same draw, same step, same drawn bit, no shot.
bool is_aim_refresh(const RangedActor& a, std::uint32_t draw_id, std::uint32_t shot_id, std::uint8_t kind,
                    std::uint16_t flags) {
    // Repeats of a held state only update the aim. Without this test, a client that resends
    // kReloading while it reloads would restart the timer each time and push the end of the reload
    // away. Kinds outside the list go on to the state change even when they equal the current
    // state.
    const bool drawn = (flags & kRequestFlagDrawn) != 0;
    const bool refreshable = kind == 1 || kind == 2 || kind == 4 || kind == 6 || kind == 8 || kind == 9 ||
                             kind == DrawState::kReloading || kind == DrawState::kLoaded;
    return shot_id == 0 && draw_id == a.draw_id && kind == a.draw_state && drawn == a.drawn() && refreshable;
}

// The skill part of a shot's damage: talent and dexterity.
float skill_damage(std::uint8_t mode, std::uint8_t talent, float dexterity) {
    // Negative dexterity counts as 0. With talent 2 and dexterity 50 a bow gives 10 + 10 = 20 and
    // a crossbow 10 + 7.5 = 17.5.
    const float factor = mode == kRangedModeCrossbow ? 0.15f : 0.2f;
    return 5.0f * talent + std::max(dexterity, 0.0f) * factor;
}

}  // namespace

// Adds skill, weapon and ammunition damage and scales the sum by the draw. If weapon or ammunition
// has a typed profile, the result is split into seven components and the plain number becomes
// their sum. Without a registry only skill and the base of the weapon mode count.
RangedShotDamage ranged_shot_damage(const ItemTypeRegistry* registry, std::uint8_t mode, std::uint32_t weapon_item,
                                    std::uint32_t ammo_item, std::uint8_t talent, float dexterity,
                                    float draw_strength) {
    const bool crossbow = mode == kRangedModeCrossbow;
    // A bow keeps 55% of its damage at strength 0, has 77.5% at 0.5 and all of it at 1. A crossbow
    // ignores the strength.
    const float f = crossbow ? 1.0f : std::clamp(0.55f + 0.45f * draw_strength, 0.0f, 1.0f);
    const float skill = skill_damage(mode, talent, dexterity);
    float base = crossbow ? 35.0f : 20.0f;
    float ammo_damage = 0.0f;
    TypedDamageBlock weapon_profile, ammo_profile;
    if (registry != nullptr) {
        // The default of -1 means the item sets no damage, which leaves the base of 35 or 20. A
        // weapon that sets 0 does replace the base.
        const float weapon_damage = registry->stat_override(weapon_item, kStatDamage, -1.0f);
        if (weapon_damage >= 0.0f) base = weapon_damage;
        ammo_damage = registry->stat_override(ammo_item, kStatDamage, 0.0f);
        weapon_profile = registry->typed_damage_profile(weapon_item);
        ammo_profile = registry->typed_damage_profile(ammo_item);
    }
    RangedShotDamage shot;
    // For a bow with skill 20, weapon damage 30, ammunition damage 5 and strength 0.5 this is 55 *
    // 0.775 = 42.625.
    shot.damage = (skill + base + ammo_damage) * f;
    if (weapon_profile.applies == 0 && ammo_profile.applies == 0) return shot;

    std::array<float, 7>& c = shot.typed_damage;
    // A weapon profile takes the place of the weapon's plain damage, which is then left out. Skill
    // has no type of its own and joins the point component.
    if (weapon_profile.applies != 0) {
        for (std::size_t k = 0; k < c.size(); ++k) c[k] = weapon_profile.components[k] * f;
        c[kPointComponent] = f * weapon_profile.components[kPointComponent] + skill * f;
    } else {
        // Only the ammunition is typed here, so the weapon's plain damage and the skill go to the
        // point component together. The other components have to be zero at this point, because
        // the ammunition is added on top.
        c[kPointComponent] = (skill + base) * f;
    }
    if (ammo_profile.applies != 0) {
        for (std::size_t k = 0; k < c.size(); ++k) c[k] += f * ammo_profile.components[k];
    } else {
        c[kPointComponent] += f * ammo_damage;
    }
    shot.typed = true;
    // Summed again from the components so that the total and the split agree. With f = 1, skill
    // 20, an untyped weapon of 30 and a profile of 5 in component 0, component 2 holds 50 and the
    // total is 55.
    shot.damage = 0.0f;
    for (const float component : c) shot.damage += component;
    return shot;
}

namespace {

// The rejection of a request: to the actor alone, with the request's draw and shot ids.
RangedResults rejection(const RangedActor& a, const Net::RangedShotRequestPacket& request, std::uint64_t now_ms,
                        std::uint8_t reason) {
    Net::RangedActorStatePacket packet = ranged_actor_state(a, now_ms, kRangedStatusRejected, reason);
    const std::uint32_t draw_id = request.get(Net::RangedShotRequestPacket::draw_id);
    // The ids are echoed so the client can match the answer to its request. A request without a
    // draw id gets the record's current one.
    packet.set(Net::RangedActorStatePacket::draw_id, draw_id != 0 ? draw_id : a.draw_id);
    packet.set(Net::RangedActorStatePacket::shot_id, request.get(Net::RangedShotRequestPacket::shot_id));
    RangedResults results;
    results.push_back(ranged_result(kRangedAudienceActor, a.actor_id, packet));
    return results;
}

// The packet is filled from the record as it stands, so callers finish their changes to it before
// they call this.
RangedResults accepted_state(const RangedActor& a, std::uint64_t now_ms) {
    RangedResults results;
    results.push_back(ranged_result(kRangedAudienceActorAndViewers, a.actor_id,
                                    ranged_actor_state(a, now_ms, kRangedStatusAccepted, 0)));
    return results;
}

}  // namespace

// Checks a request step by step, from sender and sequence over weapon, state and pose to the aim,
// and answers the first failure with its reason. What passes is either a silent aim refresh or a
// state change, which the switch completes or rejects by kind.
RangedResults RangedReplication::handle_shot_request(std::uint32_t actor_id,
                                                     const Net::RangedShotRequestPacket& request,
                                                     std::uint64_t now_ms) {
    Impl& s = *impl_;
    // A blank record for actor id 0, so the reject lambda has something to refer to and no record
    // is created for that id.
    RangedActor nobody;
    RangedActor& a = actor_id != 0 ? s.ensure(actor_id, now_ms) : nobody;
    const auto reject = [&](std::uint8_t reason) { return rejection(a, request, now_ms, reason); };
    if (!s.config.enabled) return reject(RangedReject::kDisabled);
    const std::uint32_t claimed = request.get(Net::RangedShotRequestPacket::actor_id);
    if (actor_id == 0 || (claimed != 0 && claimed != actor_id)) return reject(RangedReject::kWrongActor);
    const std::uint32_t sequence = request.get(Net::RangedShotRequestPacket::sequence);
    // Sequences must rise. After 7 another 7 is stale and 8 is taken.
    if (sequence == 0 || sequence <= a.shot_request_sequence) return reject(RangedReject::kStaleSequence);
    // Stored before the remaining checks, so a request rejected further down has used up its
    // number and a retry needs a higher one.
    a.shot_request_sequence = sequence;

    const std::uint8_t mode = request.get(Net::RangedShotRequestPacket::weapon_mode);
    const std::uint8_t kind = request.get(Net::RangedShotRequestPacket::request_kind);
    const std::uint16_t flags = request.get(Net::RangedShotRequestPacket::flags);
    if (mode != kRangedModeBow && mode != kRangedModeCrossbow) return reject(RangedReject::kNoWeaponMode);
    if (mode != a.weapon_mode) return reject(RangedReject::kModeMismatch);
    // Putting the weapon away is exempt, so an actor who no longer meets the requirements can
    // still get rid of it. Server-driven actors are not checked at all.
    if (kind != DrawState::kPutAway && s.registry != nullptr && a.pose.server_driven == 0 &&
        !meets_requirements(*s.registry, a)) {
        return reject(RangedReject::kNoWeaponMode);
    }
    // From the undrawn state the only ways on are to ready the weapon or to put it away.
    if (!a.drawn() && kind != DrawState::kReady && kind != DrawState::kPutAway) return reject(RangedReject::kNotDrawn);
    if (kind == 0 || kind > DrawState::kPutAway || flags > kMaxRequestFlags) return reject(RangedReject::kInvalidKind);
    // The first comparison keeps the unsigned subtraction from wrapping. A pose stamped later than
    // now therefore counts as fresh instead of extremely old.
    if (!a.pose_valid || (now_ms > a.pose.time_ms && now_ms - a.pose.time_ms > s.config.maxSnapshotAgeMs)) {
        return reject(RangedReject::kStalePose);
    }
    const Vec3 origin = request.get(Net::RangedShotRequestPacket::origin);
    const Vec3 direction = request.get(Net::RangedShotRequestPacket::direction);
    if (!finite3(origin) || distance_squared(origin, a.pose.x, a.pose.y, a.pose.z) > kMaxAimDistanceSquared) {
        return reject(RangedReject::kInvalidOrigin);
    }
    if (!finite3(direction) || length_squared(direction) < kMinDirectionLengthSquared) {
        return reject(RangedReject::kInvalidDirection);
    }
    const std::uint32_t draw_id = request.get(Net::RangedShotRequestPacket::draw_id);
    const std::uint32_t shot_id = request.get(Net::RangedShotRequestPacket::shot_id);
    const float strength = request.get(Net::RangedShotRequestPacket::draw_strength);
    const std::uint32_t target = request.get(Net::RangedShotRequestPacket::aim_target_id);
    // Returns no results: nothing but the aim changes, and the state timer goes on running. The
    // sequence has been used all the same.
    if (is_aim_refresh(a, draw_id, shot_id, kind, flags)) {
        store_aim(a, origin, direction, strength, target);
        return {};
    }

    a.draw_id = draw_id;
    store_aim(a, origin, direction, strength, target);
    // Kept because the lines below overwrite the timer before the kind is judged, and a kLoaded
    // request that comes too early must put the old one back.
    const std::uint64_t replaced_start = a.state_start_ms;
    const std::uint64_t replaced_end = a.state_end_ms;
    a.state_start_ms = now_ms;
    a.state_end_ms = now_ms + draw_state_duration(kind, mode, a.talent());
    // Without this the walk over the actors could be skipped past the new end, and the state would
    // run out late.
    s.note_timer(a.state_end_ms);

    switch (kind) {
        case DrawState::kFire:
        case DrawState::kFireAnyStrength: {
            // Shot ids must rise as well, so a repeated request cannot fire the same shot twice.
            if (draw_id == 0 || shot_id == 0 || shot_id <= a.last_shot_id) return reject(RangedReject::kInvalidShotId);
            // shoot sets this time to the end of the recovery it starts.
            if (now_ms < a.earliest_next_shot_ms) return reject(RangedReject::kTooEarly);
            // A fixed window opened by the first shot request to get here after the last one ran
            // out. With a start at 5000, a request at 5999 still counts in it and one at 6000
            // opens a new one. A clock behind the start also opens a new window, which keeps the
            // subtraction from wrapping.
            if (now_ms < a.window_start_ms || now_ms - a.window_start_ms >= kShotWindowMs) {
                a.window_start_ms = now_ms;
                a.window_shots = 0;
            }
            if (a.window_shots >= s.config.maxShotsPerSecond) return reject(RangedReject::kTooEarly);
            if (mode == kRangedModeBow) {
                if (a.arrows == 0) return reject(RangedReject::kNoAmmunition);
                // store_aim has already turned a non-finite strength into 0, so such a request
                // ends here as too short.
                if (kind == DrawState::kFire && a.draw_strength < kMinBowDrawStrength) {
                    return reject(RangedReject::kDrawTooShort);
                }
            } else {
                if (a.bolts == 0) return reject(RangedReject::kNoAmmunition);
                // Bolts in the quiver are not enough: the crossbow must have gone through kLoaded
                // since its last shot.
                if (a.loaded == 0) return reject(RangedReject::kNotLoaded);
            }
            // Only now are ammunition and the shot count touched, so a rejected shot costs
            // neither.
            return shoot(a, shot_id, now_ms);
        }
        case DrawState::kReloadStart:
        case DrawState::kReloading:
            if (mode == kRangedModeBow) return reject(RangedReject::kInvalidKind);
            if (a.bolts == 0) return reject(RangedReject::kNoAmmunition);
            // Both kinds are stored as kReloading, the state the kLoaded case looks for when it
            // decides whether a reload is still running.
            a.draw_state = DrawState::kReloading;
            a.loaded = 0;
            return accepted_state(a, now_ms);
        case DrawState::kLoaded:
            if (mode == kRangedModeBow) return reject(RangedReject::kInvalidKind);
            // If the reload ends at 9000, a request at 8500 is refused and the end stays at 9000.
            // From 9000 on it is accepted.
            if (a.draw_state == DrawState::kReloading && now_ms < replaced_end) {
                // An early finish leaves the reload's own timer running: otherwise the request's
                // empty timer would end the reload at once.
                a.state_start_ms = replaced_start;
                a.state_end_ms = replaced_end;
                s.note_timer(a.state_end_ms);
                return reject(RangedReject::kReloadUnfinished);
            }
            if (a.bolts == 0) return reject(RangedReject::kNoAmmunition);
            a.draw_state = DrawState::kLoaded;
            a.loaded = 1;
            // Zero means no running timer, as in note_timer. It replaces the end computed before
            // the switch, since a loaded crossbow waits for the next request.
            a.state_end_ms = 0;
            return accepted_state(a, now_ms);
        case DrawState::kReset:
            a.draw_state = DrawState::kReset;
            a.loaded = 0;
            a.draw_strength = 0.0f;
            return accepted_state(a, now_ms);
        case DrawState::kPutAway: {
            a.draw_state = DrawState::kPutAway;
            a.loaded = 0;
            a.weapon_flags = 0;
            // Built before clear_ranged_weapon wipes mode, items and draw, so receivers first get
            // the put-away state of the old draw and then the empty weapon.
            RangedResults results = accepted_state(a, now_ms);
            clear_ranged_weapon(a, now_ms);
            results.push_back(ranged_result(kRangedAudienceActorAndViewers, actor_id, ranged_weapon_state(a, now_ms)));
            return results;
        }
        default:
            // The remaining kinds become the state as they are; the range check above has already
            // ruled out 0 and anything past kPutAway. A bow holds nothing loaded, while a crossbow
            // keeps its bolt through these states.
            a.draw_state = kind;
            if (mode == kRangedModeBow) a.loaded = 0;
            return accepted_state(a, now_ms);
    }
}

// Fires from the aim and strength held in the record. It checks nothing itself: the caller must
// have confirmed ammunition, loading, timing and the shot id, because the count is lowered here
// without a test for zero.
RangedResults RangedReplication::shoot(RangedActor& a, std::uint32_t shot_id, std::uint64_t now_ms) {
    Impl& s = *impl_;
    const bool crossbow = a.weapon_mode == kRangedModeCrossbow;
    const std::uint8_t talent = a.talent();
    const float d = a.draw_strength;
    ++a.window_shots;
    a.last_shot_id = shot_id;

    // A bow at strength 0.5 with talent 2 gives 2200 + 1500 + 500 = 4200. A crossbow with the same
    // talent gives 5700 at any strength.
    const float speed = (crossbow ? 5200.0f : 2200.0f + 3000.0f * std::max(d, 0.0f)) + 250.0f * talent;
    const RangedShotDamage damage =
        ranged_shot_damage(s.registry, a.weapon_mode, a.weapon_item, a.ammo_item, talent, a.pose.dexterity, d);
    const float default_range = crossbow ? 24000.0f : 20000.0f;
    // The item stat is in hundreds of world units, so the default is divided by 100 first to come
    // out unchanged. A stat of 150 means a range of 15000.
    const float range =
        s.registry != nullptr
            ? s.registry->stat_override(a.weapon_item, kStatProjectileRange, default_range / 100.0f) * 100.0f
            : default_range;
    // The item stat is a factor on the normal gravity, not a value of its own: 0.5 gives -367.5.
    const float gravity =
        kGravity *
        (s.registry != nullptr ? s.registry->stat_override(a.weapon_item, kStatProjectileGravity, 1.0f) : 1.0f);

    (crossbow ? a.bolts : a.arrows) -= 1;
    a.loaded = 0;
    a.draw_state = DrawState::kRecovery;
    a.state_start_ms = now_ms;
    // One time serves both purposes: the recovery ends at the moment the next shot is allowed.
    a.state_end_ms = a.earliest_next_shot_ms =
        now_ms + draw_state_duration(DrawState::kRecovery, a.weapon_mode, talent);
    s.note_timer(a.state_end_ms);

    RangedProjectile p;
    p.dimension = a.pose.dimension;
    p.projectile_id = s.take_projectile_id();
    p.owner_id = a.actor_id;
    p.draw_id = a.draw_id;
    p.shot_id = shot_id;
    p.mode = a.weapon_mode;
    p.talent = talent;
    p.weapon_item = a.weapon_item;
    p.ammo_item = a.ammo_item;
    p.start = p.position = a.aim_origin;
    // store_aim has divided the direction by its length, so the speed alone sets the pace. A
    // direction sent as (0, 3, 4) is held as (0, 0.6, 0.8) and at speed 1000 gives (0, 600, 800).
    for (std::size_t i = 0; i < 3; ++i) p.velocity[i] = a.aim_direction[i] * speed;
    p.gravity = gravity;
    p.radius = kProjectileRadius;
    p.range = range;
    p.damage = damage.damage;
    p.typed_damage = damage.typed_damage;
    p.typed = damage.typed ? 1 : 0;
    // Depends on the two ids alone, so the same pair gives the same seed. The unsigned product may
    // wrap. Projectile 1 and shot 3 give 0x9E3779B2.
    p.seed = (p.projectile_id * kSeedFactor) ^ shot_id;
    p.created_ms = p.last_step_ms = p.last_sync_ms = now_ms;
    // A shot fired at 10000 runs out at 18000 if nothing ends it sooner.
    p.expiry_ms = now_ms + kProjectileLifetimeMs;
    // emplace leaves an existing entry in place, so the id taken above must be free, or the packet
    // below would describe another projectile.
    const RangedProjectile& stored = s.projectiles.emplace(p.projectile_id, p).first->second;

    RangedResults results = accepted_state(a, now_ms);
    // The projectile packet is addressed to the viewers only, while the accepted state before it
    // also reaches the shooter.
    results.push_back(ranged_result(kRangedAudienceViewers, a.actor_id, ranged_projectile_packet(stored, now_ms)));
    return results;
}

// Moves the stored aim of the current draw between shot requests. Packets that do not fit are
// dropped without an answer, and neither the draw state nor its timer changes.
void RangedReplication::handle_aim_input(std::uint32_t actor_id, const Net::RangedAimPacket& packet,
                                         std::uint64_t now_ms) {
    RangedActor& a = impl_->ensure(actor_id, now_ms);
    if (!impl_->config.enabled) return;
    const std::uint32_t sequence = packet.get(Net::RangedAimPacket::sequence);
    const std::uint32_t draw_id = packet.get(Net::RangedAimPacket::draw_id);
    const Vec3 origin = packet.get(Net::RangedAimPacket::origin);
    const Vec3 direction = packet.get(Net::RangedAimPacket::direction);
    // The draw id ties the refresh to the draw in progress, so a late packet of an earlier draw
    // cannot turn the current aim. Its sequence is counted apart from that of the shot requests.
    if (sequence == 0 || sequence <= a.aim_sequence || draw_id == 0 || draw_id != a.draw_id ||
        packet.get(Net::RangedAimPacket::flags) > kMaxRequestFlags || !a.pose_valid ||
        !aim_acceptable(a, origin, direction)) {
        return;
    }
    // Stored only after the checks, unlike in handle_shot_request, so a dropped packet does not
    // use up its number.
    a.aim_sequence = sequence;
    store_aim(a, origin, direction, packet.get(Net::RangedAimPacket::draw_strength),
              packet.get(Net::RangedAimPacket::aim_target_id));
}

// Lets the owner end a projectile where it met the world. The report causes no damage: it yields a
// world impact and the removal, and anything that does not match is ignored without a reply.
RangedResults RangedReplication::handle_projectile_input(std::uint32_t actor_id,
                                                         const Net::RangedProjectileInputPacket& packet,
                                                         std::uint64_t now_ms) {
    Impl& s = *impl_;
    // Uses find and not ensure, so a report from an unknown actor creates no record.
    RangedActor* actor = s.find(actor_id);
    if (actor == nullptr || !s.config.enabled) return {};
    const std::uint32_t sequence = packet.get(Net::RangedProjectileInputPacket::sequence);
    if (sequence == 0 || sequence <= actor->projectile_input_sequence) return {};
    actor->projectile_input_sequence = sequence;

    const auto found = s.projectiles.find(packet.get(Net::RangedProjectileInputPacket::projectile_id));
    if (found == s.projectiles.end()) return {};
    // A reference into the map, valid only until the erase below. The impact packet is therefore
    // filled first, and the id is copied for the removal.
    const RangedProjectile& p = found->second;
    const Vec3 impact = packet.get(Net::RangedProjectileInputPacket::impact);
    Vec3 normal = packet.get(Net::RangedProjectileInputPacket::normal);
    // The report must come from the owner, name the right shot and lie within 350 units of the
    // position the server has for the projectile now, not of its start.
    if (p.owner_id != actor_id || p.shot_id != packet.get(Net::RangedProjectileInputPacket::shot_id) ||
        !finite3(impact) || !finite3(normal) ||
        distance_squared(impact, p.position[0], p.position[1], p.position[2]) > kMaxAimDistanceSquared) {
        return {};
    }
    // A normal of almost no length cannot be scaled, so the X axis stands in for it: (0, 0, 0)
    // becomes (1, 0, 0).
    normal = std::sqrt(length_squared(normal)) > 0.0001f ? normalised(normal) : Vec3{1.0f, 0.0f, 0.0f};

    Net::RangedProjectileImpactPacket hit;
    hit.set(Net::RangedProjectileImpactPacket::projectile_id, p.projectile_id);
    hit.set(Net::RangedProjectileImpactPacket::owner_id, p.owner_id);
    hit.set(Net::RangedProjectileImpactPacket::shot_id, p.shot_id);
    hit.set(Net::RangedProjectileImpactPacket::server_time_ms, now_ms);
    hit.set(Net::RangedProjectileImpactPacket::weapon_mode, p.mode);
    hit.set(Net::RangedProjectileImpactPacket::impact_kind, 2);  // not an actor record
    hit.set(Net::RangedProjectileImpactPacket::flags, 4);        // world impact
    hit.set(Net::RangedProjectileImpactPacket::weapon_item_id, p.weapon_item);
    hit.set(Net::RangedProjectileImpactPacket::ammunition_item_id, p.ammo_item);
    hit.set(Net::RangedProjectileImpactPacket::position, impact);
    hit.set(Net::RangedProjectileImpactPacket::vector, normal);
    const std::uint32_t id = p.projectile_id;
    s.projectiles.erase(found);

    RangedResults results;
    results.push_back(ranged_result(kRangedAudienceActorAndViewers, actor_id, hit));
    // The removal follows the impact, so receivers get the hit before they are told to drop the
    // projectile.
    results.push_back(
        ranged_result(kRangedAudienceActorAndViewers, actor_id, ranged_remove_packet(id, now_ms, kRangedRemoveImpact)));
    return results;
}

}  // namespace QELMP::Server
