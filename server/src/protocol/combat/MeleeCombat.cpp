/*
 * Judges a client's melee claim against the server's own session state and applies the outcome to
 * a player or an NPC. handle_melee_attack drops repeated sequence numbers, resolves the target id
 * first as an NPC and then as a player, and lets strike_npc or strike_player fill a single combat
 * hit packet. That packet starts as a "no target" result and goes out to viewers whether the
 * strike landed or was refused. The per-swing target sets kept in the attacker's session stop one
 * swing from striking the same target twice. For players, script events and the final death step
 * follow the send; NPC damage is published before it.
 */
#include "protocol/combat/MeleeCombat.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "protocol/combat/CombatHit.h"
#include "protocol/combat/CombatHitSend.h"
#include "protocol/combat/CombatRules.h"
#include "protocol/combat/HitReaction.h"
#include "protocol/combat/MeleeDamage.h"
#include "protocol/combat/NpcDamage.h"
#include "protocol/packets/PacketHandler.h"
#include "protocol/players/Appearance.h"
#include "protocol/players/LifeState.h"
#include "protocol/players/Progression.h"
#include "world/npcs/NpcRecord.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

namespace H = CombatHit;

constexpr std::uint32_t kDefaultStaggerMs = 1633;
constexpr std::uint64_t kSwingTradeMs = 250;
constexpr float kBlockHeight = 90.0f;
constexpr const char* kSource = "melee";
constexpr float kNpcSightDistance = 5.0f;  // script units
constexpr float kNpcSightAngle = 360.0f;

ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }
ScriptValue number(double value) { return ScriptValue::from_double(value); }

// The result starts as kMeleeNoTarget, so a path that returns early without choosing a result
// still sends a well-defined refusal. The default stagger also stands unless a later step
// overwrites it, as a block does with 0.
Net::CombatHitPacket prepared_hit(std::uint32_t attacker, std::uint32_t target, std::uint32_t attack,
                                  std::uint32_t swing, std::uint64_t now) {
    Net::CombatHitPacket hit;
    hit.set(Net::CombatHitPacket::attacker_id, attacker);
    hit.set(Net::CombatHitPacket::target_id, target);
    hit.set(Net::CombatHitPacket::attack_sequence, attack);
    hit.set(Net::CombatHitPacket::swing_sequence, swing);
    hit.set(Net::CombatHitPacket::server_time_ms, now);
    hit.set(Net::CombatHitPacket::result, kMeleeNoTarget);
    hit.set(Net::CombatHitPacket::stagger_ms, kDefaultStaggerMs);
    return hit;
}

std::uint8_t result_of(const Net::CombatHitPacket& hit) { return hit.get(Net::CombatHitPacket::result); }
void set_result(Net::CombatHitPacket& hit, std::uint8_t result) { hit.set(Net::CombatHitPacket::result, result); }

// The test start_ms <= now must come before the subtraction: the times are unsigned, so a start in
// the future would wrap to a huge age.
bool swing_live(const SwingSlot& slot, std::uint64_t now) {
    return slot.swinging() && slot.start_ms <= now && now - slot.start_ms <= kMaxSwingAgeMs;
}

// A player in hit-stun may still land the swing it began before the hit that stunned it, for a
// short while after that hit.
bool able_to_swing(const PlayerSession& attacker, const std::optional<SwingSlot>& slot, std::uint32_t swing,
                   std::uint64_t now) {
    // Example: the stunning hit came at 10000 and the swing began at 9900. A claim at 10200 passes
    // (200 ms after the hit), one at 10300 fails (300 is over 250). A swing begun at 10050 fails
    // at any time, because it started after the hit.
    if (!in_hit_stun(attacker, now)) return true;
    const std::uint64_t hit_ms = attacker.hit_reaction.last_hit_ms;
    return hit_ms != 0 && hit_ms <= now && now - hit_ms <= kSwingTradeMs && slot && slot->sequence == swing &&
           slot->swinging() && slot->start_ms <= hit_ms;
}

// A true result also guarantees that the attacker holds a weapon. player_in_reach, block_test and
// the damage step rely on that, and the first two dereference held_weapon without checking it, so
// this test has to run before them.
bool player_swing_allowed(const PlayerSession& attacker, const PlayerSession& target, std::uint32_t swing,
                          std::uint64_t now) {
    const std::optional<SwingSlot> slot = swing_slot(attacker);
    const std::optional<HeldWeapon> weapon = held_weapon(attacker);
    if (attacker.life_state() != kLifeAlive || now < attacker.interaction_state.revive_lock_until_ms ||
        !able_to_swing(attacker, slot, swing, now)) {
        return false;
    }
    if (target.life_state() != kLifeAlive || in_hit_stun(target, now)) return false;
    // The missing-slot test comes first because the next condition dereferences the slot. A target
    // already in the set was struck or blocked earlier and can't be hit again while its id stays
    // there.
    if (!slot || slot->sequence != swing || attacker.melee_hits.targets.contains(target.player_id)) return false;
    // The weapon in hand must be of the kind the swing began with, so changing weapons in
    // mid-swing voids the claim. Kinds from kWeaponBow upward are not melee weapons here.
    if (!swing_live(*slot, now) || !weapon || weapon->kind != slot->sub_kind || weapon->kind >= kWeaponBow)
        return false;
    return weapon->kind == kWeaponFists || weapon->out();
}

// Both positions come from snapshots, so a stale one on either side refuses the hit rather than
// measuring an outdated distance.
bool player_in_reach(const PlayerSession& attacker, const PlayerSession& target, std::uint64_t now) {
    if (!snapshot_fresh(attacker, now) || !snapshot_fresh(target, now)) return false;
    const Pose at = snapshot_pose(target);
    return melee_geometry_holds(snapshot_pose(attacker), at.x, at.y, at.z, melee_reach(held_weapon(attacker)->kind));
}

// dx and dy point from the target towards the attacker, the opposite of the direction
// melee_geometry_holds uses: attacker at x 100 and target at x 40 give dx 60. The equipment
// pointer refers into the target's session, so the result is meant for immediate use only.
BlockTest block_test(const PlayerSession& attacker, const PlayerSession& target, std::uint64_t now) {
    const Pose from = snapshot_pose(attacker), at = snapshot_pose(target);
    return BlockTest{.block = target.block_state,
                     .attacker_weapon_kind = held_weapon(attacker)->kind,
                     .target_equipment = target.state_images.has_equipment ? &target.state_images.equipment : nullptr,
                     .target_alive = target.life_state() == kLifeAlive,
                     .target_in_hit_stun = in_hit_stun(target, now),
                     .target_has_snapshot = target.has_snapshot,
                     .target_snapshot_ms = target.snapshot_ms,
                     .target_yaw = at.yaw,
                     .dx = double(from.x) - at.x,
                     .dy = double(from.y) - at.y,
                     .now_ms = now};
}

// Health is reported as it stands, since a block takes none, and the stagger is set to 0 to
// replace the default from prepared_hit. The impact point is the target's position raised by
// kBlockHeight.
void fill_blocked(Net::CombatHitPacket& hit, const PlayerSession& target) {
    const Pose at = snapshot_pose(target);
    set_result(hit, kMeleeBlocked);
    hit.set(Net::CombatHitPacket::health, player_health_pair(target).first);
    hit.set(Net::CombatHitPacket::max_health, target.combat_figures.max_health);
    hit.set(Net::CombatHitPacket::stagger_ms, 0);
    hit.set(Net::CombatHitPacket::impact, 2);
    hit.set(Net::CombatHitPacket::position_x, at.x);
    hit.set(Net::CombatHitPacket::position_y, at.y);
    hit.set(Net::CombatHitPacket::height, at.z + kBlockHeight);
}

// What a landed player hit leaves for the events after the send.
struct PlayerStrike {
    // Stays false for refused and blocked strikes, which is what keeps them from raising script
    // events.
    bool landed = false;
    float damage = 0.0f;
    float health = 0.0f;
    bool killed = false;
    LifeRecordStamp death;
};

// Health is clamped at zero and zero means death: 30 health against 45 damage gives 0 and killed,
// against 12 it gives 18 and alive. The dead state is set here, before the packet is sent, while
// the kill itself waits for report_player_hit.
PlayerStrike deal_damage(const MeleeServices& services, const PlayerSession& attacker, PlayerSession& target,
                         Net::CombatHitPacket& hit, std::uint64_t now) {
    PlayerStrike strike;
    strike.landed = true;
    target.block_state.blocking = false;
    strike.damage = melee_damage_against_player(attacker, target);
    strike.health = std::max(player_health_pair(target).first - strike.damage, 0.0f);
    strike.killed = strike.health <= 0.0f;
    // The session holds health in two places; both must get the same value, or later reads would
    // disagree.
    target.health = strike.health;
    target.combat_figures.health = strike.health;
    hit.set(Net::CombatHitPacket::damage, strike.damage);
    hit.set(Net::CombatHitPacket::health, strike.health);
    hit.set(Net::CombatHitPacket::max_health, target.combat_figures.max_health);
    hit.set(Net::CombatHitPacket::flags, strike.killed ? 1 : 0);
    // Testing the callback first matters, since calling an empty std::function throws.
    const bool mounted = services.player_is_mounted && services.player_is_mounted(target.player_id, now);
    apply_hit_reaction(attacker, target, now, hit, mounted);
    const std::uint32_t target_id = target.player_id;
    write_health(services.life, target_id, strike.health);
    if (strike.killed) {
        // The victim is looked up by id again after write_health instead of through the target
        // reference, so a session that is gone by then is simply skipped.
        if (PlayerSession* victim = services.sessions.find_by_player_id(target_id)) {
            strike.death = set_dead_state(*victim, attacker.player_id, now);
        }
    }
    return strike;
}

// Checks run from permission to reach to block, and the first failure decides the result code. The
// returned strike has landed set only when damage was dealt.
PlayerStrike strike_player(const MeleeServices& services, PlayerSession& attacker, PlayerSession& target,
                           std::uint32_t swing, Net::CombatHitPacket& hit, std::uint64_t now) {
    if (!player_swing_allowed(attacker, target, swing, now)) {
        set_result(hit, kMeleeNotAllowed);
        return {};
    }
    if (!player_in_reach(attacker, target, now)) {
        set_result(hit, kMeleeOutOfReach);
        return {};
    }
    // Without valid figures there is no health to work from; the result stays kMeleeNoTarget and
    // the swing is not yet spent on this target.
    if (!target.combat_figures.valid) return {};
    set_result(hit, kMeleeHit);
    // Recorded before the block test, so a blocked swing is used up too: the attacker can't claim
    // it again once the target lowers its guard.
    attacker.melee_hits.targets.insert(target.player_id);
    if (target_blocks(block_test(attacker, target, now))) {
        fill_blocked(hit, target);
        return {};
    }
    return deal_damage(services, attacker, target, hit, now);
}

// The NPCs struck by the attacker's current swing, emptied when the swing changes: true when the
// NPC is new to it.
bool first_npc_hit_of_swing(PlayerSession& attacker, std::uint32_t npc) {
    // A swing's sequence number tags the set. If swing 8 follows swing 7, the NPCs of 7 are
    // cleared and can be struck again; a second claim of 8 on the same NPC finds it in the set and
    // returns false.
    const std::optional<SwingSlot> slot = swing_slot(attacker);
    const std::uint32_t tag = slot ? slot->sequence : 0;
    MeleeHits& hits = attacker.melee_hits;
    if (hits.npc_swing != tag) {
        hits.npcs.clear();
        hits.npc_swing = tag;
    }
    return hits.npcs.insert(npc).second;
}

// The pose is marked valid and fresh without a test here, because npc_strike_allowed has already
// checked the snapshot's presence and age. Keep that order if the conditions are rearranged.
bool npc_sees_attacker(const MeleeServices& services, const NpcRecord& npc, const PlayerSession& attacker) {
    const Pose at = snapshot_pose(attacker);
    NpcPlayerPose pose;
    pose.playerId = attacker.player_id;
    pose.x = at.x;
    pose.y = at.y;
    pose.z = at.z;
    pose.valid = 1;
    pose.radius = services.player_radius;
    pose.halfHeight = services.player_half_height;
    pose.fresh = 1;
    pose.dimension = attacker.dimension;
    return services.npcs->can_see_player(npc.id, pose, kNpcSightDistance, kNpcSightAngle);
}

bool npc_strike_allowed(const MeleeServices& services, PlayerSession& attacker, const NpcRecord& npc,
                        std::uint32_t swing, std::uint64_t now) {
    const std::optional<SwingSlot> slot = swing_slot(attacker);
    const std::optional<HeldWeapon> weapon = held_weapon(attacker);
    // Must stay ahead of the tests below, which read the weapon through its optional.
    if (!attacker.has_snapshot || !weapon || !slot || !attacker.combat_figures.valid) return false;
    // Unlike a hit on a player, a strike on an NPC gets no grace period: hit-stun refuses it
    // outright.
    if (attacker.life_state() != kLifeAlive || in_hit_stun(attacker, now) ||
        now < attacker.interaction_state.revive_lock_until_ms) {
        return false;
    }
    if (!melee_hit_allowed(slot, weapon, swing, attacker.has_snapshot, attacker.snapshot_ms, now) ||
        !npc_in_melee_reach(npc, snapshot_pose(attacker), weapon->kind) ||
        !npc_sees_attacker(services, npc, attacker)) {
        return false;
    }
    // Last on purpose, as it changes state: a claim refused for reach or sight does not use up the
    // swing against this NPC.
    return first_npc_hit_of_swing(attacker, npc.id);
}

// The swing against the NPC's armor with its upgrade pieces: typed damage kind by kind, plain
// damage against the protection of the weapon's kind.
float damage_against_npc(const PlayerSession& attacker, const NpcRecord& npc) {
    // Needs a held weapon, which npc_strike_allowed has established. For an untyped weapon the
    // result never drops below 1: damage 40 against protection 55 gives -15, raised to 1; against
    // 25 it gives 15.
    const ItemStatsRecord armor = armor_stats_with_upgrades(npc.armor, npc.armorUpgradeSlots, attacker.item_types);
    std::array<float, 7> protection{};
    std::copy_n(armor.stats.begin(), protection.size(), protection.begin());
    const WeaponDamage typed = weapon_damage_stats(attacker);
    if (typed.found) return sum_damage_over_protection(typed.values, protection, 1.0f);
    const std::size_t kind = protection_kind_of_weapon(held_weapon(attacker)->kind);
    return std::max(melee_damage_value(attacker) - protection[kind], 1.0f);
}

// A refusal returns with the packet untouched, so the client sees kMeleeNoTarget whatever the
// reason, without the reach and permission codes that player targets get.
void strike_npc(const MeleeServices& services, PlayerSession& attacker, const NpcRecord& npc, std::uint32_t swing,
                Net::CombatHitPacket& hit, std::uint64_t now) {
    if (!npc_strike_allowed(services, attacker, npc, swing, now)) return;
    // Health and damage for the packet come from the returned result, since npc is a copy taken
    // before the hit.
    const std::optional<NpcProjectileHitResult> struck =
        services.npcs->apply_projectile_hit(npc.id, attacker.player_id, now, damage_against_npc(attacker, npc));
    if (!struck) return;
    const Pose from = snapshot_pose(attacker);
    set_result(hit, kMeleeHit);
    hit.set(Net::CombatHitPacket::damage, struck->damage);
    hit.set(Net::CombatHitPacket::health, struck->record.health);
    hit.set(Net::CombatHitPacket::max_health, struck->record.maxHealth);
    fill_combat_hit_geometry(hit, struck->record, struck->killed != 0, from.x, from.y);
    publish_npc_damage(*services.npc_audience, services.life.trigger_server_event, *struck, attacker.player_id, kSource,
                       now);
}

// Success guarantees that both NPC services are set, which strike_npc relies on when it
// dereferences them. An empty result makes the caller try the id as a player.
std::optional<NpcRecord> npc_target(const MeleeServices& services, const PlayerSession& attacker, std::uint32_t id) {
    if (id < kFirstNpcId || services.npcs == nullptr || services.npc_audience == nullptr) return std::nullopt;
    std::optional<NpcRecord> npc = services.npcs->find(id);
    if (!npc || npc->dimension != attacker.dimension) return std::nullopt;
    return npc;
}

// Attacking oneself, a player who has not joined or one in another dimension counts as having no
// target.
PlayerSession* player_target(PlayerSessionMap& sessions, const PlayerSession& attacker, std::uint32_t id) {
    PlayerSession* target = sessions.find_by_player_id(id);
    if (target == nullptr || target == &attacker || !target->joined || target->dimension != attacker.dimension) {
        return nullptr;
    }
    return target;
}

// The attacker, the target and everyone in the attacker's dimension who sees either of them.
void send_to_hit_audience(PlayerSessionMap& sessions, std::uint32_t attacker, std::uint32_t dimension,
                          std::uint32_t target, const Net::CombatHitPacket& hit) {
    for (const PlayerSession& s : sessions) {
        // The target id is compared with both player and NPC streams, so one loop serves either
        // kind of target. Refused strikes pass through here as well.
        if (!s.joined || !is_broadcast_eligible(s.peer) || s.dimension != dimension) continue;
        if (s.player_id == attacker || s.player_id == target || s.streamed_ids.contains(attacker) ||
            s.streamed_ids.contains(target) || s.streamed_npc_ids.contains(target)) {
            send_combat_hit(s.peer, hit);
        }
    }
}

// Runs after the packet is sent. The victim is looked up once more after the events, since
// handlers may have changed the sessions, and the kill carries the revision stamped when the dead
// state was set.
void report_player_hit(const MeleeServices& services, std::uint32_t attacker, std::uint32_t target, std::uint32_t swing,
                       const PlayerStrike& strike) {
    const auto& raise = services.life.trigger_server_event;
    raise("onPlayerHit", {integer(attacker), integer(target), number(strike.damage), ScriptValue::from_string(kSource),
                          integer(swing)});
    raise("onPlayerDamage", {integer(target), number(strike.damage), number(strike.health), integer(attacker),
                             ScriptValue::from_string(kSource)});
    if (!strike.killed) return;
    if (PlayerSession* victim = services.sessions.find_by_player_id(target)) {
        kill_player(services.life, *victim, strike.death.revision, attacker, kSource);
    }
}

}  // namespace

// Height is limited separately and doesn't count towards the distance. An offset of 30 and 40 is
// 50 units away, close enough to land even behind the attacker if the reach allows; 60 and 80 make
// 100, which also needs the front half. The negated comparisons are deliberate in effect: a NaN
// height or reach fails them and is refused.
bool melee_geometry_holds(const Pose& attacker, float x, float y, float z, double reach) {
    const double dx = double(x) - attacker.x, dy = double(y) - attacker.y, dz = double(z) - attacker.z;
    const double distance = std::hypot(dx, dy);
    if (!std::isfinite(distance) || !(std::fabs(dz) <= kMeleeVerticalLimit) || !(reach > 0.0) || distance > reach) {
        return false;
    }
    return distance <= kMeleeCloseRange || in_front_half(attacker.yaw, dx, dy);
}

bool melee_hit_allowed(const std::optional<SwingSlot>& slot, const std::optional<HeldWeapon>& equipment,
                       std::uint32_t swing_sequence, bool has_snapshot, std::uint64_t snapshot_ms, std::uint64_t now) {
    if (swing_sequence == 0 || !slot || slot->sequence != swing_sequence || slot->start_ms == 0) return false;
    // The check for a snapshot in the future guards the unsigned subtraction after it from
    // wrapping.
    if (!swing_live(*slot, now) || !has_snapshot || snapshot_ms == 0 || snapshot_ms > now ||
        now - snapshot_ms > kMaxMeleeSnapshotAgeMs) {
        return false;
    }
    if (!equipment || equipment->kind != slot->sub_kind || equipment->kind >= kWeaponBow) return false;
    return equipment->kind == kWeaponFists || equipment->out();
}

bool npc_in_melee_reach(const NpcRecord& npc, const Pose& attacker, std::uint8_t weapon_kind) {
    // The yaw is tested here because melee_geometry_holds ignores facing at close range, where a
    // non-finite yaw would otherwise pass.
    if (weapon_kind >= kWeaponBow || !std::isfinite(attacker.yaw)) return false;
    return melee_geometry_holds(attacker, npc.x, npc.y, npc.z, melee_reach(weapon_kind));
}

void handle_melee_attack(const MeleeServices& services, PlayerSession& attacker, const Net::MeleeAttackPacket& packet,
                         std::uint64_t now) {
    const std::uint32_t attack = packet.get(Net::MeleeAttackPacket::attack_sequence);
    // Sequence numbers must rise, though gaps are fine: after 7, a 7 or 5 is dropped without a
    // reply and 9 is accepted. The number is stored before any other check, so a refused claim
    // can't be repeated under it.
    if (attack <= attacker.packet_sequences.melee_attack) return;
    attacker.packet_sequences.melee_attack = attack;
    const std::uint32_t target_id = packet.get(Net::MeleeAttackPacket::target_id);
    const std::uint32_t swing = packet.get(Net::MeleeAttackPacket::swing_sequence);
    Net::CombatHitPacket hit = prepared_hit(attacker.player_id, target_id, attack, swing, now);

    const std::optional<HeldWeapon> weapon = held_weapon(attacker);
    // Unmet item requirements are answered to the attacker alone, not the viewers. Having no
    // weapon record passes this point and is refused by the strike checks.
    if (weapon && weapon->kind != kWeaponFists && !player_meets_item_requirements(attacker, weapon->item_id)) {
        send_combat_hit(attacker.peer, hit);
        return;
    }
    // Copied before the strike so that the send and the events work from plain values rather than
    // from session state the strike may have altered.
    const std::uint32_t attacker_id = attacker.player_id;
    const std::uint32_t dimension = attacker.dimension;
    PlayerStrike strike;
    if (const std::optional<NpcRecord> npc = npc_target(services, attacker, target_id)) {
        strike_npc(services, attacker, *npc, swing, hit, now);
    } else if (PlayerSession* target = player_target(services.sessions, attacker, target_id)) {
        strike = strike_player(services, attacker, *target, swing, hit, now);
    }
    // Sent before the script events, so viewers get the hit ahead of whatever the handlers or the
    // kill send.
    send_to_hit_audience(services.sessions, attacker_id, dimension, target_id, hit);
    if (strike.landed && result_of(hit) == kMeleeHit)
        report_player_hit(services, attacker_id, target_id, swing, strike);
}

void install_melee_combat(PacketHandlerTable& receive_path, MeleeServices services) {
    // Both handlers share one services object, which lives as long as either of them. Its
    // references and raw pointers are not owned, so the sessions, life services and NPC objects
    // must outlive the handler table's use of them.
    const auto shared = std::make_shared<const MeleeServices>(std::move(services));
    receive_path.set_handler(Net::MeleeAttackPacket::kType,
                             typed_handler<Net::MeleeAttackPacket>(
                                 [shared](const PacketContext& context, const Net::MeleeAttackPacket& packet) {
                                     handle_melee_attack(*shared, context.session, packet, context.now_ms);
                                 }));
    receive_path.set_handler(Net::MonsterHitPacket::kType,
                             typed_handler<Net::MonsterHitPacket>(
                                 [shared](const PacketContext& context, const Net::MonsterHitPacket& packet) {
                                     handle_monster_hit(*shared, context.session, packet, context.now_ms);
                                 }));
}

}  // namespace QELMP::Server
