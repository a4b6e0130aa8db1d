/*
 * Turns registry entries with overrides into JSON text for clients, and checks the JSON reports
 * that clients send back about them. Outgoing documents are built straight from the entries. An
 * incoming text goes through parse_item_stats_report, which accepts or rejects it whole; its
 * elements then go to take_new_item_stats_reports, which compares them with the registry's present
 * revisions and with what the session has stored. Only that last step changes anything, namely the
 * session's record of reports.
 */
#include "protocol/items/ItemStatsReports.h"

#include <array>

#include <nlohmann/json.hpp>

#include "protocol/clientevents/ClientJson.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/sessions/PlayerSession.h"

namespace QELMP::Server {

namespace {

// The reason must come from the list that matches the report's ok flag: "native-apply-failed" with
// ok true is rejected just like an unknown text.
constexpr std::array<std::string_view, 3> kAppliedReasons = {"native-fields-applied", "server-authoritative-only",
                                                             "native-rune-cost-ready"};
constexpr std::array<std::string_view, 3> kFailedReasons = {"native-layout-unavailable", "native-apply-failed",
                                                            "item-definition-not-loaded"};

bool listed(std::string_view reason, const std::array<std::string_view, 3>& reasons) {
    for (const std::string_view candidate : reasons) {
        if (candidate == reason) return true;
    }
    return false;
}

// Requiring exactly four members and then finding all four names leaves no room for an extra key.
// Types are checked before the get calls, since get throws on a mismatched type.
std::optional<ItemStatsReport> parse_element(const nlohmann::json& element, const ItemTypeRegistry& registry) {
    if (!element.is_object() || element.size() != 4) return std::nullopt;
    const auto item = element.find("item");
    const auto revision = element.find("revision");
    const auto ok = element.find("ok");
    const auto reason = element.find("reason");
    if (item == element.end() || revision == element.end() || ok == element.end() || reason == element.end()) {
        return std::nullopt;
    }
    if (!item->is_string() || !revision->is_number_integer() || !ok->is_boolean() || !reason->is_string()) {
        return std::nullopt;
    }
    ItemStatsReport report{item->get<std::string>(), 0, ok->get<bool>(), reason->get<std::string>()};
    // The lookup folds case and accepts aliases, so the second test insists on the entry's own
    // code. That gives one spelling per item, and the session's by_item keys can't split over
    // several.
    const ItemTypeEntry* entry = registry.find_by_code(report.item);
    if (entry == nullptr || entry->code != report.item) return std::nullopt;
    // A zero or negative revision leaves report.revision at 0, which is refused below. The signed
    // branch keeps -1 from turning into a huge unsigned number.
    if (revision->is_number_unsigned()) {
        report.revision = revision->get<std::uint64_t>();
    } else if (revision->get<std::int64_t>() > 0) {
        report.revision = static_cast<std::uint64_t>(revision->get<std::int64_t>());
    }
    if (report.revision == 0) return std::nullopt;
    if (!listed(report.reason, report.ok ? kAppliedReasons : kFailedReasons)) return std::nullopt;
    return report;
}

}  // namespace

std::string item_type_stats_document(const ItemTypeEntry& entry) {
    nlohmann::json values = nlohmann::json::object();
    const auto& properties = item_stat_property_table();
    for (std::size_t n = 0; n < properties.size(); ++n) {
        if (entry.overrides.has(n)) values[std::string(properties[n].name)] = entry.overrides.values[n];
    }
    // The default object type keeps its keys sorted.
    nlohmann::json document = nlohmann::json::object();
    document["item"] = entry.code;
    document["revision"] = entry.revision;
    document["schema"] = 1u;
    document["values"] = std::move(values);
    return document.dump();
}

std::vector<std::string> item_type_stats_documents(const ItemTypeRegistry& registry) {
    std::vector<std::string> documents;
    for (const ItemTypeEntry& entry : registry.entries()) {
        if (entry.overrides.mask != 0) documents.push_back(item_type_stats_document(entry));
    }
    return documents;
}

bool item_type_stats_in_use(const ItemTypeRegistry& registry) {
    for (const ItemTypeEntry& entry : registry.entries()) {
        if (entry.overrides.mask != 0) return true;
    }
    return false;
}

std::optional<std::vector<ItemStatsReport>> parse_item_stats_report(std::string_view text,
                                                                    const ItemTypeRegistry& registry) {
    nlohmann::json parsed;
    if (!Net::parse_client_json(text, kMaxItemStatsReportBytes, parsed)) return std::nullopt;
    if (!parsed.is_array() || parsed.empty() || parsed.size() > kMaxItemStatsReportElements) return std::nullopt;
    std::vector<ItemStatsReport> reports;
    reports.reserve(parsed.size());
    for (const nlohmann::json& element : parsed) {
        std::optional<ItemStatsReport> report = parse_element(element, registry);
        if (!report) return std::nullopt;
        reports.push_back(std::move(*report));
    }
    return reports;
}

// Stores as it goes, so a repeat within one report is dropped like a repeat from an earlier one.
// The reason text isn't compared: after revision 7 with ok true, another 7 with ok true yields
// nothing, while 7 with ok false is returned.
std::vector<ItemStatsReport> take_new_item_stats_reports(PlayerSession& session, const ItemTypeRegistry& registry,
                                                         std::vector<ItemStatsReport> reports) {
    std::vector<ItemStatsReport> fresh;
    for (ItemStatsReport& report : reports) {
        const ItemTypeEntry* entry = registry.find_by_code(report.item);
        // A report on an older revision describes values that have since been replaced, so it
        // neither reaches the caller nor touches the stored record.
        if (entry == nullptr || report.revision != entry->revision) continue;
        auto& stored = session.item_stats_reports.by_item[report.item];
        // Revision 0 marks an item with nothing stored yet; parsed reports can't carry 0.
        const bool known = stored.revision != 0;
        if (known && stored.revision == report.revision && stored.flag == report.ok) continue;
        stored.revision = report.revision;
        stored.flag = report.ok;
        fresh.push_back(std::move(report));
    }
    return fresh;
}

}  // namespace QELMP::Server
