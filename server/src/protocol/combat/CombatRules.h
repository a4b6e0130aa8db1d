#pragma once
// The rules every hit shares, whoever strikes (a player's swing, an NPC's strike or shot, a
// projectile): which way a target faces, when its raised block stops a blow and how much of a
// typed attack its protection lets through. Angles are degrees, as everywhere in the world state;
// the facing is (cos yaw, sin yaw).
#include <array>
#include <cstdint>
#include <optional>

#include "protocol/packets/records/ItemRecords.h"
#include "protocol/packets/records/MeleeRecords.h"

namespace QELMP::Server {

struct BlockState;
struct NpcRecord;

// The cosine between the facing of `yaw_degrees` and the offset (dx, dy) from the facing
// character; nothing when the offset is not finite or shorter than `min_distance`.
std::optional<double> facing_cosine(double yaw_degrees, double dx, double dy, double min_distance = 1.0);
// The offset lies in the front half-plane of the facing: cos yaw * dx + sin yaw * dy >= 0.
bool in_front_half(double yaw_degrees, double dx, double dy);

// Sum over the seven damage kinds of max(attack - protection, 0), at least `minimum` and at most
// 100000.
float sum_damage_over_protection(const std::array<float, 7>& attack, const std::array<float, 7>& protection,
                                 float minimum);

// The target's block stops the blow: it is alive, not in hit-stun, blocking since no later than
// now with the weapon it holds out (kind 1..6), its movement snapshot is at most 1000 ms old and
// not from the future, the attack's weapon kind is at most 6, and the attacker (dx, dy from the
// target) stands at least 1 unit away within 60 degrees of its facing.
struct BlockTest {
    const BlockState& block;
    std::uint8_t attacker_weapon_kind = 0;
    const Net::EquipmentStatePacket* target_equipment = nullptr;  // null: it holds nothing
    bool target_alive = false;
    bool target_in_hit_stun = false;
    bool target_has_snapshot = false;
    std::uint64_t target_snapshot_ms = 0;
    float target_yaw = 0.0f;  // degrees
    double dx = 0.0;
    double dy = 0.0;
    std::uint64_t now_ms = 0;
};
bool target_blocks(const BlockTest& test);

// The horizontal unit direction of a blow along (dx, dy), attacker to target; the facing of
// `fallback_yaw` (degrees) when the two stand 0.001 units or less apart or the offset is not finite.
struct HitDirection {
    double x = 0.0;
    double y = 0.0;
};
HitDirection hit_direction(double dx, double dy, double fallback_yaw);

// The geometry of a hit on an NPC (type 12 from its id): where it was struck (its position, height
// z + 25), from which side, the direction from the attacker at (attacker_x, attacker_y), the flags
// (2, +4 armored, +1 killed), reaction 3 when killed, stagger 1633, no knockback.
void fill_combat_hit_geometry(Net::CombatHitPacket& hit, const NpcRecord& npc, bool killed, float attacker_x,
                              float attacker_y);

}  // namespace QELMP::Server
