/*
 * Applies projectile hits to NPCs and offers the world segment test for projectiles. For a hit,
 * monster_projectile_hit_callback finds the target, checks the shooter, works out the damage left
 * after armor and lets the NPC system apply it. Any of these steps may end the hit silently; the
 * combat packet and the damage notice go out only after the NPC system has returned a result.
 */
#include "providers/world/ProjectileHitCallbacks.h"

#include <algorithm>
#include <array>
#include <optional>

#include "protocol/combat/CombatHit.h"
#include "protocol/combat/CombatRules.h"
#include "protocol/combat/NpcCombatHit.h"
#include "protocol/combat/NpcDamage.h"
#include "protocol/npcs/NpcBroadcast.h"
#include "protocol/packets/records/MeleeRecords.h"
#include "protocol/packets/records/MovementRecords.h"
#include "protocol/players/Appearance.h"
#include "world/navigation/MonsterNavigation.h"
#include "world/npcs/NpcSystem.h"

namespace QELMP::Server {

namespace {

// Added to z at both ends of the sight line: a shooter at z 100 and a target at 140 are tested
// from 160 to 200.
constexpr float kSightHeight = 60.0f;
// The floor for armor: a hit that is applied asks for at least this much damage, however high the
// resistance.
constexpr float kMinimumDamage = 1.0f;

struct Shooter {
    float x = 0.0f;
    float y = 0.0f;
};

// Where the shooter stands, when it may have struck the NPC at all.
std::optional<Shooter> find_shooter(const NpcProjectileHitServices& services, const MonsterProjectileHit& hit,
                                    const NpcRecord& target) {
    // The attacker id is tried as an NPC first and as a player only when no NPC has it. An NPC
    // shooter needs matching dimensions but no sight test.
    if (const std::optional<NpcRecord> npc = services.npcs.find(hit.attacker_id)) {
        if (target.dimension != hit.dimension || npc->dimension != hit.dimension) return std::nullopt;
        return Shooter{npc->x, npc->y};
    }
    const PlayerSession* player = services.sessions.find_by_player_id(hit.attacker_id);
    // Without a snapshot the player has no known position, so neither the sight test nor the hit
    // geometry could be worked out.
    if (player == nullptr || !player->joined || player->quitting || !player->has_snapshot) return std::nullopt;
    // Hit, target and shooter must all be in one dimension, so a projectile fired before a
    // dimension change cannot strike after it.
    if (target.dimension != hit.dimension || player->dimension != hit.dimension) return std::nullopt;
    const float x = player->snapshot.get(Net::PlayerMovementPacket::x);
    const float y = player->snapshot.get(Net::PlayerMovementPacket::y);
    const float z = player->snapshot.get(Net::PlayerMovementPacket::z);
    if (!services.navigation.test_line_of_sight({x, y, z + kSightHeight}, {target.x, target.y, target.z + kSightHeight},
                                                0.0f)) {
        return std::nullopt;
    }
    return Shooter{x, y};
}

// The resistance of the NPC's armor that a plain hit of the damage kind meets: none for kind 1.
float resistance_for(const std::array<float, 7>& armor, std::uint8_t damage_kind) {
    // The index does not follow the kind's number: kind 3 meets armor[5] and kind 4 meets
    // armor[4]. Unlisted kinds, such as 0 or 6, meet armor[2].
    switch (damage_kind) {
        case 1: return 0.0f;
        case 2: return armor[3];
        case 3: return armor[5];
        case 4: return armor[4];
        case 5: return armor[6];
        default: return armor[2];
    }
}

float hit_damage(const NpcProjectileHitServices& services, const NpcRecord& npc, const MonsterProjectileHit& hit) {
    const ItemStatsRecord stats = armor_stats_with_upgrades(npc.armor, npc.armorUpgradeSlots, services.item_types);
    std::array<float, 7> armor{};
    // Only the first seven stats are taken, the range that resistance_for and the typed sum work
    // on.
    std::copy_n(stats.stats.begin(), armor.size(), armor.begin());
    if (hit.typed != 0) return sum_damage_over_protection(hit.typed_damage, armor, kMinimumDamage);
    // 30 damage against a resistance of 12 leaves 18; against 45 it would be -15 and is raised to
    // 1.
    return std::max(hit.damage - resistance_for(armor, hit.damage_type), kMinimumDamage);
}

// Id, health and damage come from the result of the applied hit, not from the target record read
// before it. The projectile id and the cast or draw id fill the attack and swing sequence fields.
Net::CombatHitPacket npc_hit_packet(const MonsterProjectileHit& hit, const NpcProjectileHitResult& result,
                                    const Shooter& shooter, std::uint64_t now) {
    namespace H = CombatHit;
    Net::CombatHitPacket packet;
    packet.set(Net::CombatHitPacket::attacker_id, hit.attacker_id);
    packet.set(Net::CombatHitPacket::target_id, result.record.id);
    packet.set(Net::CombatHitPacket::attack_sequence, hit.projectile_id);
    packet.set(Net::CombatHitPacket::swing_sequence, hit.cast_or_draw_id);
    packet.set(Net::CombatHitPacket::server_time_ms, now);
    packet.set(Net::CombatHitPacket::result, 1);
    packet.set(Net::CombatHitPacket::damage, result.damage);
    packet.set(Net::CombatHitPacket::health, result.record.health);
    packet.set(Net::CombatHitPacket::max_health, result.record.maxHealth);
    fill_combat_hit_geometry(packet, result.record, result.killed != 0, shooter.x, shooter.y);
    return packet;
}

}  // namespace

bool test_world_segment_callback(const MonsterNavigation& navigation, float x1, float y1, float z1, float x2, float y2,
                                 float z2, float radius) {
    return navigation.test_line_of_sight({x1, y1, z1}, {x2, y2, z2}, radius);
}

// The returned test holds a reference to the navigation, which must therefore outlive every copy
// of the test.
ProjectileSegmentTest make_world_segment_test(const MonsterNavigation& navigation) {
    return [&navigation](float x1, float y1, float z1, float x2, float y2, float z2, float radius) {
        return test_world_segment_callback(navigation, x1, y1, z1, x2, y2, z2, radius);
    };
}

void monster_projectile_hit_callback(const NpcProjectileHitServices& services, const MonsterProjectileHit& hit) {
    // A target id above 32 bits cannot be an NPC, and the cast below would wrap it onto one:
    // 4294967301 would become 5. The negated comparison also turns away a NaN damage, which
    // `damage <= 0` would let through.
    if (hit.target_id > 0xFFFFFFFFull || hit.reaction_only != 0 || !(hit.damage > 0.0f)) return;
    const std::optional<NpcRecord> target = services.npcs.find(static_cast<std::uint32_t>(hit.target_id));
    if (!target) return;
    const std::optional<Shooter> shooter = find_shooter(services, hit, *target);
    if (!shooter) return;
    // Read once, so the applied hit, the packet and the damage notice carry the same time.
    const std::uint64_t now = services.clock();
    const std::optional<NpcProjectileHitResult> result =
        services.npcs.apply_projectile_hit(target->id, hit.attacker_id, now, hit_damage(services, *target, hit));
    // Without a result nothing is sent or published.
    if (!result) return;
    send_npc_combat_hit(services.audience, result->record, npc_hit_packet(hit, *result, *shooter, now));
    // Every source kind other than magic is reported as "ranged".
    publish_npc_damage(services.audience, services.raise, *result, hit.attacker_id,
                       hit.source_kind == kProjectileHitSourceMagic ? "magic" : "ranged", now);
}

}  // namespace QELMP::Server
