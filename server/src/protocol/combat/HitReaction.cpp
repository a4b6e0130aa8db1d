/*
 * Turns one melee hit between players into a reaction, written both into the hit packet and into
 * the target's session. The entry point takes both poses, fills direction, side and position, then
 * lets the run of recent hits and the poise choose a level with its stagger, knockback and lock. A
 * mounted target leaves before that choice. For the others the lock is extended and the stored
 * snapshot is pushed last, so the packet carries the place where the blow landed, not the place
 * the target ends up.
 */
#include "protocol/combat/HitReaction.h"

#include <algorithm>
#include <cmath>

#include "protocol/combat/CombatHit.h"
#include "protocol/combat/CombatRules.h"
#include "protocol/combat/MeleeState.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

namespace {

namespace H = CombatHit;

constexpr std::uint64_t kHitRunMs = 1800;
constexpr float kMaxPoise = 10.0f;
// One blow cannot reach this from zero poise: the largest gain is 1.1 plus 2.0 for a full health
// bar, 3.1 in all. Two blows of 1.1 reach it once their damage adds up to half the maximum health
// (2.2 + 2 * 0.5 = 3.2).
constexpr float kHeavyPoise = 3.2f;
constexpr float kMediumRatio = 0.2f;
constexpr float kHitHeight = 25.0f;
constexpr std::uint64_t kLockSlackMs = 120;
constexpr std::uint64_t kPositionHoldSlackMs = 1000;

constexpr std::uint16_t kFlagKilled = 0x01;
constexpr std::uint16_t kFlagDamaged = 0x02;
constexpr std::uint16_t kFlagArmored = 0x04;
constexpr std::uint16_t kFlagKnockdown = 0x08;

struct Reaction {
    std::uint8_t level = 0;  // 0 light, 1 medium, 2 heavy, 3 knockdown
    std::uint32_t stagger_ms = 0;
    float knockback = 0.0f;
    // Shorter than the stagger in each reaction built here, 610 against 1633 for a medium hit. It
    // sets the reaction lock and the position pin, while the stagger goes into the packet.
    std::uint64_t lock_ms = 0;
    std::uint8_t variant = 0;
};

using Direction = HitDirection;

// Widened to double before subtracting; the attacker's yaw is the fallback when both stand on one
// spot.
Direction push_direction(const Pose& from, const Pose& to) {
    return hit_direction(double(to.x) - from.x, double(to.y) - from.y, from.yaw);
}

// A target's armor shows when its appearance names one (index and flag).
bool wears_armor(const PlayerSession& target) {
    const Net::AppearanceStatePacket& a = target.state_images.appearance;
    return a.get(Net::AppearanceStatePacket::armor_index) != 0 &&
           (a.get(Net::AppearanceStatePacket::flags) & 0x01) != 0;
}

float poise_gain(std::uint8_t weapon_kind) {
    switch (weapon_kind) {
        case 0: return 0.55f;
        case 2:
        case 4:
        case 6: return 1.1f;
        default: return 0.8f;
    }
}

// Share of the maximum health taken, 0 to 1. The negated test also catches a NaN maximum, and a
// ratio that is not finite counts as 0, so neither can spoil the stored poise.
float health_ratio(float damage, float max_health) {
    if (!(max_health > 0.01f)) return 0.0f;
    const float ratio = damage / max_health;
    return std::isfinite(ratio) ? std::clamp(ratio, 0.0f, 1.0f) : 0.0f;
}

// Spreads the stagger over 3800 to 6800 ms from the two sequence numbers alone, so equal numbers
// give an equal stagger. The unsigned products may wrap. Attack 0 and swing 1 give 1664525 % 3001
// = 1971, so 5771 ms.
std::uint32_t heavy_stagger_ms(std::uint32_t attack, std::uint32_t swing) {
    return ((swing * 1664525u) ^ (attack * 1013904223u)) % 3001u + 3800u;
}

// Counts the hit into the target's run and poise and picks the reaction.
Reaction react(const PlayerSession& attacker, PlayerSession& target, std::uint64_t now,
               const Net::CombatHitPacket& hit) {
    HitReaction& state = target.hit_reaction;
    // The order check comes before the unsigned subtraction, which would wrap if the last hit lay
    // after now. A hit by someone else starts a new run even inside the 1800 ms.
    const bool continues = state.last_hit_ms != 0 && state.last_hit_ms <= now && now - state.last_hit_ms <= kHitRunMs &&
                           state.last_hitter == attacker.player_id;
    if (continues) {
        ++state.hit_count;
    } else {
        state.hit_count = 1;
        state.poise = 0.0f;
    }
    state.last_hitter = attacker.player_id;
    state.last_hit_ms = now;

    const std::uint32_t attack = hit.get(Net::CombatHitPacket::attack_sequence);
    const std::uint32_t swing = hit.get(Net::CombatHitPacket::swing_sequence);
    const float ratio = health_ratio(hit.get(Net::CombatHitPacket::damage), hit.get(Net::CombatHitPacket::max_health));
    const auto weapon = held_weapon(attacker);
    state.poise =
        std::clamp(poise_gain(weapon ? weapon->kind : kWeaponFists) + state.poise + 2.0f * ratio, 0.0f, kMaxPoise);

    const std::uint8_t pair_variant = static_cast<std::uint8_t>((attack + swing) & 1u);
    std::uint64_t& stun = target.interaction_state.hit_stun_until_ms;
    if ((hit.get(Net::CombatHitPacket::flags) & kFlagKilled) != 0) {
        state.knockdown_ms = now;
        stun = now + 6500;
        state.hit_count = 0;
        state.poise = 0.0f;
        return {3, 6500, 160.0f, 1940, pair_variant};
    }
    // The third hit of a run is heavy whatever its damage. Count and poise then go back to zero,
    // so the next hit starts building again from one.
    if (state.hit_count > 2 || state.poise >= kHeavyPoise) {
        const std::uint32_t stagger = heavy_stagger_ms(attack, swing);
        const auto held = held_weapon(target);
        const std::uint64_t shortening = held && held->two_handed() && held->out() ? 500 : 300;
        // The stun ends a little before the stagger, 500 ms early for a drawn two-handed weapon
        // and 300 ms otherwise: 5771 becomes 5471 or 5271. Light and medium hits leave the stun as
        // it was.
        stun = now + stagger - shortening;
        state.hit_count = 0;
        state.poise = 0.0f;
        return {2, stagger, 200.0f, 1533, pair_variant};
    }
    // Adding the count flips the variant between successive hits with the same sequence numbers: 4
    // + 6 + 1 gives 1, 4 + 6 + 2 gives 0.
    const auto variant = static_cast<std::uint8_t>((attack + swing + state.hit_count) & 1u);
    if (state.hit_count == 2 || ratio >= kMediumRatio) return {1, 1633, 86.0f, 610, variant};
    return {0, 1633, 48.0f, 500, variant};
}

// The stored snapshot pushed by the knockback, standing, and held there for a while.
void push_target(PlayerSession& target, Direction direction, float knockback, std::uint64_t lock_ms,
                 std::uint64_t now) {
    Net::PlayerMovementPacket& s = target.snapshot;
    s.set(Net::PlayerMovementPacket::x,
          static_cast<float>(s.get(Net::PlayerMovementPacket::x) + direction.x * knockback));
    s.set(Net::PlayerMovementPacket::y,
          static_cast<float>(s.get(Net::PlayerMovementPacket::y) + direction.y * knockback));
    s.set(Net::PlayerMovementPacket::velocity_x, 0.0f);
    s.set(Net::PlayerMovementPacket::velocity_y, 0.0f);
    s.set(Net::PlayerMovementPacket::velocity_z, 0.0f);
    s.set(Net::PlayerMovementPacket::speed, 0.0f);
    s.set(Net::PlayerMovementPacket::movement_mode, 1);
    target.snapshot_ms = now;
    target.mark_pose();
    target.derived_velocity = DerivedVelocity{};
    target.relay_smoothing = RelaySmoothing{};
    // Extends the pin but never shortens it. A light hit pins for 500 + 1000 = 1500 ms.
    target.movement_pin_until_ms = std::max(target.movement_pin_until_ms, now + lock_ms + kPositionHoldSlackMs);
}

}  // namespace

void apply_hit_reaction(const PlayerSession& attacker, PlayerSession& target, std::uint64_t now,
                        Net::CombatHitPacket& hit, bool mounted) {
    const Pose at = snapshot_pose(target);
    const Direction direction = push_direction(snapshot_pose(attacker), at);
    hit.set(Net::CombatHitPacket::direction_x, static_cast<float>(direction.x));
    hit.set(Net::CombatHitPacket::direction_y, static_cast<float>(direction.y));
    hit.set(Net::CombatHitPacket::hit_side, H::hit_side(direction.x, direction.y, at.yaw));
    hit.set(Net::CombatHitPacket::position_x, at.x);
    hit.set(Net::CombatHitPacket::position_y, at.y);
    hit.set(Net::CombatHitPacket::height, at.z + kHitHeight);

    const bool armored = wears_armor(target);
    const float damage = hit.get(Net::CombatHitPacket::damage);
    std::uint16_t flags = hit.get(Net::CombatHitPacket::flags);
    if (damage > 0.0f && std::isfinite(damage)) flags |= kFlagDamaged;
    if (armored) flags |= kFlagArmored;
    hit.set(Net::CombatHitPacket::impact, armored ? 1 : 0);
    const bool killed = (flags & kFlagKilled) != 0;

    // No stun, lock or push for a rider, and the variant stays as the caller left it. Count and
    // poise are cleared, so a hit after dismounting does not build on earlier ones.
    if (mounted) {
        hit.set(Net::CombatHitPacket::flags, flags);
        hit.set(Net::CombatHitPacket::reaction, killed ? 3 : 0);
        hit.set(Net::CombatHitPacket::stagger_ms, 0);
        hit.set(Net::CombatHitPacket::knockback, 0.0f);
        target.hit_reaction.hit_count = 0;
        target.hit_reaction.poise = 0.0f;
        return;
    }
    const Reaction reaction = react(attacker, target, now, hit);
    if (reaction.level == 3) flags |= kFlagKnockdown;
    hit.set(Net::CombatHitPacket::flags, flags);
    hit.set(Net::CombatHitPacket::reaction, reaction.level);
    hit.set(Net::CombatHitPacket::stagger_ms, reaction.stagger_ms);
    hit.set(Net::CombatHitPacket::knockback, reaction.knockback);
    hit.set(Net::CombatHitPacket::variant, reaction.variant);
    std::uint64_t& lock = target.hit_reaction.reaction_lock_until_ms;
    lock = std::max(lock, now + reaction.lock_ms + kLockSlackMs);
    // Without a snapshot, or with a value that is not finite, the stored position stays put,
    // though the packet still carries the knockback.
    if (std::isfinite(direction.x) && std::isfinite(direction.y) && std::isfinite(at.yaw) && target.has_snapshot) {
        push_target(target, direction, reaction.knockback, reaction.lock_ms, now);
    }
}

}  // namespace QELMP::Server
