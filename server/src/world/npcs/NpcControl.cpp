// The NPC control requests (combat, animation, health, mana, ammunition and appearance) and the
// hits of projectiles and player melee on NPCs. A request is checked whole before it changes
// anything; one that changes nothing answers the record with its revision as it was.
#include <algorithm>
#include <cmath>

#include "protocol/data/AnimationAliasTable.h"
#include "protocol/data/AnimationSectionTable.h"
#include "protocol/data/AppearanceTables.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/data/ItemTables.h"
#include "protocol/packets/records/PlayerRecords.h"
#include "protocol/players/ActionState.h"
#include "protocol/players/Appearance.h"
#include "world/magic/SpellCatalogue.h"
#include "world/npcs/NpcSystem.h"
#include "world/npcs/NpcSystemImpl.h"

namespace QELMP::Server {

namespace {

constexpr float kMaxStat = 100000.0f;
constexpr std::uint16_t kMaxBlendMs = 2000;
constexpr std::uint16_t kLastAnimation = 962;
constexpr std::uint64_t kHitReactionMs = 1633;
constexpr float kWalkMin = 0.1f, kWalkMax = 2.5f, kRunMin = 2.6f, kRunMax = 8.0f;

// Durations of the first 27 catalogue animations, in ms; the rest come from the timing table.
constexpr std::uint32_t kBuiltinAnimationMs[27] = {236534, 31934, 63334, 8034,  22300,  8834,   77000,  73134, 85001,
                                                   47334,  22400, 74734, 15967, 110300, 231034, 138234, 4234,  49400,
                                                   8900,   7400,  7234,  10734, 9400,   12400,  58500,  14534, 1205};

using enum NpcControlRequest::Kind;

using Entry = NpcEntry;
using Impl = NpcSystem::Impl;
using Result = NpcSystem::MaybeRecord;

// Both ends are inclusive; NaN and infinities are refused.
bool in_range(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

// The catalogue is indexed by id minus 1, and the row must carry the same id. Both flags are
// required, so an implemented spell that is no projectile gives null.
const Magic::SpellCatalogueRow* castable_spell(std::uint16_t spell) {
    if (spell < 1 || spell > Magic::kSpellCount) return nullptr;
    const Magic::SpellCatalogueRow& row = Magic::spell_catalogue()[spell - 1];
    constexpr std::uint8_t kNeeded = Magic::kSpellImplemented | Magic::kSpellProjectile;
    return row.id == spell && (row.flags & kNeeded) == kNeeded ? &row : nullptr;
}

}  // namespace

// 0 when the animation cannot be played: that refuses the request.
std::uint32_t npc_animation_duration_ms(std::int32_t animation) {
    if (animation < 1 || animation > kLastAnimation) return 0;
    const AnimationAlias* row = find_animation_by_index(static_cast<std::uint32_t>(animation));
    // The row must point back to the very number asked for; otherwise the animation is refused.
    if (row == nullptr || row->catalog_index != animation) return 0;
    if (animation <= 27) return kBuiltinAnimationMs[animation - 1];
    const AnimationSection* section = find_animation_section(static_cast<std::uint32_t>(animation));
    if (section == nullptr) return 0;
    // The length is the entry, loop and exit parts together, with the loop counted once. Parts of
    // 0.5, 1.25 and 0.25 seconds give 2000 ms; fractions of a millisecond round up.
    const double seconds = (double(section->entry_end) - section->entry_start) +
                           (double(section->loop_end) - section->loop_start) +
                           (double(section->exit_end) - section->exit_start);
    const double ms = std::ceil(seconds * 1000.0);
    // The bounds keep the conversion to 32 bits defined, and a NaN fails them and gives 0 as well.
    return ms > 0.0 && ms < 4294967295.0 ? static_cast<std::uint32_t>(ms) : 0;
}

namespace {

// The stop image: false when an animation was started before and is no longer playing.
bool stop_animation(Entry& e, std::uint64_t now) {
    NpcRecord& r = e.record;
    std::uint32_t sequence = r.action_sequence();
    // A sequence other than 0 means that an action state was built before. The sequence is a local
    // copy, and on failure the end time and step time stay untouched.
    bool has_state = sequence != 0;
    if (!build_action_state(r.actionState, sequence, has_state, r.id, now)) return false;
    r.animationEndMs = 0;
    e.lastStepMs = now;
    return true;
}

Result rotation(Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    if (!std::isfinite(q.yaw)) return std::nullopt;
    e.record.yaw = reduce_npc_yaw(q.yaw);
    Impl::touch(e, now);
    return e.record;
}

// Modes 0 and 1 need nothing, 2 a melee weapon, 3 a ranged weapon that is no crossbow, 4 a
// crossbow, and 5 a castable spell already in the record. A crossbow asked for in mode 3 is
// refused.
bool weapon_mode_allowed(const NpcRecord& r, std::int32_t mode) {
    switch (mode) {
        case 0:
        case 1: return true;
        case 2: return find_melee_weapon(r.weapon) != nullptr;
        case 3:
        case 4: {
            const RangedWeaponRow* ranged = find_ranged_weapon(r.weapon);
            return ranged != nullptr && (ranged->crossbow != 0) == (mode == 4);
        }
        case 5: return castable_spell(r.spell) != nullptr;
        default: return false;
    }
}

Result weapon_mode(Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    NpcRecord& r = e.record;
    if (!weapon_mode_allowed(r, q.weaponMode)) return std::nullopt;
    const auto mode = static_cast<std::uint32_t>(q.weaponMode);
    // Asking for the current mode returns before the attack timer and target are cleared, so a
    // repeated request does not interrupt a fight.
    if (mode == r.weaponMode) return r;
    e.attackHitMs = 0;
    // start_animation demands mode none, and this stop keeps the same rule from the other side:
    // entering a mode ends a playing animation. The mode changes even if the stop reports false.
    if (mode != 0 && (r.action_flags() & kActionPlaying) != 0) stop_animation(e, now);
    r.weaponMode = mode;
    // Only fist and melee keep their target and path. After a change to a ranged mode, magic or
    // none, the target has to be set again.
    if (mode != kNpcModeFist && mode != kNpcModeMelee) {
        r.combatTarget = 0;
        clear_npc_path(e);
    }
    Impl::bump(e, now);
    return r;
}

Result start_animation(Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    NpcRecord& r = e.record;
    const std::uint32_t duration = npc_animation_duration_ms(q.animation);
    // A duration other than 0 also proves that the number lies between 1 and kLastAnimation, so
    // the cast to 16 bits below loses nothing.
    if (r.health <= 0.0f || duration == 0 || q.blendMs > kMaxBlendMs || r.weaponMode != kNpcModeNone) {
        return std::nullopt;
    }
    std::uint32_t sequence = r.action_sequence();
    bool has_state = true;
    build_action_start(r.actionState, sequence, has_state, r.id, now, static_cast<std::uint16_t>(q.animation),
                       q.blendMs, q.loop != 0);
    // A looping animation has no end time, written as 0. Otherwise animation 4, which lasts 8034
    // ms, ends at 18034 when started at 10000.
    r.animationEndMs = q.loop != 0 ? 0 : now + duration;
    clear_npc_velocity(r);
    Impl::touch(e, now);
    return r;
}

Result stop_animation_request(Entry& e, std::uint64_t now) {
    // Having nothing to stop is no refusal: the record is returned untouched.
    if (!stop_animation(e, now)) return e.record;
    Impl::touch(e, now);
    return e.record;
}

// Health and maximum health together, with death and revival.
Result apply_health(Impl& s, Entry& e, float max_health, float health, std::uint64_t now) {
    NpcRecord& r = e.record;
    // The callers have already checked and clamped both values; nothing here keeps health within
    // the maximum.
    if (max_health == r.maxHealth && health == r.health) return r;
    const bool was_alive = r.health > 0.0f;
    r.maxHealth = max_health;
    r.health = health;
    const bool alive = health > 0.0f;
    r.lifeState.set(Net::PlayerLifeStatePacket::health, health);
    r.lifeState.set(Net::PlayerLifeStatePacket::state, alive ? 0 : 2);
    r.lifeState.set(Net::PlayerLifeStatePacket::cause, alive ? 4 : 5);
    // Death drops the target and the weapon mode together. As target_request refuses a target in
    // mode none, a revived NPC must be given a mode before it can fight again.
    if (!alive) {
        r.combatTarget = 0;
        r.weaponMode = kNpcModeNone;
        e.attackHitMs = 0;
        e.nextAttackMs = 0;
        stop_animation(e, now);
        // stop_animation clears the end time only when it succeeds, so it is cleared here for the
        // other case.
        r.animationEndMs = 0;
        clear_npc_velocity(r);
    }
    // Only crossing zero counts as a life change: going from 50 to 20 keeps the life revision,
    // while 20 to 0 and 0 to 30 each raise it. The revision wraps to 1, so 0 is not reused.
    if (was_alive != alive) {
        const std::uint32_t revision = r.life_revision();
        r.lifeState.set(Net::PlayerLifeStatePacket::revision, revision == UINT32_MAX ? 1 : revision + 1);
        r.lifeState.set(Net::PlayerLifeStatePacket::server_time_ms, now);
        // Clears the source of an earlier death or revival. A projectile hit writes its own source
        // after this call.
        r.lifeState.set(Net::PlayerLifeStatePacket::source_id, 0);
        ++s.changeCounter;
        e.chasePath.clear();
        clear_npc_path(e);
    }
    e.lastStepMs = now;
    Impl::touch(e, now);
    return r;
}

Result health_request(Impl& s, Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    if (!in_range(q.value, 0.0f, kMaxStat)) return std::nullopt;
    // A value above the maximum is cut rather than refused: 150 on a maximum of 100 sets 100.
    return apply_health(s, e, e.record.maxHealth, std::min(e.record.maxHealth, q.value), now);
}

Result max_health_request(Impl& s, Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    if (!in_range(q.value, 1.0f, kMaxStat)) return std::nullopt;
    NpcRecord& r = e.record;
    r.baseMaxHealth = q.value;
    // The base is stored without the armor bonus, and only the effective maximum includes it. A
    // request of 100 with a bonus of 20 gives 120; health of 150 falls to 120, but health of 90 is
    // not raised.
    const float max_health = std::min(q.value + r.armorHealthBonus, kMaxStat);
    return apply_health(s, e, max_health, std::min(max_health, r.health), now);
}

Result set_and_bump(Entry& e, std::uint64_t now) {
    Impl::bump(e, now);
    return e.record;
}

// Kinds 7 and 15.
Result target_request(Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    NpcRecord& r = e.record;
    const bool order = q.kind == kAttackOrder;
    // Target 0 passes in every state for a plain target request, as clearing a target must work
    // for a dead or unarmed NPC too.
    if (q.target != 0 && (r.health <= 0.0f || r.weaponMode == kNpcModeNone)) return std::nullopt;
    // An order needs a real target and a mode other than fist or melee; mode none was refused just
    // above.
    if (order && (q.target == 0 || r.weaponMode == kNpcModeFist || r.weaponMode == kNpcModeMelee)) return std::nullopt;
    // Set before the comparison below, so an order for the current target still turns a standing
    // attack into a single one, and a plain target request turns it back.
    r.attackOnce = order ? 1 : 0;
    if (q.target == r.combatTarget) return r;
    r.combatTarget = q.target;
    // Timer, paths and velocity belong to the old target. Setting the next plan time to 0 leaves
    // no wait from the old chase.
    e.attackHitMs = 0;
    e.chasePath.clear();
    e.nextChasePlanMs = 0;
    clear_npc_path(e);
    clear_npc_velocity(r);
    e.lastStepMs = now;
    Impl::touch(e, now);
    return r;
}

Result spell_request(Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    if (q.spellLevel < 1) return std::nullopt;
    // Spell 0 removes the spell and skips the catalogue, though its level must still be at least
    // 1.
    if (q.spell != 0) {
        const Magic::SpellCatalogueRow* row = castable_spell(q.spell);
        if (row == nullptr || q.spellLevel > row->max_level) return std::nullopt;
    }
    NpcRecord& r = e.record;
    r.spell = q.spell;
    r.spellLevel = q.spellLevel;
    // Magic mode was granted on the strength of the old spell, so a spell request leaves it and
    // drops the target. The mode must be requested again, which checks the new spell.
    r.combatTarget = 0;
    if (r.weaponMode == kNpcModeMagic) r.weaponMode = kNpcModeNone;
    ++r.combatSyncRevision;
    return set_and_bump(e, now);
}

Result mana_request(Entry& e, const NpcControlRequest& q, std::uint64_t now, bool maximum) {
    if (!in_range(q.value, 0.0f, kMaxStat)) return std::nullopt;
    NpcRecord& r = e.record;
    if (maximum) {
        r.baseMaxMana = q.value;
        r.maxMana = std::min(q.value + r.armorManaBonus, kMaxStat);
        // A lower maximum cuts the current mana, while a higher one does not refill it. With 80
        // mana, a base of 50 and a bonus of 10, both the maximum and the mana become 60.
        r.mana = std::min(r.mana, r.maxMana);
    } else {
        r.mana = std::min(q.value, r.maxMana);
    }
    ++r.combatSyncRevision;
    return set_and_bump(e, now);
}

Result ammo_request(Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    // Only whole numbers up to 65535 pass, so the cast to 16 bits is exact; 12.5 is refused.
    if (!in_range(q.value, 0.0f, 65535.0f) || std::floor(q.value) != q.value) return std::nullopt;
    NpcRecord& r = e.record;
    (q.kind == kArrows ? r.arrows : r.bolts) = static_cast<std::uint16_t>(q.value);
    ++r.combatSyncRevision;
    return set_and_bump(e, now);
}

Result combat_settings(Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    if (!in_range(q.range, 1.0f, 40.0f) || !in_range(q.dexterity, 0.0f, kMaxStat)) return std::nullopt;
    if (q.aimTimeMs < 150 || q.aimTimeMs > 30000 || q.cooldownMs < 360 || q.cooldownMs > 60000) return std::nullopt;
    if (q.skillTier > 2 || (q.hasMeleeSkillTier != 0 && q.meleeSkillTier > 2)) return std::nullopt;
    NpcRecord& r = e.record;
    // Compared before the fields are overwritten, and against the base dexterity, because the
    // effective one contains the armor bonus and would differ on equal requests.
    const bool changed = q.range != r.range || q.dexterity != r.baseDexterity || q.aimTimeMs != r.aimTimeMs ||
                         q.cooldownMs != r.cooldownMs || q.skillTier != r.skillTier || q.consumeAmmo != r.consumeAmmo ||
                         q.consumeMana != r.consumeMana;
    r.range = q.range;
    r.baseDexterity = q.dexterity;
    r.aimTimeMs = q.aimTimeMs;
    r.cooldownMs = q.cooldownMs;
    r.skillTier = q.skillTier;
    r.consumeAmmo = q.consumeAmmo;
    r.consumeMana = q.consumeMana;
    r.dexterity = std::min(q.dexterity + r.armorDexterityBonus, kMaxStat);
    if (changed) ++r.combatSyncRevision;
    // The melee tier is optional: with its flag at 0 the value sent is ignored. It has a revision
    // of its own, so changing it alone does not raise the combat revision.
    if (q.hasMeleeSkillTier != 0 && q.meleeSkillTier != r.meleeSkillTier) {
        r.meleeSkillTier = q.meleeSkillTier;
        ++r.meleeSkillRevision;
    }
    return set_and_bump(e, now);
}

Result combat_movement(Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    // Gait 0 takes walking speeds and gait 1 running speeds; any other gait is refused. A speed of
    // 2.55 lies between the two ranges and fits neither.
    if (q.chaseGait == 0   ? !in_range(q.chaseSpeed, kWalkMin, kWalkMax)
        : q.chaseGait == 1 ? !in_range(q.chaseSpeed, kRunMin, kRunMax)
                           : true) {
        return std::nullopt;
    }
    NpcRecord& r = e.record;
    if (q.chaseTarget == r.chaseTarget && q.chaseGait == r.chaseGait && q.chaseSpeed == r.chaseSpeed) return r;
    r.chaseTarget = q.chaseTarget;
    r.chaseGait = q.chaseGait;
    r.chaseSpeed = q.chaseSpeed;
    // The stored path was planned under the old chase settings, so it is dropped and no planning
    // delay remains. Velocity is cleared only with a target set, which leaves other movement
    // alone.
    e.chasePath.clear();
    e.nextChasePlanMs = 0;
    if (r.combatTarget != 0) clear_npc_velocity(r);
    Impl::touch(e, now);
    return r;
}

// "default", or an identity name that also has a head row.
bool identity_allowed(std::string_view name) {
    if (name == "default") return true;
    // The lookups have two answers that do not count as a usable row, 0 and the unknown index, and
    // both tables must avoid both.
    const std::uint8_t identity = find_identity_index(name);
    const std::uint8_t head = find_head_index(name);
    return identity != 0 && identity != kUnknownAppearanceIndex && head != 0 && head != kUnknownAppearanceIndex;
}

// Passing values are whole and lie within 0 to 255, so the later cast to a byte is exact.
bool whole_colour(double v) { return std::isfinite(v) && v >= 0.0 && v <= 255.0 && std::floor(v) == v; }

// Kinds 17..21: the new look from the current one; the same look answers the record unbumped.
Result appearance_request(Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    // Changes go to a copy, so a refusal midway leaves the record alone and old and new can be
    // compared at the end.
    NpcRecord next = e.record;
    switch (q.kind) {
        case kIdentity:
            if (!identity_allowed(q.text)) return std::nullopt;
            next.identity = q.text;
            next.identityExplicit = 1;
            break;
        case kSkinColor:
            if (!std::all_of(q.skinColor.begin(), q.skinColor.end(), whole_colour)) return std::nullopt;
            next.skinColorSet = 1;
            for (std::size_t i = 0; i < 3; ++i) next.skinColor[i] = static_cast<std::uint8_t>(q.skinColor[i]);
            break;
        case kResetSkinColor:
            next.skinColorSet = 0;
            // The colour is reset along with its flag because both are compared below; a second
            // reset then finds no difference.
            next.skinColor = {255, 255, 255};
            break;
        case kTattoo: {
            const TattooDefinition* tattoo = find_tattoo_definition(q.text);
            if (tattoo == nullptr) return std::nullopt;
            next.tattooSet = 1;
            next.tattoo = tattoo->id;
            break;
        }
        // Reached by kResetTattoo alone, as the caller passes on just the appearance kinds.
        default:
            next.tattooSet = 0;
            next.tattoo = 0;
            break;
    }
    NpcRecord& r = e.record;
    if (next.identity == r.identity && next.identityExplicit == r.identityExplicit &&
        next.skinColorSet == r.skinColorSet && next.skinColor == r.skinColor && next.tattooSet == r.tattooSet &&
        next.tattoo == r.tattoo) {
        return r;
    }
    // Copies back only the compared look fields instead of assigning the whole record.
    r.identity = std::move(next.identity);
    r.identityExplicit = next.identityExplicit;
    r.skinColorSet = next.skinColorSet;
    r.skinColor = next.skinColor;
    r.tattooSet = next.tattooSet;
    r.tattoo = next.tattoo;
    return set_and_bump(e, now);
}

Result armor_upgrades(Impl& s, Entry& e, const NpcControlRequest& q, std::uint64_t now) {
    NpcRecord& r = e.record;
    // The slots are checked against the armor worn now, so the same slots may pass for one armor
    // and fail for another.
    if (!armor_upgrade_slots_valid(find_armor_index(r.armor), q.armorUpgradeSlots)) return std::nullopt;
    if (q.armorUpgradeSlots == r.armorUpgradeSlots) return r;
    // Must be stored before the next call, because resolve_equipment is given only the entry and
    // not the request.
    r.armorUpgradeSlots = q.armorUpgradeSlots;
    if (s.resolve_equipment(e)) ++s.changeCounter;
    return set_and_bump(e, now);
}

// A dead NPC may lose its target but not gain one. The range test follows the order of the enum,
// so a kind inserted between its ends becomes allowed for the dead as well.
bool allowed_while_dead(const NpcControlRequest& q) {
    if (q.kind == kCombatTarget) return q.target == 0;
    return (q.kind >= kStopAnimation && q.kind <= kCombatMovement) || q.kind == kArmorUpgrades;
}

}  // namespace

NpcSystem::MaybeRecord NpcSystem::apply_control_request(std::uint32_t id, const NpcControlRequest& q,
                                                        std::uint64_t now) {
    Impl& s = *impl_;
    Entry* e = s.entry(id);
    // Refusing kinds above kArmorUpgrades lets the default case at the end stand for armor
    // upgrades.
    if (e == nullptr || q.kind > kArmorUpgrades) return std::nullopt;
    // Handled ahead of the life test, so the look of a dead NPC can still be changed.
    if (q.kind >= kIdentity && q.kind <= kResetTattoo) return appearance_request(*e, q, now);
    if (e->record.health <= 0.0f && !allowed_while_dead(q)) return std::nullopt;
    NpcRecord& r = e->record;
    switch (q.kind) {
        case kRotation: return rotation(*e, q, now);
        case kWeaponMode: return weapon_mode(*e, q, now);
        case kStartAnimation: return start_animation(*e, q, now);
        case kStopAnimation: return stop_animation_request(*e, now);
        case kHealth: return health_request(s, *e, q, now);
        case kMaxHealth: return max_health_request(s, *e, q, now);
        case kInvulnerable: r.invulnerable = q.invulnerable; return set_and_bump(*e, now);
        case kCombatTarget:
        case kAttackOrder: return target_request(*e, q, now);
        case kAttackDamage:
            if (!in_range(q.value, 0.0f, kMaxStat)) return std::nullopt;
            r.attackDamage = q.value;
            return set_and_bump(*e, now);
        case kSpell: return spell_request(*e, q, now);
        case kMana: return mana_request(*e, q, now, false);
        case kMaxMana: return mana_request(*e, q, now, true);
        case kArrows:
        case kBolts: return ammo_request(*e, q, now);
        case kCombatSettings: return combat_settings(*e, q, now);
        case kCombatMovement: return combat_movement(*e, q, now);
        default: return armor_upgrades(s, *e, q, now);
    }
}

std::optional<NpcProjectileHitResult> NpcSystem::apply_projectile_hit(std::uint32_t id, std::uint32_t source,
                                                                      std::uint64_t now, float damage) {
    Entry* e = impl_->entry(id);
    // Invulnerability is tested here because a health request ignores it: direct control may still
    // lower the health of an invulnerable NPC.
    if (e == nullptr || e->record.invulnerable != 0 || e->record.health <= 0.0f) return std::nullopt;
    if (!std::isfinite(damage) || damage <= 0.0f) return std::nullopt;
    const float before = e->record.health;
    NpcControlRequest request;
    request.kind = kHealth;
    // Goes through an ordinary health request so that a killing hit gets the full death handling.
    // A hit of 50 on 30 health asks for 0.
    request.value = std::max(before - damage, 0.0f);
    if (!apply_control_request(id, request, now)) return std::nullopt;
    NpcRecord& r = e->record;
    const bool killed = r.health <= 0.0f;
    // Must follow the request, since a death sets the source to 0 there.
    r.lifeState.set(Net::PlayerLifeStatePacket::source_id, source);
    e->attackHitMs = 0;
    // A hit delays the next attack but never brings it forward. At time 10000 a next attack due at
    // 10500 moves to 11633, while one due at 12000 stays. A killed NPC gets 0.
    const std::uint64_t reaction = killed ? 0 : std::max(e->nextAttackMs, now + kHitReactionMs);
    e->nextAttackMs = reaction;
    r.hitReactionUntilMs = reaction;
    ++r.combatSyncRevision;
    // Reports the health really lost, not the damage asked for: 50 damage on 30 health gives 30.
    return NpcProjectileHitResult{r, before - r.health, static_cast<std::uint8_t>(killed ? 1 : 0)};
}

}  // namespace QELMP::Server
