// How hard a swing strikes a player: the weapon's typed damage from the item type registry or
// its plain damage, the attacker's strength, the target's defences and damage multiplier.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "admission/join/PlayerAdmission.h"
#include "core/foundation/WireId.h"
#include "melee/MeleeFixture.h"
#include "protocol/combat/MeleeDamage.h"
#include "protocol/items/ItemTypeRegistry.h"

namespace QELMP::Server::MeleeTest {
namespace {

// Runs a table of single swings through the damage functions on sessions built in memory, with no
// game host. fighter() gives both sides a fresh character and then overwrites the combat figures,
// so a row's strength is the one that counts. Each row picks weapon, strength and item registry
// for the attacker and lets a callback change the target before the blow is worked out. arm() puts
// the same sword item in hand for every armed row, so without a registry the weapon kind alone
// tells mace from axe.
PlayerSession fighter(std::uint8_t weapon_kind, float strength) {
    PlayerSession session;
    session.player_id = 1;
    reset_fresh_character(session, kNow);
    session.combat_figures.valid = true;
    session.combat_figures.strength = strength;
    session.combat_figures.damage_multiplier = 1.0f;
    if (weapon_kind != kWeaponFists) arm(session, weapon_kind);
    return session;
}

TEST(MeleeDamage, WeaponStrengthAndDefencesGiveTheDamageAPlayerTakes) {
    // The sword's edge made typed (30) by a resource; its native damage value is 17.
    static ItemTypeRegistry typed = [] {
        ItemTypeRegistry r = ItemTypeRegistry::build(true);
        const std::vector<ItemStatChange> edge = {{"1h_sword_01", 42, 30.0}};
        // An EXPECT is needed here: the fatal ASSERT form returns void and would not compile in a
        // lambda that returns the registry.
        EXPECT_TRUE(r.apply_change("demo", edge, std::nullopt).ok);
        return r;
    }();
    static const ItemTypeRegistry plain = ItemTypeRegistry::build(true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::uint8_t weapon;
        float strength;
        const ItemTypeRegistry* registry;
        std::function<void(PlayerSession&)> defend;
        float value;  // melee_damage_value
        float dealt;  // melee_damage_against_player
    };
    const Case cases[] = {
        {"fists of strength 3 strike at least 5", kWeaponFists, 3, nullptr, [](PlayerSession&) {}, 5, 5},
        {"sword 10 + strength 20 against edge 5", 1, 20, nullptr,
         [](PlayerSession& t) { t.combat_figures.resistance_edge = 5; }, 30, 25},
        {"a mace meets blunt protection, not edge", 5, 0, nullptr,
         [](PlayerSession& t) { t.combat_figures.resistance_blunt = 8, t.combat_figures.resistance_edge = 100; }, 10,
         2},
        {"protection above the damage leaves 1", 1, 0, nullptr,
         [](PlayerSession& t) { t.combat_figures.resistance_edge = 50; }, 10, 1},
        {"two-handed axe 20, damage multiplier 2", 4, 0, nullptr,
         [](PlayerSession& t) { t.combat_figures.damage_multiplier = 2; }, 20, 40},
        {"the item's own damage value", 1, 0, &plain, [](PlayerSession&) {}, 17, 17},
        {"typed edge 30 + strength 20 against the effective edge 10, doubled", 1, 20, &typed,
         [](PlayerSession& t) {
             // Typed damage meets the protection held in the progression stats, whereas the rows
             // above set combat_figures. Protection comes off before the multiplier: 30 + 20 = 50,
             // less 10 is 40, doubled is 80; the other order would give 90.
             set_stat(t.state_images.progression, kStatResistanceEdge, 10.0f);
             t.combat_figures.damage_multiplier = 2;
         },
         50, 80},
        {"strength not a number", 1, nan, nullptr, [](PlayerSession&) {}, 1, 1},
        {"a target without figures takes it whole", 1, 0, nullptr,
         [](PlayerSession& t) { t.combat_figures.valid = false; }, 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerSession attacker = fighter(c.weapon, c.strength);
        attacker.item_types = c.registry;
        PlayerSession target = fighter(kWeaponFists, 0);
        c.defend(target);
        // Compared by address: the plain registry knows the sword too but has no typed damage for
        // it, so that row must report not found and fall back to 17.
        EXPECT_EQ(weapon_damage_stats(attacker).found, c.registry == &typed);
        EXPECT_EQ(melee_damage_value(attacker), c.value);
        EXPECT_EQ(melee_damage_against_player(attacker, target), c.dealt);
    }
}

}  // namespace
}  // namespace QELMP::Server::MeleeTest
