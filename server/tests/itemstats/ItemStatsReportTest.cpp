// The documents clients receive, the reports they send back, and the manager's paced offering of
// items whose broadcast failed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lifecycle/LifecycleFixture.h"
#include "protocol/items/ItemStatsReports.h"
#include "protocol/items/ItemTypeRegistry.h"
#include "protocol/sessions/PlayerSession.h"
#include "resources/ResourceManager.h"

namespace QELMP::Server {
namespace {

// Covers item stat overrides from three sides: the JSON document built from a changed registry,
// the parsing and filtering of the reports that answer it, and the manager's repeated offers after
// its broadcast callback throws. The first three tests share a registry where one sword was
// changed in a single call, so the sword stands at revision 1 and reports are judged against that.
// Parsing checks the form of a report; a second step with the session decides whether it is
// current and new. The last test drives a ResourceManager with a recording callback and hand-fed
// tick times.
ItemTypeRegistry registry_with_sword_change() {
    ItemTypeRegistry registry = ItemTypeRegistry::build(true);
    // Property 25 appears as weight and property 0 as damage in the document. Both go in one call,
    // so the item ends at revision 1, not 2.
    const std::vector<ItemStatChange> changes = {{"itmw_1h_sword_01", 25, 2.5}, {"itmw_1h_sword_01", 0, 25}};
    EXPECT_TRUE(registry.apply_change("demo", changes, std::nullopt).ok);
    return registry;
}

TEST(ItemStatsDocument, CarriesTheOverridesWithSortedKeys) {
    const ItemTypeRegistry registry = registry_with_sword_change();
    // Compared byte for byte, so the key order and the form of numbers count: the whole number 25
    // must come out as 25.0.
    EXPECT_EQ(item_type_stats_document(*registry.find_by_code("itmw_1h_sword_01")),
              R"({"item":"itmw_1h_sword_01","revision":1,"schema":1,"values":{"damage":25.0,"weight":2.5}})");
    EXPECT_EQ(item_type_stats_documents(registry).size(), 1u);
    EXPECT_TRUE(item_type_stats_in_use(registry));
    EXPECT_FALSE(item_type_stats_in_use(ItemTypeRegistry::build(false)));
}

TEST(ItemStatsReport, OneBadElementRefusesTheWholeReport) {
    const ItemTypeRegistry registry = registry_with_sword_change();
    const std::string good = R"({"item":"itmw_1h_sword_01","revision":1,"ok":true,"reason":"native-fields-applied"})";
    struct Case {
        std::string text;
        bool parsed;
    };
    // The revision 7 row parses although the sword stands at 1, because currency is judged later,
    // by take_new_item_stats_reports. Codes must be spelt exactly: the upper-case form and the
    // short alias are refused here. A reason must agree with ok, and ok must be a JSON boolean,
    // not 1.
    const std::vector<Case> cases = {
        {"[" + good + "]", true},
        {R"([{"item":"itmw_1h_sword_01","revision":7,"ok":false,"reason":"item-definition-not-loaded"}])", true},
        {"[]", false},
        {"{}", false},
        {"not json", false},
        {"[" + good + "," + R"({"item":"itmw_1h_sword_01","revision":0,"ok":true,"reason":"native-fields-applied"})" +
             "]",
         false},
        {R"([{"item":"no_such_item","revision":1,"ok":true,"reason":"native-fields-applied"}])", false},
        {R"([{"item":"ITMW_1H_SWORD_01","revision":1,"ok":true,"reason":"native-fields-applied"}])", false},
        {R"([{"item":"1h_sword_01","revision":1,"ok":true,"reason":"native-fields-applied"}])", false},
        {R"([{"item":"itmw_1h_sword_01","revision":1,"ok":true,"reason":"native-apply-failed"}])", false},
        {R"([{"item":"itmw_1h_sword_01","revision":-1,"ok":true,"reason":"native-fields-applied"}])", false},
        {R"([{"item":"itmw_1h_sword_01","revision":1.5,"ok":true,"reason":"native-fields-applied"}])", false},
        {R"([{"item":"itmw_1h_sword_01","revision":1,"ok":1,"reason":"native-fields-applied"}])", false},
        {R"([{"item":"itmw_1h_sword_01","revision":1,"ok":true,"reason":"native-fields-applied","x":1}])", false},
        {R"([{"item":"itmw_1h_sword_01","revision":1,"ok":true}])", false},
        {"[" + std::string(8192, ' ') + good + "]", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_item_stats_report(c.text, registry).has_value(), c.parsed) << c.text.substr(0, 120);
    }
    // Elements that pass singly are refused at 257. The comma goes before each one but the first,
    // so the text stays well-formed JSON and syntax is not the cause.
    std::string many = "[";
    for (int i = 0; i < 257; ++i) many += (i ? "," : "") + good;
    EXPECT_FALSE(parse_item_stats_report(many + "]", registry));
}

TEST(ItemStatsReport, OnlyTheCurrentRevisionCountsAndARepeatIsNotNew) {
    const ItemTypeRegistry registry = registry_with_sword_change();
    // One session serves the four calls because it remembers what was taken, so their order
    // matters: revision 1 with ok is new, its repeat is not, and the same revision with ok false
    // is new again.
    PlayerSession session;
    const auto report = [](std::uint64_t revision, bool ok) {
        return std::vector<ItemStatsReport>{
            {"itmw_1h_sword_01", revision, ok, ok ? "native-fields-applied" : "native-apply-failed"}};
    };
    EXPECT_EQ(take_new_item_stats_reports(session, registry, report(1, true)).size(), 1u);
    EXPECT_TRUE(take_new_item_stats_reports(session, registry, report(1, true)).empty());
    EXPECT_EQ(take_new_item_stats_reports(session, registry, report(1, false)).size(), 1u);
    EXPECT_TRUE(take_new_item_stats_reports(session, registry, report(2, true)).empty()) << "not the item's revision";
}

// Twenty items whose broadcast failed go out 8, 8 and 4 at a time on passes 100 ms apart.
TEST(ItemStatsRebroadcast, MarkedItemsArePacedRoundRobinUntilTheBroadcastTakesThem) {
    ::QELMP::Test::ResourceFolder folder;
    ResourceManager manager(folder.config({}));
    manager.set_item_stats_readiness_check([] { return std::string(); });
    bool failing = true;
    std::vector<ItemStats::Result> offered;
    // The offer is recorded before the throw, so failed offers count in offered too.
    manager.set_item_stats_broadcast_callback([&](const ItemStats::Result& result) {
        offered.push_back(result);
        if (failing) throw std::runtime_error("item-stats-broadcast-pending");
    });
    const ItemTypeRegistry& registry = manager.item_stats_registry();
    std::vector<ItemStatChange> changes;
    for (const ItemTypeEntry& entry : registry.entries()) {
        if (changes.size() < 20 && registry.describe_property(entry, 25)) changes.push_back({entry.code, 25, 4});
    }
    // The callback throws during this call, yet the result is ok: a failed broadcast does not undo
    // the change. The twenty items arrive as one offer.
    const ItemStats::Result result = manager.apply_item_stats("demo", changes, std::nullopt);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].changed.size(), 20u);

    // Retries carry one item per offer, so the count goes from 1 to 1 + 8 = 9. These eight throw
    // again and stay marked.
    manager.tick(1000);
    EXPECT_EQ(offered.size(), 9u) << "eight entries offered, still failing";
    manager.tick(1050);
    EXPECT_EQ(offered.size(), 9u) << "too early";
    failing = false;
    // Running totals: 9 + 8 = 17, then 25, then 29 with the last four, and still 29 once nothing
    // is marked. The first of these passes, at 1100, is due 100 ms after 1000, so the early tick
    // at 1050 must not restart the wait.
    const std::vector<std::size_t> expected = {17, 25, 29, 29};
    for (std::size_t pass = 0; pass < expected.size(); ++pass) {
        manager.tick(1100 + 100 * pass);
        EXPECT_EQ(offered.size(), expected[pass]) << pass;
    }
    // Starts at 1 to skip the first offer, which held twenty items. Each retry must carry the
    // revision its item has in the registry.
    for (std::size_t i = 1; i < offered.size(); ++i) {
        ASSERT_EQ(offered[i].changed.size(), 1u);
        EXPECT_EQ(offered[i].revision, registry.entry_at(offered[i].changed[0])->revision);
    }
}

}  // namespace
}  // namespace QELMP::Server
