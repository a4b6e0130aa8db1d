/*
 * Holds two constant tables, the character stats and the guilds, and finds their entries by exact,
 * case-sensitive name with a linear scan. A stat row ties a short text key to the names of an
 * engine attribute set and attribute, and gives the lowest and highest value allowed. The usual
 * path is to find a row by key and pass it to the clamp before using a number for that stat. A
 * guild has no row of its own; its position in the list is its number. Nothing here changes at run
 * time, so calls need no set order and results stay valid for the whole run.
 */
#include "protocol/data/ProgressionTables.h"

#include <algorithm>
#include <array>

namespace QELMP::Server {

namespace {

// clang-format off
constexpr std::array<ProgressionStatRow, 59> kStats = {{
    {0, "alcohol", U"AttributeSet_Alcohol", U"Alcohol", U"OnRep_Alcohol", U"OldAlcohol", 0.0f, 100000.0f},
    {1, "max_alcohol", U"AttributeSet_Alcohol", U"MaxAlcohol", U"OnRep_MaxAlcohol", U"OldMaxAlcohol", 0.0f, 100000.0f},
    {2, "alcohol_depletion_rate", U"AttributeSet_Alcohol", U"AlcoholDepletionRate", U"OnRep_AlcoholDepletionRate", U"OldAlcoholDepletionRate", 0.0f, 100000.0f},
    {3, "super_armor", U"AttributeSet_Armor", U"SuperArmor", U"OnRep_SuperArmor", U"OldSuperArmor", 0.0f, 100000.0f},
    {4, "max_super_armor", U"AttributeSet_Armor", U"MaxSuperArmor", U"OnRep_MaxSuperArmor", U"OldMaxSuperArmor", 0.0f, 100000.0f},
    {5, "resistance_blunt", U"AttributeSet_Armor", U"Resistance_Blunt", U"OnRep_Resistance_Blunt", U"OldResistance_Blunt", 0.0f, 100000.0f},
    {6, "resistance_edge", U"AttributeSet_Armor", U"Resistance_Edge", U"OnRep_Resistance_Edge", U"OldResistance_Edge", 0.0f, 100000.0f},
    {7, "resistance_point", U"AttributeSet_Armor", U"Resistance_Point", U"OnRep_Resistance_Point", U"OldResistance_Point", 0.0f, 100000.0f},
    {8, "resistance_fire", U"AttributeSet_Armor", U"Resistance_Fire", U"OnRep_Resistance_Fire", U"OldResistance_Fire", 0.0f, 100000.0f},
    {9, "resistance_energy", U"AttributeSet_Armor", U"Resistance_Energy", U"OnRep_Resistance_Energy", U"OldResistance_Energy", 0.0f, 100000.0f},
    {10, "resistance_ice", U"AttributeSet_Armor", U"Resistance_Ice", U"OnRep_Resistance_Ice", U"OldResistance_Ice", 0.0f, 100000.0f},
    {11, "resistance_wind", U"AttributeSet_Armor", U"Resistance_Wind", U"OnRep_Resistance_Wind", U"OldResistance_Wind", 0.0f, 100000.0f},
    {12, "resistance_falling", U"AttributeSet_Armor", U"Resistance_Falling", U"OnRep_Resistance_Falling", U"OldResistance_Falling", 0.0f, 100000.0f},
    {13, "dexterity", U"AttributeSet_Dexterity", U"Dexterity", U"OnRep_Dexterity", U"OldDexterity", 0.0f, 100000.0f},
    {14, "fatigue", U"AttributeSet_Fatigue", U"Fatigue", U"OnRep_Fatigue", U"OldFatigue", 0.0f, 100000.0f},
    {15, "max_fatigue", U"AttributeSet_Fatigue", U"MaxFatigue", U"OnRep_MaxFatigue", U"OldMaxFatigue", 0.0f, 100000.0f},
    {16, "fatigue_fill_ratio", U"AttributeSet_Fatigue", U"FillRatio", U"OnRep_FillRatio", U"OldFillRatio", 0.0f, 100000.0f},
    {17, "fatigue_fill_ratio_period", U"AttributeSet_Fatigue", U"FillRatioPeriod", U"OnRep_FillRatioPeriod", U"OldFillRatioPeriod", 0.0f, 100000.0f},
    {18, "fatigue_max_threshold_index", U"AttributeSet_Fatigue", U"MaxThresholdIndex", U"OnRep_MaxThresholdIndex", U"OldMaxThresholdIndex", 0.0f, 100000.0f},
    {19, "fatigue_recovery_per_sleep_hour", U"AttributeSet_Fatigue", U"RecoveryRatePerHourOfSleep", U"OnRep_RecoveryRatePerHourOfSleep", U"OldRecoveryRatePerHourOfSleep", 0.0f, 100000.0f},
    {20, "health", U"AttributeSet_Health", U"Health", U"OnRep_Health", U"OldHealth", 0.0f, 100000.0f},
    {21, "max_health", U"AttributeSet_Health", U"MaxHealth", U"OnRep_MaxHealth", U"OldMaxHealth", 1.0f, 100000.0f},
    {22, "damage_multiplier", U"AttributeSet_Health", U"DamageMultiplier", U"OnRep_DamageMultiplier", U"OldDamageMultiplier", 0.0f, 100.0f},
    {23, "health_recovery_per_sleep_hour", U"AttributeSet_Health", U"RecoveryRatePerHourOfSleep", U"OnRep_RecoveryRatePerHourOfSleep", U"OldRecoveryRatePerHourOfSleep", 0.0f, 100000.0f},
    {24, "level", U"AttributeSet_LevelProgression", U"Level", U"OnRep_Level", U"OldLevel", 0.0f, 1000.0f},
    {25, "experience", U"AttributeSet_LevelProgression", U"Experience", U"OnRep_Experience", U"OldExperience", 0.0f, 1000000000.0f},
    {26, "skill_points", U"AttributeSet_LevelProgression", U"SkillPoints", U"OnRep_SkillPoints", U"OldSkillPoints", 0.0f, 1000000.0f},
    {27, "xp_executed_bounty", U"AttributeSet_LevelProgression", U"XPExecutedBounty", U"OnRep_XPExecutedBounty", U"OldXPExecutedBounty", 0.0f, 1000000000.0f},
    {28, "xp_kill_or_defeat_bounty", U"AttributeSet_LevelProgression", U"XPKillOrDefeatBounty", U"OnRep_XPKillOrDefeatBounty", U"OldXPKillOrDefeatBounty", 0.0f, 1000000000.0f},
    {29, "toughness", U"AttributeSet_LevelProgression", U"Toughness", U"", U"", 0.0f, 100000.0f},
    {30, "toughness_a", U"AttributeSet_LevelProgression", U"ToughnessA", U"", U"", 0.0f, 100000.0f},
    {31, "toughness_b", U"AttributeSet_LevelProgression", U"ToughnessB", U"", U"", 0.0f, 100000.0f},
    {32, "toughness_c", U"AttributeSet_LevelProgression", U"ToughnessC", U"", U"", 0.0f, 100000.0f},
    {33, "lockpick_durability", U"AttributeSet_Lockpicking", U"LockpickDurability", U"OnRep_LockpickDurability", U"OldLockpickDurability", 0.0f, 100000.0f},
    {34, "lockpick_precision", U"AttributeSet_Lockpicking", U"LockpickPrecision", U"OnRep_LockpickPrecision", U"OldLockpickPrecision", 0.0f, 100000.0f},
    {35, "mana", U"AttributeSet_Mana", U"Mana", U"OnRep_Mana", U"OldMana", 0.0f, 100000.0f},
    {36, "max_mana", U"AttributeSet_Mana", U"MaxMana", U"OnRep_MaxMana", U"OldMaxMana", 0.0f, 100000.0f},
    {37, "magician_level", U"AttributeSet_Mana", U"MagicianLevel", U"OnRep_MagicianLevel", U"OldMagicianLevel", 0.0f, 6.0f},
    {38, "mana_recovery_per_sleep_hour", U"AttributeSet_Mana", U"RecoveryRatePerHourOfSleep", U"OnRep_RecoveryRatePerHourOfSleep", U"OldRecoveryRatePerHourOfSleep", 0.0f, 100000.0f},
    {39, "speed_modifier", U"AttributeSet_Movement", U"SpeedModifier", U"OnRep_SpeedModifier", U"OldSpeedModifier", 0.0f, 100.0f},
    {40, "oxygen", U"AttributeSet_Oxygen", U"Oxygen", U"OnRep_Oxygen", U"OldOxygen", 0.0f, 100000.0f},
    {41, "max_oxygen", U"AttributeSet_Oxygen", U"MaxOxygen", U"OnRep_MaxOxygen", U"OldMaxOxygen", 0.0f, 100000.0f},
    {42, "oxygen_depletion_rate", U"AttributeSet_Oxygen", U"OxygenDepletionRate", U"OnRep_OxygenDepletionRate", U"OldOxygenDepletionRate", 0.0f, 100000.0f},
    {43, "oxygen_recovery_rate", U"AttributeSet_Oxygen", U"OxygenRecoveryRate", U"OnRep_OxygenRecoveryRate", U"OldOxygenRecoveryRate", 0.0f, 100000.0f},
    {44, "oxygen_critical_level_percent", U"AttributeSet_Oxygen", U"CriticalLevelPercent", U"OnRep_CriticalLevelPercent", U"OldCriticalLevelPercent", 0.0f, 100.0f},
    {45, "pickpocketing", U"AttributeSet_Pickpocketing", U"PickPocketing", U"OnRep_PickPocketing", U"OldPickPocketing", 0.0f, 100000.0f},
    {46, "sleep_time", U"AttributeSet_Sleep", U"SleepTime", U"OnRep_SleepTime", U"OldSleepTime", 0.0f, 100000.0f},
    {47, "max_sleep_time", U"AttributeSet_Sleep", U"MaxSleepTime", U"OnRep_MaxSleepTime", U"OldMaxSleepTime", 0.0f, 100000.0f},
    {48, "sleep_recovery_amount", U"AttributeSet_Sleep", U"SleepTimeRecoveryAmount", U"OnRep_SleepTimeRecoveryAmount", U"OldSleepTimeRecoveryAmount", 0.0f, 100000.0f},
    {49, "sleep_recovery_period", U"AttributeSet_Sleep", U"SleepTimeRecoveryPeriod", U"OnRep_SleepTimeRecoveryPeriod", U"OldSleepTimeRecoveryPeriod", 0.0f, 100000.0f},
    {50, "max_rest_time", U"AttributeSet_Sleep", U"MaxRestTime", U"OnRep_MaxRestTime", U"OldMaxRestTime", 0.0f, 100000.0f},
    {51, "strength", U"AttributeSet_Strength", U"Strength", U"OnRep_Strength", U"OldStrength", 0.0f, 100000.0f},
    {52, "critical_fists", U"AttributeSet_Strength", U"Critical_Fists", U"OnRep_Critical_Fists", U"OldCritical_Fists", 0.0f, 100.0f},
    {53, "critical_one_hand", U"AttributeSet_Strength", U"Critical_OneHand", U"OnRep_Critical_OneHand", U"OldCritical_OneHand", 0.0f, 100.0f},
    {54, "critical_two_hand", U"AttributeSet_Strength", U"Critical_TwoHand", U"OnRep_Critical_TwoHand", U"OldCritical_TwoHand", 0.0f, 100.0f},
    {55, "critical_orc", U"AttributeSet_Strength", U"Critical_Orc", U"OnRep_Critical_Orc", U"OldCritical_Orc", 0.0f, 100.0f},
    {56, "swampweed", U"AttributeSet_Swampweed", U"Swampweed", U"OnRep_Swampweed", U"OldSwampweed", 0.0f, 100000.0f},
    {57, "max_swampweed", U"AttributeSet_Swampweed", U"MaxSwampweed", U"OnRep_MaxSwampweed", U"OldMaxSwampweed", 0.0f, 100000.0f},
    {58, "swampweed_depletion_rate", U"AttributeSet_Swampweed", U"SwampweedDepletionRate", U"OnRep_SwampweedDepletionRate", U"OldSwampweedDepletionRate", 0.0f, 100000.0f},
}};
// clang-format on

constexpr std::array<std::string_view, kGuildCount> kGuilds = {
    "none",    "necro", "digger",    "shadow",    "guard",  "firemage", "peasant",
    "scraper", "rogue", "mercenary", "watermage", "novice", "templar",  "guru",
};

}  // namespace

// The first number in each row equals the row's position: "health" is 20 and sits at index 20.
// Keep the two in step when adding a row, and raise the array size of 59 as well. An attribute
// name alone does not identify a row, because RecoveryRatePerHourOfSleep occurs in the fatigue,
// health and mana sets (rows 19, 23 and 38); use the text key, or the set and attribute together.
std::span<const ProgressionStatRow> progression_stat_table() { return kStats; }

// Returns a pointer into the constant table, so the caller must not free it and may keep it. An
// unknown key gives null, which has to be checked before the row is passed to clamp_to_stat, since
// that takes a reference.
const ProgressionStatRow* find_progression_stat(std::string_view key) {
    const auto found = std::find_if(kStats.begin(), kStats.end(), [key](const auto& row) { return row.key == key; });
    // An array iterator need not be a plain pointer, so it is dereferenced and its address taken.
    // The end test must come first, because the end iterator refers to no row.
    return found == kStats.end() ? nullptr : &*found;
}

// Limits a value to the row's own range, both ends included. With "max_health" (1 to 100000), 0
// becomes 1 and 250000 becomes 100000; with "magician_level" (0 to 6), 9 becomes 6. An infinite
// value ends at the nearer bound. A NaN fails both comparisons and is returned as it came.
float clamp_to_stat(const ProgressionStatRow& row, float value) {
    if (value > row.max) value = row.max;
    // The lower bound is applied last, so it would win if a row had its bounds crossed. Each row
    // in the table has a minimum below its maximum, so the order of the two tests does not affect
    // the result for them.
    if (value < row.min) value = row.min;
    return value;
}

// The position in this list is the guild's number, the same one find_guild returns: "none" is 0,
// "firemage" is 5 and "guru" is 13. Reordering the names or inserting one in the middle therefore
// changes the numbers of the guilds after it. The array is sized by kGuildCount, so that constant
// has to change together with the list.
std::span<const std::string_view> guild_table() { return kGuilds; }

// Callers must test whether the optional holds a value, not whether the number is nonzero: "none"
// is a real entry and gives 0, while an unknown name gives nullopt. Names are compared exactly, so
// "Guard" is unknown although "guard" gives 4.
std::optional<std::uint8_t> find_guild(std::string_view name) {
    const auto found = std::find(kGuilds.begin(), kGuilds.end(), name);
    if (found == kGuilds.end()) return std::nullopt;
    // The distance from the start is the index, for example 9 for "mercenary". The list has 14
    // names, so the result fits in eight bits.
    return static_cast<std::uint8_t>(found - kGuilds.begin());
}

}  // namespace QELMP::Server
