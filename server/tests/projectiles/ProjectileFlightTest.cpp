// Spells, arrows and bolts in flight at explicit times: each case launches one projectile the
// way a client (or the NPC step) does, steps the replication object and reads what it reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "magic/MagicRecords.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "ranged/RangedBench.h"
#include "world/collision/ProjectileContact.h"
#include "world/magic/MagicReplication.h"
#include "world/ranged/RangedReplication.h"

namespace QELMP::Server {
namespace {

// Far enough above zero that T - 50 does not wrap around in unsigned arithmetic.
constexpr std::uint64_t T = 100000;
constexpr std::uint32_t kCaster = 1;
// The pose helpers treat ids from here upwards as server driven, below it as players.
constexpr std::uint32_t kNpc = 0x80000001u;
// Needs 64 bits: cut down to 32 it would read 1, the id of kCaster, so comparing a hit's target
// with it also catches a narrowed id.
constexpr std::uint64_t kMonster = (std::uint64_t{1} << 33) + 1;

// The default height of 100 is the height at which the shots in this file fly, so a monster placed
// by x alone stands in their way.
ActorCapsule monster_at(float x, float y = 0.0f, float z = 100.0f) {
    return ActorCapsule{kMonster, x, y, z, 40.0f, 90.0f, 0, 0};
}

// ---- magic ----

template <class Packet>
std::vector<const MagicResult*> magic_of(const MagicResults& results) {
    // The pointers refer into `results`: keep that vector alive and unchanged while they are used.
    // Passing a temporary works only when the answer is read within the same expression.
    std::vector<const MagicResult*> found;
    for (const MagicResult& r : results) {
        if (std::holds_alternative<Packet>(r.packet)) found.push_back(&r);
    }
    return found;
}

template <class Packet>
const Packet& packet(const MagicResult* r) {
    // std::get throws if the result holds another packet type, so take the pointer from magic_of
    // with the same type.
    return std::get<Packet>(r->packet);
}

// One caster's world for a single case. Times passed to its step functions count from the release
// of the spell, not from T.
struct Spells {
    MagicReplication magic;
    std::uint32_t sequence = 0;
    std::uint32_t equip_sequence = 0;
    std::uint64_t released = 0;
    std::uint32_t projectile = 0;

    Spells() {
        MagicConfig config;
        config.enabled = true;
        config.grantDevelopmentSpells = true;
        config.maxSnapshotAgeMs = 100000;  // one pose serves a whole case
        magic.init(config);
    }
    // The pose is stamped T however far the case has already stepped; the long snapshot age set in
    // the constructor keeps it usable.
    void pose(std::uint32_t actor, float x, float y = 0.0f, float z = 100.0f, float health = 40.0f) {
        ActorPose p;
        p.actor_id = actor;
        p.time_ms = T;
        p.x = x;
        p.y = y;
        p.z = z;
        p.health = health;
        p.server_driven = actor >= kNpc ? 1 : 0;
        magic.update_actor_pose(p);
    }
    // Start and release share cast id 1, which makes them one cast, while the sequence number
    // grows with every request.
    Net::SpellCastRequestPacket request(std::uint16_t spell, std::uint8_t phase, std::uint32_t target) {
        Net::SpellCastRequestPacket p;
        p.set(Net::SpellCastRequestPacket::cast_id, 1);
        p.set(Net::SpellCastRequestPacket::sequence, ++sequence);
        p.set(Net::SpellCastRequestPacket::spell_id, spell);
        p.set(Net::SpellCastRequestPacket::phase, phase);
        // Without a target the kind is 2 and the flags are 0; with one the kind is 4 and flag 0x04
        // is set. The three target fields have to change together.
        p.set(Net::SpellCastRequestPacket::target_kind, target != 0 ? 4 : 2);
        p.set(Net::SpellCastRequestPacket::level, 1);
        p.set(Net::SpellCastRequestPacket::flags, target != 0 ? 0x04 : 0);
        p.set(Net::SpellCastRequestPacket::catalog_hash, MagicReplication::kSpellCatalogHash);
        p.set(Net::SpellCastRequestPacket::target_actor_id, target);
        const float origin[3] = {0.0f, 0.0f, 100.0f};
        const float direction[3] = {1.0f, 0.0f, 0.0f};
        const float aim[3] = {1000.0f, 0.0f, 100.0f};
        // Three vectors of 12 bytes lie back to back at 42, 54 and 66. Offset 42 is not a multiple
        // of 4, so the floats are copied in as bytes rather than written through a float pointer.
        std::memcpy(p.data() + 42, origin, sizeof origin);
        std::memcpy(p.data() + 54, direction, sizeof direction);
        std::memcpy(p.data() + 66, aim, sizeof aim);
        return p;
    }
    // Equips, starts and releases `spell` from (0, 0, 100) along +x; the projectile leaves at T + 1000.
    void launch(std::uint16_t spell, std::uint32_t owner = kCaster, std::uint32_t target = 0) {
        // The owner's pose comes first, then equip, start (phase 2) and release (phase 5).
        pose(owner, 0.0f, 0.0f, 100.0f, 100.0f);
        // A failing ASSERT returns from launch() only; the calling case runs on and may report
        // further failures that follow from this one.
        ASSERT_EQ(magic.handle_spell_equip(owner, MagicTest::equip_packet(++equip_sequence, spell, 1), T).size(), 1u);
        ASSERT_FALSE(magic.handle_cast_request(owner, request(spell, 2, target), T).empty());
        // Set before the release request so that the request and the later steps share one zero
        // point.
        released = T + 1000;
        const MagicResults results = magic.handle_cast_request(owner, request(spell, 5, target), released);
        const auto created = magic_of<Net::SpellProjectilePacket>(results);
        ASSERT_EQ(created.size(), 1u) << "spell " << spell << " was not released";
        projectile = packet<Net::SpellProjectilePacket>(created[0]).get(Net::SpellProjectilePacket::projectile_id);
    }
    // Call with rising times. The time since the previous step decides how far the projectile
    // flies, up to the 100 ms limit that the first case checks.
    MagicResults step(std::uint64_t after_release, const std::vector<ActorCapsule>& capsules = {}) {
        return magic.update(released + after_release, capsules.data(), capsules.size());
    }
    // Steps every 100 ms up to `until` after the release; the results of the last step.
    MagicResults fly_until(std::uint64_t until, const std::vector<ActorCapsule>& capsules = {}) {
        // Steps of 100 ms are the longest that are flown in full; one jump to `until` would cover
        // a single step's distance. What the earlier steps reported is dropped.
        MagicResults last;
        for (std::uint64_t at = 100; at <= until; at += 100) last = step(at, capsules);
        return last;
    }
    // Gives the reason of the first remove packet, or nullopt if there is none. A nullopt never
    // equals a number, so comparing with an expected reason also fails when nothing was removed.
    std::optional<std::uint8_t> removed(const MagicResults& results) const {
        for (const MagicResult* r : magic_of<Net::SpellProjectileRemovePacket>(results)) {
            return packet<Net::SpellProjectileRemovePacket>(r).get(Net::SpellProjectileRemovePacket::reason);
        }
        return std::nullopt;
    }
};

struct SpellCase {
    const char* what;
    std::function<void(Spells&)> run;
};

TEST(SpellFlight, CasesAtExplicitTimes) {
    const SpellCase cases[] = {
        {"a step 250 ms after the last flies only 100 ms",
         [](Spells& s) {
             s.launch(kSpellFireBolt);
             // At 1800 units per second the bolt would be at x = 450 after 250 ms; capped at 100
             // ms it is at 180.
             const MagicResults results = s.step(250);
             const auto updates = magic_of<Net::SpellProjectileUpdatePacket>(results);
             ASSERT_EQ(updates.size(), 1u);
             EXPECT_FLOAT_EQ((packet<Net::SpellProjectileUpdatePacket>(updates[0])
                                  .get(Net::SpellProjectileUpdatePacket::position_x)),
                             180.0f);
             EXPECT_EQ((packet<Net::SpellProjectileUpdatePacket>(updates[0])
                            .get(Net::SpellProjectileUpdatePacket::update_sequence)),
                       1u);
             EXPECT_EQ(updates[0]->channel, Net::kChannelUnreliable);
             EXPECT_EQ(updates[0]->audience, kMagicAudienceViewers);
         }},
        {"a fire bolt through two players strikes one and ends",
         [](Spells& s) {
             s.launch(kSpellFireBolt);
             // Both players stand within the 180 units of this step, so either could be struck.
             s.pose(2, 100.0f);
             s.pose(3, 150.0f);
             const MagicResults results = s.step(100);
             const auto impacts = magic_of<Net::SpellProjectileImpactPacket>(results);
             ASSERT_EQ(impacts.size(), 1u);
             const auto& hit = packet<Net::SpellProjectileImpactPacket>(impacts[0]);
             const std::uint32_t struck = hit.get(Net::SpellProjectileImpactPacket::hit_actor_id);
             // For a player's bolt the choice between the two is left open; the checks below
             // follow whichever was struck.
             EXPECT_TRUE(struck == 2 || struck == 3);
             // Addressed to the struck player alone, through other_id.
             EXPECT_EQ(impacts[0]->audience, kMagicAudienceOther);
             EXPECT_EQ(impacts[0]->other_id, struck);
             EXPECT_EQ(hit.get(Net::SpellProjectileImpactPacket::impact_kind), 1);
             // 20 of the 40 health is taken, and the packet carries the 20 that remain.
             EXPECT_FLOAT_EQ(hit.get(Net::SpellProjectileImpactPacket::damage), 20.0f);
             EXPECT_FLOAT_EQ(hit.get(Net::SpellProjectileImpactPacket::health), 20.0f);
             EXPECT_EQ((hit.get(Net::SpellProjectileImpactPacket::flags) & 1), 0) << "health left";
             EXPECT_EQ(s.removed(results), 1);
             EXPECT_EQ(s.magic.projectile_count(), 0u);
             // The stored pose is lowered too, not just the packet, while the other player keeps
             // the full 40.
             EXPECT_FLOAT_EQ(s.magic.find_actor_pose(struck)->health, 20.0f);
             EXPECT_FLOAT_EQ(s.magic.find_actor_pose(struck == 2 ? 3 : 2)->health, 40.0f);
         }},
        {"a fist of wind without damage only knocks a monster back, once",
         [](Spells& s) {
             s.launch(kSpellFistOfWind);
             const std::vector<ActorCapsule> monster{monster_at(100.0f)};
             const MagicResults first = s.step(100, monster);
             // Taking the hits must also empty the list: the second take_hits below expects
             // nothing although this one returned a hit.
             const std::vector<MonsterProjectileHit> hits = s.magic.take_hits();
             ASSERT_EQ(hits.size(), 1u);
             // Marked as a reaction without damage, the kind of hit that the NPC callback does not
             // turn into lost health.
             EXPECT_EQ(hits[0].reaction_only, 1);
             EXPECT_EQ(hits[0].damage, 0.0f);
             EXPECT_EQ(hits[0].source_kind, kProjectileHitSourceMagic);
             EXPECT_EQ(hits[0].target_id, kMonster);
             const auto impacts = magic_of<Net::SpellProjectileImpactPacket>(first);
             ASSERT_EQ(impacts.size(), 1u);
             EXPECT_EQ(
                 (packet<Net::SpellProjectileImpactPacket>(impacts[0]).get(Net::SpellProjectileImpactPacket::flags)),
                 0x10);
             EXPECT_EQ(impacts[0]->audience, kMagicAudienceViewers);
             // Unlike the fire bolt, the projectile survives its contact, so it has to remember
             // whom it already pushed.
             EXPECT_FALSE(s.removed(first));
             EXPECT_TRUE(magic_of<Net::SpellProjectileImpactPacket>(s.step(200, monster)).empty());
             EXPECT_TRUE(s.magic.take_hits().empty());
             EXPECT_EQ(s.magic.projectile_count(), 1u);
         }},
        {"an ice block stops at its range, holds its one target and stays its lifetime",
         [](Spells& s) {
             s.launch(kSpellIceBlock);
             // Both players stand where the block comes to rest, 20 units apart, so both are
             // candidates and the limit of one target is really tested.
             s.pose(2, 4500.0f);
             s.pose(3, 4500.0f, 20.0f);
             std::vector<const MagicResult*> impacts;
             MagicResults all;
             // Collects the results of the whole flight, since the step in which the contact
             // happens is not fixed here.
             for (std::uint64_t at = 100; at <= 3100; at += 100) {
                 MagicResults r = s.step(at);
                 all.insert(all.end(), r.begin(), r.end());
             }
             // Looked up only after the loop: insert may move the elements of `all` and leave
             // earlier pointers dangling.
             impacts = magic_of<Net::SpellProjectileImpactPacket>(all);
             ASSERT_EQ(impacts.size(), 1u) << "one of the two players only";
             // The full 4000 ms, not what is left of the block's life, which is already shorter by
             // the time it strikes.
             EXPECT_EQ(impacts[0]->lock_duration_ms, 4000u);
             EXPECT_NE(
                 (packet<Net::SpellProjectileImpactPacket>(impacts[0]).get(Net::SpellProjectileImpactPacket::flags) &
                  8),
                 0);
             // One millisecond before the end the block still reports itself, at rest at 4500. The
             // long gap since 3100 does not matter, as it no longer moves.
             const MagicResults held = s.step(3999);
             const auto updates = magic_of<Net::SpellProjectileUpdatePacket>(held);
             ASSERT_EQ(updates.size(), 1u);
             EXPECT_FLOAT_EQ((packet<Net::SpellProjectileUpdatePacket>(updates[0])
                                  .get(Net::SpellProjectileUpdatePacket::position_x)),
                             4500.0f);
             EXPECT_FLOAT_EQ((packet<Net::SpellProjectileUpdatePacket>(updates[0])
                                  .get(Net::SpellProjectileUpdatePacket::velocity_x)),
                             0.0f);
             // The lifetime counts from the release and ends at exactly 4000 ms; reason 2 tells
             // this apart from a contact (1) and from the range (3).
             EXPECT_EQ(s.removed(s.step(4000)), 2);
         }},
        {"an NPC's fire bolt strikes what it touches first, not the first player in order",
         [](Spells& s) {
             s.launch(kSpellFireBolt, kNpc);
             // The player at 170 and the monster at 60 are both within the 180 units of the step,
             // so the nearer one has to win by distance along the path.
             s.pose(2, 170.0f);
             const MagicResults results = s.step(100, {monster_at(60.0f)});
             const std::vector<MonsterProjectileHit> hits = s.magic.take_hits();
             ASSERT_EQ(hits.size(), 1u);
             EXPECT_EQ(hits[0].target_id, kMonster);
             EXPECT_FLOAT_EQ(s.magic.find_actor_pose(2)->health, 40.0f);
             EXPECT_EQ(s.removed(results), 1);
         }},
        {"an NPC's fire bolt stops at a wall",
         [](Spells& s) {
             // Stands in for a wall at x = 100: a segment is clear only if both its ends lie at or
             // before it. The flight from 0 to 180 is therefore blocked.
             s.magic.set_magic_line_of_sight_test(
                 [](float x1, float, float, float x2, float, float, float) { return x1 <= 100.0f && x2 <= 100.0f; });
             s.launch(kSpellFireBolt, kNpc);
             // Within reach of the step but behind the wall: an impact here would mean that the
             // wall was tested too late or not at all.
             s.pose(2, 170.0f);
             const MagicResults results = s.step(100);
             EXPECT_TRUE(magic_of<Net::SpellProjectileImpactPacket>(results).empty());
             // A wall gives the same reason as a struck actor; only the missing impact packet
             // tells them apart.
             EXPECT_EQ(s.removed(results), 1);
         }},
    };
    for (const SpellCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh world for each case, so poses, sequences and projectiles do not carry over.
        Spells spells;
        c.run(spells);
    }
}

// ---- ranged ----

using RangedTest::packet_of;
using RangedTest::Shot;

// As with magic_of, the pointers last only as long as `results`.
template <class Packet>
std::vector<const RangedResult*> ranged_of(const RangedResults& results) {
    std::vector<const RangedResult*> found;
    for (const RangedResult& r : results) {
        if (std::holds_alternative<Packet>(r.packet)) found.push_back(&r);
    }
    return found;
}

// The counterpart of Spells for the bow. The shot leaves at T itself, without a casting time, so
// steps count from T.
struct Arrows {
    RangedReplication ranged;
    std::uint32_t sequence = 0;

    explicit Arrows(const ItemTypeRegistry* registry = nullptr) {
        ranged.init({});
        ranged.set_item_types(registry);
    }
    // Takes the time from the caller, because a hit on a moving player depends on two poses at
    // different times.
    void pose(std::uint32_t actor, std::uint64_t time, float x, float y = 0.0f, float z = 100.0f,
              float health = 40.0f) {
        RangedActorPose p;
        p.actor_id = actor;
        p.time_ms = time;
        p.x = x;
        p.y = y;
        p.z = z;
        p.health = health;
        p.max_health = 40.0f;
        p.server_driven = actor >= kNpc ? 1 : 0;
        ranged.update_actor_pose(p);
    }
    // A full-strength arrow from (0, 0, 100) along +x at T: 5200 units per second.
    void shoot(std::uint32_t owner = kCaster) {
        // Pose, weapon and ammunition are in place before the request, which has to yield exactly
        // one projectile.
        pose(owner, T, 0.0f);
        ranged.set_weapon_state(owner, 7, RangedTest::kBow, true, T);
        ranged.set_ammo(owner, 7, 10);
        Shot shot{.kind = 11, .shot_id = 1, .actor = owner};
        const RangedResults results = ranged.handle_shot_request(owner, RangedTest::shot_request(shot, ++sequence), T);
        // A failure leaves shoot() but not the case that called it.
        ASSERT_EQ(ranged_of<Net::RangedProjectilePacket>(results).size(), 1u);
    }
    RangedResults step(std::uint64_t after, const std::vector<ActorCapsule>& capsules = {}) {
        return ranged.update(T + after, capsules.data(), capsules.size());
    }
    std::optional<std::uint8_t> removed(const RangedResults& results) const {
        for (const RangedResult* r : ranged_of<Net::RangedProjectileRemovePacket>(results)) {
            return std::get<Net::RangedProjectileRemovePacket>(r->packet).get(
                Net::RangedProjectileRemovePacket::reason);
        }
        return std::nullopt;
    }
};

const Net::RangedProjectileImpactPacket& impact(const RangedResult* r) {
    return std::get<Net::RangedProjectileImpactPacket>(r->packet);
}

struct ArrowCase {
    const char* what;
    std::function<void(Arrows&)> run;
};

TEST(ArrowFlight, CasesAtExplicitTimes) {
    const ArrowCase cases[] = {
        {"an arrow falls under gravity and is reported to the viewers only, unreliably",
         [](Arrows& a) {
             a.shoot();
             const RangedResults results = a.step(100);
             const auto updates = ranged_of<Net::RangedProjectileUpdatePacket>(results);
             ASSERT_EQ(updates.size(), 1u);
             const auto& u = std::get<Net::RangedProjectileUpdatePacket>(updates[0]->packet);
             // 5200 units per second for 0.1 s.
             EXPECT_FLOAT_EQ((u.get(Net::RangedProjectileUpdatePacket::position_x)), 520.0f);
             EXPECT_FLOAT_EQ((u.get(Net::RangedProjectileUpdatePacket::position_z)), 100.0f)
                 << "moved before the velocity falls";
             // Gravity of 735 units per second squared for 0.1 s. The drop shows in the height
             // from the next step on, which is why z is still 100 above.
             EXPECT_FLOAT_EQ((u.get(Net::RangedProjectileUpdatePacket::velocity_z)), -73.5f);
             EXPECT_EQ(updates[0]->audience, kRangedAudienceViewers);
             EXPECT_EQ(updates[0]->channel, Net::kChannelUnreliable);
             // Updates go out at most 30 times a second, about 33 ms apart; this step comes only
             // 20 ms after the last one.
             EXPECT_TRUE(ranged_of<Net::RangedProjectileUpdatePacket>(a.step(120)).empty()) << "within 1000 / 30 ms";
         }},
        {"an NPC's arrow that crosses a wall is moved back and removed with reason 1",
         [](Arrows& a) {
             // A wall at x = 300. The step runs from 0 to 520 and so crosses it.
             a.ranged.set_ranged_line_of_sight_test(
                 [](float x1, float, float, float x2, float, float, float) { return x1 <= 300.0f && x2 <= 300.0f; });
             a.shoot(kNpc);
             a.pose(2, T, 450.0f);  // beyond the wall, on the arrow's way
             const RangedResults results = a.step(100);
             EXPECT_TRUE(ranged_of<Net::RangedProjectileImpactPacket>(results).empty());
             EXPECT_EQ(a.removed(results), 1);
             EXPECT_EQ(ranged_of<Net::RangedProjectileRemovePacket>(results)[0]->audience,
                       kRangedAudienceActorAndViewers);
         }},
        {"a player whose pose moved 300 units is struck at an interpolated position",
         [](Arrows& a) {
             a.shoot();
             // The older pose lies on the arrow's line and the newest one 300 units beside it. The
             // arrow passes x = 260 halfway through its 520 units, so it can strike only if the
             // position between the two poses is used.
             a.pose(2, T - 50, 260.0f, 0.0f);
             a.pose(2, T, 260.0f, 300.0f);
             const RangedResults results = a.step(100);
             const auto impacts = ranged_of<Net::RangedProjectileImpactPacket>(results);
             ASSERT_EQ(impacts.size(), 1u);
             EXPECT_EQ((impact(impacts[0]).get(Net::RangedProjectileImpactPacket::hit_actor_id)), 2u);
             // The struck player is addressed as well as the shooter and the viewers; compare the
             // monster case, where there is no such player.
             EXPECT_EQ(impacts[0]->audience, kRangedAudienceActorViewersOther);
             EXPECT_EQ(impacts[0]->other_id, 2u);
         }},
        {"the same player with no earlier pose is missed",
         [](Arrows& a) {
             a.shoot();
             // The control for the case above: with just the pose at y = 300 there is nothing to
             // interpolate, and the arrow at y = 0 passes by.
             a.pose(2, T, 260.0f, 300.0f);
             EXPECT_TRUE(ranged_of<Net::RangedProjectileImpactPacket>(a.step(100)).empty());
         }},
        {"a player at health 0 is struck for nothing",
         [](Arrows& a) {
             a.shoot();
             a.pose(2, T, 300.0f, 0.0f, 100.0f, 0.0f);
             const RangedResults results = a.step(100);
             const auto impacts = ranged_of<Net::RangedProjectileImpactPacket>(results);
             ASSERT_EQ(impacts.size(), 1u);
             // The body still stops the arrow and an impact is reported, but with no damage and no
             // flags, so it does not count as struck down a second time.
             EXPECT_EQ((impact(impacts[0]).get(Net::RangedProjectileImpactPacket::damage)), 0.0f);
             EXPECT_EQ((impact(impacts[0]).get(Net::RangedProjectileImpactPacket::flags)), 0);
             EXPECT_EQ(a.removed(results), 1);
         }},
        {"an arrow that strikes a monster leaves a ranged hit record",
         [](Arrows& a) {
             a.shoot();
             const RangedResults results = a.step(100, {monster_at(300.0f)});
             const std::vector<MonsterProjectileHit> hits = a.ranged.take_hits();
             ASSERT_EQ(hits.size(), 1u);
             EXPECT_EQ(hits[0].source_kind, kProjectileHitSourceRanged);
             EXPECT_GE(hits[0].damage, 1.0f);
             // The record holds where the arrow ended its step, not the contact near the monster
             // at 300.
             EXPECT_FLOAT_EQ(hits[0].x, 520.0f);
             const auto impacts = ranged_of<Net::RangedProjectileImpactPacket>(results);
             ASSERT_EQ(impacts.size(), 1u);
             // Kind 2 marks a monster; the spell case that strikes a player expects kind 1.
             EXPECT_EQ((impact(impacts[0]).get(Net::RangedProjectileImpactPacket::impact_kind)), 2);
             EXPECT_EQ(impacts[0]->audience, kRangedAudienceActorAndViewers);
             EXPECT_EQ(a.removed(results), 1);
         }},
    };
    for (const ArrowCase& c : cases) {
        SCOPED_TRACE(c.what);
        Arrows arrows;
        c.run(arrows);
    }
}

// A hit lowers the health the record holds: the record takes a new revision, so that the pose
// refresh of the struck player runs again and puts the player's own health back.
TEST(ProjectileHits, AStruckRecordTakesANewRevision) {
    Spells s;
    s.launch(kSpellFireBolt);
    s.pose(2, 100.0f);
    // Read after the pose was set, so that the hit is what can change it before the comparison.
    const std::uint64_t spell_before = s.magic.actor_revision(2);
    ASSERT_EQ(magic_of<Net::SpellProjectileImpactPacket>(s.step(100)).size(), 1u);
    EXPECT_FLOAT_EQ(s.magic.find_actor_pose(2)->health, 20.0f);
    EXPECT_NE(s.magic.actor_revision(2), spell_before);

    Arrows a;
    a.shoot();
    // The same moving player as in the interpolation case, which is known to be struck within the
    // first step.
    a.pose(2, T - 50, 260.0f, 0.0f);
    a.pose(2, T, 260.0f, 300.0f);
    const std::uint64_t arrow_before = a.ranged.actor_revision(2);
    ASSERT_EQ(ranged_of<Net::RangedProjectileImpactPacket>(a.step(100)).size(), 1u);
    EXPECT_NE(a.ranged.actor_revision(2), arrow_before);
    // 0 is what an unknown actor gives, so it cannot be told from a missing record.
    EXPECT_EQ(a.ranged.actor_revision(99), 0u) << "no record";
}

TEST(SpellFlight, ASpellAtExactlyItsRangeFliesOn) {
    // A fire bolt rune of range 18 script units: 180 units per 100 ms step, 1800 after ten.
    static ItemTypeRegistry registry = [] {
        // Builds a registry of its own and changes one stat in it. It is static, so it outlives
        // the Spells object that is given its address.
        ItemTypeRegistry r = ItemTypeRegistry::build(true);
        const ItemStatChange change{r.spell_entry(kSpellFireBolt)->code, 38, 18.0};
        // EXPECT because the lambda returns a value; the braces make a span of one change.
        EXPECT_TRUE(r.apply_change("demo", {&change, 1}, std::nullopt).ok);
        return r;
    }();
    Spells s;
    // Set before the launch, so that the bolt is created with the changed range.
    s.magic.set_item_types(&registry);
    s.launch(kSpellFireBolt);
    // After ten steps the bolt has flown exactly 1800 units, and that must not end it. fly_until
    // shows only the last step, but the removal expected next could not come if the bolt had ended
    // earlier.
    EXPECT_FALSE(s.removed(s.fly_until(1000)));
    // The eleventh step brings it to 1980, past the range: reason 3.
    EXPECT_EQ(s.removed(s.step(1100)), 3);
}

TEST(ArrowFlight, AnArrowAtExactlyItsRangeEndsWithReason3) {
    // A range of 52 script units and no gravity: 520 units per 100 ms step, 5200 after ten.
    static ItemTypeRegistry registry = [] {
        ItemTypeRegistry r = ItemTypeRegistry::build(true);
        // Stat 34 is the range and 35 the gravity. With no fall the arrow flies level, and its
        // distance is an exact multiple of 520.
        const ItemStatChange changes[] = {{"bow_long_01", 34, 52.0}, {"bow_long_01", 35, 0.0}};
        EXPECT_TRUE(r.apply_change("demo", changes, std::nullopt).ok);
        return r;
    }();
    Arrows a(&registry);
    a.shoot();
    // Nine steps make 4680 units, still short of 5200. The message names the step that ended too
    // early.
    for (std::uint64_t at = 100; at <= 900; at += 100) ASSERT_FALSE(a.removed(a.step(at))) << at;
    // Unlike a spell, an arrow ends on reaching its range, not on passing it: ten steps make
    // exactly 5200.
    EXPECT_EQ(a.removed(a.step(1000)), 3);
}

TEST(ProjectileContact, SweepFindsTheFirstTouch) {
    // The sweep answers with the fraction of the path flown at the first touch, and with infinity
    // when there is none.
    constexpr double kNever = std::numeric_limits<double>::infinity();
    struct Row {
        const char* what;
        SweepPoint from, to;
        double expected;
    };
    // A capsule at the origin: axis half extent 50, radius 10.
    const Row rows[] = {
        {"head-on through the side", {-100, 0, 0}, {100, 0, 0}, 0.45},
        {"starting inside", {0, 5, 20}, {100, 0, 0}, 0.0},
        {"down onto the top sphere", {0, 0, 100}, {0, 0, 0}, 0.4},
        {"passing beside", {-100, 20, 0}, {100, 20, 0}, kNever},
        {"stopping short", {-100, 0, 0}, {-20, 0, 0}, kNever},
        {"over the top", {-100, 0, 70}, {100, 0, 70}, kNever},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const double t = sweep_capsule_hit(r.from, r.to, {0, 0, 0}, 50.0, 10.0);
        // The difference of two infinities is NaN, so a miss is checked on its own rather than
        // with a tolerance.
        if (std::isinf(r.expected)) {
            EXPECT_TRUE(std::isinf(t));
        } else {
            EXPECT_NEAR(t, r.expected, 1e-9);
        }
    }
}

TEST(ProjectileContact, TheGridAnswersWhatAFullScanWould) {
    // Boxes of every size, far out and broken ones among them; queries small and large. Spread
    // over 80 cells and over 200000 (past what the grid's compact sort keys span).
    for (const float spread : {20000.0f, 5.0e7f}) {
        // A fixed seed makes a failure repeat on the same platform.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> at(-spread, spread), size(0.0f, 300.0f);
        std::vector<GroundBox> boxes;
        ProjectileTargetGrid grid;
        for (int i = 0; i < 2000; ++i) {
            const float x = at(random), y = at(random);
            // One box in a hundred is 10000 wide and so covers many cells; the others are at most
            // 600 wide.
            const float w = i % 100 == 0 ? 5000.0f : size(random);
            GroundBox box{x - w, y - w, x + w, y + w};
            // The broken box is still added, because the grid answers with positions in the order
            // of adding, which must match the indices of `boxes`.
            if (i % 250 == 0) box = kNoGroundBox;
            boxes.push_back(box);
            grid.add(box[0], box[1], box[2], box[3]);
        }
        // Comes after the last add and before the first query.
        grid.seal();
        for (int q = 0; q < 200; ++q) {
            // Every other query lands on a box, so that the far spread finds some too.
            const GroundBox& near = boxes[std::size_t(q) * 7 % boxes.size()];
            // Odd queries start from a corner of a box; the finite check keeps a broken box from
            // giving a query without a usable centre.
            const bool on_box = q % 2 == 1 && std::isfinite(near[0]);
            const float x = on_box ? near[0] : at(random), y = on_box ? near[1] : at(random);
            const float w = q % 20 == 0 ? 30000.0f : size(random) * 3.0f;
            std::vector<std::uint32_t> expected;
            for (std::uint32_t i = 0; i < boxes.size(); ++i) {
                const GroundBox& b = boxes[i];
                // Bounds are inclusive: a box that merely touches the query's edge counts as
                // found.
                if (b[0] <= x + w && b[2] >= x - w && b[1] <= y + w && b[3] >= y - w) expected.push_back(i);
            }
            std::vector<std::uint32_t> found;
            // Uses the very same expressions as the scan above. Near 5.0e7 neighbouring floats are
            // 4 apart, so bounds rounded differently could disagree at an edge.
            grid.query(x - w, y - w, x + w, y + w, found);
            // Compares order as well as content: the grid has to answer in rising index order and
            // name a box once, even if it lies in several cells.
            EXPECT_EQ(found, expected) << "spread " << spread << ", query " << q;
        }
    }
}

}  // namespace
}  // namespace QELMP::Server
