// The custom key catalog on its own: what a definition document may hold, the limits, the
// revisions of a repeated definition and of a stop, the wire id collisions, and the all-or-nothing
// registration against the item registry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/foundation/WireId.h"
#include "protocol/data/ItemLookups.h"
#include "protocol/items/CustomKeyCatalog.h"
#include "providers/customkeys/CustomKeyDefinition.h"
#include "providers/customkeys/CustomKeyItemRegistry.h"

namespace QELMP::CustomKeys {
namespace {

using nlohmann::json;

// The one reason given for every refused document, key name and resource name in the table below,
// whatever rule was broken.
constexpr const char* kInvalid = "invalid-custom-key-definition";

// Gathers the return value and the two output strings of a definition call, so that a test can
// check them in one expression. The reason stays empty on success.
struct Defined {
    bool ok = false;
    std::string item;
    std::string reason;
};

// Defines a key in the catalog alone. No item registry takes part, so a refusal here comes from
// the document rules, the limits, the wire ids or the revision.
Defined define(Catalog& catalog, const std::string& resource, const std::string& key, const json& document) {
    Defined result;
    result.ok = define_custom_key(catalog, resource, key, document, result.item, result.reason);
    return result;
}

// Takes the full path, in which the key must also be accepted by the item registry. Tests use it
// when item lookup, or a refusal by the registry, matters.
Defined apply(Catalog& catalog, CustomKeyItemRegistry& registry, const std::string& resource, const std::string& key,
              const json& document) {
    Defined result;
    result.ok = apply_key_definition(catalog, registry, resource, key, document, result.item, result.reason);
    return result;
}

TEST(CustomKeyDefinition, DocumentsGiveTheirOutcomes) {
    struct Case {
        const char* what;
        std::string resource, key;
        json document;
        bool ok;
    };
    // The "every member" row sits on the upper limits: value 1000000, maxStack 1000, weight 1000.
    // Rows such as 1000001, 1001 and 1000.5 go just beyond them. A value must be a JSON integer,
    // so 1.0 is refused although it is whole, while weight may be fractional.
    const std::vector<Case> cases = {
        {"only a name", "r", "k", {{"name", "Gate key"}}, true},
        {"every member", "r", "k",
         json::parse(
             R"({"name":"A","description":"","model":"cavalorn_key","value":1000000,"maxStack":1000,"weight":1000})"),
         true},
        {"weight 0", "r", "k", {{"name", "A"}, {"weight", 0}}, true},
        {"weight -0.0", "r", "k", {{"name", "A"}, {"weight", -0.0}}, true},
        {"a whole value written as 1.0", "r", "k", {{"name", "A"}, {"value", 1.0}}, false},
        {"value 1.5", "r", "k", {{"name", "A"}, {"value", 1.5}}, false},
        {"value 1000001", "r", "k", {{"name", "A"}, {"value", 1000001}}, false},
        {"value -1", "r", "k", {{"name", "A"}, {"value", -1}}, false},
        {"maxStack 0", "r", "k", {{"name", "A"}, {"maxStack", 0}}, false},
        {"maxStack 1001", "r", "k", {{"name", "A"}, {"maxStack", 1001}}, false},
        {"weight -1", "r", "k", {{"name", "A"}, {"weight", -1}}, false},
        {"weight 1000.5", "r", "k", {{"name", "A"}, {"weight", 1000.5}}, false},
        {"weight as text", "r", "k", {{"name", "A"}, {"weight", "1"}}, false},
        {"a name of spaces", "r", "k", {{"name", "   "}}, false},
        {"an empty name", "r", "k", {{"name", ""}}, false},
        {"no name", "r", "k", {{"value", 1}}, false},
        {"a name of 193 bytes", "r", "k", {{"name", std::string(193, 'a')}}, false},
        {"a control character in the description", "r", "k", {{"name", "A"}, {"description", "a\nb"}}, false},
        {"a C1 control character", "r", "k", {{"name", "A\xC2\x85"}}, false},
        {"broken UTF-8", "r", "k", {{"name", "A\xC3"}}, false},
        {"another model", "r", "k", {{"name", "A"}, {"model", "gold_key"}}, false},
        {"a seventh member", "r", "k", {{"name", "A"}, {"colour", 1}}, false},
        {"not an object", "r", "k", json::array({"A"}), false},
        {"a 28-character key name", "r", std::string(28, 'k'), {{"name", "A"}}, true},
        {"a 29-character key name", "r", std::string(29, 'k'), {{"name", "A"}}, false},
        {"a 33-character resource", std::string(33, 'r'), "k", {{"name", "A"}}, false},
        {"an upper-case resource", "Keys", "k", {{"name", "A"}}, false},
        {"an upper-case key name", "r", "Gate", {{"name", "A"}}, false},
        {"an empty key name", "r", "", {{"name", "A"}}, false},
    };
    for (const Case& c : cases) {
        // A new catalog for each row keeps the counts below at exactly 1 or 0, whatever the rows
        // before it did.
        Catalog catalog;
        const Defined result = define(catalog, c.resource, c.key, c.document);
        EXPECT_EQ(result.ok, c.ok) << c.what;
        EXPECT_EQ(result.reason, c.ok ? "" : kInvalid) << c.what;
        // A refused document must leave no trace: it adds no entry and uses up no revision.
        EXPECT_EQ(catalog.entries.size(), c.ok ? 1u : 0u) << c.what;
        EXPECT_EQ(catalog.revision, c.ok ? 1u : 0u) << c.what;
    }
}

TEST(CustomKeyDefinition, AnEntryHoldsTheDefaultsAndItsCodes) {
    Catalog catalog;
    ASSERT_TRUE(define(catalog, "keys", "gate_key", {{"name", "Gate key"}, {"weight", -0.0}}).ok);
    // With false as the last argument an inactive entry is not found; with true it is returned as
    // well.
    const Entry* entry = find_entry(catalog, "ck:keys:gate_key", false);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->wire_id, Server::wire_id("ck:keys:gate_key"));
    EXPECT_EQ(entry->model, "cavalorn_key");
    EXPECT_EQ(entry->max_stack, 99u);
    // -0.0 == 0.0 is true in C++, so only the sign bit shows that the negative zero was stored as
    // plain zero.
    EXPECT_FALSE(std::signbit(entry->weight));
    // The catalog also keeps the way back from wire id to item code, which is what the collision
    // check relies on.
    EXPECT_EQ(catalog.wire_ids.at(entry->wire_id), "ck:keys:gate_key");
    EXPECT_EQ(key_class_path("keys", "gate_key"), U"/Engine/Transient.QELMP_CK_Class_4_keys_gate_key");
}

TEST(CustomKeyDefinition, TheSixtyFifthKeyOfAResourceIsRefusedCountingInactiveOnes) {
    Catalog catalog;
    CustomKeyItemRegistry registry;
    // k0 to k63 use up all 64 places of the resource "many".
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(define(catalog, "many", "k" + std::to_string(i), {{"name", "A"}}).ok);
    // Stopping the resource makes its keys inactive but keeps their entries, so the places stay
    // taken. These keys were never put in the registry, and the stop accepts that.
    deactivate_resource_custom_keys(catalog, registry, "many");
    EXPECT_EQ(define(catalog, "many", "k64", {{"name", "A"}}).reason, "custom-key-definition-limit");
    // An old key comes back; a key of another resource still fits.
    EXPECT_TRUE(define(catalog, "many", "k3", {{"name", "A"}}).ok);
    EXPECT_TRUE(define(catalog, "other", "k64", {{"name", "A"}}).ok);
}

TEST(CustomKeyDefinition, ADefinitionTwiceTakesOneRevisionAndNeverChanges) {
    Catalog catalog;
    CustomKeyItemRegistry registry;
    const json gate = {{"name", "Gate key"}, {"value", 5}};
    const Defined first = apply(catalog, registry, "keys", "gate", gate);
    const Defined second = apply(catalog, registry, "keys", "gate", gate);
    ASSERT_TRUE(first.ok && second.ok) << second.reason;
    EXPECT_EQ(first.item, "ck:keys:gate");
    EXPECT_EQ(second.item, first.item);
    // Repeating an identical definition of an active key succeeds without a new revision, so
    // players are not sent the same thing again.
    EXPECT_EQ(catalog.revision, 1u);

    EXPECT_EQ(apply(catalog, registry, "keys", "gate", {{"name", "Gate key"}, {"value", 6}}).reason,
              "custom-key-id-already-defined-differently");
    deactivate_resource_custom_keys(catalog, registry, "keys");
    // Stopping the resource does not free the item code for another definition. This document
    // leaves out value, and so differs from the stored 5.
    EXPECT_EQ(apply(catalog, registry, "keys", "gate", {{"name", "Gate key"}}).reason,
              "custom-key-id-already-defined-differently");
    // One revision for the first definition and one for the stop; the repeat and both refusals
    // took none.
    EXPECT_EQ(catalog.revision, 2u);
}

TEST(CustomKeyDefinition, AStopTakesOneRevisionAndQueuesTheInactiveKeysForEveryone) {
    Catalog catalog;
    CustomKeyItemRegistry registry;
    // find_item_by_code reaches custom keys through this global pointer. It points to a local
    // object, so it has to be reset before the test ends.
    Server::set_custom_item_lookup(&registry);
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(apply(catalog, registry, "keys", key, {{"name", "A"}}).ok);
    // The fourth definition takes revision 4. This key belongs to another resource and must come
    // through the stop below untouched.
    ASSERT_TRUE(apply(catalog, registry, "other", "a", {{"name", "A"}}).ok);
    ASSERT_TRUE(catalog.add_player(7, 1));
    // A newly tracked player has the active definitions queued. Clearing the queue leaves only
    // what the stop adds to be seen below.
    catalog.players.at(7).pending.clear();
    EXPECT_TRUE(Server::find_item_by_code("ck:keys:b").has_value());

    deactivate_resource_custom_keys(catalog, registry, "keys");
    // The stop takes one revision for all three keys together, 4 + 1 = 5, and each of them is
    // stamped with it.
    EXPECT_EQ(catalog.revision, 5u);
    for (const char* item : {"ck:keys:a", "ck:keys:b", "ck:keys:c"}) {
        const Entry* entry = find_entry(catalog, item, true);
        ASSERT_NE(entry, nullptr);
        EXPECT_FALSE(entry->active) << item;
        EXPECT_EQ(entry->revision, 5u) << item;
        EXPECT_EQ(find_entry(catalog, item, false), nullptr) << item;
    }
    EXPECT_EQ(catalog.players.at(7).pending, (std::set<std::string>{"ck:keys:a", "ck:keys:b", "ck:keys:c"}));
    EXPECT_FALSE(Server::find_item_by_code("ck:keys:b").has_value());
    EXPECT_TRUE(Server::find_item_by_code("ck:other:a").has_value());

    // A second stop takes no revision; a restart brings back only the key defined again.
    deactivate_resource_custom_keys(catalog, registry, "keys");
    // No key of the resource is active any more, so there is nothing to change and no revision is
    // used.
    EXPECT_EQ(catalog.revision, 5u);
    ASSERT_TRUE(apply(catalog, registry, "keys", "b", {{"name", "A"}}).ok);
    // Coming back counts as a change even with the same definition, so the key moves from revision
    // 5 to 6.
    EXPECT_EQ(find_entry(catalog, "ck:keys:b", false)->revision, 6u);
    EXPECT_EQ(find_entry(catalog, "ck:keys:a", false), nullptr);
    EXPECT_EQ(find_entry(catalog, "ck:keys:c", false), nullptr);
    EXPECT_TRUE(Server::find_item_by_code("ck:keys:b").has_value());
    // Without this reset, later tests in the same process would look items up through a destroyed
    // registry.
    Server::set_custom_item_lookup(nullptr);
}

TEST(CustomKeyDefinition, WireIdsOfBuiltInItemsAndOtherKeysCollide) {
    // "ck:test:qckqgv" and "arrow" share their FNV-1a hash.
    ASSERT_EQ(Server::wire_id("ck:test:qckqgv"), Server::wire_id("arrow"));
    Catalog catalog;
    EXPECT_EQ(define(catalog, "test", "qckqgv", {{"name", "A"}}).reason, "custom-key-wire-id-collision");
    EXPECT_TRUE(check_custom_key_wire_ids(Server::wire_id("itfo_apple")));  // an engine class name, lower-cased
    EXPECT_TRUE(check_custom_key_wire_ids(Server::wire_id("itmw_1h_torch")));
    EXPECT_FALSE(check_custom_key_wire_ids(Server::wire_id("ck:keys:gate")));

    // Planting the wire id under another code gives a clash between two custom keys without having
    // to find two codes with the same hash.
    catalog.wire_ids[Server::wire_id("ck:keys:gate")] = "ck:someone:else";
    EXPECT_EQ(define(catalog, "keys", "gate", {{"name", "A"}}).reason, "custom-key-wire-id-collision");
    // Neither refused definition left an entry behind.
    EXPECT_TRUE(catalog.entries.empty());
}

TEST(CustomKeyDefinition, AFinalRevisionRefusesNewKeysAndStops) {
    Catalog catalog;
    CustomKeyItemRegistry registry;
    ASSERT_TRUE(define(catalog, "keys", "a", {{"name", "A"}}).ok);
    // Set directly, since counting up to the last revision is not practical. A new key and a stop
    // that changes something both need one more.
    catalog.revision = kFinalRevision;
    EXPECT_EQ(define(catalog, "keys", "b", {{"name", "A"}}).reason, "custom-key-revision-exhausted");
    EXPECT_THROW(deactivate_resource_custom_keys(catalog, registry, "keys"), std::runtime_error);
    // The key is still active after the exception, so the revision is checked before any entry is
    // changed.
    EXPECT_TRUE(find_entry(catalog, "ck:keys:a", false) != nullptr);
}

TEST(CustomKeyDefinition, ARefusingRegistryLeavesTheCatalogUnchanged) {
    CustomKeyItemRegistry registry;
    // A second catalog fills the shared registry: 4 resources with 64 keys each make 256 records,
    // and no resource goes over its own limit.
    Catalog filler;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 64; ++k) {
            ASSERT_TRUE(apply(filler, registry, "r" + std::to_string(i), "k" + std::to_string(k), {{"name", "A"}}).ok);
        }
    }
    ASSERT_EQ(registry.size(), kMaxRegistryRecords);
    Catalog catalog;
    ASSERT_TRUE(catalog.add_player(3, 9));
    // This catalog is still empty and has room, so the refusal can only come from the full
    // registry.
    EXPECT_EQ(apply(catalog, registry, "late", "key", {{"name", "A"}}).reason, "custom-key-catalog-conflict");
    EXPECT_TRUE(catalog.entries.empty());
    EXPECT_TRUE(catalog.wire_ids.empty());
    EXPECT_EQ(catalog.revision, 0u);
    // The tracked player shows that the refused key was not queued for delivery either.
    EXPECT_TRUE(catalog.players.at(3).pending.empty());
    // A key the registry already holds the same way is taken again.
    EXPECT_TRUE(apply(catalog, registry, "r0", "k0", {{"name", "A"}}).ok);
}

TEST(CustomKeyCatalog, PlayersAreTrackedWithAPositiveEpoch) {
    Catalog catalog;
    EXPECT_FALSE(catalog.add_player(0, 1));
    EXPECT_FALSE(catalog.add_player(1, 0));
    // Epochs run from 1 to 2^63 - 1, the largest signed 64-bit value; 2^63 itself is refused.
    EXPECT_FALSE(catalog.add_player(1, std::uint64_t{1} << 63));
    EXPECT_TRUE(catalog.add_player(1, (std::uint64_t{1} << 63) - 1));
    // A player already tracked is refused even with another epoch, so the first epoch stays in
    // force.
    EXPECT_FALSE(catalog.add_player(1, 5));
    // Player 1 is tracked already, so ids 2 to kMaxCatalogPlayers fill the catalog to its limit
    // exactly.
    for (std::uint32_t id = 2; id <= kMaxCatalogPlayers; ++id) ASSERT_TRUE(catalog.add_player(id, id));
    EXPECT_FALSE(catalog.add_player(5000, 5000));
}

}  // namespace
}  // namespace QELMP::CustomKeys
