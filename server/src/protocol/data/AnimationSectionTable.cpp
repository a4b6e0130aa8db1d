/*
 * Builds, at compile time, one section record for each catalogue index from 28 to 962, and serves
 * the records by span or by index. Index ranges first give every row its group and an unnamed
 * placeholder section, then the few rows with known names and times replace theirs whole. The
 * finished array is constant, so lookups are plain subscripts, and the spans and pointers handed
 * out stay valid for the life of the program.
 */
#include "protocol/data/AnimationSectionTable.h"

#include <array>

#include "protocol/data/GameDataDefaults.h"

namespace QELMP::Server {

namespace {

// These two bounds fix the array size (962 - 28 + 1 = 935) and the offset between a catalogue
// index and its row, so index 128 sits in row 100. Moving either bound means changing the ranges
// in kGroups as well.
constexpr std::uint16_t kFirstIndex = 28;
constexpr std::uint16_t kLastIndex = 962;

// Both ends are inclusive: {139, 139} covers one animation.
struct GroupRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::string_view group;
};

// Every catalogue index from 28 to 962 in order.
constexpr GroupRange kGroups[] = {
    {28, 56, "work"},      {57, 75, "rest"},      {76, 94, "daily"},     {95, 112, "pose"},     {113, 118, "work"},
    {119, 127, "gather"},  {128, 138, "craft"},   {139, 139, "daily"},   {140, 140, "carry"},   {141, 143, "pose"},
    {144, 146, "daily"},   {147, 153, "pose"},    {154, 154, "work"},    {155, 155, "pose"},    {156, 158, "daily"},
    {159, 159, "pose"},    {160, 172, "daily"},   {173, 173, "pose"},    {174, 175, "rest"},    {176, 176, "pose"},
    {177, 177, "work"},    {178, 178, "daily"},   {179, 179, "work"},    {180, 180, "pose"},    {181, 182, "gesture"},
    {183, 183, "pose"},    {184, 199, "gesture"}, {200, 203, "work"},    {204, 204, "gesture"}, {205, 206, "work"},
    {207, 217, "gesture"}, {218, 219, "work"},    {220, 260, "gesture"}, {261, 262, "work"},    {263, 269, "gesture"},
    {270, 271, "work"},    {272, 295, "gesture"}, {296, 296, "work"},    {297, 297, "gesture"}, {298, 299, "work"},
    {300, 307, "gesture"}, {308, 309, "work"},    {310, 318, "gesture"}, {319, 319, "work"},    {320, 336, "gesture"},
    {337, 338, "work"},    {339, 341, "gesture"}, {342, 343, "work"},    {344, 355, "gesture"}, {356, 358, "work"},
    {359, 361, "gesture"}, {362, 369, "rest"},    {370, 397, "gesture"}, {398, 399, "rest"},    {400, 410, "gesture"},
    {411, 412, "rest"},    {413, 452, "gesture"}, {453, 457, "rest"},    {458, 460, "gesture"}, {461, 462, "daily"},
    {463, 471, "gesture"}, {472, 473, "daily"},   {474, 484, "gesture"}, {485, 486, "daily"},   {487, 496, "gesture"},
    {497, 498, "daily"},   {499, 505, "gesture"}, {506, 506, "daily"},   {507, 513, "gesture"}, {514, 514, "daily"},
    {515, 519, "gesture"}, {520, 521, "daily"},   {522, 526, "gesture"}, {527, 528, "daily"},   {529, 538, "gesture"},
    {539, 540, "daily"},   {541, 546, "gesture"}, {547, 548, "daily"},   {549, 555, "gesture"}, {556, 556, "daily"},
    {557, 561, "gesture"}, {562, 563, "daily"},   {564, 576, "gesture"}, {577, 581, "daily"},   {582, 588, "gesture"},
    {589, 590, "daily"},   {591, 593, "pose"},    {594, 605, "gesture"}, {606, 606, "pose"},    {607, 607, "gesture"},
    {608, 609, "pose"},    {610, 613, "gesture"}, {614, 615, "pose"},    {616, 620, "gesture"}, {621, 623, "work"},
    {624, 644, "gesture"}, {645, 646, "gather"},  {647, 663, "gesture"}, {664, 664, "craft"},   {665, 682, "gesture"},
    {683, 683, "craft"},   {684, 691, "gesture"}, {692, 692, "craft"},   {693, 717, "gesture"}, {718, 718, "craft"},
    {719, 734, "gesture"}, {735, 738, "daily"},   {739, 757, "gesture"}, {758, 761, "pose"},    {762, 796, "gesture"},
    {797, 797, "daily"},   {798, 806, "gesture"}, {807, 807, "pose"},    {808, 809, "daily"},   {810, 818, "gesture"},
    {819, 820, "daily"},   {821, 845, "gesture"}, {846, 849, "rest"},    {850, 856, "gesture"}, {857, 860, "rest"},
    {861, 874, "gesture"}, {875, 876, "fishing"}, {877, 877, "pose"},    {878, 879, "gesture"}, {880, 883, "pose"},
    {884, 892, "gesture"}, {893, 893, "pose"},    {894, 894, "gesture"}, {895, 901, "pose"},    {902, 905, "gesture"},
    {906, 907, "pose"},    {908, 915, "gesture"}, {916, 921, "pose"},    {922, 934, "gesture"}, {935, 936, "pose"},
    {937, 958, "gesture"}, {959, 962, "fishing"},
};

// The rows whose section names and times are known; the others carry the unnamed default.
constexpr AnimationSection kGivenSections[] = {
    {28, "work", "Entry", "Idle", "Exit", 0.0f, 3.6666667f, 3.6666667f, 5.166667f, 18.0f, 19.5f},
    {128, "craft", "enterStation", "craftingItem", "exitNothing", 0.0f, 2.0952382f, 16.428572f, 18.361904f, 18.361904f,
     19.5619f},
    {962, "fishing", "", "sequence", "", 0.0f, 0.0f, 0.0f, 0.033333335f, 0.033333335f, 0.033333335f},
};

// One section with no names, in the loop slot like the single section of row 962.
constexpr AnimationSection unnamed_section(std::uint16_t index, std::string_view group) {
    // The initialisers are positional and must follow the field order of AnimationSection. Entry
    // gets zero length, the loop runs from 0 to kMissingSectionSeconds, and exit starts and ends
    // at that same moment, so the three lengths add up to kMissingSectionSeconds.
    return AnimationSection{index, group, kMissingSectionName,    kMissingSectionName,    kMissingSectionName,   0.0f,
                            0.0f,  0.0f,  kMissingSectionSeconds, kMissingSectionSeconds, kMissingSectionSeconds};
}

// Runs only in constant evaluation, where a subscript outside the array is a compile error; a
// range reaching below 28 or above 962 therefore stops the build. Where ranges overlap, the later
// one wins.
constexpr std::array<AnimationSection, kLastIndex - kFirstIndex + 1> build_rows() {
    std::array<AnimationSection, kLastIndex - kFirstIndex + 1> rows{};
    for (const GroupRange& range : kGroups) {
        for (std::uint16_t index = range.first; index <= range.last; ++index) {
            // A row that no range reaches would keep catalog_index 0, which find_animation_section
            // treats as absent.
            rows[index - kFirstIndex] = unnamed_section(index, range.group);
        }
    }
    // Must come after the group pass, or the placeholders would overwrite these rows. The whole
    // record is replaced, group included, so each given row has to repeat the group of its range.
    for (const AnimationSection& given : kGivenSections) rows[given.catalog_index - kFirstIndex] = given;
    return rows;
}

constexpr std::array<AnimationSection, kLastIndex - kFirstIndex + 1> kRows = build_rows();

}  // namespace

std::span<const AnimationSection> animation_section_table() { return kRows; }

const AnimationSection* find_animation_section(std::uint32_t catalog_index) {
    // The range test has to precede the subtraction, which is unsigned: index 27 would wrap to a
    // huge subscript.
    if (catalog_index < kFirstIndex || catalog_index > kLastIndex) return nullptr;
    const AnimationSection& row = kRows[catalog_index - kFirstIndex];
    return row.catalog_index == catalog_index ? &row : nullptr;
}

}  // namespace QELMP::Server
