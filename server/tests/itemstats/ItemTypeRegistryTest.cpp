// The item type registry as the manager builds it: lookups by code, alias and id, the records the
// build derives, which properties resources may change, and the all-or-nothing changes with their
// ownership and release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/WireId.h"
#include "protocol/items/ItemTypeRegistry.h"

namespace QELMP::Server {
namespace {

// Checks the item type registry from its build to the release of an owner: lookups, derived
// defaults and native records, which properties are open, and how a set of changes is accepted or
// refused. Tests that change something start from build(false) followed by enable_changes(), and
// use small helpers that turn property names into the numbers apply_change expects. An accepted
// change with an effect raises the revision by one, gives the item an owner and rebuilds its
// effective records. Several tests apply changes in sequence to one registry, so their expected
// revisions and values depend on the earlier calls.
ItemTypeRegistry enabled_registry() {
    ItemTypeRegistry registry = ItemTypeRegistry::build(false);
    registry.enable_changes();
    return registry;
}

// A missing code is recorded as a failure, but the test goes on with an empty entry instead of
// dereferencing null. The reference normally points into the registry, so the registry must
// outlive it.
const ItemTypeEntry& entry(const ItemTypeRegistry& registry, const char* code) {
    const ItemTypeEntry* found = registry.find_by_code(code);
    EXPECT_NE(found, nullptr) << code;
    // Static because it is returned by reference; a plain local would be gone by the time the
    // caller reads it.
    static const ItemTypeEntry none;
    return found ? *found : none;
}

// Property 0 is a real property, damage, so zero could not stand for an unknown name; the lookup
// result has to be unwrapped with value().
std::uint8_t property(const char* name) { return find_item_stat_property(name).value(); }

ItemStatChange set(const char* item, const char* name, double value) { return {item, property(name), value}; }
// An absent value drops the override, which differs from setting 0: zero is itself an override.
ItemStatChange removal(const char* item, const char* name) { return {item, property(name), std::nullopt}; }

TEST(ItemTypeRegistry, FindsEveryCodeAndAliasInAnyCaseUnderOneIdToo) {
    struct Group {
        std::vector<const char*> texts;  // the first in lower case
        const char* requirement;         // a requirement the item may carry, to find it by id
    };
    // The codes within a group must lead to the same entry object, which is why the test compares
    // pointers and not contents.
    const std::vector<Group> groups = {
        {{"itmw_1h_torch", "ItMw_1H_Torch", "ITMW_1H_TORCH"}, "requiredStrength"},
        {{"mercenary", "sld_armor", "Sld_Armor"}, "requiredStrength"},
        {{"light", "itar_rune_light", "ItAr_Rune_Light"}, "requiredMagicCircle"},
        {{"bow_long_01", "itrw_bow_long_01"}, "requiredDexterity"},
    };
    ItemTypeRegistry registry = enabled_registry();
    EXPECT_EQ(registry.size(), kItemTypeCount);
    for (const Group& group : groups) {
        const ItemTypeEntry* first = registry.find_by_code(group.texts[0]);
        ASSERT_NE(first, nullptr) << group.texts[0];
        for (const char* text : group.texts) EXPECT_EQ(registry.find_by_code(text), first) << text;
        // Without a requirement stats_by_id accepts any figures, and it accepts unknown ids as
        // well. Raising one requirement to 5 makes a refusal of 0 proof that the id found this
        // entry.
        const std::vector<ItemStatChange> requirement = {{group.texts[0], property(group.requirement), 5}};
        ASSERT_TRUE(registry.apply_change("demo", requirement, std::nullopt).ok) << group.texts[0];
        for (const char* text : group.texts) {
            // Ids are of the lower-case texts; refused figures show that the id reaches the entry.
            const std::string_view view(text);
            // An id taken from mixed-case text would match nothing and so be accepted, which would
            // fail the check below.
            if (std::any_of(view.begin(), view.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
            EXPECT_FALSE(registry.stats_by_id(wire_id(text), 0, 0, 0)) << text;
        }
    }
    EXPECT_EQ(registry.find_by_code("no_such_item"), nullptr);
    EXPECT_EQ(entry(registry, "mercenary").code, "sld_armor");
    EXPECT_EQ(entry(registry, "arrow").code, "itam_arrow");
}

TEST(ItemTypeRegistry, BuildDerivesArmorTrinketConsumableRuneAndDamageRecords) {
    const ItemTypeRegistry registry = ItemTypeRegistry::build(false);

    const ItemTypeEntry& royal = entry(registry, "royal_guard_armor");
    ASSERT_TRUE(royal.native_armor);
    EXPECT_EQ(royal.native_armor->armor_index, 25u);
    EXPECT_EQ(royal.native_armor->stats, (std::array<float, 12>{}));
    // A default of 0 is still a default: has() must be true for properties 1 to 12, apart from the
    // value being zero.
    for (std::size_t p = 1; p <= 12; ++p) EXPECT_TRUE(royal.defaults.has(p) && royal.defaults.values[p] == 0) << p;

    const ItemTypeEntry& mercenary = entry(registry, "mercenary");
    EXPECT_EQ(mercenary.defaults.values[1], 20);  // edge
    // Masking and comparing with kArmor itself demands every bit of that mask, where a plain
    // non-zero test would accept a part of it.
    EXPECT_EQ(mercenary.families & ItemFamily::kArmor, ItemFamily::kArmor);

    const ItemTypeEntry& piece = entry(registry, "grd_armor_bot_h_01");
    EXPECT_EQ(piece.native_defaults, piece.defaults);
    // No default at 24 here, while vlk_armor_m further down has 400 there, so armor entries do not
    // share one set of defaults.
    EXPECT_FALSE(piece.native_defaults.has(24));

    const ItemTypeEntry& ring = entry(registry, "itat_ring_magic_01");
    // Compared for equality, not masked, so membership in any further family would fail too.
    EXPECT_EQ(ring.families, ItemFamily::kEvery | ItemFamily::kTrinket);
    ASSERT_TRUE(ring.native_trinket);
    EXPECT_FALSE(ring.defaults.has(12));

    const ItemTypeEntry& apple = entry(registry, "itfo_apple");
    EXPECT_EQ(apple.defaults.values[21], 3);
    EXPECT_EQ(apple.defaults.values[22], 1);
    EXPECT_EQ(apple.defaults.values[28], 99);
    EXPECT_EQ(apple.native_defaults.values[21], 3);
    EXPECT_EQ(entry(registry, "vlk_armor_m").defaults.values[24], 400);

    const ItemTypeEntry& light = entry(registry, "light");
    ASSERT_NE(light.spell, nullptr);
    // The spell number must lead back to the same entry object, not to an equal copy.
    EXPECT_EQ(registry.spell_entry(1), &light);
    EXPECT_EQ(light.defaults.values[36], 5);                                 // mana cost
    EXPECT_EQ(light.defaults.values[39], 300);                               // duration
    // The build divides by 100 here: 5000 / 100 = 50.
    EXPECT_DOUBLE_EQ(entry(registry, "fire_bolt").defaults.values[38], 50);  // 5000 engine units

    const ItemTypeEntry& sword = entry(registry, "itmw_1h_sword_01");
    ASSERT_TRUE(sword.native_damage);
    EXPECT_EQ((*sword.native_damage)[0], 17.0f);
    EXPECT_FALSE(entry(registry, "itmw_1h_sword_02").native_damage) << "all kinds 0: no profile";
    EXPECT_TRUE(entry(registry, "itam_arrow").native_damage) << "ammunition always has one";
}

// Which property of which item a resource may change: before changes open, after, and for
// trinkets while their changes stay closed.
TEST(ItemTypeRegistry, WritabilityFollowsFamiliesNativeValuesSpellsAndTheEnabledSet) {
    struct Case {
        const char* item;
        const char* property;
        bool built_open;  // build(true): properties open, trinkets closed
        bool enabled;     // enable_changes()
    };
    // Neighbouring rows differ in one respect. Both swords are asked for damageEdge, but
    // itmw_1h_sword_02 has no native damage profile and stays closed. The ring's resistanceFire is
    // the row where the two columns part, while its bonusToughness stays closed even after
    // enable_changes(). Among spells, light takes castDuration but not castDamage, and fire_bolt
    // the reverse. The haste potion refuses health yet takes weight, so an item can be open in
    // part.
    const Case cases[] = {
        {"itmw_1h_sword_01", "damage", true, true},
        {"itmw_1h_sword_01", "damageEdge", true, true},
        {"itmw_1h_sword_02", "damageEdge", false, false},
        {"itmw_1h_sword_01", "criticalMultiplier", false, false},
        {"itmw_1h_sword_01", "superArmorDamage", false, false},
        {"itmw_1h_sword_01", "weight", true, true},
        {"grd_armor_bot_h_01", "weight", false, false},
        {"grd_armor_bot_h_01", "resistanceEdge", true, true},
        {"itat_ring_magic_01", "resistanceFire", false, true},
        {"itat_ring_magic_01", "bonusToughness", false, false},
        {"light", "castDuration", true, true},
        {"ice_block", "castDuration", true, true},
        {"fire_bolt", "castDuration", false, false},
        {"fire_bolt", "castDamage", true, true},
        {"light", "castDamage", false, false},
        {"sleep", "manaCost", false, false},
        {"itfo_apple", "periodicHealth", true, true},
        {"itfo_potion_haste_01", "health", false, false},
        {"itfo_potion_haste_01", "weight", true, true},
        {"bow_long_01", "projectileRange", true, true},
        {"mercenary", "projectileRange", false, false},
    };
    // Three registries are needed because openness belongs to the registry, not to the item type.
    // Each query below passes an entry taken from the registry it asks.
    const ItemTypeRegistry closed = ItemTypeRegistry::build(false);
    const ItemTypeRegistry built_open = ItemTypeRegistry::build(true);
    const ItemTypeRegistry enabled = enabled_registry();
    for (const Case& c : cases) {
        const std::uint8_t n = property(c.property);
        // With changes closed every row must be refused, including those that are open in both
        // other columns.
        EXPECT_FALSE(closed.describe_property(entry(closed, c.item), n)) << c.item << " " << c.property;
        EXPECT_EQ(built_open.describe_property(entry(built_open, c.item), n), c.built_open)
            << c.item << " " << c.property;
        EXPECT_EQ(enabled.describe_property(entry(enabled, c.item), n), c.enabled) << c.item << " " << c.property;
    }
}

TEST(ItemTypeRegistry, ChangesAreCheckedWholeAndTheFirstFailureChangesNothing) {
    struct Case {
        std::vector<ItemStatChange> changes;
        const char* error;  // empty: ok
        bool changes_something;
    };
    // Duplicates are found after names are resolved, so an alias beside the full code counts as
    // the same item, and even equal values are refused. Periodic effects are judged on the merged
    // outcome: periodicHealth 0 on the apple fails alone because its ticks remain, but passes with
    // periodicTicks 0 beside it. Limits depend on the property: mass refuses 0.001 while
    // projectileRange takes 0.01, maxStack and value refuse fractions, and alcohol accepts -100
    // but not -100.5. Removing an override that does not exist is accepted and changes nothing.
    const std::vector<Case> cases = {
        {{}, "", false},
        {{set("ITMW_1H_SWORD_01", "damage", 30), set("itmw_1h_sword_01", "weight", 2)}, "", true},
        {{set("itmw_1h_sword_01", "damage", 30), set("itmw_1h_sword_01", "damage", 30)},
         "duplicate-item-property",
         false},
        {{set("itmw_1h_sword_01", "damage", 30), set("1h_sword_01", "damage", 31)}, "duplicate-item-property", false},
        {{set("itmw_1h_sword_01", "mass", 0.001)}, "invalid-value", false},
        {{set("itmw_1h_sword_01", "mass", 0)}, "invalid-value", false},
        {{set("bow_long_01", "projectileRange", 0.01)}, "", true},
        {{set("itmw_1h_sword_01", "maxStack", 2.5)}, "invalid-value", false},
        {{set("itmw_1h_sword_01", "value", 12.5)}, "invalid-value", false},
        {{set("itmw_1h_sword_01", "damage", NAN)}, "invalid-value", false},
        {{set("itfo_potion_beer", "alcohol", -100)}, "", true},
        {{set("itfo_potion_beer", "alcohol", -100.5)}, "invalid-value", false},
        {{set("itfo_apple", "periodicHealth", 0)}, "inconsistent-periodic-effect", false},
        {{set("itfo_apple", "periodicHealth", 0), set("itfo_apple", "periodicTicks", 0)}, "", true},
        {{set("itfo_apple", "periodicMana", 2)}, "", true},
        {{set("itfo_cabbage", "periodicHealth", 5)}, "inconsistent-periodic-effect", false},
        {{set("no_such_item", "damage", 1)}, "unknown-item", false},
        {{set("itmw_1h_sword_01", "criticalMultiplier", 2)}, "unsupported-property", false},
        {{set("itmw_1h_sword_01", "damage", 3), set("no_such_item", "damage", 1)}, "unknown-item", false},
        {{removal("itmw_1h_sword_01", "damage")}, "", false},
    };
    for (const Case& c : cases) {
        // A fresh registry for each case keeps the expected revision at exactly 1 or 0, whatever
        // the earlier cases did.
        ItemTypeRegistry registry = enabled_registry();
        const ItemStats::Result result = registry.apply_change("demo", c.changes, std::nullopt);
        // The empty list is a case too, so changes[0] may be read only after this check.
        const std::string label = c.changes.empty() ? "empty"
                                                    : c.changes[0].item + "/" + std::to_string(c.changes[0].property);
        EXPECT_EQ(result.ok, std::string(c.error).empty()) << label;
        EXPECT_EQ(result.error, c.error) << label;
        EXPECT_EQ(result.changed.empty(), !c.changes_something) << label;
        // Success alone does not raise the revision: the empty list and the needless removal are
        // ok and still leave it at 0.
        EXPECT_EQ(result.revision, c.changes_something ? 1u : 0u) << label;
        EXPECT_EQ(registry.revision(), result.revision) << label;
        if (!c.changes_something) {
            // Neither a refused set nor one without effect may claim the item. The set with damage
            // 3 followed by an unknown item checks that the good first change leaves no trace.
            EXPECT_EQ(entry(registry, "itmw_1h_sword_01").owner, "") << label;
        }
    }
}

// The revision runs through the whole test: 1 for a's damage, 2 for its removal, 3 for b's weight,
// 4 for c's three items and 5 for c's release. Adding an effective change in between shifts the
// later numbers.
TEST(ItemTypeRegistry, OwnershipHoldsUntilTheLastOverrideGoesOrTheOwnerIsReleased) {
    ItemTypeRegistry registry = enabled_registry();
    const std::vector<ItemStatChange> damage = {set("itmw_1h_sword_01", "damage", 25)};
    const std::vector<ItemStatChange> weight = {set("itmw_1h_sword_01", "weight", 3)};
    ASSERT_TRUE(registry.apply_change("a", damage, std::nullopt).ok);
    const ItemStats::Result again = registry.apply_change("a", damage, std::nullopt);
    EXPECT_TRUE(again.ok && again.changed.empty() && again.revision == 1) << "the value it already has";
    // Ownership covers the whole item: a has set damage only, yet b may not set weight.
    EXPECT_EQ(registry.apply_change("b", weight, std::nullopt).error, "owned-by-another-resource");
    // The third argument is the revision the caller believes is current. Passing 7 while it is 1
    // is refused, although a owns the item.
    EXPECT_EQ(registry.apply_change("a", weight, 7).error, "stale-revision");
    EXPECT_EQ(registry.apply_change("", weight, std::nullopt).error, "resource-owner-required");
    const std::vector<ItemStatChange> reset = {removal("itmw_1h_sword_01", "damage")};
    // Here the expected revision 1 matches. The removal takes away the item's last override, so it
    // counts as a change and also clears the owner, which lets b in below.
    const ItemStats::Result freed = registry.apply_change("a", reset, 1);
    ASSERT_TRUE(freed.ok);
    EXPECT_EQ(freed.revision, 2u);
    EXPECT_EQ(entry(registry, "itmw_1h_sword_01").owner, "");
    EXPECT_EQ(entry(registry, "itmw_1h_sword_01").revision, 2u);
    ASSERT_TRUE(registry.apply_change("b", weight, std::nullopt).ok);

    const std::vector<ItemStatChange> three = {set("itfo_apple", "weight", 1), set("mercenary", "resistanceEdge", 40),
                                               set("light", "manaCost", 7)};
    ASSERT_TRUE(registry.apply_change("c", three, std::nullopt).ok);
    // Armor stats are indexed one below the property number: the mercenary's default 20 sits at
    // property 1 and in stats[0], which the override turns into 40.
    EXPECT_EQ(entry(registry, "mercenary").effective_armor->stats[0], 40.0f);
    const ItemStats::Result released = registry.release_owner("c");
    // Three items are reset in one step, so the revision goes from 4 to 5, not to 7.
    EXPECT_EQ(released.revision, 5u);
    ASSERT_EQ(released.changed.size(), 3u);
    EXPECT_TRUE(std::is_sorted(released.changed.begin(), released.changed.end()));
    // Releasing the owner must rebuild the effective record as well, bringing back the default 20
    // and not leaving the overridden 40.
    EXPECT_EQ(entry(registry, "mercenary").effective_armor->stats[0], 20.0f);
    EXPECT_EQ(entry(registry, "mercenary").owner, "");
    // The owner has nothing left, so a second release reports no items and must not raise the
    // revision.
    EXPECT_TRUE(registry.release_owner("c").changed.empty());
    EXPECT_EQ(registry.revision(), 5u);
}

TEST(ItemTypeRegistry, EffectiveRecordsFollowTheOverrides) {
    ItemTypeRegistry registry = enabled_registry();
    const std::vector<ItemStatChange> arrow = {set("itam_arrow", "damage", 30), set("itam_arrow", "damageFire", 0)};
    ASSERT_TRUE(registry.apply_change("demo", arrow, std::nullopt).ok);
    // For the arrow, damage lands in the third slot of the profile; for the sword below it lands
    // in the first. The slot depends on the item, not on the property alone.
    EXPECT_EQ(entry(registry, "itam_arrow").effective_damage, (DamageProfile{0, 0, 30, 0, 0, 0, 0}));

    const std::vector<ItemStatChange> sword = {set("itmw_1h_sword_01", "damage", 34)};
    ASSERT_TRUE(registry.apply_change("demo", sword, std::nullopt).ok);
    EXPECT_FALSE(entry(registry, "itmw_1h_sword_01").effective_damage) << "damage alone makes no profile";
    // The earlier override of 34 is still in force, so adding damageBlunt 5 gives a profile with
    // both, 34 and 5. This step relies on the one before it.
    const std::vector<ItemStatChange> edge = {set("itmw_1h_sword_01", "damageBlunt", 5)};
    ASSERT_TRUE(registry.apply_change("demo", edge, std::nullopt).ok);
    EXPECT_EQ(entry(registry, "itmw_1h_sword_01").effective_damage, (DamageProfile{34, 5, 0, 0, 0, 0, 0}));

    const std::vector<ItemStatChange> apple = {set("itfo_apple", "periodicTicks", 5),
                                               set("itfo_apple", "periodicManaTicks", 2)};
    ASSERT_TRUE(registry.apply_change("demo", apple, std::nullopt).ok);
    // Looked up after the change, so the record read is the one that carries the overrides.
    const ConsumableRecord* record = registry.find_by_id(wire_id("itfo_apple"));
    ASSERT_NE(record, nullptr);
    // The total is 5, not the sum 5 + 2 = 7: health and mana ticks run within the same count.
    EXPECT_EQ(record->tick_count, 5);
    EXPECT_EQ(record->health_ticks, 5);
    EXPECT_EQ(record->mana_ticks, 2);
    // This lookup by id covers consumables, so an item the registry knows well still gives null
    // here.
    EXPECT_EQ(registry.find_by_id(wire_id("itmw_1h_sword_01")), nullptr);
}

TEST(ItemTypeRegistry, RequirementOverridesRefuseFiguresBelowThem) {
    ItemTypeRegistry registry = enabled_registry();
    const std::uint32_t sword = wire_id("itmw_1h_sword_01");
    // NaN and the infinities pass because there is no requirement to compare them with.
    EXPECT_TRUE(registry.stats_by_id(sword, INFINITY, NAN, -INFINITY)) << "no requirement: anything passes";
    const std::vector<ItemStatChange> strength = {set("itmw_1h_sword_01", "requiredStrength", 30)};
    ASSERT_TRUE(registry.apply_change("demo", strength, std::nullopt).ok);
    EXPECT_FALSE(registry.stats_by_id(sword, 29.5f, 0, 0));
    EXPECT_TRUE(registry.stats_by_id(sword, 30, 0, 0));
    // NaN must be refused once a requirement exists. A check written as figure < 30 is false for
    // NaN and would let it through, so keep the comparison in a form that NaN fails.
    EXPECT_FALSE(registry.stats_by_id(sword, NAN, 0, 0));
    // An id that matches no entry carries no requirement, so even zeros pass.
    EXPECT_TRUE(registry.stats_by_id(wire_id("no_such_item"), 0, 0, 0));
}

}  // namespace
}  // namespace QELMP::Server
