/*
 * Checks the item, weapon, ammunition, spell and skill tables and the lookups that join them by
 * code, wire id and class name. A wire id is a hash of a code, and the weapon and ownership
 * lookups start from it. Item lookups also consult a custom item lookup installed through a
 * process-wide setter, and an active custom item wins over a built-in row. That setter is the one
 * piece of shared state here, so the test that uses it must clear it again before its fake goes
 * away.
 */
#include "core/foundation/WireId.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/data/ItemTables.h"
#include "protocol/sessions/PlayerSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

using namespace QELMP::Server;

namespace {

// Cuts each 32-bit character down to a char, which keeps the text intact only for ASCII. That is
// enough for the class names and asset paths compared here.
std::string narrow(std::u32string_view text) { return std::string(text.begin(), text.end()); }

// One custom key item that can be switched off, as the custom key registry keeps them.
class FakeCustomItems : public CustomItemLookup {
public:
    // Keeps its own copy of the row, so later changes to the caller's item have no effect.
    explicit FakeCustomItems(ItemRow item) : item_(item) {}
    // Returns a copy of the row, or nothing while the item is switched off or the id differs. The
    // flag is read on each call, so a change takes effect at the next lookup.
    std::optional<ItemRow> active_item_by_wire_id(std::uint32_t id) const override {
        return active && item_.wire_id == id ? std::optional(item_) : std::nullopt;
    }
    std::optional<ItemRow> active_item_by_code(std::string_view code) const override {
        return active && item_.code == code ? std::optional(item_) : std::nullopt;
    }
    // Public so that a test can switch the item off while the lookup stays installed.
    bool active = true;

private:
    ItemRow item_;
};

// Installs a lookup for the length of a scope. Only its address is handed over, so the lookup must
// outlive this object: declare the lookup first and this second, since locals are destroyed in
// reverse order.
class InstalledCustomItems {
public:
    explicit InstalledCustomItems(const CustomItemLookup& lookup) { set_custom_item_lookup(&lookup); }
    // Clears the setting even when a failed assertion leaves the test early, so later tests don't
    // reach a destroyed lookup. It sets null and doesn't restore an earlier lookup, so these
    // objects must not be nested.
    ~InstalledCustomItems() { set_custom_item_lookup(nullptr); }
};

}  // namespace

TEST(GameTables, TablesHoldTheirRowCounts) {
    struct Case {
        const char* table;
        // Read from the table when the case list is built, then compared with the fixed count
        // beside it. Adding or removing a table row means changing that count too.
        std::size_t rows;
        std::size_t expected;
    } cases[] = {
        {"builtin items", builtin_item_table().size(), 681},
        {"melee weapons", melee_weapon_table().size(), 103},
        {"ranged weapons", ranged_weapon_table().size(), 26},
        {"ammunition", ammo_table().size(), 2},
        {"spell codes", spell_code_table().size(), 27},
        {"skill names", skill_name_table().size(), 71},
        {"armors", armor_table().size(), 26},
        {"engine classes", engine_class_name_table().size(), 915},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rows, c.expected) << c.table;
}

// Zero is kept free because id 0 means no item: the item and weapon lookups below find nothing for
// it. A text whose hash is 0 therefore gets 1, as the fourth case shows.
TEST(GameTables, WireIdIsFnv1aOfTheBytesWithZeroMovedToOne) {
    struct Case {
        std::string_view text;
        std::uint32_t id;
    } cases[] = {
        {"itmw_1h_torch", 3313398565u},
        {"arrow", 0x84542686u},
        {"itat_amulet_ulu_talisman", 0x1aa493dfu},
        {"akhnp9x", 1u},                              // its hash is 0
        {"ItMw_1H_Torch", wire_id("ItMw_1H_Torch")},  // no case folding
    };
    for (const Case& c : cases) EXPECT_EQ(wire_id(c.text), c.id) << c.text;
    // Two spellings of one code give different ids, so a caller must hash the code exactly as the
    // table spells it.
    EXPECT_NE(wire_id("ItMw_1H_Torch"), wire_id("itmw_1h_torch"));

    // Goes the other way, from an id in the case list back to the row whose code produced it.
    const auto amulet = find_item_by_wire_id(0x1aa493dfu);
    ASSERT_TRUE(amulet);
    EXPECT_EQ(amulet->code, "itat_amulet_ulu_talisman");
    EXPECT_EQ(narrow(amulet->class_name), "ItAt_Amulet_Ulu_Talisman");
}

TEST(GameTables, BuiltinRowsAppleFirstThenByteOrderWithDistinctIds) {
    const auto rows = builtin_item_table();
    EXPECT_EQ(rows[0].short_code, "apple");
    EXPECT_EQ(rows[0].code, "itfo_apple");
    // The sort check starts at the second row because apple stands first out of order. Codes
    // compare byte by byte, so digits come before lowercase letters.
    EXPECT_TRUE(std::is_sorted(rows.begin() + 1, rows.end(),
                               [](const ItemRow& a, const ItemRow& b) { return a.code < b.code; }));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // After the first row the short code and the full code are the same; only apple has a
        // separate short form.
        EXPECT_EQ(rows[i].short_code, rows[i].code) << rows[i].code;
        EXPECT_NE(rows[i].code, rows[i - 1].code);
    }
    // Sorting brings equal ids next to each other, so one pass over neighbours finds a duplicate.
    // Two different codes can hash to the same id, and a lookup by id could then return only one
    // of the rows.
    std::vector<std::uint32_t> ids;
    for (const ItemRow& row : rows) ids.push_back(row.wire_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "two rows share a wire id";
}

// The usual form is a folder, then BP_, the class name and _World, repeated after the dot with _C
// added. The folder can't be derived from the code's prefix: three of these codes start with itfo_
// but lie under Food, Herb and Magic/FireRain.
TEST(GameTables, AssetPathsFollowTheFolderRuleAndItsSpellings) {
    struct Case {
        std::string_view code;
        std::string_view path;
    } cases[] = {
        {"itfo_apple", "/Game/Items/Food/BP_ItFo_Apple_World.BP_ItFo_Apple_World_C"},
        {"itar_rune_fireball", "/Game/Items/Rune/BP_ItAr_Rune_Fireball_World.BP_ItAr_Rune_Fireball_World_C"},
        {"itfo_plants_trollbane", "/Game/Items/Herb/BP_ItFo_Plants_TrollBane_World.BP_ItFo_Plants_TrollBane_World_C"},
        {"itfo_potion_strongbeer_magic_ee", "/Game/Items/Magic/FireRain/BP_ItFo_Potion_Strongbeer_Magic_EE_World."
                                            "BP_ItFo_Potion_Strongbeer_Magic_EE_World_C"},
    };
    for (const Case& c : cases) {
        const auto item = find_item_by_code(c.code);
        ASSERT_TRUE(item) << c.code;
        EXPECT_EQ(narrow(item->asset_path), c.path) << c.code;
    }
    // A mesh path can't be built from the weapon's code: bow_long_11 uses the mesh numbered 10,
    // while its visual class carries its own number 11.
    const RangedWeaponRow* bow = find_ranged_weapon("bow_long_11");
    ASSERT_TRUE(bow);
    EXPECT_EQ(narrow(bow->skeletal_mesh_path),
              "/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_10.SK_ItRw_Bow_Long_10");
    EXPECT_EQ(narrow(bow->visual_class_path),
              "/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_11_Visual.BP_ItRw_Bow_Long_11_Visual_C");
}

TEST(GameTables, ItemLookupsByCodeAndClassName) {
    // Codes: short and full code both find the first row; exact and case-sensitive.
    EXPECT_EQ(find_item_by_code("apple")->code, "itfo_apple");
    EXPECT_EQ(find_item_by_code("itfo_apple")->code, "itfo_apple");
    EXPECT_FALSE(find_item_by_code("ItFo_Apple"));
    EXPECT_FALSE(find_item_by_code(""));
    EXPECT_FALSE(find_item_by_wire_id(0));

    // Class name to code: the weapon, spell and armor tables name the code.
    struct CodeCase {
        std::u32string_view class_name;
        // The code the item already has, which is the fallback when no table names its class. The
        // torch goes in with "x" and comes out as itmw_1h_torch, while the lowercase itam_arrow
        // matches no table and keeps "mine".
        std::string_view own_code;
        std::string_view code;
    } codes[] = {
        {U"ItAm_Arrow", "itam_arrow", "arrow"},
        {U"ItAm_Bolt", "itam_bolt", "bolt"},
        {U"ItMw_1H_Torch", "x", "itmw_1h_torch"},
        {U"ItAr_Rune_FireBolt", "itar_rune_firebolt", "fire_bolt"},
        {U"Grd_Armor", "grd_armor", "guard"},
        {U"ItMw_2H_Axe_Gorn", "itmw_2h_axe_gorn", "2h_axe_gorn"},
        {U"ItRw_Crossbow_02", "itrw_crossbow_02", "crossbow_02"},
        {U"ItFo_Apple", "itfo_apple", "itfo_apple"},
        {U"itam_arrow", "mine", "mine"},  // wide strings compare exactly
    };
    for (const CodeCase& c : codes) {
        // Only the class name and the code are filled in, as these are the inputs under test.
        ItemRow item;
        item.class_name = c.class_name;
        item.code = c.own_code;
        EXPECT_EQ(item_code_for_class_name(item), c.code) << narrow(c.class_name);
    }

    // Code to class name: the tables first, then the class name table without letter case.
    struct ClassCase {
        std::string_view code;
        std::string_view class_name;
    } classes[] = {
        {"light", "ItAr_Rune_Light"},
        {"fire_ball_milten", "ItAr_Rune_FireBall_MiltenSleeper_Player"},
        {"judge_robe", "Law_Armor"},
        {"1h_sword_kalom", "ItMw_1H_Sword_Kalom"},
        {"arrow", "ItAm_Arrow"},
        {"itmw_1h_torch", "ItMw_1H_Torch"},
        {"bow_war_05", "ItRw_Bow_War_05"},
        {"itai_box", "ItAI_Box"},
        {"ITAI_BOX", "ItAI_Box"},
        {"grd_armor_top_h_02", "Grd_Armor_Top_H_02"},
        {"itemcollisionfx", "ItemCollisionFX"},
        {"itai_bo", ""},
        {"", ""},
        {"itai_box ", ""},
    };
    // A code that resolves to nothing gives an empty name. ITAI_BOX matches because the last step
    // ignores letter case, but itai_bo and the form with a trailing space show that the whole text
    // must match.
    for (const ClassCase& c : classes) EXPECT_EQ(narrow(resolve_inventory_class_name(c.code)), c.class_name) << c.code;
}

TEST(GameTables, ActiveCustomKeyItemShadowsTheBuiltinRowUntilItGoesInactive) {
    // An arbitrary built-in row, borrowed for its wire id.
    const ItemRow& builtin = builtin_item_table()[5];
    ItemRow key;
    key.wire_id = builtin.wire_id;  // a collision the registry would refuse; the lookup order decides
    key.short_code = key.code = "ck:res:gate";
    key.class_name = U"/Engine/Transient.QELMP_CK_Class_3_res_gate";
    FakeCustomItems custom(key);
    InstalledCustomItems installed(custom);

    // Both rows have this id now, so the result shows which source is asked first.
    EXPECT_EQ(find_item_by_wire_id(builtin.wire_id)->code, "ck:res:gate");
    EXPECT_EQ(find_item_by_code("ck:res:gate")->code, "ck:res:gate");
    EXPECT_EQ(narrow(resolve_inventory_class_name("ck:res:gate")), "/Engine/Transient.QELMP_CK_Class_3_res_gate");

    // Nothing is reinstalled: the lookup is asked afresh each time, so the built-in row shows
    // through again at once.
    custom.active = false;
    EXPECT_EQ(find_item_by_wire_id(builtin.wire_id)->code, builtin.code);
    EXPECT_FALSE(find_item_by_code("ck:res:gate"));
    EXPECT_TRUE(resolve_inventory_class_name("ck:res:gate").empty());
}

// The kind follows the weapon's class: in these rows swords have 1 and 2, axes 3 and 4, the mace
// and the torch 5, bows 7, crossbows 8 and the fire_bolt spell 9.
TEST(GameTables, WeaponsResolveByWireIdAndCode) {
    struct Case {
        std::uint32_t id;
        std::string_view code;
        std::uint8_t kind;
        std::uint8_t secondary;
        bool found;
    } cases[] = {
        {3313398565u, "itmw_1h_torch", 5, 0, true},
        {wire_id("bow_long_01"), "bow_long_01", 7, 1, true},
        {wire_id("crossbow_01"), "crossbow_01", 8, 1, true},
        {wire_id("1h_sword_01"), "1h_sword_01", 1, 1, true},
        {wire_id("1h_axe_bran"), "1h_axe_bran", 3, 1, true},
        {wire_id("1h_mace_01"), "1h_mace_01", 5, 1, true},
        {wire_id("2h_axe_gorn"), "2h_axe_gorn", 4, 1, true},
        {wire_id("2h_sword_wind"), "2h_sword_wind", 2, 1, true},
        {wire_id("smith_intermediatesword_01"), "smith_intermediatesword_01", 1, 1, true},
        {wire_id("fire_bolt"), "fire_bolt", 9, 1, true},
        {wire_id("arrow"), "", 0, 0, false},
        {0, "", 0, 0, false},
    };
    for (const Case& c : cases) {
        // A miss comes back as a value with found false, an empty code and zeros. An arrow is a
        // known item but no weapon, so it misses just as id 0 does.
        const WeaponItem weapon = resolve_weapon_item(c.id);
        EXPECT_EQ(weapon.found, c.found) << c.code;
        EXPECT_EQ(weapon.code, c.code);
        EXPECT_EQ(weapon.kind, c.kind) << c.code;
        EXPECT_EQ(weapon.secondary, c.secondary) << c.code;
    }

    EXPECT_EQ(ranged_ammo_kind(""), 0);
    // Only the empty code gives 0 here. A code not recognised as a crossbow falls back to 1, which
    // is why both "arrow" and the capitalised Crossbow_03 get 1.
    EXPECT_EQ(ranged_ammo_kind("crossbow_03"), 2);
    EXPECT_EQ(ranged_ammo_kind("arrow"), 1);
    EXPECT_EQ(ranged_ammo_kind("Crossbow_03"), 1);
    EXPECT_EQ(narrow(find_ammo_item("bolt")->class_name), "ItAm_Bolt");
    // Ammunition is found by its short code, not by the lowercase class name.
    EXPECT_FALSE(find_ammo_item("itam_bolt"));
    EXPECT_TRUE(find_melee_weapon("1h_sword_05_darrion"));
    EXPECT_FALSE(find_melee_weapon("bow_long_01"));
    EXPECT_FALSE(find_ranged_weapon("1h_sword_01"));
}

TEST(GameTables, RangedWeaponOwnershipNeedsKindAndAPositiveCount) {
    PlayerSession session;
    // Each entry is a code and a count. The entry with count 0 stays listed, so being present in
    // the inventory is not enough to own the weapon.
    session.inventory = {{"crossbow_01", 1}, {"bow_long_02", 0}, {"bow_war_01", 2}};
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::uint32_t id;
        bool owned;
    } cases[] = {
        {"owned crossbow", 8, wire_id("crossbow_01"), true},
        {"crossbow asked as a bow", 7, wire_id("crossbow_01"), false},
        {"owned bow", 7, wire_id("bow_war_01"), true},
        {"count 0", 7, wire_id("bow_long_02"), false},
        {"not held", 8, wire_id("crossbow_02"), false},
        {"not a ranged weapon", 7, wire_id("1h_sword_01"), false},
    };
    // The kind and the id must agree: crossbow_01 is held, yet asking for it with the bow kind 7
    // is refused.
    for (const Case& c : cases) EXPECT_EQ(owns_ranged_weapon(session, c.kind, c.id), c.owned) << c.name;
}

TEST(GameTables, NamedSkillsReadTheirBit) {
    // A skill set is two 64-bit words, with skills 0 to 63 in the first. Climbing is skill 3, so
    // its bit is 1 << 3.
    const SkillSet climbing{1ull << 3, 0};
    // Skill 70 falls in the second word, at bit 70 - 64 = 6. With 71 names in the table it is also
    // the last one.
    const SkillSet scavenging{0, 1ull << (70 - 64)};
    EXPECT_TRUE(has_named_skill(climbing, "climbing"));
    EXPECT_FALSE(has_named_skill(climbing, "Climbing"));
    EXPECT_FALSE(has_named_skill(climbing, "riding"));
    EXPECT_TRUE(has_named_skill(scavenging, "scavenging"));
    // Every bit is set, so the refusal can only come from the name being unknown.
    EXPECT_FALSE(has_named_skill(SkillSet{~0ull, ~0ull}, "unknown"));
    EXPECT_EQ(spell_code_table()[5].code, "fire_ball_milten");  // spell id 6
}
