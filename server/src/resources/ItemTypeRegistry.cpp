#include "resources/ItemTypeRegistry.h"

namespace QELMP::Server {

ItemTypeRegistry ItemTypeRegistry::build(bool enableAllChanges) {
    ItemTypeRegistry registry;
    registry.allChangesEnabled_ = enableAllChanges;
    return registry;
}

namespace {

constexpr std::size_t kRegistryEntries = 915;
constexpr std::size_t kPropertiesPerEntry = 49;

}  // namespace

ItemStats::Result ItemTypeRegistry::apply_change(const std::string& owner, std::span<const ItemStatChange> changes,
                                                 std::optional<std::uint64_t> expected_revision) {
    const auto refuse = [this](const char* reason) { return ItemStats::Result{false, reason, revision_, {}}; };
    if (owner.empty()) return refuse("resource-owner-required");
    if (expected_revision && *expected_revision != revision_) return refuse("stale-revision");
    if (changes.size() > kRegistryEntries * kPropertiesPerEntry) return refuse("too-many-fields");
    // The registry holds no item entries yet, so no change can name one.
    if (!changes.empty()) return refuse("unknown-item");
    return ItemStats::Result{true, {}, revision_, {}};
}

std::optional<ItemStatsRecord> ItemTypeRegistry::stats_record(std::uint32_t /*wire_id*/) const {
    // No entry carries stats yet.
    return std::nullopt;
}

bool ItemTypeRegistry::meets_requirements(std::uint32_t /*wire_id*/, float, float, float) const {
    // The registry holds no item entries yet, and an unknown item passes.
    return true;
}

ItemStats::Result ItemTypeRegistry::release_owner(const std::string& /*resource*/) {
    // No entry carries an override yet, so nothing of any owner changes.
    return ItemStats::Result{true, {}, revision_, {}};
}

}  // namespace QELMP::Server
