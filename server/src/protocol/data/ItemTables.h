#pragma once
// The served game's items, weapons, rune spells, skills and armors, compiled into the server.
// Codes are byte strings; engine class names and asset paths are UTF-32 (one code point per
// element). Row order is part of the data: lookups scan in row order and the first match wins,
// and some positions travel on the wire (spell id = row + 1, armor index = row + 1, skill
// bit = row). The lookups that combine these tables are in protocol/data/ItemLookups.h.
#include <cstdint>
#include <span>
#include <string_view>

namespace QELMP::Server {

// One item as the lookups hand it out: a built-in row, or an active custom key item (whose
// class name is its engine class path and whose asset path is its template path).
struct ItemRow {
    std::uint32_t wire_id = 0;    // wire id of `code`
    std::string_view short_code;  // equal to `code` except "apple" in the first built-in row
    std::string_view code;        // lower case: the class name folded
    std::u32string_view class_name;
    std::u32string_view asset_path;  // the item's world asset
};

struct MeleeWeaponRow {
    std::string_view code;
    std::u32string_view class_name;
};

struct RangedWeaponRow {
    std::string_view code;
    std::u32string_view class_name;
    std::u32string_view visual_class_path;
    std::u32string_view skeletal_mesh_path;
    std::uint64_t crossbow = 0;  // 1: shoots bolts
};

struct AmmoRow {
    std::string_view code;
    std::u32string_view class_name;
};

// Row + 1 is the spell id (QELMP::Magic::SpellId).
struct SpellCodeRow {
    std::string_view code;
    std::u32string_view class_name;  // the rune
};

// Row is the bit number in a player's skill set.
struct SkillNameRow {
    std::string_view name;
    std::string_view engine_tag;
};

// Row + 1 is the armor index.
struct ArmorRow {
    std::string_view code;
    std::u32string_view class_name;
};

std::span<const ItemRow> builtin_item_table();           // 681 rows
std::span<const MeleeWeaponRow> melee_weapon_table();    // 103
std::span<const RangedWeaponRow> ranged_weapon_table();  // 26
std::span<const AmmoRow> ammo_table();                   // arrow, bolt
std::span<const SpellCodeRow> spell_code_table();        // 27
std::span<const SkillNameRow> skill_name_table();        // 71
std::span<const ArmorRow> armor_table();                 // 26
// Every engine inventory class name (the items, armors and armor upgrade pieces and a few
// more), in the fixed order that the item type registry's positions follow. No two names
// differ only in letter case.
std::span<const std::u32string_view> engine_class_name_table();  // 915

// 1..26 for the codes of the armor table in row order, 0 for anything else (exact bytes).
std::uint8_t find_armor_index(std::string_view armor_code);

}  // namespace QELMP::Server
