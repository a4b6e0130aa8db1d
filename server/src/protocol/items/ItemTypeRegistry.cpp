/*
 * Holds one entry per engine inventory class and computes the item values in force from native
 * values and overrides. build fills the entries in steps that lean on one another: aliases first,
 * then families, native records and defaults. Lookups go from a code or wire id through an index
 * to a position in entries_. apply_change and release_owner alter overrides, stamp the entries
 * with a new registry revision and call recompute_effective, which rebuilds the effective records
 * that the lookups return. Native records and defaults stay as build left them, and each rebuild
 * starts from them.
 */
#include "protocol/items/ItemTypeRegistry.h"

#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "core/foundation/WireId.h"
#include "protocol/data/ArmorUpgradeTable.h"
#include "protocol/data/ItemTables.h"
#include "protocol/data/NativeItemValueTable.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kProtectionValues = 12;
constexpr std::uint8_t kFirstDamageKind = 42;
constexpr std::size_t kDamageKinds = 7;
constexpr double kMaxNativeDamage = 1000000.0;
constexpr double kUnitsPerScriptUnit = 100.0;

// The property of each protection record value, in record order (mana before health).
constexpr std::array<std::uint8_t, kProtectionValues> kProtectionProperties = {1, 2, 3, 4, 5, 6, 7, 9, 8, 10, 11, 12};

std::string lower_ascii(std::string_view text) {
    std::string copy(text);
    for (char& c : copy) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return copy;
}

std::string normalize_inventory_class(std::u32string_view name) {
    std::string code;
    code.reserve(name.size());
    for (const char32_t c : name) {
        if (c >= 128) throw std::logic_error("non-ascii-inventory-class");
        code += static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
    }
    return code;
}

// No range check here: n must already have been tested against kItemStatPropertyCount, as build
// does itself and apply_change does through describe_property.
const ItemStatProperty& property(std::size_t n) { return item_stat_property_table()[n]; }

void set_protection_defaults(ItemStatBlock& defaults, const ProtectionRecord& record) {
    for (std::size_t i = 0; i < kProtectionValues; ++i) defaults.set(kProtectionProperties[i], record.stats[i]);
}

// The override of p, else the default, else the record's own field.
double value_of(const ItemTypeEntry& entry, std::size_t p, double own) {
    if (entry.overrides.has(p)) return entry.overrides.values[p];
    if (entry.defaults.has(p)) return entry.defaults.values[p];
    return own;
}

// Starts again from the native record, not from the present effective one, so a cleared override
// falls back to the default. An entry without a native record keeps its effective one untouched.
void recompute_protection(const ItemTypeEntry& entry, const std::optional<ProtectionRecord>& native,
                          std::optional<ProtectionRecord>& effective) {
    if (!native) return;
    effective = native;
    for (std::size_t i = 0; i < kProtectionValues; ++i) {
        effective->stats[i] = static_cast<float>(value_of(entry, kProtectionProperties[i], native->stats[i]));
    }
}

// Yields a profile only if one of properties 42 to 48 is overridden; an override of property 0
// alone gives none. Property 0 first scales the native kinds to a new sum, then kind overrides
// replace single values without rescaling the rest. With native kinds 10 and 30, property 0 at 80
// gives a scale of 2 and so 20 and 60; overriding the first kind with 5 then leaves 5 and 60.
std::optional<DamageProfile> effective_damage_of(const ItemTypeEntry& entry) {
    if (!entry.native_damage) return std::nullopt;
    const std::uint64_t kind_bits = ((std::uint64_t{1} << kDamageKinds) - 1) << kFirstDamageKind;
    if ((entry.overrides.mask & kind_bits) == 0) return std::nullopt;
    DamageProfile profile = *entry.native_damage;
    if (entry.overrides.has(0)) {
        const float total = static_cast<float>(entry.overrides.values[0]);
        float sum = 0.0f;
        for (const float kind : profile) sum += kind;
        const float scale = sum > 0.0f ? total / sum : 0.0f;
        for (float& kind : profile) kind *= scale;
        // Scaling can't raise a sum of zero, and build lets only ammunition through with one, so
        // the whole total goes into a single kind here.
        if (sum == 0.0f && (entry.families & ItemFamily::kAmmunition) != 0) profile[2] = total;
    }
    for (std::size_t k = 0; k < kDamageKinds; ++k) {
        if (entry.overrides.has(kFirstDamageKind + k)) {
            profile[k] = static_cast<float>(entry.overrides.values[kFirstDamageKind + k]);
        }
    }
    return profile;
}

std::uint16_t tick_count(double value) { return static_cast<std::uint16_t>(std::trunc(value)); }

void recompute_consumable(ItemTypeEntry& entry) {
    if (!entry.native_consumable || entry.native_consumable->has_stats != 1) return;
    ConsumableRecord record = *entry.native_consumable;
    float* const amounts[] = {&record.health,   &record.max_health, &record.mana,    &record.max_mana,
                              &record.strength, &record.dexterity,  &record.alcohol, &record.swampweed};
    // The amounts array is in property order from 13 to 20, so index 2, mana, is property 15.
    // Reordering it would shift overrides onto other fields.
    for (std::size_t i = 0; i < 8; ++i) *amounts[i] = static_cast<float>(value_of(entry, 13 + i, *amounts[i]));
    record.tick_count = tick_count(static_cast<float>(value_of(entry, 21, record.tick_count)));
    record.periodic_health = static_cast<float>(value_of(entry, 22, record.periodic_health));
    record.periodic_mana = static_cast<float>(value_of(entry, 23, record.periodic_mana));
    // Without an override of their own, both separate counts follow the tick count computed above,
    // which must therefore be set first: property 21 overridden with 5 and no override of 40 gives
    // health_ticks 5.
    record.health_ticks = entry.overrides.has(40) ? tick_count(entry.overrides.values[40]) : record.tick_count;
    record.mana_ticks = entry.overrides.has(41) ? tick_count(entry.overrides.values[41]) : record.tick_count;
    entry.effective_consumable = record;
}

// Both bounds are inclusive. The finite test is needed because a NaN would get past both
// comparisons.
bool valid_value(std::size_t n, double value) {
    const ItemStatProperty& p = property(n);
    if (!std::isfinite(value) || value < static_cast<double>(p.minimum) || value > static_cast<double>(p.maximum)) {
        return false;
    }
    return p.whole == 0 || value == std::floor(value);
}

// A periodic effect must pair every non-zero amount with a non-zero tick count, and no tick count
// may be left without an amount.
bool periodic_effect_consistent(const ItemTypeEntry& entry, const ItemStatBlock& staged) {
    // Compares as float because recompute_consumable stores floats: 1e-60 is non-zero as a double
    // but 0 once stored, so it has to count as 0 here.
    const auto single = [&](std::size_t p) {
        if (staged.has(p)) return static_cast<float>(staged.values[p]);
        if (entry.defaults.has(p)) return static_cast<float>(entry.defaults.values[p]);
        return 0.0f;
    };
    const float ticks = single(21);
    const float health = single(22);
    const float mana = single(23);
    const float health_ticks = staged.has(40) ? static_cast<float>(staged.values[40]) : ticks;
    const float mana_ticks = staged.has(41) ? static_cast<float>(staged.values[41]) : ticks;
    if (health != 0.0f && health_ticks == 0.0f) return false;
    if (mana != 0.0f && mana_ticks == 0.0f) return false;
    // Ticks without amounts are refused only when both amounts are zero. Health 10 with property
    // 21 at 4 gives mana_ticks 4 beside mana 0, and that passes.
    return !(health == 0.0f && mana == 0.0f && (health_ticks != 0.0f || mana_ticks != 0.0f));
}

struct Staging {
    ItemStatBlock block;
    std::uint64_t named = 0;
};

}  // namespace

// ---- Build ----

void ItemTypeRegistry::register_alias(std::string_view text, std::size_t position) {
    // Registering the same text for the same entry again does nothing, which lets a short code
    // equal its class name. A text or wire id that would lead to two entries throws, so both
    // indexes stay unambiguous.
    const std::string key = lower_ascii(text);
    const auto [at, inserted] = code_index_.emplace(key, position);
    if (!inserted && at->second != position) throw std::logic_error("ambiguous-item-alias");
    const auto [id_at, id_inserted] = id_index_.emplace(wire_id(key), position);
    if (!id_inserted && id_at->second != position) throw std::logic_error("item-id-collision");
}

// Expects text that is already lower case. It throws on a miss, so a table row naming an unknown
// class stops build.
std::size_t ItemTypeRegistry::position_at(std::string_view lower_case_text) const {
    const auto found = code_index_.find(std::string(lower_case_text));
    if (found == code_index_.end()) throw std::out_of_range("unordered_map::at: key not found");
    return found->second;
}

// The order matters: aliases must exist before later steps look entries up, families before the
// damage step tests them, and native values before the damage and trinket steps read them.
ItemTypeRegistry ItemTypeRegistry::build(bool enable_all_changes) {
    ItemTypeRegistry r;
    const auto classes = engine_class_name_table();
    r.entries_.resize(classes.size());
    // 1. One entry per engine inventory class.
    for (std::size_t p = 0; p < classes.size(); ++p) {
        ItemTypeEntry& entry = r.entries_[p];
        entry.inventory_class = classes[p];
        entry.code = normalize_inventory_class(classes[p]);
        r.register_alias(entry.code, p);
    }
    // 2. Families and short codes.
    const auto join = [&r](std::u32string_view class_name, std::string_view code, std::uint16_t family) {
        const std::size_t p = r.position_at(normalize_inventory_class(class_name));
        r.entries_[p].families |= family;
        r.register_alias(code, p);
    };
    for (const MeleeWeaponRow& row : melee_weapon_table()) join(row.class_name, row.code, ItemFamily::kMelee);
    join(U"ItMw_1H_Torch", "itmw_1h_torch", ItemFamily::kMelee);
    for (const RangedWeaponRow& row : ranged_weapon_table()) join(row.class_name, row.code, ItemFamily::kRanged);
    for (const AmmoRow& row : ammo_table()) join(row.class_name, row.code, ItemFamily::kAmmunition);
    for (const ArmorRow& row : armor_table()) join(row.class_name, row.code, ItemFamily::kArmor);
    for (const SpellCodeRow& row : spell_code_table()) join(row.class_name, row.code, ItemFamily::kRune);
    // 3. Spells.
    for (const Magic::SpellCatalogueRow& row : Magic::spell_catalogue()) {
        if (row.id < 1 || row.id > Magic::kSpellCount) continue;
        ItemTypeEntry& entry = r.entries_[r.position_at(normalize_inventory_class(row.rune_class))];
        entry.spell = &row;
        // Stores the address of an element, so entries_ must not be resized after this point.
        r.spell_entries_[row.id - 1] = &entry;
        entry.defaults.set(36, row.mana_cost);
        entry.defaults.set(37, row.damage);
        // The catalogue's range is divided by 100: 1500 becomes a default of 15.
        entry.defaults.set(38, static_cast<double>(row.range) / kUnitsPerScriptUnit);
        entry.defaults.set(31, row.required_circle);
        if (row.id == 1) entry.defaults.set(39, 300);
        if (row.id == 11) entry.defaults.set(39, 4);
    }
    // 4. Body armors; those without a protection row protect with zeros.
    const auto armors = armor_table();
    for (std::size_t k = 0; k < armors.size(); ++k) {
        ItemTypeEntry& entry = r.entries_[r.position_at(normalize_inventory_class(armors[k].class_name))];
        const ArmorStatsRow* row = find_armor_stats(armors[k].code);
        ProtectionRecord record = row != nullptr ? to_record(*row) : ProtectionRecord{};
        if (row == nullptr) {
            record.code = std::string(armors[k].code);
            record.armor_index = static_cast<std::uint32_t>(k + 1);
        }
        entry.native_armor = entry.effective_armor = record;
        set_protection_defaults(entry.defaults, record);
    }
    // 5. Armor upgrade pieces.
    for (const ArmorUpgradeRow& row : armor_upgrade_table()) {
        ItemTypeEntry& entry = r.entries_[r.position_at(row.key)];
        entry.families |= ItemFamily::kArmor;
        const ProtectionRecord record = to_record(row);
        entry.native_armor = entry.effective_armor = record;
        set_protection_defaults(entry.defaults, record);
        // Replaces the whole block, so it has to come before step 7 adds native values to it.
        entry.native_defaults = entry.defaults;
    }
    // 6. Consumables. A row's code is its class name folded.
    for (const ConsumableRecord& row : Consumables::consumable_table()) {
        ItemTypeEntry& entry = r.entries_[r.position_at(row.item_code)];
        entry.families |= ItemFamily::kConsumable;
        // Set before the stats test, so find_by_id returns a record for consumables without stats
        // too; they just get no consumable defaults.
        entry.native_consumable = entry.effective_consumable = row;
        if (row.has_stats != 1) continue;
        const float amounts[] = {row.health,   row.max_health, row.mana,    row.max_mana,
                                 row.strength, row.dexterity,  row.alcohol, row.swampweed};
        for (std::size_t i = 0; i < 8; ++i) entry.defaults.set(13 + i, amounts[i]);
        entry.defaults.set(21, row.tick_count);
        entry.defaults.set(22, row.periodic_health);
        entry.defaults.set(23, row.periodic_mana);
        entry.defaults.set(40, row.health_ticks.value_or(row.tick_count));
        entry.defaults.set(41, row.mana_ticks.value_or(row.tick_count));
    }
    // 7. Native values; the universal ones are defaults as well.
    for (const NativeItemValueRow& row : native_item_value_table()) {
        ItemTypeEntry& entry = r.entries_[r.position_at(row.code)];
        if (row.property >= kItemStatPropertyCount) throw std::out_of_range("bitset set argument out of range");
        entry.native_defaults.set(row.property, row.value);
        // Other properties stay in native_defaults only; the damage and trinket steps turn some of
        // them into defaults after their own checks.
        if (property(row.property).families == ItemFamily::kEvery) entry.defaults.set(row.property, row.value);
    }
    // 8. Damage profiles of weapons whose native damage kinds qualify.
    for (ItemTypeEntry& entry : r.entries_) {
        if ((entry.families & (ItemFamily::kMelee | ItemFamily::kRanged | ItemFamily::kAmmunition)) == 0) continue;
        DamageProfile kinds{};
        bool qualified = true;
        float sum = 0.0f;
        for (std::size_t k = 0; k < kDamageKinds; ++k) {
            const std::size_t p = kFirstDamageKind + k;
            const double value = entry.native_defaults.values[p];
            // One missing, negative or oversized kind disqualifies the whole profile. The entry
            // then has no native_damage, and describe_property refuses properties 42 to 48 for it.
            if (!entry.native_defaults.has(p) || !std::isfinite(value) || value < 0.0 || value > kMaxNativeDamage) {
                qualified = false;
            }
            kinds[k] = static_cast<float>(value);
            sum += kinds[k];
        }
        if (!qualified || (sum <= 0.0f && (entry.families & ItemFamily::kAmmunition) == 0)) continue;
        entry.native_damage = kinds;
        for (std::size_t k = 0; k < kDamageKinds; ++k) entry.defaults.set(kFirstDamageKind + k, kinds[k]);
    }
    // 9. Trinkets.
    for (const std::string_view code : trinket_code_list()) {
        ItemTypeEntry& entry = r.entries_[r.position_at(code)];
        // Properties 1 to 11 must all be there, as the record below is filled from them without a
        // test.
        for (std::size_t p = 1; p <= 11; ++p) {
            if (!entry.native_defaults.has(p)) throw std::logic_error("incomplete-trinket-profile");
        }
        entry.families |= ItemFamily::kTrinket;
        ProtectionRecord record;
        record.code = entry.code;
        // Stops one short of the last index, which maps to property 12. That stat keeps the
        // record's initial value, and the default for 12 is cleared.
        for (std::size_t i = 0; i + 1 < kProtectionValues; ++i) {
            record.stats[i] = static_cast<float>(entry.native_defaults.values[kProtectionProperties[i]]);
        }
        entry.native_trinket = entry.effective_trinket = record;
        entry.defaults.clear(12);
        for (std::size_t i = 0; i + 1 < kProtectionValues; ++i) {
            entry.defaults.set(kProtectionProperties[i], record.stats[i]);
        }
    }
    // 10.
    if (enable_all_changes) r.enabled_properties_ |= kEnabledItemStatBits;
    return r;
}

// Goes further than build(true): besides the property bits it sets the trinket flag, without which
// describe_property refuses trinkets all but the universal properties.
void ItemTypeRegistry::enable_changes() {
    enabled_properties_ |= kEnabledItemStatBits;
    trinket_changes_enabled_ = true;
}

// ---- Lookups ----

const ItemTypeEntry* ItemTypeRegistry::spell_entry(Magic::SpellId id) const {
    return id >= 1 && id <= Magic::kSpellCount ? spell_entries_[id - 1] : nullptr;
}

const ItemTypeEntry* ItemTypeRegistry::find_by_code(std::string_view text) const {
    const auto found = code_index_.find(lower_ascii(text));
    return found == code_index_.end() ? nullptr : &entries_[found->second];
}

// Ids are made from the lower-case aliases, so the ids of an item's class name and of its short
// code lead to the same entry.
const ItemTypeEntry* ItemTypeRegistry::entry_by_id(std::uint32_t item_id) const {
    const auto found = id_index_.find(item_id);
    return found == id_index_.end() ? nullptr : &entries_[found->second];
}

const ConsumableRecord* ItemTypeRegistry::find_by_id(std::uint32_t item_id) const {
    const ItemTypeEntry* entry = entry_by_id(item_id);
    return entry != nullptr && entry->effective_consumable ? &*entry->effective_consumable : nullptr;
}

// Only overridden requirements are tested; defaults are ignored and an unknown item passes.
// Reaching the number exactly is enough: with property 30 overridden to 50, a dexterity of 50
// passes and 49.5 fails. A NaN or infinite figure fails.
bool ItemTypeRegistry::stats_by_id(std::uint32_t item_id, float strength, float dexterity, float magic_circle) const {
    const ItemTypeEntry* entry = entry_by_id(item_id);
    if (entry == nullptr) return true;
    const std::pair<std::size_t, float> checks[] = {{29, strength}, {30, dexterity}, {31, magic_circle}};
    for (const auto& [p, figure] : checks) {
        if (!entry->overrides.has(p)) continue;
        if (!std::isfinite(figure) || static_cast<double>(figure) < entry->overrides.values[p]) return false;
    }
    return true;
}

// Skips the defaults: without an override the caller gets its own fallback back.
float ItemTypeRegistry::stat_override(std::uint32_t item_id, std::uint8_t stat, float fallback) const {
    const ItemTypeEntry* entry = entry_by_id(item_id);
    if (entry == nullptr || !entry->overrides.has(stat)) return fallback;
    return static_cast<float>(entry->overrides.values[stat]);
}

// recompute_effective fills effective_damage only while a damage kind is overridden, so an item
// with purely native damage gets the empty block.
TypedDamageBlock ItemTypeRegistry::typed_damage_profile(std::uint32_t item_id) const {
    const ItemTypeEntry* entry = entry_by_id(item_id);
    if (entry == nullptr || !entry->effective_damage) return {};
    return TypedDamageBlock{*entry->effective_damage, 1};
}

std::optional<ItemStatsRecord> ItemTypeRegistry::stats_record(std::uint32_t item_id) const {
    const ItemTypeEntry* entry = entry_by_id(item_id);
    if (entry == nullptr) return std::nullopt;
    if (entry->effective_armor) return entry->effective_armor;
    return entry->effective_trinket;
}

// Decides whether apply_change may touch property n on this entry. The order of the tests counts:
// universal properties are settled before the trinket flag, so that flag doesn't block them.
bool ItemTypeRegistry::describe_property(const ItemTypeEntry& entry, std::uint8_t n) const {
    if (n >= kItemStatPropertyCount || (enabled_properties_ >> n & 1) == 0) return false;
    const std::uint16_t families = property(n).families;
    if ((families & entry.families) == 0) return false;
    if (families == ItemFamily::kEvery) return entry.native_defaults.has(n);
    if ((entry.families & ItemFamily::kTrinket) != 0 && !trinket_changes_enabled_) return false;
    if (n >= kFirstDamageKind) return entry.native_damage.has_value();
    if (families == ItemFamily::kRune) {
        const Magic::SpellCatalogueRow* spell = entry.spell;
        if (spell == nullptr || spell->id < 1 || spell->id > Magic::kSpellCount) return false;
        // The row is read again by position and its id compared, so a catalogue that isn't ordered
        // by id leads to a refusal, not to another spell's flags.
        const Magic::SpellCatalogueRow& row = Magic::spell_catalogue()[spell->id - 1];
        if (row.id != spell->id || (row.flags & Magic::kSpellImplemented) == 0) return false;
        if (n == 37 || n == 38) return (row.flags & Magic::kSpellProjectile) != 0;
        if (n == 39) return spell->id == 1 || spell->id == 11;
        return true;
    }
    if (families == ItemFamily::kConsumable) {
        return entry.native_consumable.has_value() && entry.native_consumable->has_stats == 1;
    }
    return true;
}

// Must follow each write to overrides, or the lookups go on returning the earlier values.
void ItemTypeRegistry::recompute_effective(ItemTypeEntry& entry) const {
    entry.effective_damage = effective_damage_of(entry);
    recompute_protection(entry, entry.native_armor, entry.effective_armor);
    recompute_protection(entry, entry.native_trinket, entry.effective_trinket);
    recompute_consumable(entry);
}

// ---- Changes ----

ItemStats::Result ItemTypeRegistry::apply_change(const std::string& owner, std::span<const ItemStatChange> changes,
                                                 std::optional<std::uint64_t> expected_revision) {
    // Works on copies until all changes have passed, so a refusal leaves entries and revision as
    // they were. A refusal also carries the present revision, which tells a caller with a stale
    // one where the registry stands.
    const auto refuse = [this](const char* reason) { return ItemStats::Result{false, reason, revision_, {}}; };
    if (owner.empty()) return refuse("resource-owner-required");
    if (expected_revision && *expected_revision != revision_) return refuse("stale-revision");
    if (changes.size() > kItemTypeCount * kItemStatPropertyCount) return refuse("too-many-fields");

    std::unordered_map<std::size_t, Staging> staging;
    for (const ItemStatChange& change : changes) {
        const ItemTypeEntry* entry = find_by_code(change.item);
        if (entry == nullptr) return refuse("unknown-item");
        if (!entry->owner.empty() && entry->owner != owner) return refuse("owned-by-another-resource");
        if (!describe_property(*entry, change.property)) return refuse("unsupported-property");
        // Keyed by position, so a class name and a short code for one item share a single copy.
        // Starting from the present overrides keeps the properties this call doesn't name.
        const auto [at, created] = staging.try_emplace(position_of(*entry));
        Staging& staged = at->second;
        if (created) staged.block = entry->overrides;
        const std::uint64_t bit = std::uint64_t{1} << change.property;
        // Refuses a property named twice, even through different aliases, since otherwise the
        // outcome would hang on the order of the changes.
        if ((staged.named & bit) != 0) return refuse("duplicate-item-property");
        staged.named |= bit;
        if (!change.value) {
            staged.block.clear(change.property);
        } else if (!valid_value(change.property, *change.value)) {
            return refuse("invalid-value");
        } else {
            staged.block.set(change.property, *change.value);
        }
    }
    // Checked after the whole list because the parts can arrive in either order: property 22 at 10
    // may be named before the tick count in 21 that makes it valid.
    for (const auto& [position, staged] : staging) {
        const ItemTypeEntry& entry = entries_[position];
        if (entry.native_consumable && entry.native_consumable->has_stats == 1 &&
            !periodic_effect_consistent(entry, staged.block)) {
            return refuse("inconsistent-periodic-effect");
        }
    }

    ItemStats::Result result{true, {}, revision_, {}};
    for (const auto& [position, staged] : staging) {
        // Compares whole blocks, so setting a value that is already set is no change, and a call
        // without a real change keeps the revision. The positions come in the map's iteration
        // order, which isn't sorted.
        if (!(staged.block == entries_[position].overrides)) result.changed.push_back(position);
    }
    if (result.changed.empty()) return result;
    result.revision = ++revision_;
    for (const std::uint64_t position : result.changed) {
        ItemTypeEntry& entry = entries_[position];
        entry.overrides = staging[position].block;
        // Ownership lasts as long as the entry has an override. Clearing the last one frees the
        // item for other owners.
        entry.owner = entry.overrides.mask != 0 ? owner : std::string();
        entry.revision = revision_;
        recompute_effective(entry);
    }
    return result;
}

ItemStats::Result ItemTypeRegistry::release_owner(const std::string& owner) {
    // Unowned entries have an empty owner, so an empty name would match all of them.
    if (owner.empty()) return ItemStats::Result{false, "resource-owner-required", revision_, {}};
    ItemStats::Result result{true, {}, revision_, {}};
    // Collects first, so an owner without items leaves the revision alone, and all released
    // entries share one new revision.
    for (std::size_t p = 0; p < entries_.size(); ++p) {
        if (entries_[p].owner == owner) result.changed.push_back(p);
    }
    if (result.changed.empty()) return result;
    result.revision = ++revision_;
    for (const std::uint64_t position : result.changed) {
        ItemTypeEntry& entry = entries_[position];
        entry.overrides = ItemStatBlock{};
        entry.owner.clear();
        entry.revision = revision_;
        recompute_effective(entry);
    }
    return result;
}

}  // namespace QELMP::Server
