#pragma once
// The built-in spell catalogue: row n holds spell id n (1..27). A row counts only when its stored
// id equals the id looked up.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "world/magic/SpellId.h"

namespace QELMP::Magic {

inline constexpr std::size_t kSpellCount = 27;

// Bits of `SpellCatalogueRow::flags`.
inline constexpr std::uint8_t kSpellImplemented = 1;  // can be cast; its rune stats may be changed
inline constexpr std::uint8_t kSpellProjectile = 2;

struct SpellCatalogueRow {
    SpellId id = 0;
    std::string_view key;            // the spell code of the spell code table
    std::u32string_view rune_class;  // engine class of the spell's rune item
    std::uint8_t behavior = 0;
    std::uint8_t target_kind = 0;
    std::uint8_t damage_type = 0;
    std::uint8_t required_circle = 0;
    std::uint8_t max_level = 0;
    std::uint8_t reserved = 0;
    std::uint8_t flags = 0;
    std::uint8_t effect_flags = 0;
    float mana_cost = 0.0f;
    float damage = 0.0f;
    float projectile_speed = 0.0f;
    float range = 0.0f;  // engine units
    float collision_radius = 0.0f;
    std::uint32_t cast_time_ms = 0;
    std::uint32_t recovery_ms = 0;
    std::uint32_t cooldown_ms = 0;
    std::uint32_t projectile_lifetime_ms = 0;
};

// Row i holds spell id i + 1; the rune class is the one the spell code table pairs with the key.
const std::array<SpellCatalogueRow, kSpellCount>& spell_catalogue();

}  // namespace QELMP::Magic
