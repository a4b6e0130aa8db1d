/*
 * Turns an attacker's held weapon and combat figures into one damage number, either on its own or
 * after a target player's defences. Both damage functions first try the typed path, which works on
 * seven damage kinds, and fall back to a single plain value when the item has no typed damage.
 * Everything is read from the sessions passed in and nothing is stored, so a result reflects the
 * equipment and figures of that moment. The finished number always goes through the same clamp.
 */
#include "protocol/combat/MeleeDamage.h"

#include <algorithm>
#include <cmath>

#include "protocol/combat/MeleeState.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/players/Progression.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

namespace {

constexpr float kMinDamage = 1.0f;
constexpr float kMaxMeleeDamage = 100000.0f;
constexpr float kMinUnarmedDamage = 5.0f;
constexpr std::size_t kEdge = 0;
constexpr std::size_t kBlunt = 1;
constexpr std::size_t kPoint = 2;
constexpr std::uint8_t kDamageProperty = 0;  // "damage" of the item stat properties

// An infinite value comes back as 1, not as 100000. The finite test must stay ahead of std::clamp,
// because a NaN would pass through that unchanged.
float clamp_damage(float value) {
    return std::isfinite(value) ? std::clamp(value, kMinDamage, kMaxMeleeDamage) : kMinDamage;
}

bool melee_weapon(std::uint8_t kind) { return kind >= 1 && kind <= 6; }
bool ranged_weapon(std::uint8_t kind) { return kind == kWeaponBow || kind == kWeaponCrossbow; }

std::uint8_t weapon_kind_of(const PlayerSession& session) {
    const auto weapon = held_weapon(session);
    return weapon ? weapon->kind : kWeaponFists;
}

float strength_of(const PlayerSession& session) {
    return session.combat_figures.valid ? session.combat_figures.strength : 0.0f;
}
float dexterity_of(const PlayerSession& session) {
    return session.combat_figures.valid ? session.combat_figures.dexterity : 0.0f;
}

// The item's own damage value: a resource's override, else a known native value. The native
// table holds 0 where the game's assets keep the value, and 0 counts as none.
std::optional<float> item_damage_value(const PlayerSession& session, std::uint32_t item_id) {
    if (session.item_types == nullptr) return std::nullopt;
    const ItemTypeEntry* entry = session.item_types->find_by_wire_id(item_id);
    if (entry == nullptr) return std::nullopt;
    // An override wins even when it is 0 or negative; only the native value has to be finite and
    // above 0.
    if (entry->overrides.has(kDamageProperty)) return static_cast<float>(entry->overrides.values[kDamageProperty]);
    const double native = entry->native_defaults.values[kDamageProperty];
    if (entry->native_defaults.has(kDamageProperty) && std::isfinite(native) && native > 0.0) {
        return static_cast<float>(native);
    }
    return std::nullopt;
}

// The damage of a weapon without typed damage, before any protection.
float plain_damage(const PlayerSession& attacker) {
    const auto weapon = held_weapon(attacker);
    const std::uint8_t kind = weapon ? weapon->kind : kWeaponFists;
    // Without stored equipment the kind is 0, so this return also guarantees that weapon holds a
    // value where it is dereferenced below.
    if (!melee_weapon(kind) && !ranged_weapon(kind)) return std::max(strength_of(attacker), kMinUnarmedDamage);
    // Odd kinds fall back to 10 and even kinds to 20: kind 3 with no item value and strength 30
    // gives 10 + 30 = 40.
    const float base = item_damage_value(attacker, weapon->item_id).value_or(kind % 2 == 1 ? 10.0f : 20.0f);
    return base + (melee_weapon(kind) ? strength_of(attacker) : dexterity_of(attacker));
}

float damage_multiplier_of(const PlayerSession& target) {
    return target.combat_figures.valid ? target.combat_figures.damage_multiplier : 1.0f;
}

float protection_figure(const PlayerSession& target, std::size_t kind) {
    if (!target.combat_figures.valid) return 0.0f;
    const CombatFigures& f = target.combat_figures;
    return kind == kEdge ? f.resistance_edge : kind == kPoint ? f.resistance_point : f.resistance_blunt;
}

}  // namespace

std::size_t protection_kind_of_weapon(std::uint8_t weapon_kind) {
    if (weapon_kind >= 1 && weapon_kind <= 4) return kEdge;
    if (ranged_weapon(weapon_kind)) return kPoint;
    return kBlunt;
}

WeaponDamage weapon_damage_stats(const PlayerSession& attacker) {
    const auto weapon = held_weapon(attacker);
    if (!weapon || attacker.item_types == nullptr) return {};
    const TypedDamageBlock profile = attacker.item_types->typed_damage_profile(weapon->item_id);
    if (profile.applies == 0) return {};
    WeaponDamage damage{profile.components, true};
    if (!attacker.combat_figures.valid) return damage;
    // The bonus goes to a single component. Kind 2 with 50 edge damage and strength 40 ends at 90
    // edge, while fists and kind 9 keep their components as they are.
    if (weapon->kind >= 1 && weapon->kind <= 4) damage.values[kEdge] += attacker.combat_figures.strength;
    if (weapon->kind == 5 || weapon->kind == 6) damage.values[kBlunt] += attacker.combat_figures.strength;
    if (ranged_weapon(weapon->kind)) damage.values[kPoint] += attacker.combat_figures.dexterity;
    return damage;
}

float melee_damage_value(const PlayerSession& attacker) {
    const WeaponDamage typed = weapon_damage_stats(attacker);
    if (!typed.found) return clamp_damage(plain_damage(attacker));
    float sum = 0.0f;
    for (const float value : typed.values) sum += value;
    return clamp_damage(sum);
}

float melee_damage_against_player(const PlayerSession& attacker, const PlayerSession& target) {
    const float multiplier = damage_multiplier_of(target);
    const WeaponDamage typed = weapon_damage_stats(attacker);
    if (typed.found) {
        const std::array<float, 7> defences = effective_stats(target);
        float sum = 0.0f;
        // Each kind stops at 0 by itself, so surplus defence against one kind cannot eat into
        // another. 60 edge and 20 fire against defences of 50 and 30 give 10 + 0 = 10.
        for (std::size_t k = 0; k < typed.values.size(); ++k) sum += std::max(typed.values[k] - defences[k], 0.0f);
        // The inner clamp lifts a fully blocked hit to 1 before the multiplier, so a multiplier of
        // 3 then makes it 3.
        return clamp_damage(clamp_damage(sum) * multiplier);
    }
    const float protection = protection_figure(target, protection_kind_of_weapon(weapon_kind_of(attacker)));
    // Protection comes off before the multiplier: plain damage 40 against protection 25 with
    // multiplier 2 gives 15 * 2 = 30.
    return clamp_damage(multiplier * std::max(plain_damage(attacker) - protection, 1.0f));
}

}  // namespace QELMP::Server
