// Magic records outside casting: their defaults and clamps, spell equips, removal and dimension
// changes with live projectiles, and the owner's world-impact reports of a projectile.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "magic/MagicRecords.h"
#include "world/magic/MagicReplication.h"

namespace QELMP::Server {
namespace {

// Ids of the two players. Actor ids in the packets and in the calls are compared against these.
constexpr std::uint32_t kCaster = 1;
constexpr std::uint32_t kOther = 2;
constexpr std::uint64_t kT0 = 50000;
// The hash that equip and cast packets carry here; an equip with another value is dropped, as the
// "wrong hash" case shows.
constexpr std::uint32_t kHash = MagicReplication::kSpellCatalogHash;

// The two switches are independent: with enabled off and development on, spells are granted and
// equips are still accepted.
MagicConfig config(bool enabled, bool development) {
    MagicConfig c;
    c.enabled = enabled;
    c.grantDevelopmentSpells = development;
    return c;
}

// The defaults make a packet that passes, so a case names only the field it wants to break.
Net::SpellEquipPacket equip(std::uint32_t sequence, std::uint16_t spell, std::uint8_t level, std::uint16_t flags = 3,
                            std::uint32_t hash = kHash) {
    return MagicTest::equip_packet(sequence, spell, level, flags, hash);
}

void pose(MagicReplication& magic, std::uint32_t actor, std::uint64_t time, float x, float y, float z,
          std::uint32_t dimension = 0) {
    MagicTest::feed_pose(magic, actor, time, x, y, z, dimension);
}

// The tests send phase 2 to begin a cast and phase 5 to release it, with the same cast id and the
// next sequence number.
Net::SpellCastRequestPacket cast(std::uint32_t cast_id, std::uint32_t sequence, std::uint16_t spell,
                                 std::uint8_t phase) {
    Net::SpellCastRequestPacket p;
    p.set(Net::SpellCastRequestPacket::cast_id, cast_id);
    p.set(Net::SpellCastRequestPacket::sequence, sequence);
    p.set(Net::SpellCastRequestPacket::spell_id, spell);
    p.set(Net::SpellCastRequestPacket::phase, phase);
    p.set(Net::SpellCastRequestPacket::level, 1);
    p.set(Net::SpellCastRequestPacket::catalog_hash, kHash);
    p.set(Net::SpellCastRequestPacket::direction_x, 1.0f);  // direction (1, 0, 0)
    return p;
}

// A caster at the origin that has launched one `spell` projectile along +x at kT0 + 500.
struct Launched {
    // Each test owns its whole replication state, so nothing carries over from one launch to
    // another.
    MagicReplication magic;
    std::uint32_t projectile = 0;

    // The steps build on each other: the pose places the caster, the equip selects the spell,
    // phase 2 starts the cast and phase 5, 500 ms later, releases it. If no projectile comes out,
    // the id stays 0, so callers check it before use.
    explicit Launched(std::uint16_t spell) {
        magic.init(config(true, true));
        pose(magic, kCaster, kT0, 0.0f, 0.0f, 0.0f);
        magic.handle_spell_equip(kCaster, equip(1, spell, 1), kT0);
        magic.handle_cast_request(kCaster, cast(1, 1, spell, 2), kT0);
        const MagicResults released = magic.handle_cast_request(kCaster, cast(1, 2, spell, 5), kT0 + 500);
        for (const MagicResult& r : released) {
            // std::get throws when the variant holds another type, so the index is tested first.
            // Index 2 is the projectile packet and index 4, further down, the removal; reordering
            // the variant breaks these tests.
            if (r.packet.index() == 2)
                projectile =
                    std::get<Net::SpellProjectilePacket>(r.packet).get(Net::SpellProjectilePacket::projectile_id);
        }
    }
};

TEST(MagicActor, NewRecordsTakeTheirDefaultsAndClamps) {
    MagicReplication magic;
    magic.init(config(true, true));
    magic.add_actor(kCaster, kT0);
    const auto state = magic.build_state_sync_packet(kCaster, kT0);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->get(Net::MagicStateSyncPacket::mana), 100.0f);
    EXPECT_EQ(state->get(Net::MagicStateSyncPacket::max_mana), 100.0f);
    EXPECT_EQ(state->get(Net::MagicStateSyncPacket::equipped_level), 1) << "level without an equip";
    EXPECT_EQ(state->get(Net::MagicStateSyncPacket::flags), 0x40);
    EXPECT_EQ(magic.magic_circle(kCaster), 6);
    // Ids 1 to 27 are walked in full, so a spell granted by mistake fails as surely as one that is
    // missing.
    for (std::uint16_t spell = 1; spell <= 27; ++spell) {
        const bool development = spell == 1 || spell == 2 || spell == 4 || spell == 5 || spell == 6 || spell == 7 ||
                                 spell == 11 || spell == 12;
        EXPECT_EQ(magic.has_spell(kCaster, spell), development) << spell;
    }

    // Circle 9 reads back as 6, and a mana of NaN becomes 0 instead of spreading into later sums.
    magic.set_mana(kCaster, 9, std::numeric_limits<float>::quiet_NaN(), 50.0f);
    EXPECT_EQ((magic.build_state_sync_packet(kCaster, kT0)->get(Net::MagicStateSyncPacket::mana)), 0.0f);
    EXPECT_EQ(magic.magic_circle(kCaster), 6);
    // Mana is capped by the maximum given in the same call: 80 with a maximum of 50 is stored as
    // 50.
    magic.set_mana(kCaster, 3, 80.0f, 50.0f);
    EXPECT_EQ((magic.build_state_sync_packet(kCaster, kT0)->get(Net::MagicStateSyncPacket::mana)), 50.0f);

    // 0 and 28 lie just outside the ids 1 to 27. A refused grant must not create a record for the
    // actor either.
    EXPECT_FALSE(magic.set_spell_granted(kOther, 0, true));
    EXPECT_FALSE(magic.set_spell_granted(kOther, 28, true));
    EXPECT_FALSE(magic.has_actor(kOther));

    // A negative amount takes away: 10 - 5 leaves 5, and 65525 more makes 65530. Another 10 would
    // give 65540, more than 16 bits hold; it is refused whole and the stock stays at 65530. An id
    // other than the potion's is refused too.
    constexpr std::uint32_t potion = MagicReplication::kManaPotionId;
    EXPECT_TRUE(magic.grant_consumable(kCaster, potion, 10));
    EXPECT_TRUE(magic.grant_consumable(kCaster, potion, -5));
    EXPECT_EQ(magic.consumable_stock(kCaster), 5);
    EXPECT_TRUE(magic.grant_consumable(kCaster, potion, 65525));
    EXPECT_FALSE(magic.grant_consumable(kCaster, potion, 10));
    EXPECT_EQ(magic.consumable_stock(kCaster), 65530);
    EXPECT_FALSE(magic.grant_consumable(kCaster, potion + 1, 1));
}

TEST(MagicActor, EquipsAreStoredClampedOrDroppedWhole) {
    MagicReplication magic;
    magic.init(config(false, true));  // equips are kept with magic off too
    // For a refused packet the level is not looked at; for a stored one it is the level after
    // clamping.
    struct Case {
        const char* what;
        Net::SpellEquipPacket packet;
        bool stored;
        std::uint8_t level;
    };
    // The cases run in order on one actor. A refused packet does not use up its sequence: 2 is
    // refused four times and still accepted for the fire bolt. Levels are clamped, 7 to 3 and 0 to
    // 1, and spell 0 is stored as an empty equip with level 1, whatever level was sent.
    const Case cases[] = {
        {"fire ball at level 7", equip(1, 5, 7), true, 3}, {"same sequence again", equip(1, 2, 1), false, 0},
        {"flags 256", equip(2, 2, 1, 256), false, 0},      {"wrong hash", equip(2, 2, 1, 3, 1), false, 0},
        {"unknown spell", equip(2, 3, 1), false, 0},       {"spell 28", equip(2, 28, 1), false, 0},
        {"fire bolt at level 0", equip(2, 2, 0), true, 1}, {"nothing", equip(3, 0, 9), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the call, so a refused packet can be shown to leave the stored equip as it
        // was, byte for byte. Before the first case there is none.
        const auto before = magic.find_spell_equip_state(kCaster);
        const MagicResults results = magic.handle_spell_equip(kCaster, c.packet, kT0 + 7);
        const auto after = magic.find_spell_equip_state(kCaster);
        if (!c.stored) {
            EXPECT_TRUE(results.empty());
            EXPECT_EQ(before.has_value(), after.has_value());
            if (before) {
                EXPECT_EQ(before->bytes, after->bytes);
            }
            continue;
        }
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(after);
        EXPECT_EQ(results[0].audience, 1);
        // What is sent on and what is kept are the same bytes, so a player told later gets the
        // same equip as those told now.
        EXPECT_EQ(std::get<Net::SpellEquipPacket>(results[0].packet).bytes, after->bytes);
        EXPECT_EQ(after->get(Net::SpellEquipPacket::actor_id), kCaster);
        // The time is that of the call; equip() is not given one.
        EXPECT_EQ(after->get(Net::SpellEquipPacket::time_ms), kT0 + 7);
        EXPECT_EQ(after->get(Net::SpellEquipPacket::level), c.level);
        EXPECT_EQ(after->get(Net::SpellEquipPacket::extra), 0x5A) << "relayed as received";
    }
}

TEST(MagicActor, RemovalAndDimensionChangeEndProjectilesAndTheCast) {
    MagicReplication magic;
    magic.init(config(true, true));
    pose(magic, kCaster, kT0, 0.0f, 0.0f, 0.0f);
    magic.handle_spell_equip(kCaster, equip(1, 2, 1), kT0);
    // Shared by all casts in this test, since the sequence goes on rising from one cast to the
    // next and across the dimension change.
    std::uint32_t sequence = 0;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        // Casts begin at 0, 1000 and 2000 ms and are released 400 ms later. The start answers with
        // one packet, the release with two.
        const std::uint64_t at = kT0 + (id - 1) * 1000;
        pose(magic, kCaster, at, 0.0f, 0.0f, 0.0f);
        ASSERT_EQ(magic.handle_cast_request(kCaster, cast(id, ++sequence, 2, 2), at).size(), 1u);
        ASSERT_EQ(magic.handle_cast_request(kCaster, cast(id, ++sequence, 2, 5), at + 400).size(), 2u);
        // One update moves a projectile by at most 100 ms of flight, 180 units for this spell.
        // After three updates the first bolt is at most 540 units out and well inside its range,
        // and at the dimension change it is 2590 ms old, below its lifetime of 3500.
        magic.update(at + 700, nullptr, 0);
    }
    ASSERT_EQ(magic.projectile_count(), 3u);
    // A fourth cast is running when the caster moves on.
    const MagicResults fourth = magic.handle_cast_request(kCaster, cast(4, ++sequence, 2, 2), kT0 + 2960);
    ASSERT_EQ(fourth.size(), 1u);
    const auto& started = std::get<Net::SpellCastStatePacket>(fourth[0].packet);
    // The cast must really be running, or the dimension change below would have nothing to cancel
    // and give three results instead of four.
    ASSERT_EQ((started.get(Net::SpellCastStatePacket::status)), 1);

    MagicResults moved = magic.change_dimension(kCaster, 7, kT0 + 2990);
    // Three removals come first and the cancelled cast last; the indexes below depend on that
    // order.
    ASSERT_EQ(moved.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(moved[i].packet.index(), 4u);
        EXPECT_EQ(
            (std::get<Net::SpellProjectileRemovePacket>(moved[i].packet).get(Net::SpellProjectileRemovePacket::reason)),
            4);
    }
    const auto& cancel = std::get<Net::SpellCastStatePacket>(moved[3].packet);
    EXPECT_EQ(cancel.get(Net::SpellCastStatePacket::phase), 7);
    EXPECT_EQ(cancel.get(Net::SpellCastStatePacket::status), 4);
    EXPECT_EQ(magic.projectile_count(), 0u);
    EXPECT_EQ((magic.build_state_sync_packet(kCaster, kT0)->get(Net::MagicStateSyncPacket::active_cast_id)), 0u);
    // The dimension is changed in the stored pose at once, without waiting for the caster's next
    // pose.
    EXPECT_EQ(magic.find_actor_pose(kCaster)->dimension, 7u);
    EXPECT_TRUE(magic.find_spell_equip_state(kCaster)) << "the equip survives";

    // Removal: three more projectiles, three type 25 with reason 4, then the actor is unknown.
    for (std::uint32_t id = 5; id <= 7; ++id) {
        const std::uint64_t at = kT0 + 4000 + (id - 5) * 1000;
        // The pose names dimension 7, where the caster now is. No new equip is sent: the casts use
        // the one that survived the change.
        pose(magic, kCaster, at, 0.0f, 0.0f, 0.0f, 7);
        magic.handle_cast_request(kCaster, cast(id, ++sequence, 2, 2), at);
        magic.handle_cast_request(kCaster, cast(id, ++sequence, 2, 5), at + 400);
        magic.update(at + 700, nullptr, 0);
    }
    ASSERT_EQ(magic.projectile_count(), 3u);
    const MagicResults removed = magic.remove_actor(kCaster, kT0 + 7000);
    // No cast is running this time, so the removals are all there is.
    ASSERT_EQ(removed.size(), 3u);
    for (const MagicResult& r : removed) {
        EXPECT_EQ((std::get<Net::SpellProjectileRemovePacket>(r.packet).get(Net::SpellProjectileRemovePacket::reason)),
                  4);
    }
    EXPECT_FALSE(magic.has_actor(kCaster));
    EXPECT_EQ(magic.projectile_count(), 0u);
}

TEST(MagicActor, ProjectilesEndOnExpiryOrRangeAndMoveAtMostAStepOf100Ms) {
    // The release at kT0 + 500 is the moment of launch; flight and lifetime count from there.
    Launched bolt(2);  // fire bolt: 1800 units/s, range 5000, lifetime 3500
    ASSERT_NE(bolt.projectile, 0u);
    bolt.magic.update(kT0 + 750, nullptr, 0);  // 250 ms later: moved by 100 ms only
    const auto snapshot = bolt.magic.build_projectile_snapshot(kCaster, kT0 + 750);
    ASSERT_EQ(snapshot.size(), 1u);
    // 1800 units/s for 0.1 s is 180. Without the cap the 250 ms would have given 450.
    EXPECT_NEAR(snapshot[0].get(Net::SpellProjectilePacket::position_x), 180.0f, 0.01f);
    std::uint8_t reason = 0;
    // Each 50 ms step adds 90 units, so from 180 the range of 5000 is passed after about 54 steps,
    // near kT0 + 3450. The lifetime would end at kT0 + 4000, so range comes first. The loop's own
    // limit lies beyond both and only keeps a failure from running on.
    for (std::uint64_t t = kT0 + 800; t <= kT0 + 6000 && reason == 0; t += 50) {
        for (const MagicResult& r : bolt.magic.update(t, nullptr, 0)) {
            if (r.packet.index() == 4)
                reason =
                    std::get<Net::SpellProjectileRemovePacket>(r.packet).get(Net::SpellProjectileRemovePacket::reason);
        }
    }
    EXPECT_EQ(reason, 3) << "out of range before its lifetime ends";
}

// Actor and cast id are those of Launched, so a report built here matches its projectile unless a
// case changes a field.
Net::SpellProjectileInputPacket report(std::uint32_t sequence, std::uint32_t projectile, float x, float y, float z) {
    Net::SpellProjectileInputPacket p;
    p.set(Net::SpellProjectileInputPacket::actor_id, kCaster);
    p.set(Net::SpellProjectileInputPacket::sequence, sequence);
    p.set(Net::SpellProjectileInputPacket::projectile_id, projectile);
    p.set(Net::SpellProjectileInputPacket::cast_id, 1);
    p.set(Net::SpellProjectileInputPacket::impact_x, x);
    p.set(Net::SpellProjectileInputPacket::impact_y, y);
    p.set(Net::SpellProjectileInputPacket::impact_z, z);
    p.set(Net::SpellProjectileInputPacket::normal_z, 1.0f);  // normal (0, 0, 1)
    return p;
}

TEST(MagicActor, WorldImpactReportsAreTakenOnlyWhereTheFlightAllows) {
    Launched ice(7);  // ice bolt: 1700 units/s, range 5000
    ASSERT_NE(ice.projectile, 0u);
    const std::uint64_t at = kT0 + 600;
    // Five updates of 20 ms make 100 ms of flight, 1700 * 0.1 = 170 units. Each step is below the
    // 100 ms cap, so no distance is lost.
    for (std::uint64_t t = kT0 + 520; t <= at; t += 20) ice.magic.update(t, nullptr, 0);  // now near x = 170
    // Placed after the last update, so the bolt does not hit this player by itself and stays
    // available for the reports.
    pose(ice.magic, kOther, at, 200.0f, 0.0f, 0.0f);  // another player on the line ahead

    // The expected count is 0 for a refused report and 2 for an accepted one: the impact, then the
    // removal.
    struct Case {
        const char* what;
        Net::SpellProjectileInputPacket packet;
        std::size_t results;
    };
    // The order matters. Four refused reports must leave the projectile alive for the fifth to
    // succeed, and the sixth repeats the accepted point to show that a projectile can be ended
    // once only. The accepted point, x = 50, lies behind the bolt's present 170; 300 is refused
    // because the other player stands at 200.
    const Case cases[] = {
        {"3000 units beyond the range", report(1, ice.projectile, 8000.0f, 0.0f, 0.0f), 0},
        {"behind another player's capsule", report(2, ice.projectile, 300.0f, 0.0f, 0.0f), 0},
        {"naming another actor",
         [&] {
             auto p = report(3, ice.projectile, 50.0f, 0.0f, 0.0f);
             // The packet names kOther while the call below passes kCaster as the sender, so the
             // two disagree.
             p.set(Net::SpellProjectileInputPacket::actor_id, kOther);
             return p;
         }(),
         0},
        {"non-finite impact", report(4, ice.projectile, std::numeric_limits<float>::infinity(), 0.0f, 0.0f), 0},
        {"short of the other player", report(5, ice.projectile, 50.0f, 0.0f, 0.0f), 2},
        {"the projectile is gone", report(6, ice.projectile, 50.0f, 0.0f, 0.0f), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MagicResults results = ice.magic.handle_projectile_input(kCaster, c.packet, at);
        ASSERT_EQ(results.size(), c.results);
        if (c.results == 0) continue;
        // A reference into the results, which live until the end of this pass of the loop.
        const auto& impact = std::get<Net::SpellProjectileImpactPacket>(results[0].packet);
        EXPECT_EQ(impact.get(Net::SpellProjectileImpactPacket::impact_kind), 2);
        EXPECT_EQ(impact.get(Net::SpellProjectileImpactPacket::flags), 4);
        EXPECT_EQ(impact.get(Net::SpellProjectileImpactPacket::vector_z), 1.0f) << "the normal, normalised";
        // An accepted report ends the projectile in the same answer, with reason 1, apart from the
        // 3 for range and the 4 for a dimension change or a removed actor.
        EXPECT_EQ((std::get<Net::SpellProjectileRemovePacket>(results[1].packet)
                       .get(Net::SpellProjectileRemovePacket::reason)),
                  1);
    }
    EXPECT_EQ(ice.magic.projectile_count(), 0u);
}

}  // namespace
}  // namespace QELMP::Server
