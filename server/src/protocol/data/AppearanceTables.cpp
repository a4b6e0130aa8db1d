/*
 * Holds the identity, head and tattoo tables as compile-time constants and turns script names into
 * the numbers used for them. The identity and head tables are filled with a placeholder first and
 * then given the names that are known, so each row keeps its number even without a name. Lookups
 * scan from the first row; the identity, head and skin lookups answer row + 1, keep 0 for the
 * default names and 255 for an unknown name, while the tattoo lookup returns the row itself or
 * null.
 */
#include "protocol/data/AppearanceTables.h"

#include <array>

#include "protocol/data/GameDataDefaults.h"

namespace QELMP::Server {

namespace {

// Sizes both tables: 74 + 80 generic names make 154 identities, and 2 + 74 make 76 heads.
constexpr std::size_t kNamedCharacters = 74;

// The generic identities after the named characters (rows 75..154); they have no head.
constexpr std::string_view kGenericIdentities[] = {
    "male_01", "male_02", "male_03", "male_04", "male_05", "male_06", "male_07", "male_08", "male_09", "male_10",
    "male_11", "male_12", "male_13", "male_14", "male_15", "male_16", "male_17", "male_18", "male_19", "male_20",
    "male_21", "male_22", "male_23", "male_24", "male_25", "male_26", "male_27", "male_28", "male_29", "male_30",
    "male_31", "male_32", "male_33", "male_34", "male_35", "male_36", "male_37", "male_38", "male_39", "male_40",
    "male_41", "male_42", "male_43", "male_44", "male_45", "male_46", "male_47", "male_48", "male_49", "male_50",
    "male_51", "male_52", "male_53", "male_54", "male_55", "male_56", "male_57", "male_58", "male_59", "male_60",
    "male_61", "male_62", "male_63", "male_64", "male_65", "male_66", "male_67", "male_68", "male_69", "male_70",
    "male_71", "male_72", "male_73", "male_74", "male_76", "male_77", "male_78", "male_79", "male_80", "male_102",
};

// One entry names both an identity and its head; the head table shifts the row by kGenericHeads.
struct GivenName {
    std::size_t row = 0;  // counted from 0
    std::string_view name;
};

// The named characters whose row is known; the others keep their place without a name.
constexpr GivenName kNamedCharacterRows[] = {{0, "baloro"}, {1, "homer"}, {73, "xardas"}};
constexpr std::size_t kGenericHeads = 2;  // "head_01", "head_02" precede the characters' heads

// The number in a generic name is not its index. "male_01" lands in row 74 and gets index 75, and
// as the list has no "male_75", "male_76" follows "male_74" directly, in row 148 with index 149.
constexpr std::array<IdentityRow, kNamedCharacters + std::size(kGenericIdentities)> build_identities() {
    std::array<IdentityRow, kNamedCharacters + std::size(kGenericIdentities)> rows{};
    for (IdentityRow& row : rows) row = IdentityRow{kMissingAppearanceName, kMissingIdentitySecondText};
    // Only the name is replaced, so second_text keeps its placeholder.
    for (const GivenName& given : kNamedCharacterRows) rows[given.row].name = given.name;
    for (std::size_t i = 0; i < std::size(kGenericIdentities); ++i) {
        rows[kNamedCharacters + i].name = kGenericIdentities[i];
    }
    return rows;
}

constexpr std::array<std::string_view, kGenericHeads + kNamedCharacters> build_heads() {
    std::array<std::string_view, kGenericHeads + kNamedCharacters> rows{};
    for (std::string_view& row : rows) row = kMissingAppearanceName;
    rows[0] = "head_01";
    rows[1] = "head_02";
    // The same character has different numbers as identity and as head: "xardas" is identity 74
    // but head 76.
    for (const GivenName& given : kNamedCharacterRows) rows[kGenericHeads + given.row] = given.name;
    return rows;
}

constexpr auto kIdentities = build_identities();
constexpr auto kHeads = build_heads();

constexpr std::array<TattooDefinition, 12> kTattoos{{
    {0, "none"},
    {1, "novice1"},
    {2, "novice2"},
    {3, "novice3"},
    {4, "novice4"},
    {5, "lester"},
    {6, "templar1"},
    {7, "templar2"},
    {8, "templar3"},
    {9, "guru"},
    {10, "yberion"},
    {11, "corkalom"},
}};

// Row + 1 of the first row named `name`; rows without a name never match.
template <typename Rows, typename NameOf>
std::uint8_t index_by_name(const Rows& rows, std::string_view name, NameOf name_of) {
    // Returning early keeps an empty query from matching a row whose name is empty.
    if (name.empty()) return kUnknownAppearanceIndex;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        // The cast holds because the larger table has 154 rows; a table of 255 or more would
        // collide with the unknown value or wrap.
        if (name_of(rows[row]) == name) return static_cast<std::uint8_t>(row + 1);
    }
    return kUnknownAppearanceIndex;
}

}  // namespace

std::span<const IdentityRow> identity_table() { return kIdentities; }
std::span<const std::string_view> head_table() { return kHeads; }
std::span<const TattooDefinition> tattoo_table() { return kTattoos; }

std::uint8_t find_identity_index(std::string_view name) {
    // Row + 1 can never give 0, so the default names are settled before the search.
    if (name == "hero" || name == "nameless_hero" || name == "default") return 0;
    return index_by_name(kIdentities, name, [](const IdentityRow& row) { return row.name; });
}

std::uint8_t find_head_index(std::string_view name) {
    if (name == "head_default" || name == "default") return 0;
    return index_by_name(kHeads, name, [](std::string_view row) { return row; });
}

// "none" yields a real row with id 0, so null means only that the name is unknown.
const TattooDefinition* find_tattoo_definition(std::string_view name) {
    for (const TattooDefinition& row : kTattoos) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

std::uint8_t find_skin_index(std::string_view name) {
    if (name == "nameless_hero" || name == "default") return 0;
    const auto skins = character_skin_table();
    for (std::size_t row = 0; row < skins.size(); ++row) {
        if (skins[row] == name) return static_cast<std::uint8_t>(row + 1);
    }
    return kUnknownAppearanceIndex;
}

}  // namespace QELMP::Server
