/*
 * Holds the monster table as compile-time data and answers look-ups by id or name with pointers
 * into it, which stay valid for the whole run because the table is never copied or changed. Two
 * static assertions check the rows when the code is compiled, so the look-ups and the movement
 * sweeps can rely on them without run-time tests. The functions at the end derive heights from a
 * row: the radius picks a size step, the walker flag decides whether that step limits movement,
 * and the goal tolerance uses the step as its lower bound.
 */
#include "world/monsters/MonsterTypeCatalogue.h"

#include <algorithm>
#include <array>

namespace QELMP::Server {

namespace {

// id, name, radius, half height, health, speed, aggro radius, attack range, leash distance, hit
// radius, attack damage, attack interval, hit delay, attack duration, hit reaction (ms), may be
// aggressive, walker.
// clang-format off
constexpr std::array<MonsterType, 35> kRows{{
    {1, "scavenger", 35.0f, 80.0f, 80.0f, 300.0f, 1800.0f, 170.0f, 3200.0f, 70.0f, 12.0f, 1400, 520, 1400, 650, 1, 1},
    {2, "molerat", 33.0f, 70.0f, 70.0f, 260.0f, 1500.0f, 150.0f, 2800.0f, 65.0f, 10.0f, 1500, 560, 1500, 600, 1, 1},
    {3, "wolf", 27.0f, 45.0f, 100.0f, 420.0f, 2200.0f, 170.0f, 3800.0f, 65.0f, 15.0f, 1100, 360, 1100, 500, 1, 1},
    {4, "bloodfly", 42.0f, 80.0f, 55.0f, 360.0f, 1800.0f, 180.0f, 3200.0f, 60.0f, 9.0f, 1200, 400, 1200, 500, 1, 0},
    {5, "meatbug", 14.0f, 14.0f, 10.0f, 140.0f, 0.0f, 70.0f, 1200.0f, 35.0f, 1.0f, 2000, 0, 0, 350, 0, 1},
    {6, "adult_troll", 110.0f, 205.0f, 650.0f, 300.0f, 2600.0f, 260.0f, 4800.0f, 198.0f, 42.0f, 1400, 450, 1200, 550, 1, 1},
    {7, "biter", 40.0f, 92.0f, 120.0f, 410.0f, 2100.0f, 175.0f, 3600.0f, 72.0f, 16.0f, 1400, 450, 1200, 550, 1, 1},
    {8, "bloodhound", 38.0f, 74.0f, 140.0f, 440.0f, 2200.0f, 175.0f, 3800.0f, 68.4f, 18.0f, 1400, 450, 1200, 550, 1, 1},
    {9, "fire_demon", 65.0f, 205.0f, 520.0f, 360.0f, 2500.0f, 215.0f, 4400.0f, 117.0f, 36.0f, 1400, 450, 1200, 550, 1, 1},
    {10, "fire_golem", 75.0f, 155.0f, 480.0f, 285.0f, 2300.0f, 220.0f, 4200.0f, 135.0f, 34.0f, 1400, 450, 1200, 550, 1, 1},
    {11, "green_goblin", 28.0f, 65.0f, 75.0f, 390.0f, 1900.0f, 145.0f, 3300.0f, 50.4f, 11.0f, 1400, 450, 1200, 550, 1, 1},
    {12, "harpy", 40.0f, 95.0f, 110.0f, 460.0f, 2300.0f, 185.0f, 4000.0f, 72.0f, 16.0f, 1400, 450, 1200, 550, 1, 0},
    {13, "ice_golem", 75.0f, 170.0f, 520.0f, 280.0f, 2400.0f, 225.0f, 4300.0f, 135.0f, 36.0f, 1400, 450, 1200, 550, 1, 1},
    {14, "juvenile_troll", 90.0f, 158.0f, 380.0f, 330.0f, 2300.0f, 225.0f, 4200.0f, 162.0f, 30.0f, 1400, 450, 1200, 550, 1, 1},
    {15, "lesser_demon", 65.0f, 205.0f, 390.0f, 365.0f, 2400.0f, 210.0f, 4200.0f, 117.0f, 30.0f, 1400, 450, 1200, 550, 1, 1},
    {16, "lizard", 42.0f, 45.0f, 105.0f, 390.0f, 2000.0f, 165.0f, 3500.0f, 75.6f, 14.0f, 1400, 450, 1200, 550, 1, 1},
    {17, "fire_lizard", 50.0f, 75.0f, 180.0f, 400.0f, 2200.0f, 180.0f, 3800.0f, 90.0f, 22.0f, 1400, 450, 1200, 550, 1, 1},
    {18, "lurker", 52.0f, 79.0f, 165.0f, 360.0f, 2100.0f, 185.0f, 3700.0f, 93.6f, 20.0f, 1400, 450, 1200, 550, 1, 1},
    {19, "minecrawler", 70.0f, 72.0f, 190.0f, 350.0f, 2100.0f, 190.0f, 3700.0f, 126.0f, 22.0f, 1400, 450, 1200, 550, 1, 1},
    {20, "minecrawler_nymph", 55.0f, 60.0f, 95.0f, 380.0f, 1800.0f, 160.0f, 3200.0f, 99.0f, 12.0f, 1400, 450, 1200, 550, 1, 1},
    {21, "minecrawler_temple", 85.0f, 100.0f, 290.0f, 340.0f, 2300.0f, 215.0f, 4100.0f, 153.0f, 28.0f, 1400, 450, 1200, 550, 1, 1},
    {22, "minecrawler_queen", 180.0f, 300.0f, 1200.0f, 240.0f, 2800.0f, 330.0f, 5200.0f, 324.0f, 60.0f, 1400, 450, 1200, 550, 1, 1},
    {23, "minecrawler_warrior", 85.0f, 100.0f, 320.0f, 350.0f, 2400.0f, 220.0f, 4200.0f, 153.0f, 30.0f, 1400, 450, 1200, 550, 1, 1},
    {24, "orc_dog", 40.0f, 82.0f, 150.0f, 440.0f, 2200.0f, 180.0f, 3800.0f, 72.0f, 19.0f, 1400, 450, 1200, 550, 1, 1},
    {25, "rat", 5.0f, 6.0f, 5.0f, 150.0f, 0.0f, 40.0f, 800.0f, 9.0f, 0.0f, 1400, 450, 1200, 550, 0, 1},
    {26, "razor", 40.0f, 92.0f, 150.0f, 430.0f, 2200.0f, 180.0f, 3800.0f, 72.0f, 20.0f, 1400, 450, 1200, 550, 1, 1},
    {27, "scavenger_medium", 30.0f, 79.0f, 55.0f, 320.0f, 1700.0f, 155.0f, 3000.0f, 54.0f, 9.0f, 1400, 450, 1200, 550, 1, 1},
    {28, "scavenger_young", 23.0f, 57.0f, 35.0f, 340.0f, 1500.0f, 135.0f, 2700.0f, 41.4f, 7.0f, 1400, 450, 1200, 550, 1, 1},
    {29, "shadow_beast", 90.0f, 168.0f, 620.0f, 420.0f, 2600.0f, 235.0f, 4600.0f, 162.0f, 45.0f, 1400, 450, 1200, 550, 1, 1},
    {30, "skeleton", 36.0f, 91.0f, 160.0f, 350.0f, 2200.0f, 160.0f, 3800.0f, 64.8f, 20.0f, 1400, 450, 1200, 550, 1, 1},
    {31, "skeleton_mage", 40.0f, 100.0f, 240.0f, 330.0f, 2500.0f, 190.0f, 4300.0f, 72.0f, 27.0f, 1400, 450, 1200, 550, 1, 1},
    {32, "snapper", 38.0f, 70.0f, 145.0f, 460.0f, 2300.0f, 180.0f, 4000.0f, 68.4f, 19.0f, 1400, 450, 1200, 550, 1, 1},
    {33, "stone_golem", 75.0f, 157.0f, 560.0f, 270.0f, 2300.0f, 225.0f, 4300.0f, 135.0f, 38.0f, 1400, 450, 1200, 550, 1, 1},
    {34, "swampshark", 52.0f, 55.0f, 230.0f, 325.0f, 2200.0f, 190.0f, 3900.0f, 93.6f, 25.0f, 1400, 450, 1200, 550, 1, 1},
    {35, "zombie", 36.0f, 90.0f, 175.0f, 300.0f, 2100.0f, 165.0f, 3700.0f, 64.8f, 21.0f, 1400, 450, 1200, 550, 1, 1},
}};
// clang-format on

constexpr bool ids_follow_rows() {
    // The id look-up turns an id straight into an index, so row i must carry id i + 1; row 2, for
    // instance, is the wolf with id 3.
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (kRows[i].id != i + 1) return false;
    }
    return true;
}
// Also catches an array size raised without a new row: the extra element is value-initialised, its
// id is 0, and the build stops.
static_assert(ids_follow_rows());

// The movement sweeps look for other monsters only this far around the mover.
constexpr bool radii_within_limit() {
    // The limit itself is allowed: minecrawler_queen has a radius of exactly 180. A wider type
    // needs kMaxMonsterRadius raised with it, or the sweeps could miss that monster at the edge of
    // their search.
    for (const MonsterType& row : kRows) {
        if (row.radius > kMaxMonsterRadius) return false;
    }
    return true;
}
static_assert(radii_within_limit());

// The three walker steps also serve as vertical goal tolerances, so changing one alters both how
// high a monster climbs and when it counts as arrived.
constexpr float kLargeStep = 70.0f;
constexpr float kMediumStep = 45.0f;
constexpr float kSmallStep = 15.0f;
// Large but finite, so sums and comparisons with it remain ordinary arithmetic.
constexpr float kFlyerStep = 10000.0f;

}  // namespace

namespace MonsterTypeCatalogue {

// The span views the static table itself, so callers may keep it or pointers into it.
std::span<const MonsterType> rows() { return kRows; }

// The ids are 1..35 in row order.
const MonsterType* find(std::uint16_t id) { return id >= 1 && id <= kRows.size() ? &kRows[id - 1] : nullptr; }

// Compares exactly, row by row: "wolf" finds id 3, "Wolf" gives nullptr. If two rows shared a
// name, the lower id would win.
const MonsterType* find_by_name(std::string_view lower_name) {
    for (const MonsterType& row : kRows) {
        if (row.name == lower_name) return &row;
    }
    return nullptr;
}

}  // namespace MonsterTypeCatalogue

// Sorts by radius alone: adult_troll (110) gets 70, wolf (27) gets 45, meatbug (14) gets 15.
float monster_size_step(const MonsterType& type) {
    // A radius of exactly 80 already counts as large.
    if (type.radius >= 80.0f) return kLargeStep;
    // A radius of exactly 25 still counts as small; the medium band starts just above it.
    return type.radius > 25.0f ? kMediumStep : kSmallStep;
}

// Only bloodfly and harpy have the walker flag at 0, so both get 10000 here although their radii
// would give 45.
float monster_step_limit(const MonsterType& type) { return type.walker ? monster_size_step(type) : kFlyerStep; }

// Takes the size step even for flyers; with their movement limit of 10000, nearly any height would
// count as arrived.
float monster_goal_tolerance(const MonsterType& type, float acceptance_radius) {
    // The step is a floor: for a harpy, an acceptance radius of 20 gives 45 and one of 60 gives
    // 60. Zero or negative radii also end at the step.
    return std::max(monster_size_step(type), acceptance_radius);
}

}  // namespace QELMP::Server
