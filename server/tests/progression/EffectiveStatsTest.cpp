// Effective progression of one session: base values plus the bonus of the worn armor, clamped to
// the stat's limits, and what follows from them (health, combat figures, defences, talents).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/data/AppearanceTables.h"
#include "protocol/data/ProgressionTables.h"
#include "protocol/items/ArmorStats.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/players/Progression.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {
namespace {

// Reads one float straight from the packet, four little-endian bytes per stat, so stat 20 lies 80
// bytes into the block. No presence bit is looked at. In an effective snapshot this block holds
// the value after bonus and clamping.
float block_a(const Net::ProgressionSnapshotPacket& packet, std::size_t stat) {
    return Net::load_le<float>(packet.data() + kProgressionStatsOffset + 4 * stat);
}
// This block stays without the bonus: a base of 5 in guard armor reads 5 here and 15 through
// block_a.
float block_b(const Net::ProgressionSnapshotPacket& packet, std::size_t stat) {
    return Net::load_le<float>(packet.data() + kProgressionBaseStatsOffset + 4 * stat);
}

// A player as admission leaves it, wearing `armor`.
PlayerSession player_in(const std::string& armor) {
    PlayerSession session;
    session.player_id = 7;
    session.armor_code = armor;
    session.health = 100.0f;
    Net::ProgressionSnapshotPacket& snapshot = session.state_images.progression;
    set_stat(snapshot, kStatHealth, 100.0f);
    set_stat(snapshot, kStatMaxHealth, 100.0f);
    set_stat(snapshot, kStatDamageMultiplier, 1.0f);
    // Makes the defence stats present with base 0. An absent stat gets no armor bonus, so without
    // this step guard armor would not read as edge 0 + 10.
    fill_item_stats_defaults(snapshot, {}, nullptr);
    session.state_images.has_progression = true;
    return session;
}

TEST(ProgressionTables, CountsAndTellingRows) {
    EXPECT_EQ(progression_stat_table().size(), 59u);
    EXPECT_EQ(guild_table().size(), 14u);
    EXPECT_EQ(armor_stats_table().size(), 19u);
    EXPECT_EQ(character_skin_table().size(), 32u);
    for (std::size_t i = 0; i < progression_stat_table().size(); ++i) EXPECT_EQ(progression_stat_table()[i].index, i);

    const ProgressionStatRow* health = find_progression_stat("health");
    ASSERT_NE(health, nullptr);
    EXPECT_EQ(health->attribute_set, U"AttributeSet_Health");
    EXPECT_EQ(health->notifier, U"OnRep_Health");
    EXPECT_EQ(health->previous_value, U"OldHealth");
    EXPECT_TRUE(find_progression_stat("toughness_b")->notifier.empty());
    EXPECT_EQ(find_progression_stat("max_health")->min, 1.0f);
    EXPECT_EQ(find_progression_stat("magician_level")->max, 6.0f);
    EXPECT_EQ(find_progression_stat("experience")->max, 1000000000.0f);
    EXPECT_EQ(find_progression_stat("HEALTH"), nullptr);
    EXPECT_EQ(find_guild("guru"), 13);
    EXPECT_FALSE(find_guild("king").has_value());
    EXPECT_EQ(find_armor_stats("dread_robe")->stats[7], 50.0f);  // max_mana
    EXPECT_EQ(find_armor_stats("Guard"), nullptr);
}

// Follows one bonus through two sources: base 5 plus guard's 10 is 15, first without a registry
// and then with an unchanged one. The override of 30 replaces the 10 instead of adding to it,
// which gives 35 and not 45.
TEST(EffectiveStats, ArmorBonusComesFromTheBuiltInTableOrTheRegistry) {
    PlayerSession session = player_in("guard");
    set_stat(session.state_images.progression, kStatResistanceEdge, 5.0f);
    const Net::ProgressionSnapshotPacket without = effective_progression_snapshot(session);
    EXPECT_EQ(block_a(without, kStatResistanceEdge), 15.0f);
    EXPECT_EQ(block_b(without, kStatResistanceEdge), 5.0f);

    // The registry's effective armor record, here unchanged, lends the same; an override there
    // replaces it.
    ItemTypeRegistry registry = ItemTypeRegistry::build(true);
    session.item_types = &registry;
    EXPECT_EQ(block_a(effective_progression_snapshot(session), kStatResistanceEdge), 15.0f);
    const std::vector<ItemStatChange> change = {{"guard", 1, 30.0}};
    ASSERT_TRUE(registry.apply_change("demo", change, std::nullopt).ok);
    const Net::ProgressionSnapshotPacket with = effective_progression_snapshot(session);
    EXPECT_EQ(block_a(with, kStatResistanceEdge), 35.0f);
    EXPECT_EQ(block_b(with, kStatResistanceEdge), 5.0f);
}

// The values are kept between reads; each read still sees the latest of every input.
TEST(EffectiveStats, RepeatedReadsFollowEachChangedInput) {
    ItemTypeRegistry registry = ItemTypeRegistry::build(true);
    PlayerSession session = player_in("guard");  // edge +10
    session.item_types = &registry;
    // Reads anew on each call, so every check after a change goes through whatever the session
    // kept from the read before.
    const auto edge = [&] { return effective_stat_values(session)[kStatResistanceEdge]; };
    ASSERT_EQ(edge(), 10.0f);
    ASSERT_EQ(edge(), 10.0f);

    set_stat(session.state_images.progression, kStatResistanceEdge, 5.0f);
    EXPECT_EQ(edge(), 15.0f) << "a base value";
    session.armor_code = "high_water_robe";  // edge +50
    EXPECT_EQ(edge(), 55.0f) << "the armor";
    session.armor_code = "guard";
    EXPECT_EQ(edge(), 15.0f);
    const std::vector<ItemStatChange> change = {{"guard", 1, 30.0}};
    ASSERT_TRUE(registry.apply_change("demo", change, std::nullopt).ok);
    EXPECT_EQ(edge(), 35.0f) << "the item type stats";
    EXPECT_EQ(effective_stats(session)[0], 35.0f) << "the defences read the same values";
    EXPECT_EQ(session.stat_value(kStatResistanceEdge, 0.0f), 35.0f);
    // Releasing the owner drops its override, so guard lends its built-in 10 again: 5 + 10.
    ASSERT_TRUE(registry.release_owner("demo").ok);
    EXPECT_EQ(edge(), 15.0f);

    // Another session reads its own values, also from where this one was.
    PlayerSession other = player_in("high_water_robe");
    // This session is given no registry and gets the robe's 50 from the built-in table. Reading it
    // must not disturb what the first session reads next.
    EXPECT_EQ(effective_stat_values(other)[kStatResistanceEdge], 50.0f);
    EXPECT_EQ(edge(), 15.0f);
    // Assignment puts different contents at the same address, so values kept by address alone
    // would still give 15. The new player has base 0 plus 50 from the robe.
    session = player_in("high_water_robe");
    EXPECT_EQ(edge(), 50.0f) << "a new session at the same place";
}

TEST(EffectiveStats, PresentStatsAreClampedAndAbsentOnesPassUnchanged) {
    PlayerSession session = player_in("high_water_robe");  // edge +50, fire +40
    Net::ProgressionSnapshotPacket& stored = session.state_images.progression;
    // With the robe's bonus this would be 100040, which the stat's limit cuts to 100000.
    set_stat(stored, kStatResistanceEdge, 99990.0f);
    // Not a number fails every ordered comparison, so a plain check against minimum and maximum
    // can let it through; the effective value must still be the minimum, 1.
    set_stat(stored, kStatMaxHealth, std::numeric_limits<float>::quiet_NaN());
    // A value without its presence bit: kept as stored, no bonus.
    Net::store_le<float>(stored.data() + kProgressionStatsOffset + 4 * kStatStrength, -3.0f);

    const StatValues values = effective_stat_values(session);
    EXPECT_EQ(values[kStatResistanceEdge], 100000.0f);
    EXPECT_EQ(values[8], 40.0f);              // fire, base 0
    EXPECT_EQ(values[kStatMaxHealth], 1.0f);  // not finite: the minimum
    EXPECT_EQ(values[kStatStrength], -3.0f);
    // The stored snapshot shows the base values in both blocks, unclamped and with the
    // not-a-number value intact: the effective read above must not have written its results back
    // into the session.
    const Net::ProgressionSnapshotPacket base = stored_progression_snapshot(session);
    EXPECT_EQ(block_a(base, kStatResistanceEdge), 99990.0f);
    EXPECT_TRUE(std::isnan(block_b(base, kStatMaxHealth)));

    const auto defences = effective_stats(session);  // edge, blunt, point, fire, wind, ice, energy
    EXPECT_EQ(defences[0], 100000.0f);
    EXPECT_EQ(defences[2], 10.0f);
    EXPECT_EQ(defences[3], 40.0f);
    EXPECT_EQ(defences[6], 25.0f);
}

// One lowered maximum has to reach every copy of health: the progression stat, the session, the
// life state packet and the combat figures. No armor is worn, so no bonus enters the sums: health
// starts at 100 and is cut to 40.
TEST(EffectiveStats, LoweringMaxHealthLowersHealthEverywhere) {
    PlayerSession session = player_in("");
    set_stat(session.state_images.progression, kStatMaxHealth, 40.0f);
    apply_equipped_stats(session);
    EXPECT_EQ(stat_at(session.state_images.progression, kStatHealth), 40.0f);
    EXPECT_EQ(session.health, 40.0f);
    EXPECT_EQ(session.state_images.life_state.get(Net::PlayerLifeStatePacket::health), 40.0f);
    EXPECT_TRUE(session.combat_figures.valid);
    EXPECT_EQ(session.combat_figures.health, 40.0f);
    EXPECT_EQ(session.combat_figures.max_health, 40.0f);
    EXPECT_EQ(player_health_pair(session), std::make_pair(40.0f, 40.0f));

    // Stat 20 was itself lowered to 40 above, so the fallback gives 40 and not the 100 the player
    // began with.
    session.health = std::numeric_limits<float>::infinity();
    EXPECT_EQ(player_health_pair(session), std::make_pair(40.0f, 40.0f));  // falls back on stat 20
}

// The pose refresh reads everything in one look; it must see what the single reads see, also
// where they fall back differently (no snapshot, a stat that is not a number, an absent one).
TEST(EffectiveStats, PoseFiguresMatchTheSingleReads) {
    const auto check = [](const PlayerSession& session, const char* name) {
        const auto expected_health = player_health_pair(session);
        const auto expected_defences = effective_stats(session);
        const StatValues expected_values = effective_stat_values(session);
        const PoseFigures figures = pose_figures(session);
        EXPECT_EQ(figures.health, expected_health) << name;
        EXPECT_EQ(figures.defences, expected_defences) << name;
        for (std::size_t stat = 0; stat < kProgressionStatCount; ++stat) {
            // A value that is not a number is unequal even to itself, so two of them have to be
            // counted as the same here.
            const bool same = figures.values[stat] == expected_values[stat] ||
                              (std::isnan(figures.values[stat]) && std::isnan(expected_values[stat]));
            EXPECT_TRUE(same) << name << " stat " << stat;
        }
    };
    PlayerSession guard = player_in("guard");
    check(guard, "armor bonus");
    guard.combat_figures.valid = true;
    guard.combat_figures.resistance_blunt = 3.0f;
    set_stat(guard.state_images.progression, kStatResistanceEdge, std::numeric_limits<float>::quiet_NaN());
    set_stat(guard.state_images.progression, kStatMaxHealth, std::numeric_limits<float>::quiet_NaN());
    guard.health = std::numeric_limits<float>::infinity();
    check(guard, "values that are not numbers");
    PlayerSession bare = player_in("high_water_robe");
    // Only the flag is cleared. The stat values remain in the packet, where a read that did not
    // look at the flag would still find them.
    bare.state_images.has_progression = false;
    bare.combat_figures.valid = true;
    bare.combat_figures.resistance_edge = 4.0f;
    check(bare, "no snapshot");
    PlayerSession absent;
    absent.armor_code = "guard";
    absent.health = 20.0f;
    check(absent, "no stat present");
}

// The pose refresh of a player whose inputs did not change reads what the last read worked out;
// after each change it must read what a first read of the changed player reads.
TEST(EffectiveStats, PoseFiguresFollowEachChangeAfterAnEarlierRead) {
    ItemTypeRegistry registry = ItemTypeRegistry::build(true);
    PlayerSession session = player_in("guard");
    session.item_types = &registry;
    // Compares a read that may use kept values with one made after the cache is emptied, when
    // everything has to be worked out again. Health and defences are copied out before that; the
    // other stat values are not compared here.
    const auto expect_fresh = [&](const char* change) {
        const PoseFigures warm = pose_figures(session);
        const std::pair<float, float> health = warm.health;
        const std::array<float, 7> defences = warm.defences;
        session.effective_stats_cache = {};
        const PoseFigures fresh = pose_figures(session);
        EXPECT_EQ(health, fresh.health) << change;
        EXPECT_EQ(defences, fresh.defences) << change;
    };
    const std::vector<ItemStatChange> robe_change = {{"high_water_robe", 1, 30.0}};
    // Run in order on one session, with their effects adding up. The armor change has to come
    // before the item type change, which alters the robe and would not show while guard is worn.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"max health", [&] { set_stat(session.state_images.progression, kStatMaxHealth, 60.0f); }},
        {"a defence", [&] { set_stat(session.state_images.progression, kStatResistanceEdge, 5.0f); }},
        {"fire, once absent", [&] { set_stat(session.state_images.progression, 8, 7.0f); }},
        {"the armor", [&] { session.armor_code = "high_water_robe"; }},
        {"the item type stats", [&] { ASSERT_TRUE(registry.apply_change("demo", robe_change, std::nullopt).ok); }},
        {"the combat figures",
         [&] {
             session.combat_figures.valid = true;
             session.combat_figures.resistance_blunt = 3.0f;
         }},
        {"health", [&] { session.health = 20.0f; }},
        {"no snapshot any more", [&] { session.state_images.has_progression = false; }},
        {"a snapshot again", [&] { session.state_images.has_progression = true; }},
    };
    for (const auto& [name, change] : changes) {
        (void)pose_figures(session);
        // The read above has filled the kept values, so this change is what must make them out of
        // date.
        change();
        expect_fresh(name);
    }
    EXPECT_EQ(pose_figures(session).health, std::make_pair(20.0f, 60.0f));
    EXPECT_EQ(pose_figures(session).defences[0], 5.0f + 30.0f);  // the base and the robe's changed bonus
}

// The record lends bonuses, not base values: strength becomes present with base 0 although the
// record holds 4, while dexterity and mana, which it does not set, stay absent.
TEST(EffectiveStats, ItemStatsDefaultsAddTheStatsAProfileLends) {
    Net::ProgressionSnapshotPacket snapshot;
    set_stat(snapshot, kStatHealth, 500.0f);
    ItemStatsRecord record;
    // The record counts its stats in an order of its own: 8 is maximum health here, while 8 among
    // the progression stats is fire.
    record.stats[9] = 4.0f;   // strength
    record.stats[8] = 50.0f;  // max_health
    fill_item_stats_defaults(snapshot, {}, &record);
    EXPECT_TRUE(stat_present(snapshot, kStatStrength));
    EXPECT_EQ(stat_at(snapshot, kStatStrength), 0.0f);
    EXPECT_FALSE(stat_present(snapshot, kStatDexterity));
    EXPECT_EQ(stat_at(snapshot, kStatMaxHealth), 100.0f);  // the stored maximum is not raised
    // The 500 is cut to 150: the maximum of 100 plus the record's 50, which the stored maximum
    // does not include.
    EXPECT_EQ(stat_at(snapshot, kStatHealth), 150.0f);     // clamped to maximum plus bonus
    EXPECT_FALSE(stat_present(snapshot, kStatMana));
}

// Flags 13 to 21 form three groups of three: odd kinds from 13, even kinds from 16, kind 0 from
// 19. The level is added to the group's first flag, so kind 5 with level 2 gives 13 + 2 = 15. Kind
// 7 and level 3 lie outside and change nothing.
TEST(EffectiveStats, WeaponTalentFlagsHoldOneLevelPerKind) {
    struct Case {
        std::uint8_t kind;
        std::uint8_t level;
        std::size_t expected_flag;  // 71: none changes
    };
    const Case cases[] = {{0, 0, 19}, {0, 2, 21}, {1, 1, 14}, {5, 2, 15},
                          {4, 0, 16}, {6, 1, 17}, {7, 0, 71}, {2, 3, 71}};
    for (const Case& c : cases) {
        // Every flag of the first word starts set, so the clearing of the group's other two levels
        // becomes visible, as does a stray clearing among the neighbouring groups.
        SkillSet flags{~std::uint64_t{0}, 0};
        set_weapon_talent_flags(flags, c.kind, c.level);
        for (std::size_t flag = 13; flag <= 21; ++flag) {
            const bool set = ((flags[0] >> flag) & 1u) != 0;
            // Kind 7 also lands on 13 by this rule; the comparison with 71 in the next line keeps
            // it from counting as a group.
            const std::size_t first = c.kind == 0 ? 19 : (c.kind % 2 == 1 ? 13 : 16);
            const bool of_kind = c.expected_flag != 71 && flag >= first && flag < first + 3;
            EXPECT_EQ(set, !of_kind || flag == c.expected_flag)
                << int(c.kind) << "/" << int(c.level) << " flag " << flag;
        }
    }
    const Net::ProgressionSnapshotPacket npc = init_progression_snapshot_packet(0x80000001u, 3, 1);
    // The middle flag of each group, which stands for level 1: 13 + 1, 16 + 1 and 19 + 1.
    EXPECT_EQ(talent_flags(npc)[0], (std::uint64_t{1} << 14) | (std::uint64_t{1} << 17) | (std::uint64_t{1} << 20));
    EXPECT_EQ(npc.get(Net::ProgressionSnapshotPacket::catalog), 6);
    EXPECT_EQ(npc.get(Net::ProgressionSnapshotPacket::revision), 3u);
}

}  // namespace
}  // namespace QELMP::Server
