/*
 * Holds the fixed tables that tie the server's short item, spell, skill and armor codes to the
 * engine's names for them. The arrays are compile-time constants private to this source file, and
 * callers reach them through read-only spans, so they need no setup call and no locking. In the
 * spell, skill and armor tables the position of a row carries meaning, because the id, bit or
 * index is counted from it and stored nowhere in the row. Reordering those rows or inserting one
 * in the middle therefore renumbers everything after it. The armor lookup relies on the same
 * counting to turn a code into its index.
 */
#include <array>

#include "protocol/data/ItemTables.h"

namespace QELMP::Server {

namespace {

// clang-format off
constexpr std::array<MeleeWeaponRow, 103> kMelee{{
    {"1h_axe_01", U"ItMw_1H_Axe_01"}, {"1h_axe_02", U"ItMw_1H_Axe_02"},
    {"1h_axe_03", U"ItMw_1H_Axe_03"}, {"1h_axe_bran", U"ItMw_1H_Axe_Bran"},
    {"1h_axe_cord", U"ItMw_1H_Axe_Cord"}, {"1h_axe_hatchet_01", U"ItMw_1H_Axe_Hatchet_01"},
    {"1h_axe_lares", U"ItMw_1H_Axe_Lares"}, {"1h_axe_old_01", U"ItMw_1H_Axe_Old_01"},
    {"1h_axe_sickle_01", U"ItMw_1H_Axe_Sickle_01"}, {"1h_axe_silas", U"ItMw_1H_Axe_Silas"},
    {"1h_mace_01", U"ItMw_1H_Mace_01"}, {"1h_mace_02", U"ItMw_1H_Mace_02"},
    {"1h_mace_03", U"ItMw_1H_Mace_03"}, {"1h_mace_04", U"ItMw_1H_Mace_04"},
    {"1h_mace_club_01", U"ItMw_1H_Mace_Club_01"}, {"1h_mace_fortuno", U"ItMw_1H_Mace_Fortuno"},
    {"1h_mace_lester", U"ItMw_1H_Mace_Lester"}, {"1h_mace_light_01", U"ItMw_1H_Mace_Light_01"},
    {"1h_mace_nailmace_01", U"ItMw_1H_Mace_Nailmace_01"}, {"1h_mace_namib", U"ItMw_1H_Mace_Namib"},
    {"1h_mace_orun", U"ItMw_1H_Mace_Orun"}, {"1h_mace_poker_01", U"ItMw_1H_Mace_Poker_01"},
    {"1h_mace_sledgehammer_01", U"ItMw_1H_Mace_Sledgehammer_01"},
    {"1h_mace_war_01", U"ItMw_1H_Mace_War_01"}, {"1h_mace_war_02", U"ItMw_1H_Mace_War_02"},
    {"1h_mace_war_03", U"ItMw_1H_Mace_War_03"},
    {"1h_mace_warhammer_01", U"ItMw_1H_Mace_Warhammer_01"},
    {"1h_mace_warhammer_02", U"ItMw_1H_Mace_Warhammer_02"},
    {"1h_mace_warhammer_03", U"ItMw_1H_Mace_Warhammer_03"}, {"1h_sword_01", U"ItMw_1H_Sword_01"},
    {"1h_sword_02", U"ItMw_1H_Sword_02"}, {"1h_sword_03", U"ItMw_1H_Sword_03"},
    {"1h_sword_04", U"ItMw_1H_Sword_04"}, {"1h_sword_05", U"ItMw_1H_Sword_05"},
    {"1h_sword_05_darrion", U"ItMw_1H_Sword_05_Darrion"}, {"1h_sword_arto", U"ItMw_1H_Sword_Arto"},
    {"1h_sword_bastard_01", U"ItMw_1H_Sword_Bastard_01"},
    {"1h_sword_bastard_02", U"ItMw_1H_Sword_Bastard_02"},
    {"1h_sword_bastard_03", U"ItMw_1H_Sword_Bastard_03"},
    {"1h_sword_bastard_04", U"ItMw_1H_Sword_Bastard_04"},
    {"1h_sword_broad_01", U"ItMw_1H_Sword_Broad_01"},
    {"1h_sword_broad_02", U"ItMw_1H_Sword_Broad_02"},
    {"1h_sword_broad_03", U"ItMw_1H_Sword_Broad_03"},
    {"1h_sword_broad_04", U"ItMw_1H_Sword_Broad_04"}, {"1h_sword_kalom", U"ItMw_1H_Sword_Kalom"},
    {"1h_sword_lightguard_01", U"ItMw_1H_Sword_Lightguard_01"},
    {"1h_sword_long_01", U"ItMw_1H_Sword_Long_01"}, {"1h_sword_long_02", U"ItMw_1H_Sword_Long_02"},
    {"1h_sword_long_03", U"ItMw_1H_Sword_Long_03"}, {"1h_sword_long_04", U"ItMw_1H_Sword_Long_04"},
    {"1h_sword_long_05", U"ItMw_1H_Sword_Long_05"}, {"1h_sword_old_01", U"ItMw_1H_Sword_Old_01"},
    {"1h_sword_old_02", U"ItMw_1H_Sword_Old_02"}, {"1h_sword_paw", U"ItMw_1H_Sword_Paw"},
    {"1h_sword_raven", U"ItMw_1H_Sword_Raven"}, {"1h_sword_scar", U"ItMw_1H_Sword_Scar"},
    {"1h_sword_scythe_01", U"ItMw_1H_Sword_Scythe_01"},
    {"1h_sword_short_01", U"ItMw_1H_Sword_Short_01"},
    {"1h_sword_short_02", U"ItMw_1H_Sword_Short_02"},
    {"1h_sword_short_03", U"ItMw_1H_Sword_Short_03"},
    {"1h_sword_short_04", U"ItMw_1H_Sword_Short_04"},
    {"1h_sword_short_05", U"ItMw_1H_Sword_Short_05"},
    {"1h_sword_whistler", U"ItMw_1H_Sword_Whistler"},
    {"smith_intermediatesword_01", U"ItMw_Smith_IntermediateSword_01"},
    {"smith_intermediatesword_02", U"ItMw_Smith_IntermediateSword_02"},
    {"smith_intermediatesword_03", U"ItMw_Smith_IntermediateSword_03"},
    {"smith_intermediatesword_04", U"ItMw_Smith_IntermediateSword_04"},
    {"2h_axe_gorn", U"ItMw_2H_Axe_Gorn"}, {"2h_axe_heavy_01", U"ItMw_2H_Axe_Heavy_01"},
    {"2h_axe_heavy_02", U"ItMw_2H_Axe_Heavy_02"}, {"2h_axe_heavy_03", U"ItMw_2H_Axe_Heavy_03"},
    {"2h_axe_heavy_04", U"ItMw_2H_Axe_Heavy_04"}, {"2h_axe_lee", U"ItMw_2H_Axe_Lee"},
    {"2h_axe_light_01", U"ItMw_2H_Axe_Light_01"}, {"2h_axe_light_02", U"ItMw_2H_Axe_Light_02"},
    {"2h_axe_light_03", U"ItMw_2H_Axe_Light_03"}, {"2h_axe_old_01", U"ItMw_2H_Axe_Old_01"},
    {"2h_axe_old_02", U"ItMw_2H_Axe_Old_02"}, {"2h_axe_old_03", U"ItMw_2H_Axe_Old_03"},
    {"2h_axe_orik", U"ItMw_2H_Axe_Orik"}, {"2h_axe_pickaxe", U"ItMw_2H_Axe_Pickaxe"},
    {"2h_axe_torlof", U"ItMw_2H_Axe_Torlof"}, {"2h_sword_01", U"ItMw_2H_Sword_01"},
    {"2h_sword_02", U"ItMw_2H_Sword_02"}, {"2h_sword_03", U"ItMw_2H_Sword_03"},
    {"2h_sword_beliar", U"ItMw_2H_Sword_Beliar"}, {"2h_sword_heavy_01", U"ItMw_2H_Sword_Heavy_01"},
    {"2h_sword_heavy_02", U"ItMw_2H_Sword_Heavy_02"},
    {"2h_sword_heavy_03", U"ItMw_2H_Sword_Heavy_03"},
    {"2h_sword_heavy_04", U"ItMw_2H_Sword_Heavy_04"}, {"2h_sword_innos", U"ItMw_2H_Sword_Innos"},
    {"2h_sword_light_01", U"ItMw_2H_Sword_Light_01"},
    {"2h_sword_light_01_stone", U"ItMw_2H_Sword_Light_01_Stone"},
    {"2h_sword_light_02", U"ItMw_2H_Sword_Light_02"},
    {"2h_sword_light_03", U"ItMw_2H_Sword_Light_03"},
    {"2h_sword_light_04", U"ItMw_2H_Sword_Light_04"},
    {"2h_sword_light_05", U"ItMw_2H_Sword_Light_05"}, {"2h_sword_old_01", U"ItMw_2H_Sword_Old_01"},
    {"2h_sword_thorus", U"ItMw_2H_Sword_Thorus"},
    {"2h_sword_uriziel_01", U"ItMw_2H_Sword_Uriziel_01"},
    {"2h_sword_uriziel_02", U"ItMw_2H_Sword_Uriziel_02"},
    {"2h_sword_uriziel_03", U"ItMw_2H_Sword_Uriziel_03"}, {"2h_sword_wind", U"ItMw_2H_Sword_Wind"},
}};
// clang-format on

constexpr RangedWeaponRow ranged(std::string_view code, std::u32string_view class_name, std::u32string_view visual,
                                 std::u32string_view mesh, std::uint64_t crossbow) {
    // The arguments go into the row by position, so their order here must match the order of the
    // fields in RangedWeaponRow. Class name, visual and mesh all have the same type, which means
    // that two of them swapped in a table entry would still compile. The visual is the path of a
    // blueprint class and ends in _C, while the mesh is the path of an asset and has no such
    // ending. The last argument is 0 for the bows and 1 for the crossbows: bow_war_05 passes 0,
    // crossbow_01 passes 1. The row keeps views of string literals, which live as long as the
    // program.
    return RangedWeaponRow{code, class_name, visual, mesh, crossbow};
}

// bow_long_11 and bow_long_12 have no mesh of their own and use the one of bow_long_10.
constexpr std::array<RangedWeaponRow, 26> kRanged{{
    ranged("bow_long_01", U"ItRw_Bow_Long_01",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_01_Visual.BP_ItRw_Bow_Long_01_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_01.SK_ItRw_Bow_Long_01", 0),
    ranged("bow_long_02", U"ItRw_Bow_Long_02",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_02_Visual.BP_ItRw_Bow_Long_02_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_02.SK_ItRw_Bow_Long_02", 0),
    ranged("bow_long_03", U"ItRw_Bow_Long_03",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_03_Visual.BP_ItRw_Bow_Long_03_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_03.SK_ItRw_Bow_Long_03", 0),
    ranged("bow_long_04", U"ItRw_Bow_Long_04",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_04_Visual.BP_ItRw_Bow_Long_04_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_04.SK_ItRw_Bow_Long_04", 0),
    ranged("bow_long_05", U"ItRw_Bow_Long_05",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_05_Visual.BP_ItRw_Bow_Long_05_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_05.SK_ItRw_Bow_Long_05", 0),
    ranged("bow_long_06", U"ItRw_Bow_Long_06",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_06_Visual.BP_ItRw_Bow_Long_06_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_06.SK_ItRw_Bow_Long_06", 0),
    ranged("bow_long_07", U"ItRw_Bow_Long_07",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_07_Visual.BP_ItRw_Bow_Long_07_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_07.SK_ItRw_Bow_Long_07", 0),
    ranged("bow_long_08", U"ItRw_Bow_Long_08",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_08_Visual.BP_ItRw_Bow_Long_08_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_08.SK_ItRw_Bow_Long_08", 0),
    ranged("bow_long_09", U"ItRw_Bow_Long_09",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_09_Visual.BP_ItRw_Bow_Long_09_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_09.SK_ItRw_Bow_Long_09", 0),
    ranged("bow_long_10", U"ItRw_Bow_Long_10",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_10_Visual.BP_ItRw_Bow_Long_10_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_10.SK_ItRw_Bow_Long_10", 0),
    ranged("bow_long_11", U"ItRw_Bow_Long_11",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_11_Visual.BP_ItRw_Bow_Long_11_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_10.SK_ItRw_Bow_Long_10", 0),
    ranged("bow_long_12", U"ItRw_Bow_Long_12",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Long_12_Visual.BP_ItRw_Bow_Long_12_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Long_10.SK_ItRw_Bow_Long_10", 0),
    ranged("bow_small_01", U"ItRw_Bow_Small_01",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Small_01_Visual.BP_ItRw_Bow_Small_01_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Small_01.SK_ItRw_Bow_Small_01", 0),
    ranged("bow_small_02", U"ItRw_Bow_Small_02",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Small_02_Visual.BP_ItRw_Bow_Small_02_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Small_02.SK_ItRw_Bow_Small_02", 0),
    ranged("bow_small_03", U"ItRw_Bow_Small_03",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Small_03_Visual.BP_ItRw_Bow_Small_03_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Small_03.SK_ItRw_Bow_Small_03", 0),
    ranged("bow_small_04", U"ItRw_Bow_Small_04",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Small_04_Visual.BP_ItRw_Bow_Small_04_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Small_04.SK_ItRw_Bow_Small_04", 0),
    ranged("bow_small_05", U"ItRw_Bow_Small_05",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_Small_05_Visual.BP_ItRw_Bow_Small_05_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_Small_05.SK_ItRw_Bow_Small_05", 0),
    ranged("bow_war_01", U"ItRw_Bow_War_01",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_War_01_Visual.BP_ItRw_Bow_War_01_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_War_01.SK_ItRw_Bow_War_01", 0),
    ranged("bow_war_02", U"ItRw_Bow_War_02",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_War_02_Visual.BP_ItRw_Bow_War_02_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_War_02.SK_ItRw_Bow_War_02", 0),
    ranged("bow_war_03", U"ItRw_Bow_War_03",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_War_03_Visual.BP_ItRw_Bow_War_03_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_War_03.SK_ItRw_Bow_War_03", 0),
    ranged("bow_war_04", U"ItRw_Bow_War_04",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_War_04_Visual.BP_ItRw_Bow_War_04_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_War_04.SK_ItRw_Bow_War_04", 0),
    ranged("bow_war_05", U"ItRw_Bow_War_05",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Bow_War_05_Visual.BP_ItRw_Bow_War_05_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Bow_War_05.SK_ItRw_Bow_War_05", 0),
    ranged("crossbow_01", U"ItRw_Crossbow_01",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Crossbow_01_Visual.BP_ItRw_Crossbow_01_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Crossbow_01.SK_ItRw_Crossbow_01", 1),
    ranged("crossbow_02", U"ItRw_Crossbow_02",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Crossbow_02_Visual.BP_ItRw_Crossbow_02_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Crossbow_02.SK_ItRw_Crossbow_02", 1),
    ranged("crossbow_03", U"ItRw_Crossbow_03",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Crossbow_03_Visual.BP_ItRw_Crossbow_03_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Crossbow_03.SK_ItRw_Crossbow_03", 1),
    ranged("crossbow_04", U"ItRw_Crossbow_04",
           U"/Game/Items/Weapon/Ranged/BP_ItRw_Crossbow_04_Visual.BP_ItRw_Crossbow_04_Visual_C",
           U"/Game/Assets/Items/Weapons/Ranged/SK_ItRw_Crossbow_04.SK_ItRw_Crossbow_04", 1),
}};

// The code is the class name without its ItAm_ prefix and in lower case, so ItAm_Arrow becomes
// arrow. The melee and ranged tables follow the same pattern with ItMw_ and ItRw_. The spell table
// below does not: death_to_undead stands for ItAr_Rune_DeathToTheUndead, and teleport_fire_mages
// for ItAr_Rune_TeleportToMagiciansOfFire. Both columns are therefore written out in each table,
// and a class name should be looked up rather than built from a code.
constexpr std::array<AmmoRow, 2> kAmmo{{
    {"arrow", U"ItAm_Arrow"},
    {"bolt", U"ItAm_Bolt"},
}};

// Commented with the spell id.
constexpr std::array<SpellCodeRow, 27> kSpells{{
    {"light", U"ItAr_Rune_Light"},                                      // 1
    {"fire_bolt", U"ItAr_Rune_FireBolt"},                               // 2
    {"heal", U"ItAr_Rune_Heal"},                                        // 3
    {"fist_of_wind", U"ItAr_Rune_FistOfWind"},                          // 4
    {"fire_ball", U"ItAr_Rune_FireBall"},                               // 5
    {"fire_ball_milten", U"ItAr_Rune_FireBall_MiltenSleeper_Player"},   // 6
    {"ice_bolt", U"ItAr_Rune_IceBolt"},                                 // 7
    {"sleep", U"ItAr_Rune_Sleep"},                                      // 8
    {"charm", U"ItAr_Rune_Charm"},                                      // 9
    {"pyrokinesis", U"ItAr_Rune_Pyrokinesis"},                          // 10
    {"ice_block", U"ItAr_Rune_IceBlock"},                               // 11
    {"ball_lightning", U"ItAr_Rune_BallLightning"},                     // 12
    {"storm_fist", U"ItAr_Rune_StormFist"},                             // 13
    {"control", U"ItAr_Rune_Control"},                                  // 14
    {"telekinesis", U"ItAr_Rune_Telekinesis"},                          // 15
    {"storm_of_fire", U"ItAr_Rune_StormOfFire"},                        // 16
    {"ice_wave", U"ItAr_Rune_IceWave"},                                 // 17
    {"chain_lightning", U"ItAr_Rune_ChainLightning"},                   // 18
    {"death_to_undead", U"ItAr_Rune_DeathToTheUndead"},                 // 19
    {"breath_of_death", U"ItAr_Rune_BreathOfDeath"},                    // 20
    {"fire_rain", U"ItAr_Rune_FireRain"},                               // 21
    {"uriziel_wave_of_death", U"ItAr_Rune_UrizielWaveOfDeath"},         // 22
    {"teleport_fire_mages", U"ItAr_Rune_TeleportToMagiciansOfFire"},    // 23
    {"teleport_water_mages", U"ItAr_Rune_TeleportToMagiciansOfWater"},  // 24
    {"teleport_necromancer", U"ItAr_Rune_TeleportToNecromancer"},       // 25
    {"teleport_sunken_tower", U"ItAr_Rune_TeleportToSunkenTower"},      // 26
    {"teleport_swamp_camp", U"ItAr_Rune_TeleportToSwampCamp"},          // 27
}};

// Commented with the skill bit.
constexpr std::array<SkillNameRow, 71> kSkills{{
    {"acrobatics", "GE_Skill_Acrobatics"},                                     // 0
    {"diving", "GE_Skill_Diving"},                                             // 1
    {"sneak", "GE_Skill_Sneak"},                                               // 2
    {"climbing", "GE_Skill_Wallclimbing"},                                     // 3
    {"riding", "GE_Skill_Riding"},                                             // 4
    {"c0", "GE_Skill_Mage_Circle_Untrained"},                                  // 5
    {"camateur", "GE_Skill_Mage_Circle_Amateur"},                              // 6
    {"c1", "GE_Skill_Mage_Circle_1"},                                          // 7
    {"c2", "GE_Skill_Mage_Circle_2"},                                          // 8
    {"c3", "GE_Skill_Mage_Circle_3"},                                          // 9
    {"c4", "GE_Skill_Mage_Circle_4"},                                          // 10
    {"c5", "GE_Skill_Mage_Circle_5"},                                          // 11
    {"c6", "GE_Skill_Mage_Circle_6"},                                          // 12
    {"1h0", "GE_Skill_Melee_OneHanded_Untrained"},                             // 13
    {"1h1", "GE_Skill_Melee_OneHanded_Trained"},                               // 14
    {"1h2", "GE_Skill_Melee_OneHanded_Master"},                                // 15
    {"2h0", "GE_Skill_Melee_TwoHanded_Untrained"},                             // 16
    {"2h1", "GE_Skill_Melee_TwoHanded_Trained"},                               // 17
    {"2h2", "GE_Skill_Melee_TwoHanded_Master"},                                // 18
    {"f0", "GE_Skill_Melee_Fists_Untrained"},                                  // 19
    {"f1", "GE_Skill_Melee_Fists_Trained"},                                    // 20
    {"f2", "GE_Skill_Melee_Fists_Master"},                                     // 21
    {"orc0", "GE_Skill_Melee_Orc_Untrained"},                                  // 22
    {"orc1", "GE_Skill_Melee_Orc_Trained"},                                    // 23
    {"orc2", "GE_Skill_Melee_Orc_Master"},                                     // 24
    {"bow0", "GE_Skill_Ranged_Bow_Untrained"},                                 // 25
    {"bow1", "GE_Skill_Ranged_Bow_Trained"},                                   // 26
    {"bow2", "GE_Skill_Ranged_Bow_Master"},                                    // 27
    {"cb0", "GE_Skill_Ranged_Crossbow_Untrained"},                             // 28
    {"cb1", "GE_Skill_Ranged_Crossbow_Trained"},                               // 29
    {"cb2", "GE_Skill_Ranged_Crossbow_Master"},                                // 30
    {"pl0", "GE_Skill_Picklock_Untrained"},                                    // 31
    {"pl1", "GE_Skill_Picklock_Skilled"},                                      // 32
    {"pl2", "GE_Skill_Picklock_Master"},                                       // 33
    {"pp0", "GE_Skill_Pickpocket_Untrained"},                                  // 34
    {"pp1", "GE_Skill_Pickpocket_Skilled"},                                    // 35
    {"pp2", "GE_Skill_Pickpocket_Master"},                                     // 36
    {"alchemy", "GE_Skill_Crafting_Alchemy"},                                  // 37
    {"smith0", "GE_Skill_Crafting_Blacksmith_Untrained"},                      // 38
    {"smith1", "GE_Skill_Crafting_Blacksmith_Trained"},                        // 39
    {"smith2", "GE_Skill_Crafting_Blacksmith_Master"},                         // 40
    {"runes", "GE_Skill_Crafting_Inscription"},                                // 41
    {"mining0", "GE_Skill_Mining_Untrained"},                                  // 42
    {"mining1", "GE_Skill_Mining_Skilled"},                                    // 43
    {"mining2", "GE_Skill_Mining_Master"},                                     // 44
    {"orcish0", "GE_Skill_Orcish_Untrained"},                                  // 45
    {"orcish1", "GE_Skill_Orcish_Skilled"},                                    // 46
    {"orcish2", "GE_Skill_Orcish_Master"},                                     // 47
    {"claws", "GE_Skill_Hunting_Claw_Trained"},                                // 48
    {"fins", "GE_Skill_Hunting_Fins_Trained"},                                 // 49
    {"fur", "GE_Skill_Hunting_Fur_Trained"},                                   // 50
    {"minecrawlerplates", "GE_Skill_Hunting_MCPlate_Trained"},                 // 51
    {"minecrawlermandibles", "GE_Skill_Hunting_MandibleMineCrawler_Trained"},  // 52
    {"organs", "GE_Skill_Hunting_Organ_Trained"},                              // 53
    {"reptileskin", "GE_Skill_Hunting_Reptiles_Trained"},                      // 54
    {"plates1", "GE_Skill_Hunting_Scutes_Trained"},                            // 55
    {"plates2", "GE_Skill_Hunting_Scutes_Master"},                             // 56
    {"secretion", "GE_Skill_Hunting_Secretion_Trained"},                       // 57
    {"shadowbeasthorn", "GE_Skill_Hunting_ShadowbeastHorn_Trained"},           // 58
    {"swampsharkskin", "GE_Skill_Hunting_SkinSwampshark_Trained"},             // 59
    {"skin", "GE_Skill_Hunting_Skin_Trained"},                                 // 60
    {"skullarmor", "GE_Skill_Hunting_SkullArmor_Trained"},                     // 61
    {"spines", "GE_Skill_Hunting_Spines_Trained"},                             // 62
    {"bloodflysting", "GE_Skill_Hunting_StingsBloodfly_Trained"},              // 63
    {"sting", "GE_Skill_Hunting_Stings_Trained"},                              // 64
    {"swampsharkteeth", "GE_Skill_Hunting_TeethSwampshark_Trained"},           // 65
    {"teeth", "GE_Skill_Hunting_Teeth_Trained"},                               // 66
    {"firetongue", "GE_Skill_Hunting_TongueOfFire_Trained"},                   // 67
    {"trollhorn", "GE_Skill_Hunting_TrollHorn_Trained"},                       // 68
    {"ulumulu", "GE_Skill_Hunting_UluMulu_Trained"},                           // 69
    {"scavenging", "GE_Skill_Scavenging"},                                     // 70
}};

// Commented with the armor index.
constexpr std::array<ArmorRow, 26> kArmor{{
    {"mercenary", U"Sld_Armor"},                  // 1
    {"rogue", U"Org_Armor"},                      // 2
    {"guard", U"Grd_Armor"},                      // 3
    {"shadow", U"Stt_Armor"},                     // 4
    {"templar", U"Tpl_Armor"},                    // 5
    {"novice", U"Nov_Armor"},                     // 6
    {"high_fire_robe", U"Kdf_Armor_H"},           // 7
    {"fire_robe", U"Kdf_Armor_L"},                // 8
    {"high_water_robe", U"Kdw_Armor_H"},          // 9
    {"water_robe", U"Kdw_Armor_L"},               // 10
    {"high_guru_robe", U"Gur_Armor_H"},           // 11
    {"guru_robe", U"Gur_Armor_M"},                // 12
    {"heavy_baron_armor_01", U"Ebr_Armor_H_01"},  // 13
    {"heavy_baron_armor_02", U"Ebr_Armor_H_02"},  // 14
    {"medium_baron_armor", U"Ebr_Armor_M"},       // 15
    {"heavy_ore_armor", U"Ore_Armor_H"},          // 16
    {"medium_ore_armor", U"Ore_Armor_M"},         // 17
    {"nameless_hero_clothes", U"NH_Armor"},       // 18
    {"qa_test_armor", U"QA_Armor"},               // 19
    {"crawler_plate_armor", U"Crw_Armor_H"},      // 20
    {"dread_robe", U"Dmb_Armor_M"},               // 21
    {"medium_digger_dress", U"Vlk_Armor_M"},      // 22
    {"light_digger_dress", U"Vlk_Armor_L"},       // 23
    {"scraper_dress", U"Sfb_Armor_L"},            // 24
    {"royal_guard_armor", U"Ryl_Armor"},          // 25
    {"judge_robe", U"Law_Armor"},                 // 26
}};

}  // namespace

// The rows come in three blocks: one-handed weapons at positions 0 to 62, the four smith_ swords
// at 63 to 66, and two-handed weapons at 67 to 102. The smith_ codes do not start with 1h_ or 2h_,
// so code that tells the two kinds apart by prefix has to treat them separately. The span refers
// to the constant array itself, so taking it copies no rows and it stays valid for the whole run.
// The same holds for the other spans returned below.
std::span<const MeleeWeaponRow> melee_weapon_table() { return kMelee; }
// Bows fill positions 0 to 21 and crossbows 22 to 25, but the crossbow field of a row is what
// states its kind, so a reader need not depend on that split. The code, class name and visual
// differ from row to row. The mesh does not: bow_long_10, bow_long_11 and bow_long_12 share one,
// so a mesh path cannot be used to find its weapon again.
std::span<const RangedWeaponRow> ranged_weapon_table() { return kRanged; }
// Ammunition has a table of its own, so a search through the weapon tables does not find arrow or
// bolt. A row holds just the code and the class name, without the visual and mesh paths that a
// ranged weapon carries.
std::span<const AmmoRow> ammo_table() { return kAmmo; }
// The spell id is the position plus 1, so the row of an id is found at id - 1: id 5 is at position
// 4, which is fire_ball. Id 0 has no row, and subtracting 1 from an unsigned 0 would wrap round to
// a huge position, so a caller has to check that the id lies in 1..27 before it indexes the span.
// A new spell keeps the existing ids only when it is added at the end, with the array size raised
// to match.
std::span<const SpellCodeRow> spell_code_table() { return kSpells; }
// Here the position is the skill bit itself, with no 1 added as for spells and armor: bit 0 is
// acrobatics and bit 13 is 1h0. The 71 skills do not fit in one 64-bit word. Split into such
// words, sting with bit 64 would be the first skill of the second word, and scavenging with bit 70
// the last. The effect names are narrow strings, unlike the UTF-32 class names of the other
// tables. Skills with several levels have one row, and so one bit, for each level, as with bow0,
// bow1 and bow2 at bits 25 to 27.
std::span<const SkillNameRow> skill_name_table() { return kSkills; }
// The armor index is the position plus 1, the same numbering that find_armor_index returns, so the
// row of index 3 is at position 2, which is guard. ArmorUpgradeRow::armor_index also runs from 1
// to 26, so a change to the order or the number of rows here has to be checked against the upgrade
// pieces. Index 0 stands for no armor found and must not be used to reach a row.
std::span<const ArmorRow> armor_table() { return kArmor; }

// Compares the code with each row in turn and returns the 1-based position of the match. The
// comparison is exact and case-sensitive: guard gives 3, while Guard gives 0. It expects the
// server's own code, not the engine class name, so Grd_Armor gives 0 as well. An empty code also
// gives 0, because no row has one. The codes are all different, so at most one row can match.
std::uint8_t find_armor_index(std::string_view armor_code) {
    // The bound comes from the array, so a row added to the table is searched without a change
    // here. With 26 short codes a plain scan is enough, and the table can keep its index order
    // instead of being sorted by code.
    for (std::size_t row = 0; row < kArmor.size(); ++row) {
        // The 1 is added before the narrowing to a byte. The last row, judge_robe at position 25,
        // gives 26, well within the range. The byte sets the limit of the scheme: position 254
        // would still give 255, but position 255 would give 256, which narrows to 0 and would look
        // like an unknown code.
        if (kArmor[row].code == armor_code) return static_cast<std::uint8_t>(row + 1);
    }
    // No row can produce 0, since the first one, mercenary, already gives 1. A caller can
    // therefore test the result against 0 to detect an unknown code, and has to do so before
    // subtracting 1 to index armor_table().
    return 0;
}

}  // namespace QELMP::Server
