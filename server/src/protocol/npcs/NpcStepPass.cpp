/*
 * Runs one step of the NPC simulation and turns its outcome into packets, player damage and script
 * events. run_npc_step gives the same player poses to the simulation and to the shots and casts,
 * then works through the result in a fixed order: records, swings, route events, move events. A
 * swing event is not taken at its word: the NPC, the player and the distance are checked again
 * against the sessions as they stand. Damage then passes through block test, protection, health
 * write, hit packet and script events, with the kill last. One time value serves every freshness
 * and stun test of the step.
 */
#include "protocol/npcs/NpcStepPass.h"

#include <algorithm>
#include <cmath>

#include "protocol/combat/CombatHit.h"
#include "protocol/combat/CombatRules.h"
#include "protocol/movement/MovementColliders.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/npcs/NpcCombatStep.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/MeleeRecords.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/LifeState.h"
#include "protocol/players/Progression.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kFreshSnapshotMs = 1000;
// Reach is measured between the two positions on the ground plane; the capsule radius is not taken
// off.
constexpr float kFistReach = 140.0f;
constexpr float kMeleeReach = 200.0f;
constexpr float kMaxHitHeight = 120.0f;
constexpr float kSightDistance = 3.0f;  // script units
constexpr float kSightAngle = 360.0f;
constexpr float kMaxHit = 100000.0f;
constexpr float kMaxDamageMultiplier = 100.0f;
// Told to clients in the hit packet, while kHitStunMs extends the stun time kept in the player's
// session.
constexpr std::uint32_t kStagger = 500;
constexpr std::uint64_t kHitStunMs = 500;
constexpr float kBlockedHeight = 90.0f;
constexpr std::uint8_t kResultHit = 1;
constexpr std::uint8_t kResultBlocked = 6;
constexpr std::uint8_t kBlockedImpact = 2;
constexpr std::uint16_t kFlagsDamaged = 2;
constexpr std::uint16_t kFlagsKilled = 3;

ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }

float snapshot_x(const PlayerSession& s) { return s.snapshot.get(Net::PlayerMovementPacket::x); }
float snapshot_y(const PlayerSession& s) { return s.snapshot.get(Net::PlayerMovementPacket::y); }
float snapshot_z(const PlayerSession& s) { return s.snapshot.get(Net::PlayerMovementPacket::z); }
float snapshot_yaw(const PlayerSession& s) { return s.snapshot.get(Net::PlayerMovementPacket::yaw); }

// The first test keeps the unsigned subtraction from wrapping when the snapshot is stamped later
// than now; such a snapshot counts as not fresh. With now at 5000, a stamp of 4000 is still fresh
// and 3999 is not.
bool snapshot_fresh(const PlayerSession& s, std::uint64_t now) {
    return s.snapshot_ms <= now && now - s.snapshot_ms <= kFreshSnapshotMs;
}

PlayerCapsule player_capsule(const NpcStepServices& services) {
    return services.colliders != nullptr ? services.colliders->player_capsule() : PlayerCapsule{};
}

// The caller decides freshness, because npc_step_players also counts a quitting player as not
// fresh, while swing_reaches has already tested the age.
NpcPlayerPose pose_of(const PlayerSession& s, const PlayerCapsule& capsule, bool fresh) {
    return NpcPlayerPose{s.player_id, snapshot_x(s),  snapshot_y(s),       snapshot_z(s),
                         1,           capsule.radius, capsule.half_height, static_cast<std::uint8_t>(fresh ? 1 : 0),
                         s.dimension};
}

// The movement of every reported NPC that still lives in the record's dimension, reliable for a
// change, then its animation when one ended; then the closing images of finished swings.
void send_step_records(const NpcStepServices& services, const NpcUpdateResult& result, std::uint64_t now) {
    for (const NpcRecordUpdate& update : result.records) {
        // The record is the state the simulation reported, so the NPC is looked up again: one that
        // is gone or has changed dimension since then is skipped.
        const std::optional<std::uint32_t> dimension = services.npcs.find_dimension(update.record.id);
        if (!dimension || *dimension != update.record.dimension) continue;
        broadcast_npc_stream_in(services.audience, update.record, now);
        broadcast_npc_movement(services.audience, update.record, build_npc_movement_packet(update.record),
                               update.changed != 0 ? Net::kChannelReliable : Net::kChannelUnreliable);
        if (update.actionStateChanged != 0) broadcast_npc_action(services.audience, update.record);
    }
    for (const Net::InteractionStatePacket& image : result.interactions) {
        // The player_id field of these images holds an NPC id. The image of an NPC that is gone or
        // has no health left is dropped.
        const auto npc = services.npcs.find(image.get(Net::InteractionStatePacket::player_id));
        if (npc && npc->health > 0.0f) broadcast_npc_interaction(services.audience, *npc, image);
    }
}

void raise_route_events(const NpcStepServices& services, const NpcUpdateResult& result) {
    for (const NpcRouteEvent& event : result.routeEvents) {
        if (event.completed != 0) {
            services.raise("onNpcRouteComplete", {integer(event.npcId)});
        } else {
            // Scripts count route points from one: pointIndex 0 is reported as 1.
            services.raise("onNpcRoutePoint",
                           {integer(event.npcId), integer(static_cast<std::int64_t>(event.pointIndex + 1))});
        }
    }
}

// The reason code is the index into the table, so the order of the texts is fixed by the codes: 4
// gives world-collision, 5 dynamic-collision. A code past the end, 6 or more, reads as
// invalid-input.
const char* move_reason_text(std::uint8_t reason) {
    static constexpr const char* kTexts[] = {"clear",          "unknown-npc",     "invalid-input",
                                             "distance-limit", "world-collision", "dynamic-collision"};
    return reason < std::size(kTexts) ? kTexts[reason] : "invalid-input";
}

// Only reason 5 has a blocker with a kind of its own; reason 4 is the world itself, and with other
// reasons blockerKind is not looked at.
const char* blocker_kind_text(const NpcMoveEvent& event) {
    if (event.reason == 4) return "world";
    if (event.reason != 5) return "none";
    switch (event.blockerKind) {
        case 1: return "player";
        case 2: return "npc";
        case 3: return "monster";
        default: return "unknown";
    }
}

void raise_move_events(const NpcStepServices& services) {
    for (const NpcMoveEvent& event : services.npcs.take_events()) {
        const auto npc = services.npcs.find(event.npcId);
        // These events go to the owning resource alone, so an NPC without an owner, or one already
        // gone, has nobody to tell.
        if (!npc || npc->ownerResource.empty()) continue;
        if (event.blocked != 0) {
            services.raise_in(npc->ownerResource, "onNpcMoveBlocked",
                              {integer(event.npcId), ScriptValue::from_string(move_reason_text(event.reason)),
                               ScriptValue::from_string(blocker_kind_text(event)),
                               ScriptValue::from_string(event.blockerId != 0 ? std::to_string(event.blockerId) : "")});
        } else {
            services.raise_in(npc->ownerResource, "onNpcMoveComplete", {integer(event.npcId)});
        }
    }
}

// The target as the swing finds it: joined, staying, with combat figures, a snapshot and life, in
// the NPC's dimension.
PlayerSession* swing_target(const NpcStepServices& services, const NpcRecord& npc, std::uint32_t player) {
    PlayerSession* s = services.sessions.find_by_player_id(player);
    if (s == nullptr || !s->joined || s->quitting || !s->combat_figures.valid) return nullptr;
    // Later steps read the position, yaw and combat figures without testing for them again, so a
    // player lacking any of these must be turned away here.
    if (s->dimension != npc.dimension || !s->has_snapshot || s->life_state() != kLifeAlive) return nullptr;
    return s;
}

bool swing_reaches(const NpcStepServices& services, const NpcRecord& npc, const PlayerSession& s, std::uint64_t now) {
    const double reach = npc.weaponMode == kNpcModeFist ? kFistReach : kMeleeReach;
    const double h = std::hypot(double(snapshot_x(s)) - npc.x, double(snapshot_y(s)) - npc.y);
    // The comparisons are negated so that a NaN coordinate fails them and the swing misses. A
    // player 100 units off on both x and y is about 141.4 away: out of reach for a fist at 140,
    // within reach for other weapon modes at 200. Height is tested apart, and a difference of
    // exactly 120 still passes.
    if (!(h <= reach) || !(std::abs(double(snapshot_z(s)) - npc.z) <= kMaxHitHeight)) return false;
    if (!snapshot_fresh(s, now)) return false;
    return services.npcs.can_see_player(npc.id, pose_of(s, player_capsule(services), true), kSightDistance,
                                        kSightAngle);
}

// The player's protection against the weapon kind: edge for swords and axes, point for bows,
// blunt for fists, maces and magic.
float protection_against(const CombatFigures& figures, std::uint8_t kind) {
    // Any kind not named here, 0 included, falls through to blunt.
    if (kind >= 1 && kind <= 4) return figures.resistance_edge;
    if (kind == 7 || kind == 8) return figures.resistance_point;
    return figures.resistance_blunt;
}

float swing_damage(const NpcMeleeAttackEvent& attack, const PlayerSession& s, std::uint8_t kind, bool blocked) {
    // This gate comes before the profile is looked at, so an attack whose damage is zero, negative
    // or NaN deals nothing even with a valid profile.
    if (blocked || !(attack.damage > 0.0f)) return 0.0f;
    const CombatFigures& figures = s.combat_figures;
    // Finiteness is tested first because clamp would let a NaN through; a multiplier that is not
    // finite counts as 1.
    const float multiplier = std::isfinite(figures.damage_multiplier)
                                 ? std::clamp(figures.damage_multiplier, 0.0f, kMaxDamageMultiplier)
                                 : 1.0f;
    // Without a profile, protection is subtracted but leaves at least 1, and the multiplier comes
    // after that floor. Damage 50 against protection 20 with multiplier 1.5 gives 30 and then 45;
    // against protection 80 it gives 1 and then 1.5. A multiplier of 0 still brings the result to
    // 0.
    const float base = attack.profileValid != 0
                           ? sum_damage_over_protection(attack.damageProfile, effective_stats(s), 1.0f)
                           : std::max(attack.damage - protection_against(figures, kind), 1.0f);
    const float dealt = base * multiplier;
    return std::isfinite(dealt) ? std::clamp(dealt, 0.0f, kMaxHit) : 0.0f;
}

Net::CombatHitPacket swing_hit_packet(const NpcMeleeAttackEvent& attack, const PlayerSession& s, float applied,
                                      float health, bool blocked, std::uint64_t now) {
    namespace H = CombatHit;
    Net::CombatHitPacket hit;
    hit.set(Net::CombatHitPacket::attacker_id, attack.npcId);
    hit.set(Net::CombatHitPacket::target_id, attack.targetPlayerId);
    // An NPC swing has a single sequence number, so both sequence fields carry it.
    hit.set(Net::CombatHitPacket::attack_sequence, static_cast<std::uint32_t>(attack.attackSequence));
    hit.set(Net::CombatHitPacket::swing_sequence, static_cast<std::uint32_t>(attack.attackSequence));
    hit.set(Net::CombatHitPacket::server_time_ms, now);
    hit.set(Net::CombatHitPacket::result, blocked ? kResultBlocked : kResultHit);
    hit.set(Net::CombatHitPacket::damage, applied);
    hit.set(Net::CombatHitPacket::health, health);
    hit.set(Net::CombatHitPacket::max_health, s.combat_figures.max_health);
    hit.set(Net::CombatHitPacket::position_x, snapshot_x(s));
    hit.set(Net::CombatHitPacket::position_y, snapshot_y(s));
    hit.set(Net::CombatHitPacket::height, snapshot_z(s) + (blocked ? kBlockedHeight : 0.0f));
    if (blocked) hit.set(Net::CombatHitPacket::impact, kBlockedImpact);
    // A blocked swing costs no health, so its flags and stagger are left as the packet was
    // constructed.
    if (applied > 0.0f) {
        hit.set(Net::CombatHitPacket::flags, health <= 0.0f ? kFlagsKilled : kFlagsDamaged);
        hit.set(Net::CombatHitPacket::stagger_ms, kStagger);
    }
    return hit;
}

// To the victim and to every viewer of the NPC or of the victim.
void send_swing_hit(PlayerSessionMap& sessions, const Net::CombatHitPacket& hit, std::uint32_t victim,
                    std::uint32_t npc) {
    for (const PlayerSession& s : sessions) {
        if (!s.joined || !is_broadcast_eligible(s.peer)) continue;
        // One combined test per session, so a victim who also has the NPC streamed in gets the
        // packet once.
        if (s.player_id == victim || s.streamed_npc_ids.contains(npc) || s.streamed_ids.contains(victim)) {
            Net::send_reliable(s.peer, hit);
        }
    }
}

}  // namespace

std::vector<NpcPlayerPose> npc_step_players(const NpcStepServices& services, std::uint64_t now) {
    const PlayerCapsule capsule = player_capsule(services);
    std::vector<NpcPlayerPose> poses;
    for (const PlayerSession& s : services.sessions) {
        if (!is_broadcast_eligible(s) || !s.has_snapshot || s.life_state() != kLifeAlive) continue;
        // A player who is quitting or whose snapshot is old stays in the list, marked as not
        // fresh, instead of being left out.
        poses.push_back(pose_of(s, capsule, !s.quitting && snapshot_fresh(s, now)));
    }
    return poses;
}

// Events of one step are applied one after another, and each starts from a new lookup, so a swing
// sees what earlier swings and their script handlers changed. Every early return drops the event
// without raising anything to the scripts.
void apply_npc_melee_attack(const NpcStepServices& services, const NpcMeleeAttackEvent& attack, std::uint64_t now) {
    const auto npc = services.npcs.find(attack.npcId);
    // An NPC that has turned to another target since the event was made no longer starts or lands
    // this swing.
    if (!npc || npc->health <= 0.0f || npc->paused != 0 || npc->combatTarget != attack.targetPlayerId) return;
    PlayerSession* target = swing_target(services, *npc, attack.targetPlayerId);
    if (target == nullptr) return;
    // The start of a swing is shown without a reach test; only a landed one has to reach.
    if (attack.hit == 0) return broadcast_npc_interaction(services.audience, *npc, attack.interaction);
    if (!swing_reaches(services, *npc, *target, now)) return;

    const std::uint8_t kind = build_npc_equipment_packet(*npc).get(Net::EquipmentStatePacket::weapon_kind);
    // dx and dy point from the player to the NPC: with the NPC at x 100 and the player at 40, dx
    // is 60. The alive and snapshot fields are plain true because swing_target has already
    // required both.
    const bool blocked = target_blocks(BlockTest{
        .block = target->block_state,
        .attacker_weapon_kind = kind,
        .target_equipment = target->state_images.has_equipment ? &target->state_images.equipment : nullptr,
        .target_alive = true,
        .target_in_hit_stun = now < target->interaction_state.hit_stun_until_ms,
        .target_has_snapshot = true,
        .target_snapshot_ms = target->snapshot_ms,
        .target_yaw = snapshot_yaw(*target),
        .dx = double(npc->x) - snapshot_x(*target),
        .dy = double(npc->y) - snapshot_y(*target),
        .now_ms = now,
    });
    const float dealt = swing_damage(attack, *target, kind, blocked);
    const float before = target->health;
    const float health = std::max(before - dealt, 0.0f);
    // The health really lost, which is what the packet and the scripts are told. With 30 health
    // and 50 dealt, health becomes 0 and applied is 30.
    const float applied = before - health;
    // The callback may be unset, and calling an empty std::function throws, so it is tested first.
    // It is asked only when damage was done.
    const bool mounted = applied > 0.0f && services.player_is_mounted &&
                         services.player_is_mounted(attack.targetPlayerId, now);
    Net::CombatHitPacket hit = swing_hit_packet(attack, *target, applied, health, blocked, now);
    LifeRecordStamp death;
    bool died = false;
    if (applied > 0.0f) {
        // A hit that costs health ends the player's block.
        target->block_state.blocking = false;
        if (mounted) {
            // A mounted player takes the damage without the stagger set by swing_hit_packet and
            // without added hit stun.
            hit.set(Net::CombatHitPacket::stagger_ms, 0);
        } else {
            auto& stun = target->interaction_state.hit_stun_until_ms;
            // A longer stun already running is kept: with now at 10000 and a stun until 10800, the
            // new end of 10500 changes nothing.
            stun = std::max(stun, now + kHitStunMs);
        }
        // The health goes through the stat write so that the player and its viewers see it.
        if (!write_health(services.life, attack.targetPlayerId, health)) return;
        // The session is looked up again after the write instead of trusting the earlier pointer;
        // if the player is gone, the swing ends here.
        target = services.sessions.find_by_player_id(attack.targetPlayerId);
        if (target == nullptr) return;
        if (health <= 0.0f) {
            // Death is done in two parts. The dead state is set here, before the hit packet and
            // the events, and its revision is kept for kill_player, which runs after the script
            // handlers.
            death = set_dead_state(*target, attack.npcId, now);
            died = true;
        }
    }
    // An unblocked swing that took no health sends no packet, yet onNpcAttack is still raised
    // below with a damage of 0.
    if (applied > 0.0f || blocked) send_swing_hit(services.sessions, hit, attack.targetPlayerId, attack.npcId);
    services.raise("onNpcAttack", {integer(attack.npcId), integer(attack.targetPlayerId),
                                   ScriptValue::from_double(applied), integer(attack.attackSequence)});
    if (applied > 0.0f) {
        services.raise("onPlayerDamage",
                       {integer(attack.targetPlayerId), ScriptValue::from_double(applied),
                        ScriptValue::from_double(health), integer(attack.npcId), ScriptValue::from_string("melee")});
    }
    if (died) {
        // Script handlers have run since the last lookup, so the victim is fetched once more and
        // the kill is skipped if the session is gone.
        if (PlayerSession* victim = services.sessions.find_by_player_id(attack.targetPlayerId)) {
            kill_player(services.life, *victim, death.revision, attack.npcId, "melee");
        }
    }
}

void run_npc_step(const NpcStepServices& services, std::uint64_t now) {
    const std::vector<NpcPlayerPose> players = npc_step_players(services, now);
    std::vector<ActorCapsule> monsters;
    if (services.colliders != nullptr) {
        // NPCs meet each other inside the simulation, each through its own collider.
        monsters = services.colliders->collect_dynamic_colliders(services.sessions, false, false, true, std::nullopt,
                                                                 std::nullopt);
    }
    NpcUpdateResult result = services.npcs.update(now, players, monsters);
    // The shots and casts follow the simulation at once, and their results go out before the
    // step's own.
    if (services.combat != nullptr) services.combat->run_step(players, now);
    // Movement goes out before the swings are resolved, so the step's hit packets follow the
    // positions they belong to.
    send_step_records(services, result, now);
    for (const NpcMeleeAttackEvent& attack : result.meleeAttacks) apply_npc_melee_attack(services, attack, now);
    raise_route_events(services, result);
    raise_move_events(services);
    // The result is moved away here, so everything that reads it has to come before this line.
    services.npcs.recycle(std::move(result));
}

}  // namespace QELMP::Server
