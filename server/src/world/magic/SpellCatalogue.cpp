/*
 * Holds the fixed figures of the spells and hands them out as one shared, read-only table. The
 * numbers are compile-time constants, while the rune class of a row comes from the item tables and
 * is joined by the spell's text key. That join runs once, on the first request, and later callers
 * get the same finished array.
 */
#include "world/magic/SpellCatalogue.h"

#include "protocol/data/ItemTables.h"

namespace QELMP::Magic {

namespace {

constexpr SpellCatalogueRow spell(SpellId id, std::string_view key, std::uint8_t behavior, std::uint8_t target,
                                  std::uint8_t damage_type, std::uint8_t circle, std::uint8_t max_level,
                                  std::uint8_t flags, std::uint8_t effect, float mana, float damage, float speed,
                                  float range, float radius, std::uint32_t cast, std::uint32_t recovery,
                                  std::uint32_t cooldown, std::uint32_t lifetime) {
    // The initialiser is positional, so its order must follow the row's field order; two swapped
    // neighbours of the same type would still compile. The third and ninth values are not
    // parameters: they start empty and zero in each row.
    return SpellCatalogueRow{id,        key,    {},    behavior, target,   damage_type, circle,
                             max_level, 0,      flags, effect,   mana,     damage,      speed,
                             range,     radius, cast,  recovery, cooldown, lifetime};
}

// Flags and effects are bit sums: fire_ball's 7 is 1 + 2 + 4 and so includes kSpellChargeable (4),
// and ice_block's effect 2 is kSpellEffectFreezes. An actor record keeps its known spells in 64
// bits, so an id above 64 could never be known. The catalogue hash in MagicReplication.h is a
// constant and does not follow edits made here. Too few rows would still compile and leave default
// rows at the end.
constexpr std::array<SpellCatalogueRow, kSpellCount> kRows = {{
    spell(1, "light", 0, 1, 0, 1, 1, 17, 1, 5, 0, 0, 0, 0, 350, 250, 500, 0),
    spell(2, "fire_bolt", 1, 2, 2, 1, 1, 3, 0, 5, 20, 1800, 5000, 24, 350, 300, 550, 3500),
    spell(3, "heal", 2, 1, 0, 1, 1, 16, 0, 10, 0, 0, 0, 0, 500, 350, 1000, 0),
    spell(4, "fist_of_wind", 1, 2, 4, 1, 1, 7, 4, 2, 0, 1400, 4500, 36, 450, 350, 700, 4000),
    spell(5, "fire_ball", 1, 2, 2, 2, 3, 7, 0, 5, 28, 1500, 5500, 40, 500, 400, 900, 4500),
    spell(6, "fire_ball_milten", 1, 2, 2, 2, 3, 7, 0, 5, 28, 1500, 5500, 40, 500, 400, 900, 4500),
    spell(7, "ice_bolt", 1, 2, 3, 2, 1, 3, 0, 1, 18, 1700, 5000, 28, 400, 350, 650, 4000),
    spell(8, "sleep", 5, 4, 1, 2, 1, 32, 0, 15, 0, 0, 3500, 0, 500, 400, 1200, 0),
    spell(9, "charm", 5, 4, 1, 3, 1, 32, 0, 20, 0, 0, 3500, 0, 600, 450, 1500, 0),
    spell(10, "pyrokinesis", 3, 4, 2, 3, 1, 40, 0, 20, 0, 0, 4000, 0, 500, 350, 1000, 0),
    spell(11, "ice_block", 1, 2, 3, 3, 1, 3, 2, 3, 8, 1500, 4500, 35, 500, 400, 1000, 4000),
    spell(12, "ball_lightning", 1, 2, 5, 3, 3, 7, 0, 5, 24, 1400, 5000, 42, 550, 450, 1000, 4500),
    spell(13, "storm_fist", 1, 2, 4, 4, 3, 6, 0, 25, 0, 1450, 5000, 42, 550, 450, 1000, 4500),
    spell(14, "control", 5, 4, 1, 4, 1, 32, 0, 30, 0, 0, 3500, 0, 650, 500, 1800, 0),
    spell(15, "telekinesis", 3, 3, 1, 4, 1, 8, 0, 10, 0, 0, 4000, 0, 400, 300, 500, 0),
    spell(16, "storm_of_fire", 4, 1, 2, 4, 1, 64, 0, 30, 0, 0, 1400, 700, 650, 500, 1800, 0),
    spell(17, "ice_wave", 4, 1, 3, 5, 1, 64, 0, 35, 0, 0, 1400, 700, 700, 550, 2000, 0),
    spell(18, "chain_lightning", 3, 4, 5, 5, 1, 40, 0, 35, 0, 0, 5000, 0, 600, 450, 1300, 0),
    spell(19, "death_to_undead", 1, 4, 1, 5, 1, 34, 0, 35, 0, 1500, 5000, 36, 600, 450, 1200, 4500),
    spell(20, "breath_of_death", 4, 2, 1, 6, 1, 64, 0, 40, 0, 0, 1800, 800, 700, 550, 2000, 0),
    spell(21, "fire_rain", 4, 1, 2, 6, 1, 64, 0, 45, 0, 0, 1800, 900, 750, 600, 2500, 0),
    spell(22, "uriziel_wave_of_death", 4, 1, 1, 6, 1, 64, 0, 50, 0, 0, 2000, 1000, 800, 650, 3000, 0),
    spell(23, "teleport_fire_mages", 6, 1, 0, 0, 1, 128, 0, 10, 0, 0, 0, 0, 800, 500, 1500, 0),
    spell(24, "teleport_water_mages", 6, 1, 0, 0, 1, 128, 0, 10, 0, 0, 0, 0, 800, 500, 1500, 0),
    spell(25, "teleport_necromancer", 6, 1, 0, 0, 1, 128, 0, 10, 0, 0, 0, 0, 800, 500, 1500, 0),
    spell(26, "teleport_sunken_tower", 6, 1, 0, 0, 1, 128, 0, 10, 0, 0, 0, 0, 800, 500, 1500, 0),
    spell(27, "teleport_swamp_camp", 6, 1, 0, 0, 1, 128, 0, 10, 0, 0, 0, 0, 800, 500, 1500, 0),
}};

std::array<SpellCatalogueRow, kSpellCount> with_rune_classes() {
    // A copy, because the constexpr rows cannot be written.
    std::array<SpellCatalogueRow, kSpellCount> rows = kRows;
    for (SpellCatalogueRow& row : rows) {
        for (const Server::SpellCodeRow& code : Server::spell_code_table()) {
            // Keys must match exactly, and the first match wins. A key without a match keeps its
            // empty rune class, with no error.
            if (code.code == row.key) {
                row.rune_class = code.class_name;
                break;
            }
        }
    }
    return rows;
}

}  // namespace

const std::array<SpellCatalogueRow, kSpellCount>& spell_catalogue() {
    // Built at the first call rather than during static initialisation; the reference stays valid
    // until program exit.
    static const std::array<SpellCatalogueRow, kSpellCount> rows = with_rune_classes();
    return rows;
}

}  // namespace QELMP::Magic
