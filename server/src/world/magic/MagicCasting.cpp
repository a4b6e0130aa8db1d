// Cast requests (type 20) in their fixed check order, the mana costs, the cast phase rules of the
// step and aim input (type 22).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "protocol/packets/records/MagicRecords.h"
#include "world/magic/MagicReplication.h"
#include "world/magic/MagicReplicationImpl.h"

namespace QELMP::Server {

namespace {

// Lets rounding leave a caster slightly short: 4.9995 mana still pays a cost of 5. release_cast
// clamps the remainder to 0.
constexpr float kManaTolerance = 0.001f;
constexpr float kChargeTolerance = 0.0001f;
constexpr float kNearOriginSquared = 62500.0f;  // 250 units
// How much too early, by the server's clock, a charge or release may arrive: with a cast time of
// 500 ms a release is taken from 425 ms on.
constexpr std::uint64_t kReleaseEarlyMs = 75;
constexpr std::uint64_t kChargeWindowMs = 1000;
constexpr std::uint64_t kRateWindowMs = 1000;
// A cast in its start or charging phase lasts only while the equip record is at most this old;
// run_cast_timers cancels it otherwise.
constexpr std::uint64_t kEquipFreshMs = 5000;
constexpr std::uint32_t kLightEffectMs = 300000;
constexpr std::uint16_t kFlagTargetNamed = 0x04;
constexpr std::uint16_t kFlagQuickCast = 0x80;
constexpr std::uint16_t kEquipInHand = 0x02;
constexpr std::uint8_t kTargetKindPlayer = 4;

float length_squared(const Vec3& v) { return dot(v, v); }
Vec3 pose_position(const ActorPose& pose) { return {pose.x, pose.y, pose.z}; }
Vec3 normalised(const Vec3& v) { return normalised_or_x(v); }

// The fields of a type 20 request.
struct CastRequest {
    std::uint32_t cast_id = 0;
    std::uint32_t sequence = 0;
    Magic::SpellId spell = 0;
    std::uint8_t phase = 0;
    std::uint8_t target_kind = 0;
    std::uint8_t level = 0;
    std::uint16_t flags = 0;
    std::uint32_t hash = 0;
    std::uint32_t target_id = 0;
    Vec3 origin;
    Vec3 direction;
    Vec3 aim;
    float charge = 0.0f;

    explicit CastRequest(const Net::SpellCastRequestPacket& p)
        : cast_id(p.get(Net::SpellCastRequestPacket::cast_id)),
          sequence(p.get(Net::SpellCastRequestPacket::sequence)),
          spell(p.get(Net::SpellCastRequestPacket::spell_id)),
          phase(p.get(Net::SpellCastRequestPacket::phase)),
          target_kind(p.get(Net::SpellCastRequestPacket::target_kind)),
          level(p.get(Net::SpellCastRequestPacket::level)),
          flags(p.get(Net::SpellCastRequestPacket::flags)),
          hash(p.get(Net::SpellCastRequestPacket::catalog_hash)),
          target_id(p.get(Net::SpellCastRequestPacket::target_actor_id)),
          origin(read_vec(p, Net::SpellCastRequestPacket::origin)),
          direction(read_vec(p, Net::SpellCastRequestPacket::direction)),
          aim(read_vec(p, Net::SpellCastRequestPacket::aim)),
          charge(p.get(Net::SpellCastRequestPacket::charge)) {}
};

// The level a charge allows.
std::uint8_t level_for_charge(const SpellDefinition& definition, float charge) {
    // Tests the highest level first and lets a rounding error pass: a charge of 0.49995 still
    // gives level 2 where the spell has one.
    const std::uint8_t top = definition.row.max_level;
    if (top >= 3 && charge + kChargeTolerance >= 1.0f) return 3;
    if (top >= 2 && charge + kChargeTolerance >= 0.5f) return 2;
    return 1;
}

// Anything negative, infinite or not a number on either side refuses the spending.
bool spends_within(float mana, float cost) {
    return std::isfinite(mana) && mana >= 0.0f && std::isfinite(cost) && cost >= 0.0f && cost <= mana + kManaTolerance;
}

// One request's checks against one record. A check answers the reason it fails with, or 0.
class CastCheck {
public:
    CastCheck(MagicReplication::Impl& magic, MagicActor& actor, const CastRequest& request,
              const SpellDefinition& definition, std::uint64_t now)
        : magic_(magic), actor_(actor), request_(request), definition_(definition), now_(now) {}

    std::uint8_t pose_fresh() const { return magic_.pose_fresh(actor_, now_) ? 0 : CastReason::kStaleSnapshot; }
    // The client names the origin, so it is held against the recorded pose. An offset of (150,
    // 200, 0) is exactly 250 units and still passes.
    std::uint8_t origin_near() const {
        return length_squared(minus(request_.origin, pose_position(actor_.pose))) <= kNearOriginSquared
                   ? 0
                   : CastReason::kInvalidOrigin;
    }
    std::uint8_t spell_known() const { return actor_.knows(request_.spell) ? 0 : CastReason::kNotGranted; }
    std::uint8_t circle() const {
        return actor_.circle >= definition_.row.required_circle ? 0 : CastReason::kCircleTooLow;
    }
    // The equip record must name the requested spell and also have the in-hand bit set.
    std::uint8_t equipped() const {
        const bool held = actor_.has_equip && actor_.equip.get(Net::SpellEquipPacket::spell_id) == request_.spell &&
                          (actor_.equip.get(Net::SpellEquipPacket::flags) & kEquipInHand) != 0;
        return held ? 0 : CastReason::kInvalidSpell;
    }
    // Pose fresh, origin near, spell known, circle, in that order.
    std::uint8_t caster() const {
        // All four checks run before the loop begins, so none may rely on an earlier one having
        // passed. The order of the list decides only which reason is reported.
        for (std::uint8_t reason : {pose_fresh(), origin_near(), spell_known(), circle()}) {
            if (reason != 0) return reason;
        }
        return 0;
    }

    std::uint8_t target() const {
        // May be null for an unknown id; the chain below tests for that before it reads the
        // target's pose, so the order of its terms matters. Health is tested as not above 0, which
        // also refuses a value that is not a number.
        const MagicActor* target = magic_.find(request_.target_id);
        if (request_.target_kind != kTargetKindPlayer || request_.target_id == 0 ||
            request_.target_id == actor_.actor_id || (request_.flags & kFlagTargetNamed) == 0 || target == nullptr ||
            !target->pose_valid || target->pose.dimension != actor_.pose.dimension || !(target->pose.health > 0.0f) ||
            !magic_.pose_fresh(*target, now_)) {
            return CastReason::kInvalidTarget;
        }
        // Distance is measured between the two recorded poses, not from the origin the request
        // names.
        const float range = definition_.row.range;
        return length_squared(minus(pose_position(target->pose), pose_position(actor_.pose))) <= range * range
                   ? 0
                   : CastReason::kOutOfRange;
    }
    // Ice block may be cast with or without a target; once it names one, it is held to the same
    // rule as spells that require one.
    bool target_rule_applies() const {
        return definition_.has_flag(kSpellRequiresTarget) ||
               (request_.spell == kSpellIceBlock && request_.target_id != 0);
    }
    // Charge and release of a spell that names its target: the stored one, then the target rule.
    std::uint8_t same_target() const {
        if (!definition_.has_flag(kSpellRequiresTarget) && request_.spell != kSpellIceBlock) return 0;
        // A cast cannot switch targets on the way. For ice block without a target both ids are 0,
        // which passes here and skips the target rule below.
        if (request_.target_id != actor_.target_id) return CastReason::kInvalidTarget;
        return request_.target_id != 0 ? target() : 0;
    }

    // Within one cast neither level nor charge may fall, and the level may not exceed what the
    // charge allows: at 0.6 a request for level 3 is refused.
    std::uint8_t charge_rules() const {
        const float c = request_.charge;
        if (!std::isfinite(c) || c < 0.0f || c > 1.0f || request_.level < actor_.cast_level ||
            c + kChargeTolerance < actor_.charge || request_.level > level_for_charge(definition_, c)) {
            return CastReason::kInvalidPhase;
        }
        // The claimed charge must be covered by time on the server's clock, a full charge taking
        // 1000 ms on top of the cast time. A charge of 0.5 with a cast time of 300 ms needs 800 ms
        // and is accepted from 725 ms on. A charge of practically 0 needs no such proof.
        if (c > kChargeTolerance) {
            const std::uint64_t held = now_ > actor_.cast_start_ms ? now_ - actor_.cast_start_ms : 0;
            const auto needed = static_cast<std::uint64_t>(std::llround(1000.0 * c)) + definition_.row.cast_time_ms;
            if (held + kReleaseEarlyMs < needed) return CastReason::kInvalidPhase;
        }
        return 0;
    }
    bool level_in_range() const { return request_.level >= 1 && request_.level <= definition_.top_level(); }

private:
    // These references make a check valid only while the handler that built it runs. It reads the
    // record as it is at each call, so the checks must come before the handler writes the new
    // state.
    MagicReplication::Impl& magic_;
    MagicActor& actor_;
    const CastRequest& request_;
    const SpellDefinition& definition_;
    std::uint64_t now_;
};

// Requires-target spells, and ice block with a target, aim at the target's pose.
void re_aim(const MagicReplication::Impl& magic, MagicActor& actor) {
    // Overrides the aim sent by the client, so it must run after take_aim and after the
    // definition, spell and target id are in the record.
    const bool applies = actor.definition.has_flag(kSpellRequiresTarget) ||
                         (actor.cast_spell == kSpellIceBlock && actor.target_id != 0);
    if (!applies) return;
    const MagicActor* target = magic.find(actor.target_id);
    // With the target's record gone, the aim from the request stands.
    if (target == nullptr) return;
    actor.aim = pose_position(target->pose);
    actor.direction = normalised(minus(actor.aim, actor.origin));
}

// The handler admits directions between half and one and a half units long, so the stored one is
// brought to unit length here.
void take_aim(MagicActor& actor, const CastRequest& request) {
    actor.origin = request.origin;
    actor.direction = normalised(request.direction);
    actor.aim = request.aim;
}

// The packet is read from the record, so the handlers must finish writing the new state before
// they call this.
MagicResult accepted(const MagicActor& actor, std::uint32_t other_id, std::uint64_t now, std::uint8_t phase,
                     std::uint8_t target_kind) {
    return magic_result(kMagicAudienceViewers, actor.actor_id, other_id,
                        cast_state_from_record(actor, now, phase, CastStatus::kAccepted, CastReason::kNone,
                                               target_kind));
}

}  // namespace

// Clamps into the spell's range: 0 becomes 1, and 5 becomes 3 where the top level is 3.
std::uint8_t spell_level(const SpellDefinition& definition, std::uint8_t asked) {
    return std::min(definition.top_level(), std::max<std::uint8_t>(asked, 1));
}

// The cost start_cast tests against. Nothing is taken at that point; the payment is made at
// release with release_mana_cost, which may ask for more.
float spell_mana_cost(const SpellDefinition& definition, std::uint8_t level) {
    if (definition.mana_cost_override) return *definition.mana_cost_override;
    const std::uint8_t l = spell_level(definition, level);
    switch (definition.row.id) {
        case kSpellFireBall:
        case kSpellFireBallMilten: return l == 1 ? 5.0f : l == 2 ? 7.0f : 9.0f;
        case kSpellBallLightning: return l == 1 ? 5.0f : l == 2 ? 6.0f : 9.0f;
        default: return definition.row.mana_cost;
    }
}

float release_mana_cost(const SpellDefinition& definition, std::uint8_t level, std::uint64_t held_ms, float charge) {
    if (definition.mana_cost_override) return *definition.mana_cost_override;
    const std::uint8_t l = spell_level(definition, level);
    // The cost follows the charge as well as the level: level 2 costs 6 with a charge of 0.6 but 7
    // with 0.8, and a full charge costs 9 at any level.
    if (definition.row.id == kSpellBallLightning) {
        const float c = clamp01(charge);
        if (l == 3 || c >= 0.9999f) return 9.0f;
        if (c >= 0.7745f) return 7.0f;
        if (c >= 0.5f) return 6.0f;
        return l == 1 ? 5.0f : 6.0f;
    }
    // Each whole second held beyond the cast time adds one mana. With a cast time of 1000 ms, 3500
    // ms held leave 2500 ms, which adds 2.
    if (definition.row.id == kSpellIceBolt) {
        const std::uint64_t cast = definition.row.cast_time_ms;
        const std::uint64_t beyond = held_ms > cast ? (held_ms - cast) / 1000 : 0;
        return definition.row.mana_cost + static_cast<float>(beyond);
    }
    return spell_mana_cost(definition, l);
}

namespace {

// The answer to a refused request: the caster alone, unless it aborts the running cast.
MagicResult rejection(MagicActor& actor, const CastRequest& request, std::uint64_t now, std::uint8_t reason) {
    // Only a refused charge or release that belongs to the running cast ends it. A refused start
    // or cancel, a foreign cast id, a fire bolt and a quick cast leave the record as it is.
    const bool aborts = (request.phase == CastPhase::kCharging || request.phase == CastPhase::kRelease) &&
                        request.cast_id == actor.active_cast_id && request.spell == actor.cast_spell &&
                        request.spell != kSpellFireBolt && actor.quick == 0 &&
                        (actor.phase == CastPhase::kCastStart || actor.phase == CastPhase::kCharging);
    Net::SpellCastStatePacket p = cast_state_from_record(actor, now, request.phase, CastStatus::kRejected, reason, 0);
    // The record may describe another cast, so the id and spell of the request are put in to let
    // the client match the answer to what it asked.
    p.set(Net::SpellCastStatePacket::cast_id, request.cast_id);
    p.set(Net::SpellCastStatePacket::phase_start_ms, now);
    p.set(Net::SpellCastStatePacket::phase_duration_ms, 0);
    p.set(Net::SpellCastStatePacket::spell_id, request.spell);
    // A request that names a spell is answered with the level in the record, one without a spell
    // with the equipped level, or 1 when nothing is equipped.
    std::uint8_t level = 1;
    if (request.spell != 0) {
        level = actor.cast_level;
    } else if (actor.has_equip) {
        level = actor.equip.get(Net::SpellEquipPacket::level);
    }
    p.set(Net::SpellCastStatePacket::level, level);
    // The bit 0x04 follows the target stored in the record, not the one in the request; the
    // quick-cast bit is echoed only when the cast is not aborted.
    std::uint16_t flags = 0x40;
    if (actor.target_id != 0) flags |= 0x04;
    if ((request.flags & kFlagQuickCast) != 0 && !aborts) flags |= 0x80;
    p.set(Net::SpellCastStatePacket::flags, flags);
    if (!aborts) return magic_result(kMagicAudienceActor, actor.actor_id, 0, p);

    // Built before the reset because it still needs the target id that is cleared below.
    MagicResult result = magic_result(kMagicAudienceViewers, actor.actor_id, actor.target_id, p);
    reset_cast(actor);
    actor.phase_start_ms = 0;
    actor.phase_end_ms = 0;
    actor.target_id = 0;
    actor.origin = {};
    actor.direction = {1.0f, 0.0f, 0.0f};
    actor.aim = {};
    actor.charge = 0.0f;
    return result;
}

std::uint8_t start_cast(MagicReplication::Impl& magic, MagicActor& actor, const CastRequest& request,
                        const SpellDefinition& definition, std::uint64_t now, MagicResults& out) {
    const bool quick = (request.flags & kFlagQuickCast) != 0;
    if (quick && request.spell != kSpellFireBolt) return CastReason::kInvalidPhase;
    // A quick fire bolt may follow another fire bolt during its recovery; every other start has to
    // wait until the previous cast is over.
    const bool chain = quick && request.spell == kSpellFireBolt && actor.phase == CastPhase::kRecovery &&
                       actor.cast_spell == kSpellFireBolt;
    // Cast ids must rise: after cast 7, a start with 7 or lower is refused. The same reason
    // answers a start while another cast is running.
    if (request.cast_id <= actor.last_started_cast_id ||
        (!chain && actor.phase != CastPhase::kNone && actor.phase != CastPhase::kCompleted)) {
        return CastReason::kDuplicateCast;
    }
    // Counts in fixed windows of one second, the first start after a window opening the next. The
    // count rises before the checks below, so starts they refuse use up the allowance too;
    // duplicates refused above do not.
    if (now >= actor.rate_window_start_ms && now - actor.rate_window_start_ms < kRateWindowMs) {
        ++actor.rate_count;
    } else {
        actor.rate_window_start_ms = now;
        actor.rate_count = 1;
    }
    if (actor.rate_count > magic.config.maxCastsPerSecond) return CastReason::kRateLimited;

    const CastCheck check(magic, actor, request, definition, now);
    if (const std::uint8_t reason = check.caster()) return reason;
    // Spells other than fire bolt begin at level 1, and chargeable ones with no charge; both can
    // rise only through charge requests. A charge that is not a number counts as charged and is
    // refused.
    if (request.spell != kSpellFireBolt) {
        const bool charged = definition.has_flag(kSpellChargeable) &&
                             !(std::isfinite(request.charge) && std::fabs(request.charge) <= kChargeTolerance);
        if (request.level != 1 || charged) return CastReason::kInvalidPhase;
    }
    const std::uint8_t level = spell_level(definition, request.level);
    if (!spends_within(actor.mana, spell_mana_cost(definition, level))) return CastReason::kNotEnoughMana;
    // A quick cast may start during the cooldown; release_cast holds it back until the cooldown is
    // over.
    if (!quick && now < actor.cooldown_end_ms) return CastReason::kCooldown;
    if (const std::uint8_t reason = check.equipped()) return reason;
    if (check.target_rule_applies()) {
        if (const std::uint8_t reason = check.target()) return reason;
    }

    // All checks have passed. Apart from the rate count nothing was written before this point, so
    // a refused start leaves the previous state intact.
    actor.last_started_cast_id = request.cast_id;
    actor.active_cast_id = request.cast_id;
    actor.cast_spell = request.spell;
    // Kept with the cast so that its charge, aim and release go by the definition it started with.
    actor.definition = definition;
    actor.cast_level = level;
    actor.quick = quick ? 1 : 0;
    actor.phase = CastPhase::kCastStart;
    actor.cast_start_ms = now;
    actor.phase_start_ms = now;
    actor.phase_end_ms = now + definition.row.cast_time_ms;
    actor.target_id = request.target_id;
    take_aim(actor, request);
    actor.charge = request.spell == kSpellFireBolt ? clamp01(request.charge) : 0.0f;
    // Comes before the packet is built, so viewers see the direction towards the target rather
    // than the one the client sent.
    re_aim(magic, actor);
    out.push_back(accepted(actor, request.target_id, now, CastPhase::kCastStart, request.target_kind));
    return 0;
}

std::uint8_t charge_cast(MagicReplication::Impl& magic, MagicActor& actor, const CastRequest& request,
                         const SpellDefinition& definition, std::uint64_t now, MagicResults& out) {
    const CastCheck check(magic, actor, request, definition, now);
    if (!definition.has_flag(kSpellChargeable) ||
        (actor.phase != CastPhase::kCastStart && actor.phase != CastPhase::kCharging) || !check.level_in_range()) {
        return CastReason::kInvalidPhase;
    }
    if (const std::uint8_t reason = check.charge_rules()) return reason;
    if (const std::uint8_t reason = check.caster()) return reason;
    if (const std::uint8_t reason = check.equipped()) return reason;
    if (const std::uint8_t reason = check.same_target()) return reason;

    actor.cast_level = request.level;
    actor.charge = request.charge;
    // The client's aim is kept while charging; a spell with a target is turned back to it by
    // re_aim at release.
    take_aim(actor, request);
    actor.phase = CastPhase::kCharging;
    // The phase is counted from the start of the cast, not from this request: a start at 10000
    // with a cast time of 500 ms ends at 11500. run_cast_timers does not stop the charging at that
    // time.
    actor.phase_start_ms = actor.cast_start_ms;
    actor.phase_end_ms = actor.cast_start_ms + definition.row.cast_time_ms + kChargeWindowMs;
    out.push_back(accepted(actor, request.target_id, now, CastPhase::kCharging, request.target_kind));
    return 0;
}

// A sustained spell leaves its effect: the release's packet as phase 8 from now.
void store_effect(MagicActor& actor, const SpellDefinition& definition, Net::SpellCastStatePacket packet,
                  std::uint64_t now) {
    // A duration of 0 means the effect does not run out, as run_cast_timers skips it. An override
    // replaces the default for light as well, even with 0.
    std::uint32_t duration = definition.row.id == kSpellLight ? kLightEffectMs : 0;
    if (definition.duration_override_ms) duration = *definition.duration_override_ms;
    packet.set(Net::SpellCastStatePacket::server_time_ms, now);
    packet.set(Net::SpellCastStatePacket::phase_start_ms, now);
    packet.set(Net::SpellCastStatePacket::phase_duration_ms, duration);
    packet.set(Net::SpellCastStatePacket::phase, CastPhase::kCompleted);
    packet.set(Net::SpellCastStatePacket::status, CastStatus::kAccepted);
    packet.set(Net::SpellCastStatePacket::reason, CastReason::kNone);
    // A record holds one effect, so a new one replaces the one before.
    actor.effect = packet;
    actor.effect_active = true;
}

std::uint8_t release_cast(MagicReplication::Impl& magic, MagicActor& actor, const CastRequest& request,
                          const SpellDefinition& definition, std::uint64_t now, MagicResults& out) {
    // Adds the tolerance to now rather than subtracting it from the unsigned deadline. A quick
    // cast also waits here for the cooldown that its start was allowed to ignore.
    if ((actor.phase != CastPhase::kCastStart && actor.phase != CastPhase::kCharging) ||
        now + kReleaseEarlyMs < actor.cast_start_ms + definition.row.cast_time_ms ||
        (actor.quick != 0 && now < actor.cooldown_end_ms)) {
        return CastReason::kInvalidPhase;
    }
    const bool chargeable = definition.has_flag(kSpellChargeable);
    // A fire bolt is released at the level of its start; for other spells the level in the request
    // replaces it once it has been checked.
    std::uint8_t level = actor.cast_level;
    if (request.spell != kSpellFireBolt) {
        const CastCheck check(magic, actor, request, definition, now);
        if (const std::uint8_t reason = check.caster()) return reason;
        if (const std::uint8_t reason = check.equipped()) return reason;
        if (!check.level_in_range() || (!chargeable && request.level != 1)) return CastReason::kInvalidPhase;
        if (chargeable) {
            if (const std::uint8_t reason = check.charge_rules()) return reason;
        }
        if (const std::uint8_t reason = check.same_target()) return reason;
        level = request.level;
    }
    const float charge = chargeable || request.spell == kSpellFireBolt ? clamp01(request.charge) : 0.0f;
    const std::uint64_t held = now > actor.cast_start_ms ? now - actor.cast_start_ms : 0;
    const float cost = release_mana_cost(definition, level, held, charge);
    // Tested anew because the charge or the time held may have raised the cost since the start,
    // and the mana may have changed.
    if (!spends_within(actor.mana, cost)) return CastReason::kNotEnoughMana;

    // Nothing of the request is kept before the mana check passed: a rejection leaves the record.
    actor.cast_level = level;
    take_aim(actor, request);
    actor.target_id = request.target_id;
    actor.charge = charge;
    re_aim(magic, actor);
    // The tolerance in spends_within can let the cost exceed the mana slightly, so the remainder
    // is kept from going below 0.
    actor.mana = std::max(actor.mana - cost, 0.0f);
    magic.changed_record(actor);
    actor.phase = CastPhase::kRecovery;
    actor.phase_start_ms = now;
    actor.phase_end_ms = now + definition.row.recovery_ms;
    // The cooldown counts from the release, not from the start of the cast.
    actor.cooldown_end_ms = now + definition.row.cooldown_ms;
    out.push_back(accepted(actor, request.target_id, now, CastPhase::kRecovery, request.target_kind));
    if (definition.has_effect(kSpellEffectSustained)) {
        // Relies on the release packet being the last result, so nothing may be added between the
        // two. The packet is passed by value, so turning it into the effect leaves the queued one
        // unchanged.
        store_effect(actor, definition, std::get<Net::SpellCastStatePacket>(out.back().packet), now);
    } else {
        magic.launch_projectile(actor, now, out);
    }
    return 0;
}

void cancel_cast(MagicActor& actor, std::uint64_t now, std::uint8_t reason, MagicResults& out) {
    actor.phase_start_ms = now;
    actor.phase_end_ms = now;
    // The packet is read from the record and has to be built before reset_cast runs.
    out.push_back(
        magic_result(kMagicAudienceViewers, actor.actor_id, 0,
                     cast_state_from_record(actor, now, CastPhase::kCancel, CastStatus::kCancelled, reason, 0)));
    reset_cast(actor);
}

}  // namespace

MagicResults MagicReplication::handle_cast_request(std::uint32_t actor_id, const Net::SpellCastRequestPacket& packet,
                                                   std::uint64_t now_ms) {
    Impl& magic = *impl_;
    // Creates the record if needed, so that even a refused first request has one to answer from.
    MagicActor& actor = magic.ensure_actor(actor_id, now_ms);
    const CastRequest request(packet);
    MagicResults results;
    // The phase handlers add results only when they succeed, so a refusal is the single entry of
    // the list.
    const auto reject = [&](std::uint8_t reason) {
        results.push_back(rejection(actor, request, now_ms, reason));
        return results;
    };

    if (!magic.config.enabled) return reject(CastReason::kServerDisabled);
    if (request.hash != kSpellCatalogHash) return reject(CastReason::kCatalogMismatch);
    // A request that continues the running cast uses the definition stored at its start; any
    // other, a new start included, resolves the spell afresh.
    const bool running = request.phase != CastPhase::kCastStart && request.cast_id == actor.active_cast_id &&
                         request.spell == actor.cast_spell && actor.definition.valid;
    const SpellDefinition definition = running ? actor.definition : resolve_spell_definition(request.spell);
    if (!definition.valid) return reject(CastReason::kInvalidSpell);
    if ((definition.row.flags & Magic::kSpellImplemented) == 0) return reject(CastReason::kNotImplemented);
    if (request.sequence <= actor.last_cast_sequence || request.cast_id == 0 || request.flags >= 256) {
        return reject(CastReason::kDuplicateCast);
    }
    // From here on the sequence is used up even if a later check refuses the request, so a repeat
    // is answered as a duplicate. The refusals above leave it free to be sent again.
    actor.last_cast_sequence = request.sequence;
    // Squared bounds: the length must lie between 0.5 and 1.5, which also rules out a zero vector
    // before it is normalised.
    const float direction = length_squared(request.direction);
    if (!finite(request.origin) || !finite(request.direction) || !(direction >= 0.25f && direction <= 2.25f)) {
        return reject(CastReason::kInvalidAim);
    }
    if (!finite(request.aim)) return reject(CastReason::kInvalidTarget);

    // Stands when the phase is none of those handled below.
    std::uint8_t reason = CastReason::kInvalidPhase;
    if (request.phase == CastPhase::kCastStart) {
        reason = start_cast(magic, actor, request, definition, now_ms, results);
    } else if (request.cast_id != actor.active_cast_id || request.spell != actor.cast_spell) {
        reason = CastReason::kInvalidPhase;
    } else if (request.phase == CastPhase::kCancel) {
        cancel_cast(actor, now_ms, CastReason::kNone, results);
        reason = 0;
    } else if (request.phase == CastPhase::kRelease) {
        reason = release_cast(magic, actor, request, definition, now_ms, results);
    } else if (request.phase == CastPhase::kCharging) {
        reason = charge_cast(magic, actor, request, definition, now_ms, results);
    }
    if (reason != 0) return reject(reason);
    return results;
}

void MagicReplication::Impl::run_cast_timers(MagicActor& actor, std::uint64_t now_ms, MagicResults& out) {
    // An effect begun at 1000 with a duration of 300000 ends at the first step at or after 301000;
    // it ends without a packet.
    if (actor.effect_active) {
        const std::uint32_t duration = actor.effect.get(Net::SpellCastStatePacket::phase_duration_ms);
        if (duration != 0 && now_ms >= actor.effect.get(Net::SpellCastStatePacket::phase_start_ms) + duration)
            actor.effect_active = false;
    }
    const std::uint64_t equip_time = actor.equip.get(Net::SpellEquipPacket::time_ms);
    // The comparison with the equip time comes first so that the subtraction cannot wrap; an equip
    // time ahead of now counts as not ready.
    const bool ready = actor.has_equip && now_ms >= equip_time && now_ms - equip_time <= kEquipFreshMs &&
                       actor.equip.get(Net::SpellEquipPacket::spell_id) == actor.cast_spell &&
                       (actor.equip.get(Net::SpellEquipPacket::flags) & kEquipInHand) != 0;
    // Putting the spell away, switching to another or letting the equip record grow old cancels a
    // cast that is not yet released. The recovery phase no longer depends on it.
    if ((actor.phase == CastPhase::kCastStart || actor.phase == CastPhase::kCharging) && !ready) {
        cancel_cast(actor, now_ms, CastReason::kInvalidPhase, out);
    } else if (actor.phase == CastPhase::kRecovery && now_ms >= actor.phase_end_ms) {
        // Completion is stamped with the time of this step, which may be later than the planned
        // end of the recovery.
        actor.phase_start_ms = now_ms;
        actor.phase_end_ms = now_ms;
        out.push_back(magic_result(kMagicAudienceViewers, actor.actor_id, 0,
                                   cast_state_from_record(actor, now_ms, CastPhase::kCompleted, CastStatus::kCompleted,
                                                          CastReason::kNone, 0)));
        reset_cast(actor);
    }
}

void MagicReplication::handle_aim_input(std::uint32_t actor_id, const Net::SpellAimPacket& packet,
                                        std::uint64_t now_ms) {
    Impl& magic = *impl_;
    // Looks the actor up without creating one: aim input for an unknown actor is dropped.
    MagicActor* actor = magic.find(actor_id);
    if (actor == nullptr || !magic.config.enabled) return;
    const std::uint32_t sequence = packet.get(Net::SpellAimPacket::sequence);
    const std::uint32_t target_id = packet.get(Net::SpellAimPacket::target_actor_id);
    const Vec3 origin = read_vec(packet, Net::SpellAimPacket::origin);
    const Vec3 direction = read_vec(packet, Net::SpellAimPacket::direction);
    const Vec3 aim = read_vec(packet, Net::SpellAimPacket::aim);
    const std::uint16_t flags = packet.get(Net::SpellAimPacket::flags);
    const float length = length_squared(direction);
    // Bad or late input is dropped without an answer. Aim has a sequence of its own, apart from
    // that of cast requests, and must name the cast now active.
    if (sequence <= actor->last_aim_sequence || packet.get(Net::SpellAimPacket::cast_id) != actor->active_cast_id ||
        flags >= 256 || !finite(origin) || !finite(direction) || !finite(aim) ||
        !(length >= 0.25f && length <= 2.25f)) {
        return;
    }
    // Spell ids start at 1 and the catalogue index at 0, so this range test has to hold before the
    // look-up below.
    const bool cast_known = actor->cast_spell >= 1 && actor->cast_spell <= Magic::kSpellCount;
    if (cast_known && actor->definition.has_flag(kSpellRequiresTarget)) {
        const MagicActor* target = magic.find(target_id);
        const float range = Magic::spell_catalogue()[actor->cast_spell - 1].range;
        // The input must name the target the cast already has, and that target must still be
        // alive, in range and with a fresh pose; otherwise the last aim stays.
        if ((flags & kFlagTargetNamed) == 0 || target_id == 0 || target_id != actor->target_id || target == nullptr ||
            !target->pose_valid || !(target->pose.health > 0.0f) || !magic.pose_fresh(*target, now_ms) ||
            length_squared(minus(pose_position(target->pose), pose_position(actor->pose))) > range * range) {
            return;
        }
        actor->last_aim_sequence = sequence;
        actor->origin = origin;
        // Only the origin is taken from the client; aim and direction follow the target's recorded
        // pose.
        actor->aim = pose_position(target->pose);
        actor->direction = normalised(minus(actor->aim, origin));
        return;
    }
    actor->last_aim_sequence = sequence;
    actor->origin = origin;
    actor->direction = normalised(direction);
    actor->aim = aim;
    // For ice block this can change the target during the cast, and same_target then compares a
    // later charge or release with the new id.
    actor->target_id = target_id;
}

}  // namespace QELMP::Server
