/*
 * Resolves wire ids, codes and engine class names by scanning the compiled-in tables and returning
 * at the first hit. The two item finders and the code-to-class lookup ask the installed custom
 * lookup before the tables; the weapon, ammo and skill queries go straight to the tables. Weapon
 * rows carry no wire id, so the weapon queries compute one from each row's code as they scan. The
 * installed pointer is the one piece of mutable state here.
 */
#include "protocol/data/ItemLookups.h"

#include "core/foundation/WireId.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

namespace {

// Not owned. While it is null, the lookups see the built-in tables alone.
const CustomItemLookup* g_custom_items = nullptr;

// Torch, arrow and bolt are named by code outside the weapon tables.
constexpr std::u32string_view kTorchClass = U"ItMw_1H_Torch";
constexpr std::u32string_view kArrowClass = U"ItAm_Arrow";
constexpr std::u32string_view kBoltClass = U"ItAm_Bolt";

// Gives a pointer into the table itself, not a copy, so the rows must outlive the result. Null
// means no row has the code.
template <typename Rows>
auto find_by_code(const Rows& rows, std::string_view code) -> decltype(&rows[0]) {
    for (const auto& row : rows) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

template <typename Rows>
std::optional<std::string_view> code_of_class(const Rows& rows, std::u32string_view class_name) {
    for (const auto& row : rows) {
        if (row.class_name == class_name) return row.code;
    }
    return std::nullopt;
}

template <typename Rows>
std::optional<std::u32string_view> class_of_code(const Rows& rows, std::string_view code) {
    if (const auto* row = find_by_code(rows, code)) return row->class_name;
    return std::nullopt;
}

constexpr char32_t fold_ascii(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c; }

bool equal_ignoring_ascii_case(std::u32string_view name, std::string_view code) {
    // Compares a count of code points with a count of bytes, which agree for ASCII text. It also
    // keeps code[i] within range in the loop below.
    if (name.size() != code.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // The cast to unsigned char stops a byte of 0x80 or above from being sign-extended into a
        // huge char32_t where char is signed.
        if (fold_ascii(name[i]) != fold_ascii(static_cast<unsigned char>(code[i]))) return false;
    }
    return true;
}

}  // namespace

void set_custom_item_lookup(const CustomItemLookup* lookup) { g_custom_items = lookup; }

std::optional<ItemRow> find_item_by_wire_id(std::uint32_t id) {
    if (g_custom_items) {
        if (auto item = g_custom_items->active_item_by_wire_id(id)) return item;
    }
    for (const ItemRow& row : builtin_item_table()) {
        if (row.wire_id == id) return row;
    }
    return std::nullopt;
}

std::optional<ItemRow> find_item_by_code(std::string_view code) {
    if (g_custom_items) {
        if (auto item = g_custom_items->active_item_by_code(code)) return item;
    }
    for (const ItemRow& row : builtin_item_table()) {
        // Both codes are tested row by row, so an earlier row's short code beats a later row's
        // full code.
        if (row.short_code == code || row.code == code) return row;
    }
    return std::nullopt;
}

// The table order decides the answer when a class name stands in more than one table. The fallback
// returns the view held in the item, so its characters must outlive the result.
std::string_view item_code_for_class_name(const ItemRow& item) {
    const std::u32string_view name = item.class_name;
    if (auto code = code_of_class(spell_code_table(), name)) return *code;
    if (auto code = code_of_class(armor_table(), name)) return *code;
    if (auto code = code_of_class(melee_weapon_table(), name)) return *code;
    if (name == kTorchClass) return kTorchCode;
    if (name == kBoltClass) return "bolt";
    if (name == kArrowClass) return "arrow";
    if (auto code = code_of_class(ranged_weapon_table(), name)) return *code;
    return item.code;
}

std::u32string_view resolve_inventory_class_name(std::string_view code) {
    if (g_custom_items) {
        // The row is a local copy but its class name is a view, so the result lasts only as long
        // as the characters the custom lookup refers to.
        if (auto item = g_custom_items->active_item_by_code(code)) return item->class_name;
    }
    if (auto name = class_of_code(spell_code_table(), code)) return *name;
    if (auto name = class_of_code(armor_table(), code)) return *name;
    if (auto name = class_of_code(melee_weapon_table(), code)) return *name;
    if (code == "arrow") return kArrowClass;
    if (code == "bolt") return kBoltClass;
    if (code == kTorchCode) return kTorchClass;
    if (auto name = class_of_code(ranged_weapon_table(), code)) return *name;
    for (std::u32string_view name : engine_class_name_table()) {
        if (equal_ignoring_ascii_case(name, code)) return name;
    }
    return {};
}

const AmmoRow* find_ammo_item(std::string_view code) { return find_by_code(ammo_table(), code); }

std::uint8_t ranged_ammo_kind(std::string_view code) {
    if (code.empty()) return 0;
    return find_ranged_weapon(code) ? 2 : 1;
}

const MeleeWeaponRow* find_melee_weapon(std::string_view code) { return find_by_code(melee_weapon_table(), code); }

const RangedWeaponRow* find_ranged_weapon(std::string_view code) { return find_by_code(ranged_weapon_table(), code); }

std::uint8_t melee_kind_of_code(std::string_view code) {
    if (code.size() < 3) return 1;
    std::uint8_t kind = 1;
    // The underscores on both sides are part of the match. For example, "2h_axe_01" gives 3 here
    // and 3 + 1 = 4 at the return.
    if (code.find("_axe_") != std::string_view::npos) {
        kind = 3;
    } else if (code.find("_mace_") != std::string_view::npos) {
        kind = 5;
    }
    return code.starts_with("2h_") ? kind + 1 : kind;
}

bool player_has_item(const ItemCounts& inventory, std::string_view code) {
    // The map has no transparent hash, so the view must become a std::string key. An entry may
    // remain with a count of 0, hence the second test.
    const auto it = inventory.find(std::string(code));
    return it != inventory.end() && it->second > 0;
}

bool owns_ranged_weapon(const PlayerSession& session, std::uint8_t weapon_kind, std::uint32_t id) {
    for (const RangedWeaponRow& row : ranged_weapon_table()) {
        if (wire_id(row.code) != id) continue;
        // The first row with this id settles the answer, even when the kind differs. A crossbow
        // row gives 7 + 1 = 8.
        return weapon_kind == kWeaponKindBow + row.crossbow && player_has_item(session.inventory, row.code);
    }
    return false;
}

WeaponItem resolve_weapon_item(std::uint32_t id) {
    // Zero means no weapon, so it is turned away before it can be compared with a computed id.
    if (id == 0) return {};
    if (id == wire_id(kTorchCode)) return WeaponItem{kTorchCode, kWeaponKindMace, 0, true};
    for (const RangedWeaponRow& row : ranged_weapon_table()) {
        if (wire_id(row.code) == id) {
            // The crossbow field is 64 bits wide, so the sum needs an explicit cast to be allowed
            // inside braces.
            return WeaponItem{row.code, static_cast<std::uint8_t>(kWeaponKindBow + row.crossbow), 1, true};
        }
    }
    for (const MeleeWeaponRow& row : melee_weapon_table()) {
        if (wire_id(row.code) == id) return WeaponItem{row.code, melee_kind_of_code(row.code), 1, true};
    }
    for (const SpellCodeRow& row : spell_code_table()) {
        if (wire_id(row.code) == id) return WeaponItem{row.code, kWeaponKindMagic, 1, true};
    }
    return {};
}

bool has_named_skill(const SkillSet& skills, std::string_view name) {
    const auto rows = skill_name_table();
    for (std::size_t bit = 0; bit < rows.size(); ++bit) {
        // Row 70 is word 70 / 64 = 1, bit 70 % 64 = 6. Two words hold 128 bits, so the skill table
        // must not grow past 128 rows without widening SkillSet.
        if (rows[bit].name == name) return (skills[bit / 64] >> (bit % 64)) & 1u;
    }
    return false;
}

}  // namespace QELMP::Server
