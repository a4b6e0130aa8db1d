/*
 * Builds the animation catalogue at compile time and answers lookups in it by name or by number.
 * The alias list sets the size and numbering; build_rows gives each alias a row of defaults and
 * then lays the looped ranges, sequence list, entry times and asset paths over it. Those tables
 * refer to rows by position, so an alias inserted in the middle shifts the later ones and leaves
 * the tables pointing at the wrong animations. Numbers start at 1 while the array starts at 0,
 * hence the "- 1" at each access by number. The finished rows are constant, and callers get views
 * or pointers into them.
 */
#include "protocol/data/AnimationAliasTable.h"

#include <array>

#include "protocol/data/GameDataDefaults.h"

namespace QELMP::Server {

namespace {

// The n-th alias has catalogue index n.
// clang-format off
constexpr std::array<std::string_view, 962> kAliases{{
    "crossarms", "pray", "meditate", "warmhands", "exhausted", "dance", "smalltalk", "guard",
    "sitground", "sleepground", "sleepstand", "leanwall", "listen", "waterpipe", "smoke",
    "campfire", "puke", "angrydrunk", "airguitar", "headbang", "fistpump", "pogo", "stomp", "sway",
    "work", "mine", "pickup", "alchemy", "annotategoods", "buildhouse", "checkbody", "checkgoods",
    "checkgoods2", "cleanfloor", "cleanfloor2", "cookpan", "cookspit", "cookcauldron", "countore",
    "cutwood", "cutlog", "pickrice", "pickaxe", "digground", "repair", "cleanrice", "seedrice",
    "smashherbs", "smithanvil", "smithsharpen", "smithwater", "tanning", "sweep", "carve",
    "sitcountore", "swordsharpen", "sit", "sitthrone", "sitlisten", "sitlisten2", "sitsleep",
    "sleeptable", "sitbedlowleft", "sitbedlowright", "sitbedhighleft", "sitbedhighright",
    "sleepbedlowleft", "sleepbedlowright", "sleepbedhighleft", "sleepbedhighright", "lieground",
    "sitground2", "sleepstand2", "sleepstand3", "leanwall2", "readbook", "sitreadbook",
    "readlectern", "readscroll", "readpaper", "drink", "sitdrink", "grounddrink", "eatbowl",
    "eatmeat", "siteatbowl", "siteatmeat", "groundeat", "sitsmoke", "playlute", "sitplaylute",
    "wash", "washtrough", "washtrough2", "handsonhips", "crossarmsthorus", "pray2", "meditate2",
    "listen2", "exhausted2", "rain1", "rain2", "inspectfront", "inspectdown", "danceclap",
    "sitdance", "airguitar2", "airkick", "headbang2", "hairwhip", "raisefist", "raisehands",
    "teach", "trainmagic", "trainbow", "train", "train2h", "train1h", "pickfront", "pickuphigh",
    "pickcrouch", "pickcrouchfront", "pickcrouchhigh", "pickswim", "orcspore", "searchground",
    "mineground", "craftalchemy", "craftanvil", "craftquench", "craftcampfire", "craftcauldron",
    "craftforge", "craftlectern", "craftspit", "crafttempleforge", "craftsharpen",
    "craftworkbench", "throwash", "carrybrushwood", "watchfight", "threaten", "diggeridle",
    "toast", "dialogdrink", "eatitem", "guardidle", "herbshop", "herbshop2", "herbshop3", "stalk",
    "idleposes", "idleactions", "inscribe", "listen3", "pee", "playdarts", "playstone",
    "dialogpray", "learnrecipe", "readminescroll", "readinventorybook", "sittakeinspect",
    "sitinspectsword", "sitdialogread", "sitreadscroll", "sitreadnote", "sitreadminescroll",
    "sitdialogdrink", "siteatitem", "sitplayknife", "sitplaystone", "sitsmalltalk", "sitbedhigh",
    "sitbedlow", "talkgestures", "smithanvilspawn", "waterpipe2", "xardastable", "injured",
    "dialogugh", "inspectsword", "dialogpray2", "dialogread", "showapple", "showragout",
    "showuriziel", "showitem", "showitem2", "sitgive", "sittake", "alchemy_breaker_02",
    "alchemy_breaker_03", "alchemy_breaker_05", "alchemy_breaker_06", "alchemy_breaker_07",
    "alchemy_breaker_08", "alchemy_breaker_09", "alchemy_breaker_01", "annotategoods_loop02",
    "buildhouse_loop02", "buildhouse_loop03", "buildhouse_loop04", "buildhouse_reset",
    "cleanfloor_loop02", "cleanfloor_loop03", "cleanfloor_clean01", "cleanfloor_clean02",
    "cleanfloor_rest01", "cleanfloor_rest02", "cleanfloor_look", "cleanfloor_sweat",
    "cleanfloor_cleaningbrush", "cleanfloor_stretch", "cleanfloor_check", "cleanfloor_yawn",
    "cleanfloor_finger", "cleanfloor2_loop02", "cleanfloor2_loop03", "cleanfloor2_clean01",
    "cleanfloor2_clean02", "cleanfloor2_rest01", "cleanfloor2_rest02", "cleanfloor2_check01",
    "cleanfloor2_sweat", "cleanfloor2_brush01", "cleanfloor2_streach", "cleanfloor2_cleanlhand",
    "cleanfloor2_check02", "cleanfloor2_check03", "cookpan_select1", "cookpan_select2",
    "cookpan_select3", "cookpan_select4", "cookpan_select5", "cookpan_craftingitem",
    "cookspit_scratchface", "cookspit_cough", "cookspit_drysweat", "cookspit_scratchback",
    "cookspit_turnrotisserie", "cookspit_kick", "cookspit_smell", "cookspit_specie",
    "cookcauldron_breaker_01", "cookcauldron_breaker_02", "cookcauldron_breaker_03",
    "cookcauldron_breaker_04", "cookcauldron_breaker_05", "cookcauldron_breaker_06",
    "cookcauldron_breaker_07", "cookcauldron_breaker_08", "cookcauldron_breaker_09",
    "cookcauldron_breaker_10", "countore_breaker01", "countore_breaker02", "countore_breaker03",
    "countore_breaker04", "countore_breaker05", "countore_breaker06", "cutwood_loop02",
    "cutwood_loop03", "cutlog_cuttinglog01", "cutlog_cuttinglog02", "cutlog_rest", "cutlog_drop",
    "cutlog_streach01", "cutlog_look", "cutlog_streach02", "pickrice_loop02", "pickrice_loop03",
    "pickrice_look", "pickrice_rest01", "pickrice_scratch", "pickrice_sweat", "pickrice_rest02",
    "pickrice_cough", "pickrice_armstretch", "pickrice_backrest", "pickaxe_breaker_01",
    "pickaxe_breaker_02", "pickaxe_breaker_03", "pickaxe_breaker_04", "pickaxe_breaker_05",
    "pickaxe_breaker_06", "pickaxe_breaker_07", "pickaxe_breaker_08", "digground_breaker_01",
    "digground_breaker_02", "digground_breaker_03", "digground_breaker_04", "digground_breaker_05",
    "digground_breaker_06", "digground_breaker_07", "digground_breaker_08", "repair_loop02",
    "repair_rest", "cleanrice_loop02", "cleanrice_loop03", "cleanrice_rest01", "cleanrice_rest02",
    "cleanrice_cough", "cleanrice_scratch", "cleanrice_sweat01", "cleanrice_sweat02",
    "cleanrice_back01", "cleanrice_back02", "seedrice_loop02", "seedrice_loop03",
    "seedrice_rest01", "seedrice_tired", "seedrice_scratch", "seedrice_drysweat", "seedrice_cough",
    "seedrice_stretch", "seedrice_look01", "seedrice_look02", "seedrice_rest02",
    "smashherbs_loop02", "smashherbs_breaker_01", "smashherbs_breaker_02", "smithanvil_sweat",
    "smithanvil_lookbar", "smithanvil_harder", "smithsharpen_looksword",
    "smithsharpen_looksword03", "smithsharpen_sweat", "smithsharpen_stretch",
    "smithsharpen_stretch02", "smithsharpen_stretch03", "smithsharpen_move",
    "smithsharpen_looksword02", "tanning_breaker01", "tanning_breaker02", "tanning_breaker03",
    "tanning_breaker04", "sweep_loop02", "sweep_loop03", "sweep_breaker01", "sweep_breaker02",
    "sweep_breaker03", "carve_loop02", "carve_loop03", "carve_rest", "carve_look", "carve_strech",
    "carve_sweep", "carve_listen01", "carve_listen02", "sitcountore_breaker01",
    "sitcountore_breaker02", "sitcountore_breaker03", "sitcountore_breaker04",
    "sitcountore_breaker05", "sitcountore_breaker06", "swordsharpen_loop02", "swordsharpen_loop03",
    "swordsharpen_loop04", "swordsharpen_look", "swordsharpen_rest", "swordsharpen_sharpenup",
    "sit_entryback", "sit_entryright", "sit_entryleft", "sit_loop02", "sit_loop03", "sit_loop04",
    "sit_loop05", "sit_loop06", "sit_spitting", "sit_scratch", "sit_look", "sit_cough",
    "sit_warmhands", "sit_scratchchest", "sit_scratchface", "sit_relocate", "sit_fly",
    "sit_shoulder", "sit_stretch", "sit_handleg", "sit_softcough", "sit_nails", "sit_bodyforward",
    "sit_moveback", "sit_yawn", "sit_talk", "sit_listen", "sit_moveleg", "sit_scratchnose",
    "sit_lookleft", "sit_lookright", "sit_lookup", "sit_lookdown", "sitthrone_breaker01",
    "sitthrone_breaker02", "sitthrone_breaker03", "sitlisten_loop02", "sitlisten_loop03",
    "sitlisten_lookleft", "sitlisten_lookright", "sitlisten_lookdown", "sitlisten_lookup",
    "sitlisten_scratch", "sitlisten_yawn", "sitlisten_recolocate", "sitlisten_movearm",
    "sitlisten_changepose", "sitlisten_scratchnose", "sitlisten_stretch", "sitlisten2_loop02",
    "sitlisten2_loop03", "sitlisten2_lookleft", "sitlisten2_lookright", "sitlisten2_lookup",
    "sitlisten2_lookdown", "sitlisten2_scratch", "sitlisten2_yawl", "sitlisten2_relocate",
    "sitlisten2_movearm", "sitlisten2_changeposition", "sitlisten2_nose", "sitlisten2_stretch",
    "sitlisten2_cough", "sitbedlowleft_idlebreaker_01", "sitbedlowleft_idlebreaker_02",
    "sitbedlowleft_idlebreaker_03", "sitbedlowleft_idlebreaker_04", "sitbedlowleft_idlebreaker_05",
    "sitbedlowleft_idlebreaker_06", "sitbedlowleft_idlebreaker_07",
    "sitbedlowright_idlebreaker_01", "sitbedlowright_idlebreaker_02",
    "sitbedlowright_idlebreaker_03", "sitbedlowright_idlebreaker_04",
    "sitbedlowright_idlebreaker_05", "sitbedlowright_idlebreaker_06",
    "sitbedlowright_idlebreaker_07", "sitbedhighleft_idlebreaker_01",
    "sitbedhighleft_idlebreaker_02", "sitbedhighleft_idlebreaker_03",
    "sitbedhighleft_idlebreaker_04", "sitbedhighleft_idlebreaker_05",
    "sitbedhighleft_idlebreaker_06", "sitbedhighleft_idlebreaker_07",
    "sitbedhighright_idlebreaker_01", "sitbedhighright_idlebreaker_02",
    "sitbedhighright_idlebreaker_03", "sitbedhighright_idlebreaker_04",
    "sitbedhighright_idlebreaker_05", "sitbedhighright_idlebreaker_06",
    "sitbedhighright_idlebreaker_07", "sleepbedhighleft_loopidle", "lieground_entry",
    "lieground_loop", "sitground2_entrysleepleft", "sitground2_loopsleepleft", "leanwall2_scratch",
    "leanwall2_talk01", "leanwall2_talk02", "readbook_loop02", "readbook_loop03",
    "readbook_point_finger", "readbook_hand_chin", "readbook_page_forward", "readbook_page_back",
    "readbook_cough", "readbook_thinking", "readbook_look_right", "readbook_scratch",
    "readbook_look_left", "sitreadbook_loop02", "sitreadbook_loop03", "sitreadbook_fingers",
    "sitreadbook_chin", "sitreadbook_pageforward", "sitreadbook_pagebackward",
    "sitreadbook_thought", "sitreadbook_lookright", "sitreadbook_lookleft", "sitreadbook_scratch",
    "sitreadbook_closer", "sitreadbook_assent", "sitreadbook_negate", "readlectern_loop02",
    "readlectern_loop03", "readlectern_finger", "readlectern_chin", "readlectern_pageforward",
    "readlectern_pageback", "readlectern_cough", "readlectern_think", "readlectern_lookright",
    "readlectern_lookleft", "readlectern_scratch", "readlectern_recolocate", "drink_loop2",
    "drink_loop3", "drink_drink", "drink_toast", "drink_drink2", "drink_scratch",
    "drink_changepose", "drink_reposition", "drink_look_drink", "sitdrink_loop2",
    "sitdrink_breaker01", "sitdrink_breaker02", "sitdrink_drink2", "sitdrink_changepose",
    "sitdrink_lookbottle", "sitdrink_reposition", "sitdrink_scratch", "grounddrink_loop02",
    "grounddrink_breaker01", "grounddrink_breaker02", "grounddrink_breaker03",
    "grounddrink_breaker04", "grounddrink_breaker05", "eatbowl_loop02", "eatbowl_loop03",
    "eatbowl_breaker01", "eatbowl_breaker02", "eatbowl_breaker03", "eatbowl_breaker04",
    "eatbowl_breaker05", "eatmeat_loop02", "eatmeat_loop03", "eatmeat_idlebreaker01",
    "eatmeat_idlebreaker02", "eatmeat_idlebreaker03", "eatmeat_idlebreaker04",
    "eatmeat_idlebreaker05", "eatmeat_idlebreaker06", "eatmeat_idlebreaker07",
    "eatmeat_idlebreaker08", "eatmeat_idlebreaker09", "eatmeat_idlebreaker10", "siteatbowl_loop2",
    "siteatbowl_loop3", "siteatbowl_breaker01", "siteatbowl_breaker02", "siteatbowl_breaker03",
    "siteatbowl_breaker04", "siteatbowl_breaker05", "siteatbowl_breaker06", "siteatmeat_loop02",
    "siteatmeat_loop03", "siteatmeat_eat01", "siteatmeat_eat02", "siteatmeat_scratch",
    "siteatmeat_yawn", "siteatmeat_talk01", "siteatmeat_talk02", "siteatmeat_listen",
    "groundeat_loop02", "groundeat_breaker01", "groundeat_breaker02", "groundeat_breaker03",
    "groundeat_breaker04", "groundeat_breaker05", "sitsmoke_loop02", "sitsmoke_loop03",
    "sitsmoke_breaker01", "sitsmoke_breaker02", "sitsmoke_breaker03", "sitsmoke_breaker04",
    "sitsmoke_breaker05", "sitsmoke_breaker06", "sitsmoke_breaker07", "sitsmoke_breaker08",
    "sitsmoke_breaker09", "sitsmoke_breaker10", "sitsmoke_breaker11", "sitsmoke_breaker12",
    "sitsmoke_breaker13", "playlute_loop_02", "playlute_loop_03", "playlute_loop_04",
    "playlute_loop_05", "playlute_loop_06", "playlute_sweat", "playlute_rest_01",
    "playlute_rest_02", "playlute_reverence_01", "playlute_reverence_02", "playlute_public_01",
    "playlute_public_02", "sitplaylute_loop02", "sitplaylute_loop03", "handsonhips_loop02",
    "handsonhips_loop03", "handsonhips_loop04", "handsonhips_scratch", "handsonhips_cough",
    "handsonhips_look02", "handsonhips_relaxarms", "handsonhips_yawn", "handsonhips_order01",
    "handsonhips_order02", "handsonhips_talk", "handsonhips_listen", "handsonhips_neckmov",
    "handsonhips_shoulder", "handsonhips_look01", "handsonhips_idledialog",
    "handsonhips_tocrossarms", "crossarmsthorus_loop02", "crossarmsthorus_loop03",
    "crossarmsthorus_breaker01", "crossarmsthorus_breaker02", "crossarmsthorus_breaker03",
    "crossarmsthorus_breaker04", "pray2_loop02", "meditate2_loop02", "listen2_breaker01",
    "listen2_breaker02", "listen2_breaker03", "danceclap_breaker01", "danceclap_breaker02",
    "teach_loop02", "teach_loop03", "teach_loop04", "trainmagic_breaker01", "trainmagic_breaker02",
    "trainmagic_breaker03", "trainmagic_breaker04", "trainbow_breaker01", "trainbow_breaker02",
    "trainbow_breaker03", "train_breaker01", "train_breaker02", "train_breaker03",
    "train_breaker04", "train_breaker05", "train2h_breaker01", "train2h_breaker02",
    "train2h_breaker03", "train2h_breaker04", "train2h_breaker05", "train2h_breaker06",
    "train1h_breaker01", "train1h_breaker02", "train1h_breaker03", "searchground_loop02",
    "searchground_loop03", "craftalchemy_breaker_01", "craftalchemy_breaker_02",
    "craftalchemy_breaker_03", "craftalchemy_breaker_05", "craftalchemy_breaker_06",
    "craftalchemy_breaker_07", "craftalchemy_breaker_08", "craftalchemy_breaker_09",
    "craftalchemy_idle", "craftanvil_idle", "craftcampfire_breaker_02", "craftcampfire_breaker_03",
    "craftcampfire_breaker_04", "craftcampfire_breaker_06", "craftcampfire_breaker_07",
    "craftcampfire_breaker_08", "craftcampfire_idle", "craftcauldron_idle",
    "craftcauldron_breaker_01", "craftcauldron_breaker_02", "craftcauldron_breaker_03",
    "craftcauldron_breaker_04", "craftcauldron_breaker_05", "craftcauldron_breaker_06",
    "craftcauldron_breaker_07", "craftcauldron_breaker_08", "craftcauldron_breaker_09",
    "craftcauldron_breaker_10", "craftforge_breaker_01", "craftforge_breaker_02",
    "craftforge_breaker_03", "craftforge_breaker_05", "craftforge_breaker_06",
    "craftforge_breaker_07", "craftforge_breaker_08", "craftforge_breaker_09", "craftforge_idle",
    "craftlectern_breaker_01", "craftlectern_breaker_01b", "craftlectern_breaker_02",
    "craftlectern_breaker_03", "craftlectern_breaker_07", "craftlectern_breaker_08",
    "craftlectern_breaker_12", "craftlectern_idle", "crafttempleforge_idle",
    "crafttempleforge_breaker_02", "crafttempleforge_breaker_03", "crafttempleforge_breaker_05",
    "crafttempleforge_breaker_06", "crafttempleforge_breaker_07", "crafttempleforge_breaker_08",
    "crafttempleforge_breaker_09", "craftsharpen_breaker_01", "craftsharpen_breaker_02",
    "craftsharpen_breaker_03", "craftsharpen_breaker_04", "craftsharpen_breaker_05",
    "craftsharpen_breaker_06", "craftsharpen_breaker_07", "craftsharpen_idle",
    "craftsharpen_craft_a1h_01", "craftsharpen_craft_a1h_02", "craftsharpen_craft_a2h_01",
    "craftsharpen_craft_m1h", "craftsharpen_craft_m1h_02", "craftsharpen_craft_s2h_01",
    "craftsharpen_craft_m1h_03", "craftsharpen_craft_m1h_04", "craftsharpen_craft_m1h_05",
    "craftworkbench_loop", "craftworkbench_loop02", "craftworkbench_loop03",
    "craftworkbench_breaker_01", "craftworkbench_breaker_02", "craftworkbench_breaker_03",
    "craftworkbench_breaker_04", "craftworkbench_breaker_05", "craftworkbench_breaker_06",
    "craftworkbench_breaker_07", "craftworkbench_breaker_11", "diggeridle_lookaround",
    "diggeridle_cough", "diggeridle_dryingsweat", "diggeridle_scratch", "diggeridle_stretch",
    "diggeridle_spitting", "diggeridle_crossarms", "toast_loop02", "toast_loop03",
    "eatitem_loop02", "eatitem_loop03", "eatitem_eat01", "eatitem_eat02", "eatitem_scratching",
    "eatitem_clean", "eatitem_yawning", "eatitem_talking01", "eatitem_talking02", "eatitem_listen",
    "eatitem_throw", "guardidle_watch", "guardidle_watch02", "guardidle_spit", "guardidle_cough",
    "guardidle_scratch", "guardidle_jarsarms01", "guardidle_jarsarms02", "herbshop2_scratch",
    "herbshop3_breaker01", "herbshop3_breaker02", "idleposes_loop02", "idleposes_loop03",
    "idleposes_loop04", "idleposes_loop05", "idleposes_scratch", "idleposes_handface",
    "idleposes_relocate", "idleposes_fly", "idleposes_shoulder", "idleposes_stretch",
    "idleposes_handships", "idleposes_cough", "idleposes_nails", "idleposes_scratchhead",
    "idleposes_movefeet", "idleposes_stepbug", "idleposes_lookleft", "idleposes_lookright",
    "idleposes_lookdown", "idleposes_lookup", "idleactions_lookaround", "idleactions_cough",
    "idleactions_dryingsweat", "idleactions_scratch", "idleactions_stretch",
    "idleactions_spitting", "idleactions_crossarms", "idleactions_jarposse01",
    "idleactions_jarposse02", "inscribe_breaker_01", "inscribe_breaker_01b", "inscribe_breaker_02",
    "inscribe_breaker_03", "inscribe_breaker_07", "inscribe_breaker_08", "inscribe_breaker_12",
    "listen3_break01", "listen3_break02", "listen3_break03", "playdarts_loop02",
    "playdarts_breaker01", "playdarts_breaker02", "playdarts_breaker03", "playdarts_breaker04",
    "playdarts_breaker05", "playdarts_breaker06", "playstone_breaker01", "playstone_breaker02",
    "playstone_breaker03", "dialogpray_loop02", "readinventorybook_loop02",
    "readinventorybook_loop03", "readinventorybook_point_finger", "readinventorybook_hand_chin",
    "readinventorybook_page_forward", "readinventorybook_page_back", "readinventorybook_cough",
    "readinventorybook_thinking", "readinventorybook_look_right", "readinventorybook_scratch",
    "readinventorybook_look_left", "siteatitem_loop02", "siteatitem_loop03", "siteatitem_eat01",
    "siteatitem_eat02", "siteatitem_scratch", "siteatitem_clean", "siteatitem_yawn",
    "siteatitem_talk01", "siteatitem_talk02", "siteatitem_listen", "sitplayknife_breaker01",
    "sitplayknife_breaker02", "sitplayknife_breaker03", "sitplaystone_breaker01",
    "sitplaystone_breaker02", "sitplaystone_breaker03", "sitplaystone_breaker04",
    "sitplaystone_breaker05", "sitplaystone_breaker06", "sitsmalltalk_talk",
    "sitbedhigh_idlebreaker_01", "sitbedhigh_idlebreaker_02", "sitbedhigh_idlebreaker_03",
    "sitbedhigh_idlebreaker_04", "sitbedhigh_idlebreaker_05", "sitbedhigh_idlebreaker_06",
    "sitbedhigh_idlebreaker_07", "sitbedhigh_entrysleepright", "sitbedhigh_loopsleepright",
    "sitbedhigh_entrysleepleft", "sitbedhigh_loopsleepleft", "sitbedlow_idlebreaker_01",
    "sitbedlow_idlebreaker_02", "sitbedlow_idlebreaker_03", "sitbedlow_idlebreaker_04",
    "sitbedlow_idlebreaker_05", "sitbedlow_idlebreaker_06", "sitbedlow_idlebreaker_07",
    "sitbedlow_entrysleepright", "sitbedlow_loopsleepright", "sitbedlow_entrysleepleft",
    "sitbedlow_loopsleepleft", "talkgestures_affirmative", "talkgestures_negative",
    "talkgestures_talk01", "talkgestures_talk02", "smithanvilspawn_sweat",
    "smithanvilspawn_lookbar", "smithanvilspawn_harder", "waterpipe2_smoking01",
    "waterpipe2_smoking02", "waterpipe2_cough", "waterpipe2_scratch", "waterpipe2_scratchface",
    "xardastable_breaker01", "xardastable_breaker02", "fishing", "fishingreel", "cheer",
    "cheer_breaker01", "cheer_breaker02", "crossarms_loop02", "crossarms_loop03",
    "crossarms_loop04", "crossarms_loop05", "crossarms_scratch", "crossarms_cough",
    "crossarms_lookdistance", "crossarms_openarms", "crossarms_yawn", "crossarms_re_position",
    "crossarms_order01", "crossarms_talk01", "crossarms_listen", "crossarms_idledialog",
    "crossarms_tojararms", "pray_loop02", "meditate_loop02", "smalltalk_loop02",
    "smalltalk_loop03", "smalltalk_loop04", "guard_loop02", "guard_loop03", "sitground_cough",
    "sitground_look", "sitground_spitting", "sitground_scratch", "leanwall_loop02",
    "leanwall_loop03", "leanwall_scratch", "listen_breaker01", "listen_breaker02",
    "waterpipe_smoking01", "waterpipe_smoking02", "waterpipe_cough", "waterpipe_lookaround",
    "waterpipe_smallpuff", "smoke_idle01", "smoke_idle02", "smoke_idle03", "smoke_idle04",
    "smoke_idle05", "smoke_idle06", "smoke_breaker01", "smoke_breaker02", "smoke_breaker03",
    "smoke_breaker04", "smoke_breaker05", "smoke_breaker06", "smoke_breaker07", "smoke_breaker08",
    "smoke_breaker09", "smoke_breaker10", "smoke_breaker11", "smoke_breaker12", "smoke_breaker13",
    "campfire_loop02", "campfire_loop03", "campfire_stoking", "campfire_removedor01",
    "campfire_removedor02", "campfire_blow", "campfire_scratch", "campfire_fan", "campfire_yawn",
    "angrydrunk_breaker01", "angrydrunk_breaker02", "angrydrunk_breaker03", "angrydrunk_breaker04",
    "angrydrunk_breaker05", "work_breaker_01", "work_breaker_02", "work_breaker_03",
    "work_breaker_04", "work_breaker_05", "work_breaker_06", "work_breaker_07", "work_breaker_08",
    "work_breaker_09", "work_breaker_11", "fishingfront", "fishingback", "fishingleft",
    "fishingright",
}};
// clang-format on

struct IndexRange {
    // Catalogue numbers, counted from 1. A range left at the default 0 would make build_rows index
    // before the first row, which stops the build because the table is a constant expression.
    std::uint16_t first = 0;
    // Inclusive, so a single row is written with the same number twice, as in {875, 875}. It must
    // not be 65535: the 16-bit counter in build_rows would wrap to 0 and never pass it.
    std::uint16_t last = 0;
};

// Rows whose looped flag becomes 1; a row outside these ranges keeps 0. The first range, 1 to 9,
// runs from "crossarms" to "sitground" and stops before row 10, "sleepground". The flag depends on
// this table and not on the alias text: "cheer", row 877, is looped although its name does not say
// so. The ranges ascend without overlapping, which keeps them easy to check, but build_rows would
// accept them in another order too, as it only writes 1.
constexpr IndexRange kLooped[] = {
    {1, 9},     {11, 16},   {18, 26},   {28, 50},   {52, 92},   {95, 102},  {105, 118}, {126, 134}, {136, 138},
    {140, 141}, {143, 144}, {146, 159}, {161, 162}, {166, 168}, {170, 180}, {183, 183}, {187, 187}, {200, 203},
    {205, 206}, {218, 219}, {261, 262}, {270, 271}, {296, 296}, {298, 299}, {308, 309}, {319, 319}, {337, 338},
    {342, 343}, {356, 358}, {362, 369}, {398, 399}, {411, 412}, {453, 457}, {461, 462}, {472, 473}, {485, 486},
    {497, 498}, {506, 506}, {514, 514}, {520, 521}, {527, 528}, {539, 540}, {547, 548}, {556, 556}, {562, 563},
    {577, 581}, {589, 593}, {606, 606}, {608, 609}, {614, 615}, {621, 623}, {645, 646}, {664, 664}, {683, 683},
    {692, 692}, {718, 718}, {735, 738}, {758, 761}, {797, 797}, {807, 809}, {819, 820}, {846, 849}, {857, 860},
    {875, 875}, {877, 877}, {880, 883}, {893, 893}, {895, 901}, {906, 907}, {916, 921}, {935, 936}, {959, 962},
};

// Plain animation sequences; every other row is a montage.
constexpr std::uint16_t kSequences[] = {875, 876, 959, 960, 961, 962};

// Rows 1..27 have no section record; their entry time is all the timing the server has.
constexpr float kEntryTimes[27] = {
    3.47f, 6.83f, 11.5f, 0.93f, 9.47f, 1.97f, 4.5f,  3.47f, 5.03f, 0.0f,  4.17f,      3.0f,       2.57f, 8.67f,
    1.47f, 4.73f, 0.0f,  3.67f, 0.03f, 0.03f, 0.03f, 0.03f, 0.03f, 0.03f, 50.766666f, 1.9733334f, 0.0f,
};

// Ties an asset path to one catalogue number. The path is a view, so it must point at text that
// lives as long as the table; string literals do.
struct GivenAssetPath {
    // Counted from 1 like the other tables; an entry left at 0 would not compile, for the same
    // reason as in IndexRange.
    std::uint16_t index = 0;
    std::string_view path;
};

// Only rows 1 and 959 have a path of their own; the others keep kMissingAnimationAssetPath. The
// two entries agree with kSequences: row 1 is not listed there and its path names a montage, while
// row 959 is listed and its path does not. Keep both tables in step when a path is added. If a
// number appeared twice, the later entry would win.
constexpr GivenAssetPath kAssetPaths[] = {
    {1, "/Game/AnimLibrary/Humanoid/Man/Living/Idle/Man_Idle_CrossArms_02_Montage.Man_Idle_CrossArms_02_Montage"},
    {959, "/Game/AnimLibrary/Humanoid/Man/Items/FishingRod/A_PH_Fishing_Front.A_PH_Fishing_Front"},
};

// Joins the separate tables into one row per alias. The first loop assigns whole rows, so it has
// to run before the others, which each change a single field. The later loops touch different
// fields, so their order among themselves does not matter. Row 959, "fishingfront", ends up
// looped, marked as a sequence and with its own path, but with the default entry time, because the
// entry times stop at row 27.
constexpr std::array<AnimationAlias, kAliases.size()> build_rows() {
    // The size comes from kAliases, so the row count follows the alias list without a second
    // number to maintain. The braces value-initialise the rows, which lets the array be filled
    // step by step inside a constant expression.
    std::array<AnimationAlias, kAliases.size()> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The values are positional and follow the member order of AnimationAlias, so a change to
        // that struct must be carried over here. The number is i + 1: i = 0 gives row 1,
        // "crossarms", and i = 961 gives row 962, "fishingright". The cast is needed because
        // braces do not allow a narrowing from size_t to 16 bits; 962 fits easily. The
        // missing-value constants let a row without data be told from one that has been filled in.
        rows[i] = AnimationAlias{static_cast<std::uint16_t>(i + 1), kAliases[i], kMissingAnimationAssetPath,
                                 kMissingAnimationEntryTime,        0,           0};
    }
    // Copying a range costs no more than a reference here, as it is just two 16-bit numbers.
    for (IndexRange range : kLooped) {
        // Both ends are included: {880, 883} sets rows[879] to rows[882], which are
        // "crossarms_loop02" to "crossarms_loop05", and leaves "crossarms_scratch" at 884 alone. A
        // number past the last row would be an access outside the array, which the compiler
        // rejects during constant evaluation, so a bad range cannot reach a running server.
        for (std::uint16_t index = range.first; index <= range.last; ++index) rows[index - 1].looped = 1;
    }
    // Independent of the looped flag: row 875, "fishing", gets both, while row 876, "fishingreel",
    // is a sequence that is not looped. Naming a row twice would change nothing.
    for (std::uint16_t index : kSequences) rows[index - 1].sequence = 1;
    // This table is addressed by array position, so there is no "- 1": kEntryTimes[24], 50.766666,
    // goes to rows[24], which is catalogue number 25, "work". A 0.0 in it is written like any
    // other value and replaces the default. That concerns rows 10, 17 and 27, the same three that
    // kLooped leaves out among the first 27. Rows from 28 on keep kMissingAnimationEntryTime.
    for (std::size_t i = 0; i < std::size(kEntryTimes); ++i) rows[i].entry_time = kEntryTimes[i];
    // Number 959 lands in rows[958]. Only the view is stored, and it refers to the literal in
    // kAssetPaths.
    for (const GivenAssetPath& given : kAssetPaths) rows[given.index - 1].asset_path = given.path;
    return rows;
}

// Being constexpr, the rows are complete before any code runs, so another static initialiser may
// already use the lookups. It also makes mistakes in the tables above show up as build errors.
// Nothing can change the rows afterwards, so readers need no lock.
constexpr std::array<AnimationAlias, kAliases.size()> kRows = build_rows();

// The characters an alias may hold in a lookup: lowercase ASCII letters, digits, '-', '.' and '_'.
// An alias added to kAliases with another character, such as a capital or a space, could still be
// found by number but never by name, because find_animation_alias would turn it away before
// comparing.
constexpr bool alias_byte(char c) {
    // Bytes above 127 fail every test whether char is signed or not, so UTF-8 text outside ASCII
    // is refused. '-' and '.' are accepted although no alias in the list uses them; such a name
    // goes through the search and is simply not found.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

// The span refers to the static rows and copies nothing, so it stays valid for the whole run. Its
// positions start at 0: element 0 is catalogue number 1, and the last element is number 962. Use
// find_animation_by_index when starting from a catalogue number.
std::span<const AnimationAlias> animation_alias_table() { return kRows; }

// Finds a row by its exact name, or returns null. Case matters and nothing is trimmed: "crossarms"
// gives row 1, while "Crossarms" and "crossarms " give null. The pointer refers to the static
// table, so the caller may keep it and must not free it.
const AnimationAlias* find_animation_alias(std::string_view alias) {
    // The character loop has nothing to reject in an empty name, so it is settled here. This
    // matters if the array size is ever raised without adding aliases: the unused places would
    // hold empty views, and an empty name would match the first of them.
    if (alias.empty()) return nullptr;
    for (char c : alias) {
        // One bad character settles the answer, since no alias in the table contains one. "pray!"
        // ends here at the '!' without a comparison against the rows.
        if (!alias_byte(c)) return nullptr;
    }
    // A linear search in catalogue order, up to 962 comparisons for an unknown name. The aliases
    // are grouped by subject and not sorted, so a binary search would not work on them. If an
    // alias were entered twice, the lower number would be returned and the other could be reached
    // only by number.
    for (const AnimationAlias& row : kRows) {
        // The whole name must match: "pray" stops at row 2 and is not confused with "pray2" or
        // "pray_loop02". The loop variable is a reference, so the address is that of the table row
        // and not of a temporary copy.
        if (row.alias == alias) return &row;
    }
    // A well-formed name that is not in the catalogue ends here, so callers cannot tell it from a
    // malformed one.
    return nullptr;
}

// The direct counterpart to the search by name: the numbering has no gaps, so the number leads
// straight to its row. The parameter is wider than the 16-bit numbers in the tables, so a large
// value is compared as it is and not cut down to one that happens to exist.
const AnimationAlias* find_animation_by_index(std::uint32_t catalog_index) {
    // The test must come before the subtraction: 0 would wrap to the largest 32-bit value and
    // index far outside the array. 1 and 962 are the outermost numbers accepted; 0 and 963 give
    // null.
    if (catalog_index < 1 || catalog_index > kRows.size()) return nullptr;
    // 962 becomes position 961, "fishingright". The row lives in static storage, so the pointer
    // does not expire.
    return &kRows[catalog_index - 1];
}

}  // namespace QELMP::Server
