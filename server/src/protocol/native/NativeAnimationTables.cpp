/*
 * Provides two tables of animation rows, climb and acrobatics, each indexed directly by animation
 * number. The compact source arrays hold folder, asset name and length; build turns them into rows
 * with full asset paths and leaves a default row 0 in front, so that source element 0 becomes row
 * 1. The climb table then gets two flags per row, set by row number. Each table is made at the
 * first call of its accessor, kept for the rest of the run and handed out as a read-only span.
 */
#include "protocol/native/NativeAnimationTables.h"

#include <array>
#include <string_view>
#include <vector>

namespace QELMP::Server {

namespace {

// Common start of every path in both tables. It ends with a slash and the folders below begin
// without one, so the two join cleanly. An animation outside this tree cannot be expressed as a
// row without changing asset_path as well.
constexpr std::u32string_view kPathPrefix = U"/Game/AnimLibrary/Humanoid/Man/";

// A row carries no number of its own: its place in the array decides it, and the numbers in the
// trailing comments are only for the reader. Inserting, removing or swapping an entry renumbers
// the animations after it, and in the climb table it also moves them under other flags in
// build_climb. The array sizes come from the animation counts, so one entry too many does not
// compile, while one too few does and leaves an empty last row.
struct RowSource {
    // Relative to kPathPrefix, with no slash at either end, because asset_path puts in the one
    // before the asset name. The text goes into the path letter for letter, spellings such as
    // Coocking and StepedClimbing included, so correcting one here would change the path that is
    // looked up.
    std::u32string_view folder;
    // Stored once although the finished path contains it twice, before and after the dot. Several
    // assets share a folder, and the same naming pattern recurs across folders, so the pair of
    // folder and asset is what identifies an animation.
    std::u32string_view asset;
    // Copied into the row unchanged. The number of digits matters: 1.666667f (row 21 of the climb
    // table) and 1.6666666f (row 54) are different floats, so evening out the notation would
    // change values that may be compared or sent elsewhere.
    float length_seconds;
};

// Rows 1..147; the lengths are the nearest f32 to the decimals of the animation assets.
constexpr std::array<RowSource, kClimbAnimationCount - 1> kClimbRows{{
    {U"Traversal/Climbing/JumpGap", U"A_Man_N_JumpGap_L", 1.7f},                           // 1
    {U"Traversal/Climbing/OverFence", U"A_Man_N_OverFence2_L", 2.433333f},                 // 2
    {U"Traversal/Climbing/OverFence", U"A_Man_N_OverFence1_L", 3.166667f},                 // 3
    {U"Traversal/Climbing/Reach", U"A_Man_N_Reach", 3.1f},                                 // 4
    {U"Traversal/Climbing/Reach", U"A_Man_N_ReachFallingImpact", 2.5f},                    // 5
    {U"Traversal/Climbing/StepUp", U"A_Man_N_Run_StepUp_L", 2.8f},                         // 6
    {U"Traversal/Climbing/StepUp", U"A_Man_N_Run_StepUp_R", 2.8f},                         // 7
    {U"Traversal/Climbing/Vault", U"A_Man_N_Vault_L", 3.0f},                               // 8
    {U"Traversal/Climbing/Vault", U"A_Man_N_Vault_R", 2.433333f},                          // 9
    {U"Traversal/WallClimbing/StepedClimbing", U"A_Man_Climb_Down_S_01", 1.333333f},       // 10
    {U"Traversal/WallClimbing/StepedClimbing", U"A_Man_Climb_Left_S_01", 1.333333f},       // 11
    {U"Traversal/WallClimbing/StepedClimbing", U"A_Man_Climb_LeftDown_S_01", 1.333333f},   // 12
    {U"Traversal/WallClimbing/StepedClimbing", U"A_Man_Climb_LeftUp_S_01", 1.333333f},     // 13
    {U"Traversal/WallClimbing/StepedClimbing", U"A_Man_Climb_Right_S_01", 1.333333f},      // 14
    {U"Traversal/WallClimbing/StepedClimbing", U"A_Man_Climb_RightDown_S_01", 1.333333f},  // 15
    {U"Traversal/WallClimbing/StepedClimbing", U"A_Man_Climb_RightUp_S_01", 1.333333f},    // 16
    {U"Traversal/WallClimbing/StepedClimbing", U"A_Man_Climb_Up_S_01", 1.333333f},         // 17
    {U"Traversal/WallClimbing/Transitions", U"A_Man_Climb_EnterAir", 0.8f},                // 18
    {U"Traversal/WallClimbing/Transitions", U"A_Man_Climb_EnterJump", 1.433333f},          // 19
    {U"Traversal/WallClimbing/Transitions", U"A_Man_Climb_EnterUp", 1.0f},                 // 20
    {U"Traversal/WallClimbing/Transitions", U"A_Man_Climb_ExitAir", 1.666667f},            // 21
    {U"Traversal/WallClimbing/Transitions", U"A_Man_Climb_ExitDown", 1.166667f},           // 22
    {U"Traversal/WallClimbing/CycleClimbing", U"A_Man_Climb_Up_C_01", 1.333333f},          // 23
    {U"Traversal/WallClimbing/CycleClimbing", U"A_Man_Climb_RightUp_C_01", 1.133333f},     // 24
    {U"Traversal/WallClimbing/CycleClimbing", U"A_Man_Climb_RightDown_C_01", 1.333333f},   // 25
    {U"Traversal/WallClimbing/CycleClimbing", U"A_Man_Climb_Right_C_01", 1.066667f},       // 26
    {U"Traversal/WallClimbing/CycleClimbing", U"A_Man_Climb_LeftUp_C_01", 1.133333f},      // 27
    {U"Traversal/WallClimbing/CycleClimbing", U"A_Man_Climb_LeftDown_C_01", 1.333333f},    // 28
    {U"Traversal/WallClimbing/CycleClimbing", U"A_Man_Climb_Left_C_01", 1.066667f},        // 29
    {U"Traversal/WallClimbing/CycleClimbing", U"A_Man_Climb_Down_C_01", 1.333333f},        // 30
    {U"Traversal/WallClimbing", U"A_Man_Climb_N_Pose", 0.033333f},                         // 31
    {U"Traversal/WallClimbing/Tests/ClimbingAnimationSet/RootMotion", U"Climbing_GrabWall_FromTop_RM",
     1.416667f},                                                                                                // 32
    {U"Traversal/WallClimbing/Tests/ClimbingAnimationSet/RootMotion", U"Climbing_ClimbUpAtTop_RM", 1.333333f},  // 33
    {U"Ladder", U"A_Man_LadderClimb_UpStart", 1.0f},                                                            // 34
    {U"Ladder", U"A_Man_LadderClimb_DownStart", 3.766667f},                                                     // 35
    {U"Ladder", U"A_Man_Ladder_Right_Idle", 10.366667f},                                                        // 36
    {U"Ladder", U"A_Man_Ladder_Left_Idle", 10.366667f},                                                         // 37
    {U"Ladder", U"A_Man_Ladder_UpEndLeft", 2.6f},                                                               // 38
    {U"Ladder", U"A_Man_LadderClimb_DownEndLeft", 1.866667f},                                                   // 39
    {U"Ladder", U"A_Man_Ladder_UpEndRight", 2.6f},                                                              // 40
    {U"Ladder", U"A_Man_LadderClimb_DownEndRight", 1.866667f},                                                  // 41
    {U"Ladder", U"A_Man_LadderLeftRight", 0.466667f},                                                           // 42
    {U"Ladder", U"A_Man_LadderRightLeft", 0.466667f},                                                           // 43
    {U"Ladder", U"A_Man_LadderLeftRightDown", 0.466667f},                                                       // 44
    {U"Ladder", U"A_Man_LadderRightLeftDown", 0.466667f},                                                       // 45
    {U"Ladder", U"A_Man_LadderSlide", 0.133333f},                                                               // 46
    {U"Ladder", U"A_Man_LadderSlideLeft_In", 0.533333f},                                                        // 47
    {U"Ladder", U"A_Man_LadderSlideRight_In", 0.533333f},                                                       // 48
    {U"Ladder", U"A_Man_LadderSlide_to_RightIdle", 0.733333f},                                                  // 49
    {U"Ladder", U"A_Man_LadderSlide_Out_Extended", 2.1f},                                                       // 50
    {U"Crafting/Alchemy", U"A_Man_Alchemy_V2_in", 3.6666667f},                                                  // 51
    {U"Crafting/Alchemy", U"A_Man_Alchemy_V2_IdleBreaker_01", 1.5f},                                            // 52
    {U"Crafting/Alchemy", U"A_Man_Alchemy_V2_IdleBreaker_02", 1.5f},                                            // 53
    {U"Crafting/Alchemy", U"A_Man_Alchemy_V2_IdleBreaker_03", 1.6666666f},                                      // 54
    {U"Crafting/Alchemy", U"A_Man_Alchemy_V2_IdleBreaker_05", 1.6666666f},                                      // 55
    {U"Crafting/Alchemy", U"A_Man_Alchemy_V2_IdleBreaker_06", 1.6666666f},                                      // 56
    {U"Crafting/Alchemy", U"A_Man_Alchemy_V2_IdleBreaker_07", 3.1666667f},                                      // 57
    {U"Crafting/Alchemy", U"A_Man_Alchemy_V2_IdleBreaker_08", 1.5f},                                            // 58
    {U"Crafting/Alchemy", U"A_Man_Alchemy_V2_IdleBreaker_09", 1.5333333f},                                      // 59
    {U"Crafting/Alchemy", U"A_Man_Alchemy_V2_IdleBreaker_04", 1.9333333f},                                      // 60
    {U"Crafting/Alchemy", U"A_Man_Alchemy_V2_out", 1.5f},                                                       // 61
    {U"Crafting/Forge/Anvil", U"A_Man_Anvil_in", 2.7333333f},                                                   // 62
    {U"Crafting/Forge/Anvil/DialogAnims/DialogIdles", U"A_Man_Anvil_IdleBreaker_04", 4.7f},                     // 63
    {U"Crafting/Forge/Anvil", U"A_Man_Anvil_IdleBreaker_02", 2.7333333f},                                       // 64
    {U"Crafting/Forge/Anvil", U"A_Man_Anvil_Finish", 0.9666666f},                                               // 65
    {U"Crafting/Forge/Barrel", U"A_Man_Barrel_Quenching", 6.6f},                                                // 66
    {U"Crafting/Coocking/Campfire", U"A_Man_Campfire_in", 2.0333333f},                                          // 67
    {U"Crafting/Coocking/Campfire", U"A_Man_Campfire_IdleBreaker_02", 3.0f},                                    // 68
    {U"Crafting/Coocking/Campfire", U"A_Man_Campfire_IdleBreaker_03", 3.6666667f},                              // 69
    {U"Crafting/Coocking/Campfire", U"A_Man_Campfire_IdleBreaker_04", 3.4f},                                    // 70
    {U"Crafting/Coocking/Campfire", U"A_Man_Campfire_IdleBreaker_06", 3.1666667f},                              // 71
    {U"Crafting/Coocking/Campfire", U"A_Man_Campfire_IdleBreaker_07", 4.0f},                                    // 72
    {U"Crafting/Coocking/Campfire", U"A_Man_Campfire_IdleBreaker_08", 4.6666665f},                              // 73
    {U"Crafting/Coocking/Campfire", U"A_Man_Campfire_Idle_01", 5.266667f},                                      // 74
    {U"Crafting/Coocking/Campfire", U"A_Man_Campfire_IdleBreaker_01", 4.6666665f},                              // 75
    {U"Crafting/Coocking/Campfire", U"A_Man_Campfire_Exit", 1.5333333f},                                        // 76
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_in", 0.8333333f},                                          // 77
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_IdleBreaker_01", 3.5333333f},                              // 78
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_IdleBreaker_02", 3.4333334f},                              // 79
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_IdleBreaker_03", 3.8333333f},                              // 80
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_IdleBreaker_04", 3.8f},                                    // 81
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_IdleBreaker_05", 5.4f},                                    // 82
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_IdleBreaker_06", 3.8f},                                    // 83
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_IdleBreaker_07", 5.5666666f},                              // 84
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_IdleBreaker_08", 6.1666665f},                              // 85
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_IdleBreaker_09", 5.0666666f},                              // 86
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_IdleBreaker_10", 4.0f},                                    // 87
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_Finish", 3.5f},                                            // 88
    {U"Crafting/Coocking/Cauldron", U"A_Man_Cauldron_exit", 1.0666667f},                                        // 89
    {U"Crafting/Forge/Forge", U"A_Man_Forge_in", 2.6666667f},                                                   // 90
    {U"Crafting/Forge/Forge/DialogAnims/DialogGestures", U"A_Man_Forge_IdleBreaker_01", 3.6666667f},            // 91
    {U"Crafting/Forge/Forge/DialogAnims/DialogGestures", U"A_Man_Forge_IdleBreaker_02", 3.8f},                  // 92
    {U"Crafting/Forge/Forge", U"A_Man_Forge_IdleBreaker_03", 5.0666666f},                                       // 93
    {U"Crafting/Forge/Forge", U"A_Man_Forge_IdleBreaker_05", 3.4666667f},                                       // 94
    {U"Crafting/Forge/Forge", U"A_Man_Forge_IdleBreaker_06", 4.3333335f},                                       // 95
    {U"Crafting/Forge/Forge", U"A_Man_Forge_IdleBreaker_07", 5.4666667f},                                       // 96
    {U"Crafting/Forge/Forge", U"A_Man_Forge_IdleBreaker_08", 4.1f},                                             // 97
    {U"Crafting/Forge/Forge/DialogAnims/DialogIdles", U"A_Man_Forge_IdleBreaker_09", 6.366667f},                // 98
    {U"Crafting/Forge/Forge/DialogAnims/DialogIdles", U"A_Man_Forge_Idle", 5.6f},                               // 99
    {U"Crafting/Forge/Forge", U"A_Man_Forge_IdleBreaker_04", 6.0f},                                             // 100
    {U"Crafting/Forge/Forge", U"A_Man_Forge_Exit", 2.2666667f},                                                 // 101
    {U"Crafting/Forge/Forge", U"A_Man_Forge_Finish", 2.1333334f},                                               // 102
    {U"Crafting/Scroll", U"A_Man_ScrollCreation_In_01", 2.1666667f},                                            // 103
    {U"Crafting/Scroll", U"A_Man_ScrollCreation_Idle_01", 2.3333333f},                                          // 104
    {U"Crafting/Scroll", U"A_Man_ScrollCreation_Idle_03", 3.3333333f},                                          // 105
    {U"Crafting/Scroll", U"A_Man_ScrollCreation_IdleBreaker_03", 2.5f},                                         // 106
    {U"Crafting/Scroll", U"A_Man_ScrollCreation_IdleBreaker_07", 2.1666667f},                                   // 107
    {U"Crafting/Scroll", U"A_Man_ScrollCreation_IdleBreaker_08", 2.1333334f},                                   // 108
    {U"Crafting/Scroll", U"A_Man_ScrollCreation_IdleBreaker_12", 3.0f},                                         // 109
    {U"Crafting/Scroll", U"A_Man_ScrollCreation_IdleBreaker_02", 3.6666667f},                                   // 110
    {U"Crafting/Scroll", U"A_Man_ScrollCreation_Out", 1.5333333f},                                              // 111
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_in", 3.3333333f},                                        // 112
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_IdleBreaker_01", 1.6666666f},                            // 113
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_IdleBreaker_02", 3.3333333f},                            // 114
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_IdleBreaker_03", 1.8333334f},                            // 115
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_IdleBreaker_04", 1.6666666f},                            // 116
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_IdleBreaker_05", 1.6666666f},                            // 117
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_IdleBreaker_06", 1.6666666f},                            // 118
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_IdleBreaker_07", 2.9f},                                  // 119
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_Idle", 8.833333f},                                       // 120
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_Craft", 7.2f},                                           // 121
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_Craft_A1H_01", 7.2f},                                    // 122
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_Craft_A1H_02", 7.2f},                                    // 123
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_Craft_A2H_01", 7.7f},                                    // 124
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_Craft_M1H", 7.2f},                                       // 125
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_Craft_M1H_02", 7.2f},                                    // 126
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_Craft_S2H_01", 7.2f},                                    // 127
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_Craft_M1H_03", 7.2f},                                    // 128
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_Craft_M1H_04", 7.2f},                                    // 129
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_Craft_M1H_05", 7.2f},                                    // 130
    {U"Crafting/Forge/Whetstone", U"A_Man_Whetstone_V2_out", 2.5f},                                             // 131
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_in", 2.0666666f},                                              // 132
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_Idle", 14.666667f},                                            // 133
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_Idle_01", 2.0f},                                               // 134
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_Idle_02", 2.0f},                                               // 135
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_IdleBreaker_01", 1.5f},                                        // 136
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_IdleBreaker_02", 1.5666667f},                                  // 137
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_IdleBreaker_03", 1.8333334f},                                  // 138
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_IdleBreaker_04", 1.6666666f},                                  // 139
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_IdleBreaker_05", 1.8666667f},                                  // 140
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_IdleBreaker_06", 1.8f},                                        // 141
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_IdleBreaker_07", 1.5f},                                        // 142
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_IdleBreaker_11", 2.0f},                                        // 143
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_Craft", 2.6666667f},                                           // 144
    {U"Crafting/Workbench", U"A_Man_Workbench_V2_out", 2.6666667f},                                             // 145
    {U"Crafting/Forge/Forge", U"A_Man_Forge_IdleBreaker_10", 2.3333333f},                                       // 146
    {U"Crafting/Forge/Forge/DialogAnims/DialogIdles", U"A_Man_Forge_IdleBreaker_11", 3.5f},                     // 147
}};

// Rows 1..49.
constexpr std::array<RowSource, kAcrobaticsAnimationCount - 1> kAcrobaticsRows{{
    {U"Movement/New_In_Air/Animations/IntoWater/Unskilled/High/Impact", U"A_Man_N_Jump_In_Water_Unskilled_High_Impact",
     0.666667f},  // 1
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/High/Impact", U"A_Man_N_Jump_In_Dive_High_Impact",
     0.033333f},  // 2
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/High/Loop", U"A_Man_N_Jump_In_Dive_High_P4",
     0.033333f},  // 3
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/High/Loop", U"A_Man_N_Jump_In_Dive_High_P3",
     0.033333f},                                                                                                // 4
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/High/Loop", U"A_Man_N_Jump_In_Dive_High_P2", 2.0f},  // 5
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/High/Loop", U"A_Man_N_Jump_In_Dive_High_P1", 2.0f},  // 6
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/High/Loop", U"A_Man_N_Jump_In_Dive_High_P0", 2.0f},  // 7
    {U"Movement/New_In_Air/Animations/IntoWater/Unskilled/Low/Loop", U"A_Man_N_Jump_In_Water_Unskilled_Low_Loop_1",
     2.0f},  // 8
    {U"Movement/New_In_Air/Animations/IntoWater/Unskilled/High/Loop", U"A_Man_N_Jump_In_Water_Unskilled_High_Loop_1",
     2.0f},  // 9
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/Shallow/Impact", U"A_Man_N_Jump_In_Dive_Shallow_Impact",
     0.033333f},  // 10
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/Shallow/Loop", U"A_Man_N_Jump_In_Dive_P4_shallow",
     0.033333f},  // 11
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/Shallow/Loop", U"A_Man_N_Jump_In_Dive_P3_shallow",
     0.033333f},  // 12
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/Shallow/Loop", U"A_Man_N_Jump_In_Dive_P2_shallow",
     0.4f},  // 13
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/Shallow/Loop", U"A_Man_N_Jump_In_Dive_Shallow_P1",
     0.666667f},                                                                                           // 14
    {U"Movement/New_In_Air/Animations/Idle", U"A_Man_N_In_Place_Jump_In", 0.7f},                           // 15
    {U"Movement/New_In_Air/Animations/Sprint", U"A_Man_N_Sprint_Jump_In", 0.733333f},                      // 16
    {U"Movement/New_In_Air/Animations/Walk", U"A_Man_N_Walk_Jump_In", 0.733333f},                          // 17
    {U"Movement/New_In_Air/Animations/Run", U"A_Man_N_Run_Jump_In", 0.733333f},                            // 18
    {U"Movement/New_In_Air/Animations/IntoWater/Acrobatics/High/In", U"A_Man_N_Jump_In_Dive_High", 0.5f},  // 19
    {U"Movement/New_In_Air/Animations/Idle", U"A_Man_N_In_Place_Jump_Landing", 1.333333f},                 // 20
    {U"Movement/New_In_Air/Animations/Idle", U"A_Man_N_In_Place_Jump_Landing_Combat", 1.333333f},          // 21
    {U"Items/Axe1H/Dodges/Master/Roll", U"A_Man_A1H_Ma_Roll_F", 1.733333f},                                // 22
    {U"Items/Axe1H/Dodges/Trained/Roll", U"A_Man_A1H_Tr_Roll_F", 1.7f},                                    // 23
    {U"Items/Axe2H/Dodges/Master/Roll", U"A_Man_A2H_Ma_Roll_F", 1.766667f},                                // 24
    {U"Items/Axe2H/Dodges/Trained/Roll", U"A_Man_A2H_Tr_Roll_F", 1.766667f},                               // 25
    {U"Items/Axe2H/Dodges/Untrained/Roll", U"A_Man_A2H_Un_Roll_F", 1.766667f},                             // 26
    {U"Items/Bow/Dodges/Roll", U"A_Man_Bow_Roll_F", 1.766667f},                                            // 27
    {U"Items/Crossbow/Dodges/Roll", U"A_Man_Crossbow_Roll_F", 1.766667f},                                  // 28
    {U"Items/Fist/Dodges/Master/Roll", U"A_Man_Fists_Ma_Roll_F", 1.766667f},                               // 29
    {U"Items/Fist/Dodges/Trained/Roll", U"A_Man_Fists_Tr_Roll_F", 1.766667f},                              // 30
    {U"Items/Fist/Dodges/Untrained/Roll", U"A_Man_Fists_Un_Roll_F", 1.766667f},                            // 31
    {U"Items/Mace1H/Dodges/Master/Roll", U"A_Man_M1H_Ma_Roll_F", 1.733333f},                               // 32
    {U"Items/Mace1H/Dodges/Trained/Roll", U"A_Man_M1H_Tr_Roll_F", 1.7f},                                   // 33
    {U"Items/Mace2H/Dodges/Master/Roll", U"A_Man_M2H_Ma_Roll_F", 1.766667f},                               // 34
    {U"Items/Mace2H/Dodges/Trained/Roll", U"A_Man_M2H_Tr_Roll_F", 1.766667f},                              // 35
    {U"Items/Mace2H/Dodges/Untrained/Roll", U"A_Man_M2H_Un_Roll_F", 1.766667f},                            // 36
    {U"Items/NoWeapon/Dodges/Roll", U"A_Man_NWpn_Roll_F", 1.766667f},                                      // 37
    {U"Items/RuneScrolls/Dodges/Roll", U"A_Man_ScrollRune_Roll_F", 1.766667f},                             // 38
    {U"Items/Staff2H/Dodges/Master/Roll", U"A_Man_Sff2H_Ma_Roll_F", 1.766667f},                            // 39
    {U"Items/Staff2H/Dodges/Trained/Roll", U"A_Man_Sff2H_Tr_Roll_F", 1.766667f},                           // 40
    {U"Items/Staff2H/Dodges/Untrained/Roll", U"A_Man_Sff2H_Un_Roll_F", 1.766667f},                         // 41
    {U"Items/Sword1H/Dodges/Master/Roll", U"A_Man_S1H_Ma_Roll_F", 1.733333f},                              // 42
    {U"Items/Sword1H/Dodges/Trained/Roll", U"A_Man_S1H_Tr_Roll_F", 1.7f},                                  // 43
    {U"Items/Sword1H/Dodges/Untrained/Roll", U"A_Man_S1H_Un_Roll_F", 1.7f},                                // 44
    {U"Items/Sword2H/Dodges/Master/Roll", U"A_Man_S2H_Ma_Roll_F", 1.766667f},                              // 45
    {U"Items/Sword2H/Dodges/Trained/Roll", U"A_Man_S2H_Tr_Roll_F", 1.733333f},                             // 46
    {U"Items/Sword2H/Dodges/Untrained/Roll", U"A_Man_S2H_Un_Roll_F", 1.733333f},                           // 47
    {U"Items/Torch1H/Dodges/Roll", U"A_Man_T1H_Roll_F", 1.7f},                                             // 48
    {U"Movement/InAir/Jump/Land/HardLandings", U"A_Man_N_LandHeavy_Roll", 1.666667f},                      // 49
}};

// Builds the object path in the form Unreal uses, package path, dot, object name. Climb row 1 has
// the folder Traversal/Climbing/JumpGap and the asset A_Man_N_JumpGap_L, which gives
// /Game/AnimLibrary/Humanoid/Man/Traversal/Climbing/JumpGap/A_Man_N_JumpGap_L.A_Man_N_JumpGap_L.
// Nothing is checked here: a typing error in a source row yields a well-formed path to an asset
// that does not exist.
std::u32string asset_path(const RowSource& source) {
    // The prefix is a view of a literal and cannot grow, so an owned copy is made first and the
    // other parts are appended to it.
    std::u32string path(kPathPrefix);
    // Each append returns the same string, so the chain extends path in place and the order of the
    // calls is the order of the parts. The literals need the U prefix to match the 32-bit
    // characters of the string.
    path.append(source.folder).append(U"/").append(source.asset).append(U".").append(source.asset);
    return path;
}

// N is deduced from the array, so one function serves both tables and the result follows the
// source size: 147 climb sources give 148 rows and 49 acrobatics sources give 50. As the arrays
// are declared with the animation count minus one, the result has exactly as many rows as that
// count, and every number from 0 to count - 1 can be used as an index.
template <std::size_t N>
std::vector<NativeAnimationRow> build(const std::array<RowSource, N>& sources) {
    // All rows are created at once with their default members and then filled by index. Row 0 has
    // no source and is never written by build, so it stays at those defaults; dropping the extra
    // place would shift every animation number by one.
    std::vector<NativeAnimationRow> rows(N + 1);
    for (std::size_t i = 0; i < N; ++i) {
        // The shift by one happens here: sources[0] fills row 1, and for the climb table
        // sources[146] fills row 147. The loop ends at N, the number of sources, and not at
        // rows.size(), which would read one element past the source array.
        rows[i + 1].path = asset_path(sources[i]);
        // Only path and length come from the sources. The climbing skill and client flags are not
        // touched here; build_climb sets them afterwards, and for the acrobatics table they keep
        // the defaults of NativeAnimationRow.
        rows[i + 1].length_seconds = sources[i].length_seconds;
    }
    return rows;
}

// Both ends belong to the range, unlike the half-open ranges of the standard library: with 10 and
// 33, the rows 10 and 33 are in, 9 and 34 are out. That lets the ranges below be written with the
// same row numbers as the comments in the source array.
bool in(std::size_t index, std::size_t first, std::size_t last) { return index >= first && index <= last; }

// Runs in two steps, the common build and then a pass that sets the two flags. The flags depend on
// the row number alone and not on the folder or asset name, so any change to the order of
// kClimbRows has to be carried over to the numbers in this function, or the flags end up on other
// animations without any error.
std::vector<NativeAnimationRow> build_climb() {
    std::vector<NativeAnimationRow> rows = build(kClimbRows);
    // Starts at row 0 and not at 1, so that every row gets explicit values for both flags. Row 0
    // lies in none of the ranges and receives 0 for each.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows 10 to 33 are exactly the entries below Traversal/WallClimbing, from
        // A_Man_Climb_Down_S_01 to Climbing_ClimbUpAtTop_RM, 24 in all. The gap jumps, fences,
        // step-ups and vaults before them (1 to 9), the ladder rows after them (34 to 50) and the
        // crafting rows (51 to 147) get 0.
        rows[i].needs_climbing_skill = in(i, 10, 33) ? 1 : 0;
        // Set for 12 rows: the cycle climbing rows and the climbing pose (23 to 31), the two
        // ladder idles (36 and 37) and A_Man_LadderSlide (46). The flag is independent of the one
        // above: row 23 has both, row 10 only the climbing skill, row 36 only this one and row 38
        // neither. The conditional operator binds more loosely than the ors, so the whole chain is
        // its condition and needs no brackets.
        rows[i].client_flag = in(i, 23, 31) || i == 36 || i == 37 || i == 46 ? 1 : 0;
    }
    return rows;
}

}  // namespace

// The index into the span is the animation number itself, with no offset to subtract. A span does
// not check its index, so a number that comes from outside has to be compared with size() first;
// the highest valid one is 147. Row 0 is a valid index but has no path or length from the sources.
std::span<const NativeAnimationRow> climb_animation_table() {
    // Static is required, not just a saving: the span returned below does not own the rows, and
    // with an ordinary local vector it would point at freed memory as soon as the function
    // returned. The language guarantees that the initialisation runs once, even if several threads
    // make the first call together.
    static const std::vector<NativeAnimationRow> rows = build_climb();
    // The vector converts to a span of its elements, so a call after the first costs no copy.
    // Since the vector is const and never resized, the pointer stays the same for the rest of the
    // run and callers may keep the span.
    return rows;
}

// Same lifetime and indexing as the climb table, with 49 as the highest number. The two tables
// number their rows independently: 22 is A_Man_Climb_ExitDown there and A_Man_A1H_Ma_Roll_F here,
// so a number means something only together with the table it belongs to.
std::span<const NativeAnimationRow> acrobatics_animation_table() {
    // Calls build directly because no acrobatics row has flags to set. This static is separate
    // from the one in climb_animation_table, so using one table does not build the other.
    static const std::vector<NativeAnimationRow> rows = build(kAcrobaticsRows);
    return rows;
}

}  // namespace QELMP::Server
