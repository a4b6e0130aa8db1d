#pragma once
// How hard a player's melee swing strikes: the typed damage of the weapon in hand (from the item
// type registry, with the attacker's strength or dexterity on its main kind), the plain damage
// value of weapons without typed damage, and the damage a struck player takes through its own
// defences and damage multiplier. Every result lies within 1..100000.
#include <array>
#include <cstdint>

namespace QELMP::Server {

struct PlayerSession;

struct WeaponDamage {
    std::array<float, 7> values{};  // edge, blunt, point, fire, wind, ice, energy
    bool found = false;
};

// Found only when the registry gives the equipped item typed damage.
WeaponDamage weapon_damage_stats(const PlayerSession& attacker);
float melee_damage_value(const PlayerSession& attacker);
float melee_damage_against_player(const PlayerSession& attacker, const PlayerSession& target);

// The protection kind a weapon kind strikes against when it has no typed damage: edge (0) for
// the swords and axes, point (2) for bows and crossbows, blunt (1) for maces and fists.
std::size_t protection_kind_of_weapon(std::uint8_t weapon_kind);

}  // namespace QELMP::Server
