/*
 * Checks two animation tables and the lookups over them: alias text to a catalogue row, and
 * catalogue index to a row of timed sections. The one-based catalogue index ties them together,
 * and in the case lists 0 stands for no row. The alias table covers 1 to 962 but the section table
 * only 28 to 962, so an index found in the first can be missing in the second. Lookups return
 * pointers, null when nothing matches, and the tests only read the tables, so their order doesn't
 * matter.
 */
#include "protocol/data/AnimationAliasTable.h"
#include "protocol/data/AnimationSectionTable.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace QELMP::Server;

namespace {

// Adds the lengths of the entry, loop and exit spans, counting the loop once and leaving out gaps
// between spans. Spans of 0 to 2, 5 to 6 and 8 to 9 give 2 + 1 + 1 = 4 seconds.
float section_seconds(const AnimationSection& row) {
    return (row.entry_end - row.entry_start) + (row.loop_end - row.loop_start) + (row.exit_end - row.exit_start);
}

}  // namespace

TEST(AnimationTables, AliasLookupIsExactOverTheAliasCharacters) {
    // The last case states its length, 10, by hand: nine letters and a trailing zero byte. A plain
    // literal would stop at that byte and match the first case.
    struct Case {
        std::string_view alias;
        std::uint16_t index;  // 0: none
    } cases[] = {
        {"crossarms", 1},
        {"fishingright", 962},
        {"craftalchemy", 128},
        {"fishingup", 0},
        {"sitbedhighright_idlebreaker_06", 451},
        {"", 0},
        {"CrossArms", 0},
        {"a b", 0},
        {"crossarms ", 0},
        {"crossarm", 0},
        {std::string_view("crossarms\0", 10), 0},
    };
    for (const Case& c : cases) {
        const AnimationAlias* row = find_animation_alias(c.alias);
        if (c.index == 0) {
            EXPECT_EQ(row, nullptr) << c.alias;
        } else {
            ASSERT_NE(row, nullptr) << c.alias;
            EXPECT_EQ(row->catalog_index, c.index) << c.alias;
            // Compares pointers, so both lookups must lead to the same row object and not merely
            // to equal rows.
            EXPECT_EQ(find_animation_by_index(c.index), row);
        }
    }
    // 0 and 963 lie just outside the two ends of the one-based range.
    EXPECT_EQ(find_animation_by_index(0), nullptr);
    EXPECT_EQ(find_animation_by_index(963), nullptr);
}

TEST(AnimationTables, CatalogueFlagsAndTimes) {
    const auto rows = animation_alias_table();
    ASSERT_EQ(rows.size(), 962u);
    std::size_t looped = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The table is dense and one-based: index 1 sits at position 0 and index 962 at position
        // 961. A removed row would shift the ones after it and fail here.
        EXPECT_EQ(rows[i].catalog_index, i + 1);
        // The flag is added as a number, so with flags of 0 and 1 the sum is the count of looped
        // rows.
        looped += rows[i].looped;
    }
    EXPECT_EQ(looped, 295u);

    struct Case {
        std::uint16_t index;
        std::uint8_t looped;
        std::uint8_t sequence;
        float entry_time;
    } cases[] = {
        {1, 1, 0, 3.47f},  {10, 0, 0, 0.0f},  {25, 1, 0, 50.766666f}, {26, 1, 0, 1.9733334f}, {27, 0, 0, 0.0f},
        {875, 1, 1, 0.0f}, {876, 0, 1, 0.0f}, {959, 1, 1, 0.0f},      {962, 1, 1, 0.0f},      {94, 0, 0, 0.0f},
    };
    for (const Case& c : cases) {
        const AnimationAlias* row = find_animation_by_index(c.index);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->looped, c.looped) << c.index;
        EXPECT_EQ(row->sequence, c.sequence) << c.index;
        // Exact float comparison: the literals must round to the very values held in the table.
        EXPECT_EQ(row->entry_time, c.entry_time) << c.index;
    }
    EXPECT_EQ(find_animation_by_index(959)->asset_path,
              "/Game/AnimLibrary/Humanoid/Man/Items/FishingRod/A_PH_Fishing_Front.A_PH_Fishing_Front");
    EXPECT_TRUE(find_animation_by_index(2)->asset_path.empty());  // not carried
}

TEST(AnimationTables, SectionRecordsCoverEveryIndexFrom28) {
    // 28 to 962 inclusive is 962 - 28 + 1 = 935 rows, so the loop below visits as many indexes as
    // the table has rows.
    ASSERT_EQ(animation_section_table().size(), 935u);
    EXPECT_EQ(find_animation_section(27), nullptr);
    EXPECT_EQ(find_animation_section(963), nullptr);
    for (std::uint32_t index = 28; index <= 962; ++index) {
        const AnimationSection* row = find_animation_section(index);
        ASSERT_NE(row, nullptr) << index;
        EXPECT_EQ(row->catalog_index, index);
        EXPECT_FALSE(row->group.empty()) << index;
        EXPECT_GT(section_seconds(*row), 0.0f) << index;  // a zero duration would refuse the animation
    }

    const AnimationSection* craft = find_animation_section(128);
    EXPECT_EQ(craft->group, "craft");
    EXPECT_EQ(craft->entry_name, "enterStation");
    EXPECT_EQ(craft->loop_name, "craftingItem");
    EXPECT_EQ(craft->exit_name, "exitNothing");
    EXPECT_FLOAT_EQ(craft->entry_end, 2.0952382f);
    EXPECT_FLOAT_EQ(craft->loop_start, 16.428572f);
    EXPECT_FLOAT_EQ(craft->exit_end, 19.5619f);

    struct GroupCase {
        std::uint32_t index;
        std::string_view group;
    } groups[] = {{28, "work"},   {57, "rest"},     {140, "carry"},   {181, "gesture"},
                  {664, "craft"}, {875, "fishing"}, {937, "gesture"}, {962, "fishing"}};
    for (const GroupCase& c : groups) EXPECT_EQ(find_animation_section(c.index)->group, c.group) << c.index;
    EXPECT_EQ(find_animation_section(962)->loop_name, "sequence");
}

TEST(AnimationTables, UnknownSectionIsOneUnnamedSecond) {
    // Index 500 has a row, but its three names are empty and its spans add up to one second. That
    // keeps it above the zero duration ruled out in the coverage test.
    const AnimationSection* row = find_animation_section(500);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->entry_name.empty() && row->loop_name.empty() && row->exit_name.empty());
    EXPECT_FLOAT_EQ(section_seconds(*row), 1.0f);
}
