/*
 * Runs one step of the monster simulation and turns its result into packets and script events.
 * Player views and colliders go in; state images, move events, target changes and attacks come out
 * and are handled in that order. An attack is turned into damage, written through the life-state
 * code, sent as a hit record, reported to scripts and only then, if lethal, completed as a death.
 * Sessions are looked up again by player id after calls that may have ended them. The range-only
 * streaming pass is a separate entry point.
 */
#include "protocol/monsters/MonsterStepPass.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "protocol/combat/CombatHit.h"
#include "protocol/combat/CombatHitSend.h"
#include "protocol/movement/MovementColliders.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/records/MeleeRecords.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/players/LifeState.h"
#include "world/monsters/MonsterStateImage.h"
#include "world/monsters/MonsterSystem.h"

namespace QELMP::Server {

namespace {

constexpr std::uint64_t kFreshSnapshotMs = 1000;
constexpr float kMaxMonsterHit = 100000.0f;
constexpr float kMaxDamageMultiplier = 100.0f;
constexpr std::uint32_t kStagger = 500;
constexpr std::uint32_t kKilledStagger = 1940;
constexpr float kKnockback = 48.0f;
constexpr float kKilledKnockback = 160.0f;
constexpr std::uint64_t kPin = 500;
constexpr std::uint64_t kKilledPin = 1940;
constexpr float kHitHeight = 80.0f;
constexpr std::uint8_t kReactionKnockdown = 3;
constexpr std::uint16_t kHitDamaged = 0x0002;
constexpr std::uint16_t kHitKilled = 0x000B;  // killed, damage positive, knockdown

// Scripts get ids as decimal text, which holds the whole unsigned 64-bit range; integer() takes a
// signed value and could not hold the upper half.
ScriptValue id_text(std::uint64_t id) { return ScriptValue::from_string(std::to_string(id)); }
ScriptValue integer(std::int64_t value) { return ScriptValue::from_integer(value); }

float snapshot_x(const PlayerSession& s) { return s.snapshot.get(Net::PlayerMovementPacket::x); }
float snapshot_y(const PlayerSession& s) { return s.snapshot.get(Net::PlayerMovementPacket::y); }
float snapshot_z(const PlayerSession& s) { return s.snapshot.get(Net::PlayerMovementPacket::z); }
float snapshot_yaw(const PlayerSession& s) { return s.snapshot.get(Net::PlayerMovementPacket::yaw); }

bool fresh(const PlayerSession& s, std::uint64_t now) {
    // The first test keeps the unsigned subtraction from wrapping when a snapshot is stamped later
    // than `now`. At now = 5000 a snapshot from 4000 is still fresh, one from 3999 is not.
    return s.snapshot_ms <= now && now - s.snapshot_ms <= kFreshSnapshotMs;
}

std::vector<MonsterPlayerView> player_views(PlayerSessionMap& sessions, std::uint64_t now) {
    std::vector<MonsterPlayerView> views;
    for (const PlayerSession& s : sessions) {
        if (!s.joined || !s.has_snapshot) continue;
        // Dead players and those with an old snapshot stay in the list with the flag at 0, so the
        // simulation still gets their positions.
        const bool targetable = fresh(s, now) && s.life_state() == kLifeAlive;
        views.push_back({s.player_id, snapshot_x(s), snapshot_y(s), snapshot_z(s),
                         static_cast<std::uint8_t>(targetable ? 1 : 0), s.dimension});
    }
    return views;
}

const char* move_reason_name(std::uint8_t code) {
    // The range is checked before the cast, so codes past the last known one read as an invalid
    // goal.
    if (code > static_cast<std::uint8_t>(MonsterMoveCode::dynamic_collision)) return "invalid-goal";
    return monster_move_code_name(static_cast<MonsterMoveCode>(code));
}

void raise_move_events(const MonsterStepServices& services) {
    for (const MonsterMoveEvent& event : services.monsters.take_events()) {
        // Move events go only to the resource that spawned the monster. With no owner on record
        // the event is dropped, though it has already been taken from the system.
        const auto owner = services.owners.find(event.monster_id);
        if (owner == services.owners.end()) continue;
        if (event.blocked) {
            services.raise_in(owner->second, "onMonsterMoveBlocked",
                              {id_text(event.monster_id), ScriptValue::from_string(move_reason_name(event.reason)),
                               ScriptValue::from_string(monster_blocker_type_name(event.reason, event.collider_kind)),
                               ScriptValue::from_string(event.collider_id ? std::to_string(event.collider_id) : "")});
        } else {
            services.raise_in(owner->second, "onMonsterMoveComplete", {id_text(event.monster_id)});
        }
    }
}

// multiplier × max(damage − protection, 1), within 1..100000; anything not a number is 1.
float monster_hit_amount(const CombatFigures& figures, float damage) {
    // A resistance that is not finite counts as no protection, and a negative one is raised to 0
    // so that it cannot add damage.
    float protection = std::isfinite(figures.resistance_blunt) ? figures.resistance_blunt : 0.0f;
    protection = std::clamp(protection, 0.0f, kMaxMonsterHit);
    const float multiplier = std::isfinite(figures.damage_multiplier)
                                 ? std::clamp(figures.damage_multiplier, 0.0f, kMaxDamageMultiplier)
                                 : 1.0f;
    // Damage 30 against resistance 12 at multiplier 1.5 gives 1.5 × 18 = 27. Damage 10 against 40
    // falls to the floor of 1 before the multiplier; at 0.5 that makes 0.5, which the last clamp
    // lifts to 1 again. Even a multiplier of 0 therefore costs 1 health.
    const float d = multiplier * std::max(damage - protection, 1.0f);
    return std::isfinite(d) ? std::clamp(d, 1.0f, kMaxMonsterHit) : 1.0f;
}

void send_monster_hit(PlayerSessionMap& sessions, const Net::CombatHitPacket& hit, std::uint32_t victim,
                      std::uint64_t monster) {
    for (const PlayerSession& s : sessions) {
        if (!s.joined || !is_broadcast_eligible(s.peer)) continue;
        // The victim gets the hit in any case; others need the monster or the victim streamed in
        // to have something to show it on.
        if (s.player_id == victim || s.streamed_monster_ids.contains(monster) || s.streamed_ids.contains(victim)) {
            send_combat_hit(s.peer, hit);
        }
    }
}

}  // namespace

// Applies one attack from the step's result. The conditions are tested here and not when the
// monster struck, because earlier attacks of the same step have raised events by now: the target
// may have left, died or changed dimension, and then the attack is dropped without an event.
void apply_monster_attack(const MonsterStepServices& services, const MonsterAttack& attack, std::uint64_t now) {
    PlayerSession* target = services.sessions.find_by_player_id(attack.player_id);
    const auto dimension = services.monsters.find_dimension(attack.monster_id);
    if (target == nullptr || !target->joined || !dimension || *dimension != target->dimension ||
        !target->combat_figures.valid || !target->has_snapshot || target->life_state() != kLifeAlive) {
        return;
    }
    // A harmless attack is reported to scripts and ends here. Going on would cost health, since
    // monster_hit_amount returns at least 1.
    if (attack.damage == 0.0f) {
        services.raise("onMonsterAttack", {id_text(attack.monster_id), integer(attack.player_id),
                                           ScriptValue::from_double(0.0), integer(attack.sequence)});
        return;
    }
    namespace H = CombatHit;
    const float applied = monster_hit_amount(target->combat_figures, attack.damage);
    const float health = std::max(target->health - applied, 0.0f);
    const bool killed = health <= 0.0f;

    // The direction is the unit vector from the attack's point to the player in the ground plane;
    // height plays no part.
    double dx = double(snapshot_x(*target)) - attack.x, dy = double(snapshot_y(*target)) - attack.y;
    const double length = std::sqrt(dx * dx + dy * dy);
    const double yaw = double(snapshot_yaw(*target)) * std::numbers::pi / 180.0;
    if (std::isfinite(length) && length > 0.001) {
        dx /= length;
        dy /= length;
    } else {
        // Too close to the attack's point, or with a length that is not finite, there is no
        // direction to normalize. The hit then pushes against the player's facing, as if struck
        // from the front: yaw 0 gives (-1, 0).
        dx = -std::cos(yaw);
        dy = -std::sin(yaw);
    }
    // A mounted player takes the damage but no stagger, knockback, stun or movement pin. If no
    // callback is set, everyone counts as unmounted.
    const bool mounted = services.player_is_mounted && services.player_is_mounted(attack.player_id, now);
    const std::uint32_t stagger = mounted ? 0 : (killed ? kKilledStagger : kStagger);
    const float knockback = mounted ? 0.0f : (killed ? kKilledKnockback : kKnockback);
    // These values are copied before the health is written, because `target` may not outlive that
    // call and the hit record must show where the player stood when struck.
    const float max_health = target->combat_figures.max_health;
    const float at_x = snapshot_x(*target), at_y = snapshot_y(*target), at_z = snapshot_z(*target);
    const float facing = snapshot_yaw(*target);

    // The health goes through the life-state code so that a lethal hit dies once.
    if (!write_health(services.life, attack.player_id, health)) return;
    // The old pointer is not used past the health write. If the session is gone, neither the hit
    // record nor the events follow.
    target = services.sessions.find_by_player_id(attack.player_id);
    if (target == nullptr) return;
    if (!mounted) {
        auto& stun = target->interaction_state.hit_stun_until_ms;
        // The later end wins, so a new hit cannot shorten a running stun: at now = 10000 a normal
        // hit asks for 10500, and a stun lasting until 10800 stays. The pin below follows the same
        // rule.
        stun = std::max(stun, now + stagger);
        target->movement_pin_until_ms = std::max(target->movement_pin_until_ms, now + (killed ? kKilledPin : kPin));
    }
    LifeRecordStamp death;
    // The player is marked dead before the hit is sent and the events are raised. The stamp is
    // kept because kill_player needs its revision at the end.
    if (killed) death = set_dead_state(*target, 0, now);

    Net::CombatHitPacket hit;
    // The attacker is 0 because the record names no monster; onPlayerDamage below likewise passes
    // 0, with "monster" as the cause.
    hit.set(Net::CombatHitPacket::attacker_id, 0);
    hit.set(Net::CombatHitPacket::target_id, attack.player_id);
    hit.set(Net::CombatHitPacket::attack_sequence, attack.sequence);
    hit.set(Net::CombatHitPacket::swing_sequence, attack.sequence);
    hit.set(Net::CombatHitPacket::server_time_ms, now);
    hit.set(Net::CombatHitPacket::result, 1);
    hit.set(Net::CombatHitPacket::damage, applied);
    hit.set(Net::CombatHitPacket::health, health);
    hit.set(Net::CombatHitPacket::max_health, max_health);
    hit.set(Net::CombatHitPacket::flags, killed ? kHitKilled : kHitDamaged);
    hit.set(Net::CombatHitPacket::reaction, killed ? kReactionKnockdown : 0);
    hit.set(Net::CombatHitPacket::hit_side, H::hit_side(dx, dy, facing));
    hit.set(Net::CombatHitPacket::stagger_ms, stagger);
    hit.set(Net::CombatHitPacket::position_x, at_x);
    hit.set(Net::CombatHitPacket::position_y, at_y);
    hit.set(Net::CombatHitPacket::height, at_z + kHitHeight);
    hit.set(Net::CombatHitPacket::direction_x, static_cast<float>(dx));
    hit.set(Net::CombatHitPacket::direction_y, static_cast<float>(dy));
    hit.set(Net::CombatHitPacket::knockback, knockback);
    send_monster_hit(services.sessions, hit, attack.player_id, attack.monster_id);

    // The events follow the packet and report `applied`, the amount after resistance and limits,
    // not the attack's raw damage. `target` must not be used from here on, since handlers may end
    // the session.
    services.raise("onMonsterAttack", {id_text(attack.monster_id), integer(attack.player_id),
                                       ScriptValue::from_double(applied), integer(attack.sequence)});
    services.raise("onPlayerDamage",
                   {integer(attack.player_id), ScriptValue::from_double(applied), ScriptValue::from_double(health),
                    integer(0), ScriptValue::from_string("monster")});
    if (killed) {
        if (PlayerSession* victim = services.sessions.find_by_player_id(attack.player_id)) {
            kill_player(services.life, *victim, death.revision, 0, "monster");
        }
    }
}

void run_monster_step(const MonsterStepServices& services, std::uint64_t now) {
    // Without a monster the step has nothing to move: the players and colliders are not gathered.
    if (services.monsters.step_idle()) {
        // Move events still waiting are delivered even when the step is idle; otherwise they would
        // be held until a monster is active again.
        raise_move_events(services);
        return;
    }
    const std::vector<MonsterPlayerView> views = player_views(services.sessions, now);
    std::vector<ActorCapsule> colliders;
    if (services.colliders != nullptr) {
        // Monsters meet each other inside the simulation, each with its own capsule.
        colliders = services.colliders->collect_dynamic_colliders(services.sessions, true, true, false, std::nullopt,
                                                                  std::nullopt);
    }
    const MonsterUpdateResult result = services.monsters.update(views, now, colliders);
    const MonsterAudience audience = services.audience();
    for (const MonsterStateRecord& state : result.states) {
        const std::uint64_t id = MonsterImage::id(state.image);
        // No dimension means the monster is gone, and the broadcast then streams it out for
        // everyone who had it.
        const auto dimension = services.monsters.find_dimension(id);
        // The channel matters only to viewers that keep the monster in view; stream-ins and
        // stream-outs are reliable either way.
        broadcast_monster_state(audience, dimension, state.image,
                                state.reliable ? Net::kChannelReliable : Net::kChannelUnreliable);
        // The tables are cleaned only after the broadcast, which reads the nameplates. With the
        // owner erased, raise_move_events below drops any move event of this monster.
        if (!dimension) {
            services.owners.erase(id);
            services.nameplates.erase(id);
        }
    }
    raise_move_events(services);
    for (const MonsterTargetChange& change : result.target_changes) {
        services.raise("onMonsterTargetChange", {id_text(change.monster_id), integer(change.previous),
                                                 integer(change.next), ScriptValue::from_string("server:monster")});
    }
    // Attacks come last, so viewers have been sent the step's states before any hit that results
    // from it.
    for (const MonsterAttack& attack : result.attacks) apply_monster_attack(services, attack, now);
}

// Catches what the step's broadcasts miss: a player who walks into or out of range of a monster
// that produces no new state image.
void run_monster_streaming(const MonsterStepServices& services) {
    stream_monsters_to_players(services.audience(), services.monsters);
}

}  // namespace QELMP::Server
