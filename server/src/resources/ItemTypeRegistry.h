#pragma once
// The item catalog held by the resource manager, with the stat overrides that resources own.
// This build carries the registry's revision and the per-owner release that a stopping
// resource needs; the item tables and stat profiles are filled in with the item stats work.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/ArmorStats.h"
#include "protocol/ItemStatsResult.h"
#include "resources/ItemStatChange.h"

namespace QELMP::Server {

class ItemTypeRegistry {
public:
    // The registry as the manager's constructor builds it; with `enableAllChanges` every
    // changeable property is open to resources from the start.
    static ItemTypeRegistry build(bool enableAllChanges);

    // Number of entries; the manager keeps one change mark per entry.
    std::size_t size() const { return 0; }
    // Raised by one for every change that alters at least one entry.
    std::uint64_t revision() const { return revision_; }

    // Applies all changes of `owner` or none; the first failure gives its reason and leaves the
    // registry as it was.
    ItemStats::Result apply_change(const std::string& owner, std::span<const ItemStatChange> changes,
                                   std::optional<std::uint64_t> expected_revision);
    // The stats an item lends its wearer, when the entry of that wire id has any.
    std::optional<ItemStatsRecord> stats_record(std::uint32_t wire_id) const;
    // Whether a player with these figures may use the item: each requirement the item's entry
    // sets (strength, dexterity, magic circle) must be at most the given value. An item the
    // registry does not hold passes.
    bool meets_requirements(std::uint32_t wire_id, float strength, float dexterity, float magic_circle) const;

    // Drops every override that `resource` owns and lists the entries that changed.
    ItemStats::Result release_owner(const std::string& resource);

private:
    ItemTypeRegistry() = default;

    std::uint64_t revision_ = 0;
    bool allChangesEnabled_ = false;
};

}  // namespace QELMP::Server
