#pragma once
// The game's character identities, heads and tattoos, by which bodies, heads and tattoos are
// named to scripts and numbered on the wire: identity index = row + 1 (0 default, 255 unknown
// name), head index = row + 1 likewise, tattoo number = row. Names are exact and
// case-sensitive.
#include <cstdint>
#include <span>
#include <string_view>

namespace QELMP::Server {

inline constexpr std::uint8_t kUnknownAppearanceIndex = 255;

struct IdentityRow {
    std::string_view name;
    std::string_view second_text;
};

struct TattooDefinition {
    std::uint16_t id = 0;  // equal to the row
    std::string_view name;
};

// 154 rows: the 74 named characters ("baloro" ... "xardas"), then the generic "male_" ones.
std::span<const IdentityRow> identity_table();
// 76 rows: "head_01", "head_02", then the heads of the 74 named characters in identity order.
std::span<const std::string_view> head_table();
// 12 rows, "none" first.
std::span<const TattooDefinition> tattoo_table();
// The 32 named skins a player or NPC can wear, "saturas" first; skin index = row + 1 (0 default).
std::span<const std::string_view> character_skin_table();

// "hero", "nameless_hero" and "default" give 0, an identity name its row + 1, anything else 255.
std::uint8_t find_identity_index(std::string_view name);
// "nameless_hero" and "default" give 0, a character skin name its row + 1, anything else 255.
std::uint8_t find_skin_index(std::string_view name);
// "head_default" and "default" give 0, a head name its row + 1, anything else 255.
std::uint8_t find_head_index(std::string_view name);
// The row named exactly `name`, or null.
const TattooDefinition* find_tattoo_definition(std::string_view name);

}  // namespace QELMP::Server
