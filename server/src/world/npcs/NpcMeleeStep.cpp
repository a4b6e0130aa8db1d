// The combat branch of the NPC step: an NPC with a combat target faces it, starts a melee swing
// when it may and the target is in reach, lets the swing land at its hit time (the main loop
// resolves the hit on the player), or chases the target along a path replanned every 750 ms.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/foundation/WireId.h"
#include "protocol/items/EquipmentControl.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "world/melee/MeleeAttackAnimations.h"
#include "world/npcs/NpcStepImpl.h"

namespace QELMP::Server {

namespace {

// In world units, 100 to a script unit, so a target is given up beyond 50 script units across the
// ground or 5 up or down.
constexpr float kMaxTargetDistance = 5000.0f;
constexpr float kMaxTargetHeight = 500.0f;
constexpr float kMaxReachHeight = 120.0f;
constexpr float kFistReach = 140.0f;
constexpr float kMeleeReach = 200.0f;
// At 300 world units this lies beyond both melee reaches (140 and 200), so for fist and melee
// modes the reach test is the tighter limit.
constexpr float kSightDistance = 3.0f;  // script units
constexpr float kSightAngle = 360.0f;
// A step that comes more than this long after the hit time discards the hit instead of landing it
// late.
constexpr std::uint64_t kLateHitMs = 250;
constexpr std::uint64_t kAttackIntervalMs = 1400;
constexpr std::uint64_t kChasePlanMs = 750;
constexpr double kChaseWaypointReach = 4.0;
// A chase may go this far inside the reach, so that the NPC doesn't stop exactly on the limit,
// where rounding could leave the target just out of reach.
constexpr double kChaseOvershoot = 5.0;
constexpr float kScriptUnit = 100.0f;
constexpr double kYawReportDegrees = 0.1;
constexpr std::uint8_t kMagicAnimationKind = 9;
constexpr std::uint8_t kSwingKind = 3;
constexpr std::uint8_t kSwingState = 3;
constexpr std::uint16_t kSwingFlags = 37;
constexpr std::size_t kRegistryDamageStat = 0;

// Returns null when the target is absent from this step's players, stands in another dimension, or
// has a pose that is stale or doesn't count. The caller then drops the target, so one step without
// a usable pose ends the fight.
const NpcPlayerPose* target_pose(const NpcStepRun& run, const NpcRecord& r) {
    for (const NpcPlayerPose& pose : run.players) {
        if (pose.playerId == r.combatTarget && pose.dimension == r.dimension && npc_pose_counts(pose) &&
            pose.fresh != 0) {
            return &pose;
        }
    }
    return nullptr;
}

void drop_target(NpcStepRun& run, NpcEntry& entry) {
    // The request's target keeps its default of 0, the value step_live_npc takes to mean no combat
    // target. The record is reported only when the request was accepted.
    NpcControlRequest drop;
    drop.kind = NpcControlRequest::kCombatTarget;
    if (run.system.apply_control_request(entry.record.id, drop, run.now)) run.report_bumped(entry, 1);
}

// Ranged and magic modes convert their range from script units: a range of 15 gives 1500. An
// unarmed NPC in mode none falls to the default and gets the melee reach of 200, not the fist's
// 140.
float reach_of(const NpcRecord& r) {
    switch (r.weaponMode) {
        case kNpcModeBow:
        case kNpcModeCrossbow:
        case kNpcModeMagic: return r.range * kScriptUnit;
        case kNpcModeFist: return kFistReach;
        default: return kMeleeReach;
    }
}

std::uint8_t animation_kind(const NpcRecord& r) {
    // The mode decides before the item does: an NPC in fist mode swings as kind 0 even when its
    // record names a weapon.
    if (r.weaponMode == kNpcModeNone || r.weaponMode == kNpcModeFist) return 0;
    if (r.weaponMode == kNpcModeMagic) return kMagicAnimationKind;
    return weapon_kind_of_item(r.weapon);
}

// The damage type a weapon kind deals: edge for swords and axes, point for bows, blunt otherwise.
std::size_t damage_type_index(std::uint8_t weapon_kind) {
    // The result indexes the damage profile. Kinds outside 1 to 4, 7 and 8, including 0, give
    // index 1.
    if (weapon_kind >= 1 && weapon_kind <= 4) return 0;
    if (weapon_kind == 7 || weapon_kind == 8) return 2;
    return 1;
}

// The damage value of the weapon item as a resource set it or the catalog has it; 0 without one.
float registry_melee_damage(const ItemTypeRegistry& registry, std::uint32_t item) {
    const ItemTypeEntry* entry = registry.find_by_wire_id(item);
    if (entry == nullptr) return 0.0f;
    // An override wins whenever it is present, even if its value is 0, so a resource can take a
    // weapon's damage away.
    if (entry->overrides.has(kRegistryDamageStat))
        return static_cast<float>(entry->overrides.values[kRegistryDamageStat]);
    if (entry->defaults.has(kRegistryDamageStat))
        return static_cast<float>(entry->defaults.values[kRegistryDamageStat]);
    return 0.0f;
}

// Fixes the damage when the swing starts and keeps it in the entry for land_melee_swing, so
// changes to weapon or stats before the hit don't alter this swing. With attack damage 10,
// strength bonus 5 and an untyped weapon of 40, the total is 55.
void resolve_swing_damage(const NpcSystem::Impl& s, NpcEntry& entry) {
    NpcRecord& r = entry.record;
    const float own = r.attackDamage + r.armorStrengthBonus;
    entry.attackDamageTotal = own;
    // Cleared before the early return, or a fist blow would carry the typed profile of an earlier
    // weapon swing.
    entry.damageProfile = {};
    entry.damageProfileValid = 0;
    if (r.weaponMode != kNpcModeMelee || s.registry == nullptr) return;
    const std::uint32_t item = wire_id(r.weapon);
    entry.attackDamageTotal += registry_melee_damage(*s.registry, item);
    const TypedDamageBlock profile = s.registry->typed_damage_profile(item);
    entry.damageProfile = profile.components;
    entry.damageProfileValid = profile.applies;
    if (profile.applies == 0) return;
    // The NPC's own damage joins the weapon's main type, and the sum of the parts then replaces
    // the total built above. With own damage 15 and a sword profile of 40 edge and 10 point, edge
    // becomes 55 and the total 65; the registry damage no longer counts.
    entry.damageProfile[damage_type_index(weapon_kind_of_item(r.weapon))] += own;
    float total = 0.0f;
    for (const float part : entry.damageProfile) total += part;
    entry.attackDamageTotal = total;
}

// A table row of the montage fits the kind: the same, or the one-handed or two-handed sword row
// standing in for its axe and mace kin.
bool swing_timing_known(std::uint32_t animation, std::uint8_t kind) {
    if (animation == 0) return false;
    for (const MeleeAttackAnimationRow& row : melee_attack_animation_table()) {
        // The search goes on after a row that doesn't fit, since a later row may hold the same
        // animation for another kind. Kind 6 is accepted through a row of kind 2, kind 5 through a
        // row of kind 1.
        if (row.animation_id != animation) continue;
        if (row.weapon_kind == kind) return true;
        if (row.weapon_kind == 2 && (kind == 2 || kind == 4 || kind == 6)) return true;
        if (row.weapon_kind == 1 && (kind == 1 || kind == 3 || kind == 5)) return true;
    }
    return false;
}

Net::InteractionStatePacket swing_image(const NpcRecord& r, std::uint32_t sequence, std::uint8_t kind,
                                        const MeleeAttackAnimation& swing, const NpcPlayerPose& target,
                                        std::uint64_t now) {
    Net::InteractionStatePacket image = empty_npc_interaction();
    // Without an animation there is nothing to show, but the hit time set by start_melee_swing
    // stands, so the blow can still land.
    if (swing.animation_id == 0) return image;
    const bool timed = swing_timing_known(swing.animation_id, kind);
    image.set(Net::InteractionStatePacket::player_id, r.id);
    image.set(Net::InteractionStatePacket::sequence, sequence);
    image.set(Net::InteractionStatePacket::client_value, now);
    // close_finished_swing counts its 1400 ms from this field.
    image.set(Net::InteractionStatePacket::start_time_ms, now);
    image.set(Net::InteractionStatePacket::duration_ms, swing.duration_ms);
    image.set(Net::InteractionStatePacket::kind, kSwingKind);
    image.set(Net::InteractionStatePacket::state, kSwingState);
    image.set(Net::InteractionStatePacket::sub_kind, kind);
    image.set(Net::InteractionStatePacket::aux, 1);
    image.set(Net::InteractionStatePacket::flags, kSwingFlags);
    image.set(Net::InteractionStatePacket::animation_id, swing.animation_id);
    image.set(Net::InteractionStatePacket::factor, r.yaw);
    image.set(Net::InteractionStatePacket::reference, target.playerId);
    image.set(Net::InteractionStatePacket::vector_x, target.x);
    image.set(Net::InteractionStatePacket::vector_y, target.y);
    image.set(Net::InteractionStatePacket::vector_z, target.z);
    // The montage start and position are filled in only when the table vouches for the timing;
    // otherwise they stay 0 and timing_valid tells the receiver not to use them.
    image.set(Net::InteractionStatePacket::montage_start_ms, timed ? now : 0);
    image.set(Net::InteractionStatePacket::montage_position_s, timed ? swing.start_position_s : 0.0f);
    image.set(Net::InteractionStatePacket::timing_valid, timed ? 1 : 0);
    return image;
}

void start_melee_swing(NpcStepRun& run, NpcEntry& entry, const NpcPlayerPose& target) {
    NpcRecord& r = entry.record;
    clear_npc_velocity(r);
    const auto previous = static_cast<std::uint32_t>(entry.attackSequence);
    // The sequence wraps from 4294967295 to 1 and skips 0, because close_finished_swing reads
    // sequence 0 as no swing to close. The signed field in the entry holds the same bits.
    const std::uint32_t sequence = previous == UINT32_MAX ? 1 : previous + 1;
    entry.attackSequence = static_cast<std::int32_t>(sequence);
    const std::uint8_t kind = animation_kind(r);
    const MeleeAttackAnimation swing = select_melee_attack_animation(kind, sequence, r.meleeSkillTier);
    // A non-zero hit time marks a swing in progress: until step_npc_combat clears it, the NPC
    // neither starts another swing nor chases.
    entry.attackHitMs = run.now + swing.hit_delay_ms;
    resolve_swing_damage(run.s, entry);
    // Counted from the start of the swing, not from the hit: a swing begun at 10000 allows the
    // next at 11400.
    entry.nextAttackMs = run.now + kAttackIntervalMs;
    entry.interactionState = swing_image(r, sequence, kind, swing, target, run.now);
    NpcMeleeAttackEvent started;
    started.npcId = r.id;
    started.targetPlayerId = target.playerId;
    started.attackSequence = entry.attackSequence;
    started.interaction = entry.interactionState;
    // Announces the swing with its image. A hit follows as a second event with the same attack
    // sequence, by which the two can be matched.
    run.out.meleeAttacks.push_back(started);
    run.report(entry, 1);
}

// Sends the damage worked out at the start of the swing to the current combat target, which is the
// player the caller has just tested for reach and sight.
void land_melee_swing(NpcStepRun& run, const NpcEntry& entry) {
    NpcMeleeAttackEvent landed;
    landed.npcId = entry.record.id;
    landed.targetPlayerId = entry.record.combatTarget;
    landed.attackSequence = entry.attackSequence;
    landed.damage = entry.attackDamageTotal;
    landed.hit = 1;
    landed.interaction = empty_npc_interaction();
    landed.damageProfile = entry.damageProfile;
    landed.profileValid = entry.damageProfileValid;
    run.out.meleeAttacks.push_back(landed);
}

// Expects dt above 0, since the velocity is divided by it. Between plans the NPC follows the old
// path even though the target moves on.
void chase(NpcStepRun& run, NpcEntry& entry, std::uint64_t index, const NpcPlayerPose& target, double h, double reach,
           double dt) {
    NpcRecord& r = entry.record;
    const NavigationPosition here = npc_position(r);
    if (run.now >= entry.nextChasePlanMs) {
        entry.nextChasePlanMs = run.now + kChasePlanMs;
        NavigationPathResult found = run.s.navigation->find_path(here, {target.x, target.y, target.z},
                                                                 npc_collision_mode(r), kNpcRadius, kNpcHalfHeight,
                                                                 kNpcStepHeight);
        // A failed search leaves an empty path, so the NPC stands still until the next plan is
        // due.
        entry.chasePath = found.status == NavigationPathStatus::found ? std::move(found.waypoints)
                                                                      : std::vector<NavigationPosition>{};
    }
    // Drops leading waypoints within 4 units across the ground, ignoring height, so the NPC
    // doesn't turn back to points it already stands on.
    const auto near = std::find_if(entry.chasePath.begin(), entry.chasePath.end(), [&](const NavigationPosition& w) {
        return std::hypot(double(w.x) - here.x, double(w.y) - here.y) > kChaseWaypointReach;
    });
    entry.chasePath.erase(entry.chasePath.begin(), near);
    if (entry.chasePath.empty()) return run.stop_motion_or_heartbeat(entry);
    const NavigationPosition w = entry.chasePath.front();
    const double dx = double(w.x) - here.x, dy = double(w.y) - here.y, dz = double(w.z) - here.z;
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The shortest of three limits wins: the waypoint, the speed and the gap left to the reach. At
    // speed 1.8 and dt 0.05 the speed allows 9 units, but with the target at 201 and a reach of
    // 200 the NPC moves just 6.
    const double move =
        std::min({d, double(r.chaseSpeed) * kScriptUnit * dt, std::max(0.0, h - reach + kChaseOvershoot)});
    if (d <= 0.001 || move <= 0.0) return run.stop_motion_or_heartbeat(entry);
    const NavigationPosition next{static_cast<float>(here.x + dx / d * move),
                                  static_cast<float>(here.y + dy / d * move),
                                  static_cast<float>(here.z + dz / d * move)};
    // The test must come first, because move_to changes the collider and the record at once. A
    // refused step keeps the path, and the NPC tries again next step.
    if (run.test_move_step(entry, index, next).reason != 0 || !run.move_to(entry, index, next)) {
        return run.stop_motion_or_heartbeat(entry);
    }
    r.velocity = {static_cast<float>((double(next.x) - here.x) / dt),
                  static_cast<float>((double(next.y) - here.y) / dt),
                  static_cast<float>((double(next.z) - here.z) / dt)};
    r.speed = static_cast<float>(move / dt);
    // Faces the way it walks, which may differ from the way to the target when the path bends;
    // this replaces the yaw set by step_npc_combat.
    face_npc_toward(r, dx, dy);
    run.report(entry, 0);
}

}  // namespace

// Handles pause itself, because step_live_npc comes here before it looks at the paused flag.
void step_npc_combat(NpcStepRun& run, NpcEntry& entry, std::uint64_t index, std::uint64_t previous, double dt) {
    hold_npc_route_wait(entry, previous, run.now);
    NpcRecord& r = entry.record;
    const NpcPlayerPose* target = target_pose(run, r);
    if (target == nullptr) return drop_target(run, entry);
    if (r.paused != 0) {
        // Pausing cancels a swing in progress, so it can't land after the NPC resumes.
        entry.attackHitMs = 0;
        return run.stop_motion_or_heartbeat(entry);
    }
    const double dx = double(target->x) - r.x, dy = double(target->y) - r.y, dz = double(target->z) - r.z;
    const double h = std::hypot(dx, dy);
    if (h > kMaxTargetDistance || std::abs(dz) > kMaxTargetHeight) return drop_target(run, entry);
    const float yaw_before = r.yaw;
    // With the target directly above or below there is no meaningful heading, so the old yaw
    // stays.
    if (h > 0.001) r.yaw = reduce_npc_yaw(static_cast<float>(std::atan2(dy, dx) * 180.0 / std::numbers::pi));
    const double reach = reach_of(r);
    // The sight test comes last and runs only when height and distance already fit.
    const bool in_reach = std::abs(dz) <= kMaxReachHeight && reach >= h &&
                          run.system.can_see_player(r.id, *target, kSightDistance, kSightAngle);
    // Covers modes none, fist and melee. Bow, crossbow and magic start no swing here but still
    // turn and chase until within their range.
    const bool melee_mode = r.weaponMode <= kNpcModeMelee;
    if (entry.attackHitMs == 0) {
        if (run.now >= entry.nextAttackMs && melee_mode && in_reach) {
            start_melee_swing(run, entry, *target);
        } else if (r.chaseTarget == 1 && reach < h && dt > 0.0) {
            chase(run, entry, index, *target, h, reach, dt);
        } else {
            run.stop_motion_or_heartbeat(entry);
        }
    } else {
        if (run.now >= entry.attackHitMs) {
            if (run.now - entry.attackHitMs <= kLateHitMs && in_reach) land_melee_swing(run, entry);
            // Cleared whether the blow landed or not, so a swing gets a single chance to hit.
            entry.attackHitMs = 0;
        }
        run.stop_motion_or_heartbeat(entry);
    }
    // The remainder takes the short way round: from 179 to -179 degrees counts as a turn of 2, not
    // 358.
    const double turned = std::abs(std::remainder(double(r.yaw) - yaw_before, 360.0));
    // Standing still sends nothing by itself, so a turn is reported here unless this step has
    // already reported the NPC.
    if (turned > kYawReportDegrees && entry.lastTouchMs != run.now) run.report(entry, 0);
}

}  // namespace QELMP::Server
