/*
 * Fills a magic object and a ranged object with live projectiles by feeding them the poses, equips
 * and requests of simulated players, on a made-up clock that starts at kStart. The caller inits
 * each object and gives it far_reaching() as its item types before launching, as the registry is
 * what stretches the ranges. Both launchers place actor i + 1 at grid cell i, so a player stands
 * at the same spot in either object. Their rounds differ in length, so each object must then be
 * stepped on its own clock.
 */
#pragma once
// What the projectile benchmarks share: 256 shooters on a grid 300 units apart, an item catalog
// whose fire bolt and long bow reach far beyond what a projectile flies in its life, and the
// launch of fire bolts and arrows that fly straight up and so never end inside a benchmark.
#include <algorithm>
#include <cstdint>

#include "core/foundation/WireId.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "world/magic/MagicReplication.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Bench {

using namespace QELMP::Server;

constexpr int kShooters = 256;
constexpr std::uint64_t kStart = 1000000;
constexpr float kSpacing = 300.0f;
constexpr std::uint16_t kFireBolt = 2;

// 32 columns to a row: i = 33 gives column 1 of row 1, so (300, 300). grid_y relies on the integer
// division.
inline float grid_x(int i) { return float(i % 32) * kSpacing; }
inline float grid_y(int i) { return float(i / 32) * kSpacing; }

// Fire bolt and bow ranges far beyond what a bolt flies in its life.
inline const ItemTypeRegistry& far_reaching() {
    // Built once on first use and kept until the program ends, so callers may hold its address.
    // The spell entry is dereferenced unchecked: the built registry must contain kFireBolt.
    static const ItemTypeRegistry registry = [] {
        ItemTypeRegistry r = ItemTypeRegistry::build(true);
        const ItemStatChange changes[] = {{r.spell_entry(kFireBolt)->code, 38, 100000.0},
                                          {"bow_long_01", 34, 100000.0}};
        r.apply_change("bench", changes, std::nullopt);
        return r;
    }();
    return registry;
}

// Sequence must be passed in by the caller, which counts it up per actor; cast_id stays the same
// for the two requests of one cast.
inline Net::SpellCastRequestPacket cast(std::uint32_t cast_id, std::uint32_t sequence, std::uint8_t phase, float x,
                                        float y) {
    Net::SpellCastRequestPacket p;
    p.set(Net::SpellCastRequestPacket::cast_id, cast_id);
    p.set(Net::SpellCastRequestPacket::sequence, sequence);
    p.set(Net::SpellCastRequestPacket::spell_id, kFireBolt);
    p.set(Net::SpellCastRequestPacket::phase, phase);
    p.set(Net::SpellCastRequestPacket::target_kind, 2);
    p.set(Net::SpellCastRequestPacket::level, 1);
    p.set(Net::SpellCastRequestPacket::catalog_hash, MagicReplication::kSpellCatalogHash);
    p.set(Net::SpellCastRequestPacket::origin_x, x);
    p.set(Net::SpellCastRequestPacket::origin_y, y);
    p.set(Net::SpellCastRequestPacket::origin_z, 100.0f);
    p.set(Net::SpellCastRequestPacket::direction_z, 1.0f);  // straight up
    p.set(Net::SpellCastRequestPacket::aim_x, x);
    p.set(Net::SpellCastRequestPacket::aim_y, y);
    p.set(Net::SpellCastRequestPacket::aim_z, 1000.0f);
    return p;
}

// `count` fire bolts in the air at kStart + 3051, four per caster.
inline void launch_fire_bolts(MagicReplication& magic, int count) {
    // One caster per four bolts, rounded up, but at least 256: 4000 bolts need 1000 casters, while
    // 1000 would need 250 and still get 256 actor records.
    const int casters = std::max(kShooters, (count + 3) / 4);
    for (int i = 0; i < casters; ++i) {
        ActorPose pose;
        pose.actor_id = std::uint32_t(i + 1);
        // Stamped once and not refreshed in the later rounds, so the object's snapshot age limit
        // has to cover the whole launch and the run after it.
        pose.time_ms = kStart;
        pose.x = grid_x(i);
        pose.y = grid_y(i);
        pose.health = pose.max_health = 100.0f;
        magic.update_actor_pose(pose);
        Net::SpellEquipPacket equip;
        equip.set(Net::SpellEquipPacket::sequence, 1);
        equip.set(Net::SpellEquipPacket::spell_id, kFireBolt);
        equip.set(Net::SpellEquipPacket::level, 1);
        equip.set(Net::SpellEquipPacket::flags, 3);
        equip.set(Net::SpellEquipPacket::catalog_hash, MagicReplication::kSpellCatalogHash);
        magic.handle_spell_equip(pose.actor_id, equip, kStart);
    }
    int launched = 0;
    // Small counts are used up early: 100 bolts all leave in round 0, and 1000 split into 256,
    // 256, 256 and 232. Later rounds then only run the updates.
    for (std::uint32_t round = 0; round < 4; ++round) {
        const std::uint64_t t = kStart + 900 * round;
        for (int i = 0; i < casters && launched < count; ++i, ++launched) {
            const std::uint32_t actor = std::uint32_t(i + 1);
            // Each cast takes two requests 350 ms apart, with sequences 1 and 2 in round 0, up to
            // 7 and 8 in round 3.
            magic.handle_cast_request(actor, cast(round + 1, 2 * round + 1, 2, grid_x(i), grid_y(i)), t);
            magic.handle_cast_request(actor, cast(round + 1, 2 * round + 2, 5, grid_x(i), grid_y(i)), t + 350);
        }
        magic.update(t + 351, nullptr, 0);
        magic.update(t + 700, nullptr, 0);
    }
}

// `count` arrows in the air at kStart + 300 * ceil(count / 256), shot by the 256 players.
inline std::uint64_t shoot_arrows(RangedReplication& ranged, int count) {
    // Rounded up: 1000 arrows make 4 rounds, the last with 232 shooters.
    const int per_player = (count + kShooters - 1) / kShooters;
    int shot = 0;
    std::uint64_t t = kStart;
    for (int k = 0; k < per_player; ++k, t += 300) {
        for (int i = 0; i < kShooters && shot < count; ++i, ++shot) {
            const std::uint32_t actor = std::uint32_t(i + 1);
            RangedActorPose pose;
            pose.actor_id = actor;
            pose.time_ms = t;
            pose.x = grid_x(i);
            pose.y = grid_y(i);
            pose.health = pose.max_health = 100.0f;
            // Renewed before each shot, so the pose carries the shot's own time.
            ranged.update_actor_pose(pose);
            // Weapon and ammunition are set in the first round only; 4000 arrows take at most 16
            // shots per player, far below the 1000 given.
            if (k == 0) {
                ranged.set_weapon_state(actor, 7, wire_id("bow_long_01"), true, t);
                ranged.set_ammo(actor, 7, 1000);
            }
            Net::RangedShotRequestPacket p;
            p.set(Net::RangedShotRequestPacket::draw_id, 1);
            p.set(Net::RangedShotRequestPacket::shot_id, std::uint32_t(k + 1));
            p.set(Net::RangedShotRequestPacket::sequence, std::uint32_t(k + 1));
            p.set(Net::RangedShotRequestPacket::weapon_mode, 7);
            p.set(Net::RangedShotRequestPacket::request_kind, 11);
            p.set(Net::RangedShotRequestPacket::flags, 2);
            p.set(Net::RangedShotRequestPacket::origin_x, pose.x);
            p.set(Net::RangedShotRequestPacket::origin_y, pose.y);
            p.set(Net::RangedShotRequestPacket::origin_z, 100.0f);
            p.set(Net::RangedShotRequestPacket::direction_z, 1.0f);  // straight up
            p.set(Net::RangedShotRequestPacket::draw_strength, 1.0f);
            ranged.handle_shot_request(actor, p, t);
        }
        ranged.update(t + 270, nullptr, 0);
    }
    // Already one round past the last shots, and 30 ms after the last update, so the caller's
    // clock can go on from here without stepping back.
    return t;
}

}  // namespace QELMP::Bench
