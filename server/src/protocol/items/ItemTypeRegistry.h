#pragma once
// The server's catalog of the game's item types, built once from compiled-in tables: each entry's
// code, families, default, native and overridden stat values, the game records derived from them
// and the resource that owns its overrides. Only apply_change and release_owner change entries
// after the build. Main thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/data/ConsumableTable.h"
#include "protocol/data/ItemStatPropertyTable.h"
#include "protocol/items/ArmorStats.h"
#include "protocol/items/ItemStatChange.h"
#include "protocol/items/ItemStatsResult.h"
#include "world/magic/SpellCatalogue.h"

namespace QELMP::Server {

inline constexpr std::size_t kItemTypeCount = 915;

// Bits 0..48: the properties every stat mask can hold.
inline constexpr std::uint64_t kAllItemStatBits = (std::uint64_t{1} << kItemStatPropertyCount) - 1;
// What resources may change once changes are enabled: all but criticalMultiplier (32) and
// superArmorDamage (33), which no server side acts on.
inline constexpr std::uint64_t kEnabledItemStatBits = kAllItemStatBits & ~(std::uint64_t{1} << 32) &
                                                      ~(std::uint64_t{1} << 33);

struct ItemStatBlock {
    std::uint64_t mask = 0;  // bit n: property n has a value
    std::array<double, kItemStatPropertyCount> values{};

    bool has(std::size_t n) const { return n < kItemStatPropertyCount && (mask >> n & 1) != 0; }
    void set(std::size_t n, double value) {
        mask |= std::uint64_t{1} << n;
        values[n] = value;
    }
    void clear(std::size_t n) {
        mask &= ~(std::uint64_t{1} << n);
        values[n] = 0.0;
    }
    bool operator==(const ItemStatBlock&) const = default;
};

// The game's protection record of an armor or trinket: code, armor index and the twelve values
// in record order (seven resistances, mana, health, strength, dexterity, toughness).
using ProtectionRecord = ItemStatsRecord;
using ConsumableRecord = Consumables::ConsumableRow;
using DamageProfile = std::array<float, 7>;  // edge, blunt, point, fire, wind, ice, energy

// The typed damage an item deals: its seven components, with `applies` set when the item has one.
struct TypedDamageBlock {
    DamageProfile components{};
    std::uint8_t applies = 0;
};

struct ItemTypeEntry {
    std::string code;                     // the class name in lower case
    std::u32string_view inventory_class;  // into the engine class name table
    std::uint16_t families = ItemFamily::kEvery;
    ItemStatBlock defaults;
    ItemStatBlock native_defaults;
    ItemStatBlock overrides;
    std::string owner;  // empty: no resource owns the overrides
    std::uint64_t revision = 0;
    std::optional<ProtectionRecord> native_armor;
    std::optional<ProtectionRecord> effective_armor;
    std::optional<ProtectionRecord> native_trinket;
    std::optional<ProtectionRecord> effective_trinket;
    std::optional<ConsumableRecord> native_consumable;
    std::optional<ConsumableRecord> effective_consumable;
    const Magic::SpellCatalogueRow* spell = nullptr;  // runes only
    std::optional<DamageProfile> native_damage;
    std::optional<DamageProfile> effective_damage;
};

class ItemTypeRegistry {
public:
    // Builds from the compiled-in tables; throws std::logic_error or std::out_of_range when the
    // tables disagree. With `enable_all_changes` every changeable property is open at once
    // (trinkets stay closed).
    static ItemTypeRegistry build(bool enable_all_changes);

    ItemTypeRegistry(ItemTypeRegistry&&) = default;
    ItemTypeRegistry& operator=(ItemTypeRegistry&&) = default;
    ItemTypeRegistry(const ItemTypeRegistry&) = delete;
    ItemTypeRegistry& operator=(const ItemTypeRegistry&) = delete;

    // What the entry point does once the readiness check is installed.
    void enable_changes();

    std::size_t size() const { return entries_.size(); }
    std::uint64_t revision() const { return revision_; }
    const std::vector<ItemTypeEntry>& entries() const { return entries_; }
    const ItemTypeEntry* entry_at(std::size_t position) const {
        return position < entries_.size() ? &entries_[position] : nullptr;
    }
    // The rune entry of a spell id 1..27, or null.
    const ItemTypeEntry* spell_entry(Magic::SpellId id) const;
    std::uint64_t enabled_properties() const { return enabled_properties_; }
    bool trinket_changes_enabled() const { return trinket_changes_enabled_; }

    // By code or alias in any ASCII case.
    const ItemTypeEntry* find_by_code(std::string_view text) const;
    // The entry's position; only for entries of this registry.
    std::size_t position_of(const ItemTypeEntry& entry) const {
        return static_cast<std::size_t>(&entry - entries_.data());
    }
    // The entry whose code's wire id is `item_id`, or null.
    const ItemTypeEntry* find_by_wire_id(std::uint32_t item_id) const { return entry_by_id(item_id); }
    // The effective consumable record of the item with this wire id, or null.
    const ConsumableRecord* find_by_id(std::uint32_t item_id) const;
    // Whether the figures meet the item's requirement overrides; an unknown item passes.
    bool stats_by_id(std::uint32_t item_id, float strength, float dexterity, float magic_circle) const;
    // The stat a resource set on the item with this wire id, else `fallback` (also for an unknown
    // item).
    float stat_override(std::uint32_t item_id, std::uint8_t stat, float fallback) const;
    // The item's effective typed damage; an unknown item or one without typed damage applies none.
    TypedDamageBlock typed_damage_profile(std::uint32_t item_id) const;
    // The effective armor record (or, for a trinket, its effective trinket record) of the item
    // with this wire id: the stats it lends its wearer.
    std::optional<ItemStatsRecord> stats_record(std::uint32_t item_id) const;
    // Whether a resource may change property n of the entry now.
    bool describe_property(const ItemTypeEntry& entry, std::uint8_t n) const;
    void recompute_effective(ItemTypeEntry& entry) const;

    // All changes of `owner` or none; the first failure gives its reason and leaves the
    // registry as it was.
    ItemStats::Result apply_change(const std::string& owner, std::span<const ItemStatChange> changes,
                                   std::optional<std::uint64_t> expected_revision);
    // Drops every override that `owner` holds; the freed positions in ascending order.
    ItemStats::Result release_owner(const std::string& owner);

private:
    ItemTypeRegistry() = default;
    void register_alias(std::string_view text, std::size_t position);
    std::size_t position_at(std::string_view lower_case_text) const;
    const ItemTypeEntry* entry_by_id(std::uint32_t item_id) const;

    std::vector<ItemTypeEntry> entries_;
    std::array<const ItemTypeEntry*, Magic::kSpellCount> spell_entries_{};
    std::unordered_map<std::string, std::size_t> code_index_;
    std::unordered_map<std::uint32_t, std::size_t> id_index_;
    std::uint64_t enabled_properties_ = 0;
    bool trinket_changes_enabled_ = false;
    std::uint64_t revision_ = 0;
};

}  // namespace QELMP::Server
