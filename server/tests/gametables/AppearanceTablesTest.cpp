/*
 * Checks the lookups from names to appearance indexes and the layout of the tables behind them.
 * The lookups signal a miss differently: 255 for identities and heads, 0 for armors, a null
 * pointer for tattoos. Names match exactly, including letter case.
 */
#include "protocol/data/AppearanceTables.h"
#include "protocol/data/ItemTables.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace QELMP::Server;

// Each name goes through both lookups, so a row also shows where a name of one kind is unknown to
// the other: male_01 is identity 75 but gives 255 as a head. The number in a name is no safe way
// to its index: male_74 is 148, male_75 is missing and male_76 is 149.
TEST(AppearanceTables, NameLookupsGiveTheirIndexes) {
    struct Case {
        std::string_view name;
        std::uint8_t identity;
        std::uint8_t head;
    } cases[] = {
        {"baloro", 1, 3},      {"homer", 2, 4},          {"xardas", 74, 76},     {"male_01", 75, 255},
        {"male_74", 148, 255}, {"male_76", 149, 255},    {"male_102", 154, 255}, {"male_75", 255, 255},
        {"head_01", 255, 1},   {"head_02", 255, 2},      {"hero", 0, 255},       {"nameless_hero", 0, 255},
        {"default", 0, 0},     {"head_default", 255, 0}, {"Xardas", 255, 255},   {"", 255, 255},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_identity_index(c.name), c.identity) << c.name;
        EXPECT_EQ(find_head_index(c.name), c.head) << c.name;
    }
    EXPECT_EQ(identity_table().size(), 154u);
    EXPECT_EQ(head_table().size(), 76u);
}

// An index is its position plus one, so a nameless row must stay in place. Dropping identity 3
// would move xardas from identity 74 to 73.
TEST(AppearanceTables, MissingCharacterRowsKeepTheirPlaceWithoutAName) {
    EXPECT_TRUE(identity_table()[2].name.empty());   // identity 3
    EXPECT_TRUE(identity_table()[72].name.empty());  // identity 73
    EXPECT_TRUE(identity_table()[0].second_text.empty());
    EXPECT_TRUE(head_table()[4].empty());  // head 5
    EXPECT_EQ(head_table()[75], "xardas");
}

TEST(AppearanceTables, TattoosAndArmorsByName) {
    struct TattooCase {
        std::string_view name;
        int id;  // -1: none
    } tattoos[] = {{"none", 0}, {"novice1", 1}, {"lester", 5}, {"guru", 9}, {"corkalom", 11}, {"Guru", -1}, {"", -1}};
    for (const TattooCase& c : tattoos) {
        const TattooDefinition* row = find_tattoo_definition(c.name);
        if (c.id < 0) {
            EXPECT_EQ(row, nullptr) << c.name;
        } else {
            ASSERT_NE(row, nullptr) << c.name;
            EXPECT_EQ(row->id, c.id);
            // Tattoo ids count from 0 and equal the position in the table, so the 12 rows have ids
            // 0 to 11. Since 0 is the real row "none", the cases use -1 for a miss.
            EXPECT_EQ(&tattoo_table()[c.id], row);
        }
    }
    EXPECT_EQ(tattoo_table().size(), 12u);

    struct ArmorCase {
        std::string_view code;
        std::uint8_t index;
    } armors[] = {{"mercenary", 1}, {"guard", 3}, {"dread_robe", 21}, {"judge_robe", 26}, {"Mercenary", 0},
                  {"sld_armor", 0}, {"", 0}};
    for (const ArmorCase& c : armors) EXPECT_EQ(find_armor_index(c.code), c.index) << c.code;
}
