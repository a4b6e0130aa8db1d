/*
 * Builds the consumable table at compile time in two passes. The first turns each listed code into
 * a row with its id, category and usability, and the second fills in the effect values known for a
 * few codes. Both passes keep the list order, so a row's position is the same in the input and the
 * finished table. Readers get the finished array only, through the span or the lookup by id, and
 * nothing changes it at run time.
 */
#include "protocol/data/ConsumableTable.h"

#include <array>

#include "core/foundation/WireId.h"

namespace QELMP::Consumables {

namespace {

// Sets only identity and usability; the effect fields keep their zero defaults and both optional
// tick counts stay empty. It must stay constexpr, as must the wire_id call in it, because the
// table is a compile-time constant.
constexpr ConsumableRow row(std::string_view code, std::uint8_t category, std::uint8_t grantable) {
    ConsumableRow built;
    built.id = Server::wire_id(code);
    built.item_code = code;
    built.category = category;
    built.grantable = grantable;
    // Derived from grantable so the two bytes cannot disagree: itfo_apple passes 1 and gets 1,
    // itfo_orcspore passes 0 and gets 4.
    built.has_stats = grantable == 1 ? 1 : 4;
    return built;
}

// The effect values the server knows; every other value of a row stays 0.
constexpr ConsumableRow known_values(ConsumableRow r) {
    // Matching is by the whole code, so a mistyped code here changes no row and raises no error.
    const std::string_view c = r.item_code;
    // The comma joins both assignments under the one if. An apple gives 3 ticks of 1 health each.
    if (c == "itfo_apple") r.tick_count = 3, r.periodic_health = 1.0f;
    if (c == "itfo_potion_health_01") r.health = 50;
    if (c == "itfo_potion_health_02") r.health = 70;
    if (c == "itfo_potion_health_03") r.health = 100;
    if (c == "itfo_potion_health_perma_01") r.max_health = 5;
    if (c == "itfo_potion_health_perma_02") r.max_health = 10;
    if (c == "itfo_potion_health_perma_03") r.max_health = 15;
    if (c == "itfo_potion_mana_01") r.mana = 30;
    if (c == "itfo_potion_mana_02") r.mana = 50;
    if (c == "itfo_potion_mana_03") r.mana = 70;
    if (c == "itfo_potion_master_01") r.strength = 2, r.dexterity = 2;
    if (c == "itfo_potion_orcmedicine") r.max_health = 10, r.max_mana = 4;
    if (c == "itfo_potion_beer") r.alcohol = 20;
    // Water is the one entry with negative amounts, so alcohol and swampweed must stay signed.
    if (c == "itfo_potion_water_01") r.alcohol = -1, r.swampweed = -1;
    if (c == "itmi_joint_01") r.swampweed = 20;
    return r;
}

// The category is given by hand because the code does not settle it: itfo_potion_beer is 4, not 3,
// and itmi_plants_swampherb_01 is 2 although the joints beside it are 5. The array size must
// follow the number of rows, since a size that is too large would compile and leave blank rows
// with id 0 at the end.
constexpr std::array<ConsumableRow, 92> kListedRows{{
    row("itfo_apple", 1, 1),
    row("itfo_cabbage", 1, 1),
    row("itfo_carrot", 1, 1),
    row("itfo_cheese", 1, 1),
    row("itfo_crawlersoup", 1, 1),
    row("itfo_dragonsbreathstew", 1, 1),
    row("itfo_grilledscavenger", 1, 1),
    row("itfo_lemon", 1, 1),
    row("itfo_loaf", 1, 1),
    row("itfo_meatbugragout", 1, 1),
    row("itfo_meatbugsauteed", 1, 1),
    row("itfo_mushroomstew", 1, 1),
    row("itfo_mutton_01", 1, 1),
    row("itfo_mutton_02", 1, 1),
    row("itfo_muttonraw", 1, 1),
    row("itfo_onion", 1, 1),
    row("itfo_ottostew", 1, 1),
    row("itfo_pear", 1, 1),
    row("itfo_plants_berrys_01", 2, 1),
    row("itfo_plants_bloodwood_01", 2, 1),
    row("itfo_plants_coral", 2, 1),
    row("itfo_plants_darkshade", 2, 1),
    row("itfo_plants_dewleaf", 2, 1),
    row("itfo_plants_duskbell", 2, 1),
    row("itfo_plants_flameberry_01", 2, 1),
    row("itfo_plants_herb_01", 2, 1),
    row("itfo_plants_herb_02", 2, 1),
    row("itfo_plants_herb_03", 2, 1),
    row("itfo_plants_lobelia", 2, 1),
    row("itfo_plants_mistcap", 2, 1),
    row("itfo_plants_mountainmoss_01", 2, 1),
    row("itfo_plants_mountainmoss_02", 2, 1),
    row("itfo_plants_mushroom_01", 2, 1),
    row("itfo_plants_mushroom_02", 2, 1),
    row("itfo_plants_nightshadow_01", 2, 1),
    row("itfo_plants_nightshadow_02", 2, 1),
    row("itfo_plants_orcherb_01", 2, 1),
    row("itfo_plants_orcherb_02", 2, 1),
    row("itfo_plants_orcspore", 2, 0),
    row("itfo_plants_ravenherb_01", 2, 1),
    row("itfo_plants_ravenherb_02", 2, 1),
    row("itfo_plants_seraphis_01", 2, 1),
    row("itfo_plants_siren", 2, 1),
    row("itfo_plants_stoneroot_01", 2, 1),
    row("itfo_plants_stoneroot_02", 2, 1),
    row("itfo_plants_trollbane", 2, 1),
    row("itfo_plants_velayis_01", 2, 1),
    row("itfo_plants_widow", 2, 1),
    row("itfo_potato", 1, 1),
    row("itfo_potion_beer", 4, 1),
    row("itfo_potion_booze", 4, 1),
    row("itfo_potion_dex_01", 3, 1),
    row("itfo_potion_dex_02", 3, 1),
    row("itfo_potion_dex_03", 3, 1),
    row("itfo_potion_haste_01", 3, 0),
    row("itfo_potion_haste_02", 3, 0),
    row("itfo_potion_haste_03", 3, 0),
    row("itfo_potion_health_01", 3, 1),
    row("itfo_potion_health_02", 3, 1),
    row("itfo_potion_health_03", 3, 1),
    row("itfo_potion_health_perma_01", 3, 1),
    row("itfo_potion_health_perma_02", 3, 1),
    row("itfo_potion_health_perma_03", 3, 1),
    row("itfo_potion_health_quick", 3, 1),
    row("itfo_potion_mana_01", 3, 1),
    row("itfo_potion_mana_02", 3, 1),
    row("itfo_potion_mana_03", 3, 1),
    row("itfo_potion_mana_perma_01", 3, 1),
    row("itfo_potion_mana_perma_02", 3, 1),
    row("itfo_potion_mana_perma_03", 3, 1),
    row("itfo_potion_master_01", 3, 1),
    row("itfo_potion_master_02", 3, 1),
    row("itfo_potion_orcmedicine", 3, 1),
    row("itfo_potion_strength_01", 3, 1),
    row("itfo_potion_strength_02", 3, 1),
    row("itfo_potion_strength_03", 3, 1),
    row("itfo_potion_strongbeer", 4, 1),
    row("itfo_potion_strongbeer_magic_ee", 4, 1),
    row("itfo_potion_water_01", 4, 1),
    row("itfo_potion_wine", 4, 1),
    row("itfo_rice", 1, 1),
    row("itfo_sausage", 1, 1),
    row("itfo_seaforestbrew", 1, 1),
    row("itfo_soup", 1, 1),
    row("itfo_syrarecipe", 1, 1),
    row("itfo_whitemeat", 1, 1),
    row("itfo_wineberrys_01", 1, 1),
    row("itmi_joint_01", 5, 1),
    row("itmi_joint_02", 5, 1),
    row("itmi_joint_03", 5, 1),
    row("itmi_plants_swampherb_01", 2, 1),
    row("itmi_specialjoint", 5, 0),
}};

constexpr std::array<ConsumableRow, 92> with_known_values() {
    std::array<ConsumableRow, 92> rows = kListedRows;
    // Rows are passed by value and written back, so a code without known values comes back
    // unchanged.
    for (ConsumableRow& r : rows) r = known_values(r);
    return rows;
}

// This is the array both public functions read; kListedRows still lacks the effect values.
constexpr std::array<ConsumableRow, 92> kRows = with_known_values();

}  // namespace

std::span<const ConsumableRow> consumable_table() { return kRows; }

const ConsumableRow* find_consumable(ItemId id) {
    // The rows are not sorted by id, so the search has to be linear.
    for (const ConsumableRow& candidate : kRows) {
        // Points into the constant table, so the pointer stays valid for the whole run and must
        // not be freed.
        if (candidate.id == id) return &candidate;
    }
    return nullptr;
}

}  // namespace QELMP::Consumables
