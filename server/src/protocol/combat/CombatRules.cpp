/*
 * Stateless combat arithmetic: damage after protection, whether a target blocks, and the geometry
 * fields of a hit on an NPC. The block decision filters on state, snapshot age and weapons before
 * it measures the angle with facing_cosine(). The hit geometry takes its unit vector from
 * hit_direction() and passes it on to CombatHit::hit_side().
 */
#include "protocol/combat/CombatRules.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "protocol/combat/CombatHit.h"
#include "protocol/sessions/PlayerSession.h"
#include "world/npcs/NpcRecord.h"

namespace QELMP::Server {

namespace {

constexpr float kMaxDamage = 100000.0f;
constexpr std::uint64_t kMaxBlockSnapshotAgeMs = 1000;
constexpr double kBlockFacingCosine = 0.5;  // within 60 degrees either side
constexpr std::uint8_t kMaxBlockableWeaponKind = 6;
constexpr std::uint16_t kEquipmentFlagWeaponOut = 0x02;
constexpr float kNpcHitHeight = 25.0f;
constexpr std::uint32_t kNpcHitStaggerMs = 1633;
constexpr double kMinDirectionLength = 0.001;

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// The weapon in the equipment record must be out and match the kind stored with the block: a block
// recorded with kind 3 fails once the equipment shows kind 4.
bool holds_block_weapon(const BlockTest& test) {
    if (test.target_equipment == nullptr) return false;
    const std::uint8_t kind = test.target_equipment->get(Net::EquipmentStatePacket::weapon_kind);
    const std::uint16_t flags = test.target_equipment->get(Net::EquipmentStatePacket::flags);
    return kind >= 1 && kind <= kMaxBlockableWeaponKind && kind == test.block.weapon_kind &&
           (flags & kEquipmentFlagWeaponOut) != 0;
}

// An age of exactly 1000 ms still passes; a snapshot stamped later than now does not.
bool snapshot_fresh(const BlockTest& test) {
    return test.target_has_snapshot && test.target_snapshot_ms <= test.now_ms &&
           test.now_ms - test.target_snapshot_ms <= kMaxBlockSnapshotAgeMs;
}

}  // namespace

std::optional<double> facing_cosine(double yaw_degrees, double dx, double dy, double min_distance) {
    const double distance = std::hypot(dx, dy);
    // The test against zero guards the division below even when min_distance is 0.
    if (!std::isfinite(distance) || !std::isfinite(yaw_degrees) || distance < min_distance || distance <= 0.0) {
        return std::nullopt;
    }
    const double yaw = radians(yaw_degrees);
    return (std::cos(yaw) * dx + std::sin(yaw) * dy) / distance;
}

// Only the sign matters, so nothing is divided; a zero offset counts as in front.
bool in_front_half(double yaw_degrees, double dx, double dy) {
    const double yaw = radians(yaw_degrees);
    return std::cos(yaw) * dx + std::sin(yaw) * dy >= 0.0;
}

float sum_damage_over_protection(const std::array<float, 7>& attack, const std::array<float, 7>& protection,
                                 float minimum) {
    float sum = 0.0f;
    // Each kind is clamped by itself, so spare protection in one never reduces another: attack 10
    // and 5 against protection 4 and 20 leaves 6 + 0 = 6.
    for (std::size_t kind = 0; kind < attack.size(); ++kind) sum += std::max(attack[kind] - protection[kind], 0.0f);
    // A NaN sum falls to the minimum rather than reaching a health figure.
    if (!(sum >= minimum)) return minimum;
    return std::min(sum, kMaxDamage);
}

// (dx, dy) is measured against the target's facing: at yaw 0, (1, 1) gives 0.71 and blocks, while
// (1, 2) gives 0.45 and does not. An offset without a usable direction never blocks. Attacker
// weapon kind 0 can be blocked, though the target's own kind must be at least 1.
bool target_blocks(const BlockTest& test) {
    if (test.target_in_hit_stun || !test.target_alive || !test.block.blocking) return false;
    if (!snapshot_fresh(test) || test.now_ms < test.block.since_ms) return false;
    if (!holds_block_weapon(test) || test.attacker_weapon_kind > kMaxBlockableWeaponKind) return false;
    const std::optional<double> cosine = facing_cosine(test.target_yaw, test.dx, test.dy);
    return cosine && *cosine >= kBlockFacingCosine;
}

// Returns a unit vector; an offset of 0.001 or less, or one that is not finite, takes the
// direction of the fallback yaw instead.
HitDirection hit_direction(double dx, double dy, double fallback_yaw) {
    const double length = std::hypot(dx, dy);
    if (std::isfinite(length) && length > kMinDirectionLength) return {dx / length, dy / length};
    return {std::cos(radians(fallback_yaw)), std::sin(radians(fallback_yaw))};
}

void fill_combat_hit_geometry(Net::CombatHitPacket& hit, const NpcRecord& npc, bool killed, float attacker_x,
                              float attacker_y) {
    // The vector runs from attacker to NPC, the way the push goes. An attacker standing on the
    // NPC's spot pushes it along its own facing, which gives side 3.
    const HitDirection direction = hit_direction(double(npc.x) - attacker_x, double(npc.y) - attacker_y, npc.yaw);
    const double dx = direction.x;
    const double dy = direction.y;
    const bool armored = !npc.armor.empty();
    // Bit 2 is set on every hit here, so a plain hit gives 2, an armored one 6 and an armored kill
    // 7.
    hit.set(Net::CombatHitPacket::flags, std::uint16_t(2 | (armored ? 4 : 0) | (killed ? 1 : 0)));
    hit.set(Net::CombatHitPacket::reaction, killed ? 3 : 0);
    hit.set(Net::CombatHitPacket::hit_side, CombatHit::hit_side(dx, dy, npc.yaw));
    hit.set(Net::CombatHitPacket::impact, armored ? 1 : 0);
    hit.set(Net::CombatHitPacket::stagger_ms, kNpcHitStaggerMs);
    hit.set(Net::CombatHitPacket::position_x, npc.x);
    hit.set(Net::CombatHitPacket::position_y, npc.y);
    hit.set(Net::CombatHitPacket::height, npc.z + kNpcHitHeight);
    hit.set(Net::CombatHitPacket::direction_x, float(dx));
    hit.set(Net::CombatHitPacket::direction_y, float(dy));
    hit.set(Net::CombatHitPacket::knockback, 0.0f);
}

}  // namespace QELMP::Server
