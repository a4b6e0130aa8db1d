#pragma once
// The item type stats documents that clients receive ("qel:itemTypeStats:v1") and the item stats
// reports they send back on "qel_item_stats".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::Server {

class ItemTypeRegistry;
struct ItemTypeEntry;
struct PlayerSession;

inline constexpr std::size_t kMaxItemStatsReportBytes = 8192;
inline constexpr std::size_t kMaxItemStatsReportElements = 256;

struct ItemStatsReport {
    std::string item;
    std::uint64_t revision = 0;
    bool ok = false;
    std::string reason;
};

// Compact JSON: "item", "revision", "schema" 1 and "values" (the entry's overrides by property
// name), keys in ascending order.
std::string item_type_stats_document(const ItemTypeEntry& entry);
// The document of every entry that has at least one override, in registry order.
std::vector<std::string> item_type_stats_documents(const ItemTypeRegistry& registry);
// Whether any entry has an override.
bool item_type_stats_in_use(const ItemTypeRegistry& registry);

// The whole report, or none when any part of it is malformed. Throws nothing.
std::optional<std::vector<ItemStatsReport>> parse_item_stats_report(std::string_view text,
                                                                    const ItemTypeRegistry& registry);

// The elements of a parsed report that name the item's current revision and differ from what the
// session last stored for that item: stored now, and returned for the event.
std::vector<ItemStatsReport> take_new_item_stats_reports(PlayerSession& session, const ItemTypeRegistry& registry,
                                                         std::vector<ItemStatsReport> reports);

}  // namespace QELMP::Server
