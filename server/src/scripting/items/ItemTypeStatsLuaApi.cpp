// The item type stats functions: read the item type catalog and lay overrides over the stats of
// item types. Every change goes to the host's apply_item_stats as one all-or-nothing change owned
// by the calling resource; the changing functions answer (ok, error, revision as decimal text).
#include "scripting/items/ItemTypeStatsLuaApi.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/items/ItemTypeRegistry.h"
#include "scripting/binding/LuaFunction.h"
#include "scripting/binding/LuaTable.h"
#include "scripting/items/ItemScriptHost.h"

namespace QELMP::Server {

namespace {

// Lets scripts read item type stats and lay overrides over them. Reading functions look up
// registry entries and build fresh Lua tables from their stat blocks. Changing functions turn
// their arguments into a list of ItemStatChange records, where a record without a value is a
// removal, and hand the whole list to the host in one call. The property index ties the parts
// together: it is the row in item_stat_property_table(), the slot in a stat block and the bit in
// the 64-bit masks. Failures found while reading travel as short reason texts that end up in the
// script's results.
constexpr std::uint8_t kFirstDamageKind = 42;
// The range includes both ends, so 42 to 48 covers seven property indexes. effective_values places
// damage record k at index 42 + k, so the record at k = 3 lands on 45.
constexpr std::uint8_t kLastDamageKind = 48;

using Changes = std::vector<ItemStatChange>;

// Callers test for LUA_TSTRING first. lua_tolstring turns a number key into a string in place,
// which confuses a running table traversal, and it gives null for values that are neither string
// nor number. Building the text from the returned length keeps a key with a zero byte inside it
// whole.
std::string lua_key_text(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return std::string(text, length);
}

// Walks a table with the Lua traversal order; the first reason `visit` gives ends the walk and is
// returned. Nothing is thrown inside the walk, which must leave the Lua stack as it found it.
const char* walk(const LuaTable& table, const std::function<const char*(lua_State*, int, int)>& visit) {
    const char* failure = nullptr;
    table.for_each([&](lua_State* state, int key, int value) {
        failure = visit(state, key, value);
        // A null from visit means go on. A reason makes this false, so the walk stops there and no
        // later entry can overwrite the reason.
        return failure == nullptr;
    });
    return failure;
}

// Reads one item's property table into set changes; the reason of a failure, else null.
const char* read_property_table(const ItemTypeRegistry& registry, const std::string& item, lua_State* L,
                                int value_index, Changes& changes) {
    // The item is looked up before the value is examined, so an unknown item with a bad property
    // table is reported as unknown-item.
    if (registry.find_by_code(item) == nullptr) return "unknown-item";
    const std::optional<LuaTable> properties = LuaTable::from_stack(L, value_index);
    if (!properties) return "property-table-required";
    return walk(*properties, [&](lua_State* state, int key, int value) -> const char* {
        if (lua_type(state, key) != LUA_TSTRING) return "property-name-required";
        const auto property = find_item_stat_property(lua_key_text(state, key));
        if (!property) return "unknown-property";
        // The type must be number itself: the string "5" is refused, although lua_tonumber would
        // convert it.
        if (lua_type(state, value) != LUA_TNUMBER) return "number-required";
        // The number is recorded as read, with no range check in this walk. If a later entry
        // fails, the records already pushed stay in the list, so a caller must drop the list when
        // a reason comes back.
        changes.push_back(ItemStatChange{item, *property, lua_tonumber(state, value)});
        return nullptr;
    });
}

// The table of item code to property table, as setItemStatsBatch and replaceItemStatsProfile take it.
Changes read_item_table(const ItemTypeRegistry& registry, const LuaCall& call) {
    const std::optional<LuaTable> items = call.table(1);
    if (!items) throw std::runtime_error("item-table-required");
    Changes changes;
    // The inner walk's reason is returned through the outer one and ends both. With {A = {good}, B
    // = {bad name}} the result is unknown-property even when A was read first. Lua leaves the
    // traversal order open, so with several mistakes in one table the reported one can vary.
    const char* failure = walk(*items, [&](lua_State* state, int key, int value) -> const char* {
        if (lua_type(state, key) != LUA_TSTRING) return "item-name-required";
        return read_property_table(registry, lua_key_text(state, key), state, value, changes);
    });
    // The throw waits until both walks have returned. guarded_change then turns it into the
    // script's failure results. An empty item table is no failure and gives an empty list.
    if (failure != nullptr) throw std::runtime_error(failure);
    return changes;
}

// Removals of every override the resource holds that the new profile does not set.
void add_profile_removals(const ItemTypeRegistry& registry, const std::string& resource, Changes& changes) {
    // Maps an entry's position in the registry to a mask of the properties the new profile sets.
    // Properties 3 and 5 give 8 + 32 = 40.
    std::unordered_map<std::size_t, std::uint64_t> named;
    for (const ItemStatChange& change : changes) {
        if (const ItemTypeEntry* entry = registry.find_by_code(change.item)) {
            // The shifted one must be 64 bits wide, since property indexes go past 31. The scheme
            // holds only while each index stays below 64.
            named[registry.position_of(*entry)] |= std::uint64_t{1} << change.property;
        }
    }
    for (const ItemTypeEntry& entry : registry.entries()) {
        // Overrides owned by other resources are left out, so replacing a profile asks for no
        // removals on their items.
        if (entry.owner != resource) continue;
        // An entry the profile does not name gets a fresh mask of zero here, which leads to the
        // removal of all its overrides.
        const std::uint64_t kept = named[registry.position_of(entry)];
        for (std::uint8_t n = 0; n < kItemStatPropertyCount; ++n) {
            // The empty braces leave the value unset, which marks a removal. If the entry
            // overrides 3 and 5 and the profile sets only 3, kept is 8: index 3 is skipped and
            // index 5 gets a removal. Appending to changes is fine at this point because the loop
            // over it has ended.
            if (entry.overrides.has(n) && (kept >> n & 1) == 0) changes.push_back(ItemStatChange{entry.code, n, {}});
        }
    }
}

int change_results(LuaCall& call, const ItemStats::Result& result) {
    // As text the revision stays exact, while a double would round whole numbers beyond 2^53.
    return call.results(result.ok, result.error, std::to_string(result.revision));
}

// Runs a changing function; any failure while reading or applying is (false, its text, "0").
template <class Body>
int guarded_change(LuaCall& call, Body&& body) {
    try {
        // The body runs inside the try, so reading arguments is covered as well as the host call.
        // A refusal by the host is not an exception: it comes back as a result and keeps the
        // host's own error and revision.
        return change_results(call, body());
    } catch (const std::exception& failure) {
        // While a Lua error is in flight the exception has to travel on to Lua; answering it here
        // as an ordinary false would swallow the script error.
        if (is_lua_error_in_flight()) throw;
        return call.results(false, std::string(failure.what()), std::string("0"));
    }
}

// Properties the block does not hold are left out, so a script reads nil for them and can tell
// that from a stored 0.
LuaTable value_table(lua_State* L, const ItemStatBlock& block) {
    LuaTable table = LuaTable::create(L, 0, 8);
    for (std::size_t n = 0; n < kItemStatPropertyCount; ++n) {
        if (block.has(n)) table.set(item_stat_property_table()[n].name, block.values[n]);
    }
    return table;
}

// The defaults with the overrides written over them, and the records the registry derived.
ItemStatBlock effective_values(const ItemTypeEntry& entry) {
    // Works on a copy, so the registry's entry stays as it is.
    ItemStatBlock effective = entry.defaults;
    for (std::size_t n = 0; n < kItemStatPropertyCount; ++n) {
        if (entry.overrides.has(n)) effective.set(n, entry.overrides.values[n]);
    }
    // The derived damage is written after the overrides and therefore replaces whatever they put
    // at the same indexes.
    if (entry.effective_damage) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < entry.effective_damage->size(); ++k) {
            effective.set(kFirstDamageKind + k, (*entry.effective_damage)[k]);
            sum += (*entry.effective_damage)[k];
        }
        // Property 0 becomes the sum of the derived damage records, over any default or override:
        // records of 10, 5 and 2 give 17.
        effective.set(0, sum);
    }
    const auto& consumable = entry.effective_consumable;
    // The tick values are shown only when has_stats is exactly 1 and at least one of the three
    // counts is not zero. A missing health or mana count is taken as zero for this test.
    if (consumable && consumable->has_stats == 1 &&
        (consumable->tick_count != 0 || consumable->health_ticks.value_or(0) != 0 ||
         consumable->mana_ticks.value_or(0) != 0)) {
        // A missing count falls back to the common one, but a count present as 0 stays 0. With
        // tick_count 5, health_ticks 3 and no mana_ticks, property 40 becomes 3 and property 41
        // becomes 5.
        effective.set(40, consumable->health_ticks.value_or(consumable->tick_count));
        effective.set(41, consumable->mana_ticks.value_or(consumable->tick_count));
    }
    return effective;
}

// Explains a refusal that describe_property has already decided; it does not decide one. The first
// matching test wins, so the order sets which reason a script sees when several apply. What falls
// through to the last line is a damage property from 42 to 48.
const char* not_writable_reason(const ItemTypeRegistry& registry, const ItemTypeEntry& entry, std::uint8_t n) {
    const std::uint16_t families = item_stat_property_table()[n].families;
    if (n == 32) return "authoritative-weakspot-detection-not-connected";
    if (n == 33) return "authoritative-super-armor-not-connected";
    if ((registry.enabled_properties() >> n & 1) == 0) return "consumer-not-enabled";
    if (families == ItemFamily::kEvery && !entry.native_defaults.has(n)) return "native-field-not-observed";
    // This test looks at the item's families, while the two after it look at the property's.
    if ((entry.families & ItemFamily::kTrinket) != 0 && !registry.trinket_changes_enabled()) {
        return "jewelry-authority-not-enabled";
    }
    if ((families & ItemFamily::kConsumable) != 0) return "special-consumable-effect-not-connected";
    if ((families & ItemFamily::kRune) != 0) return "spell-consumer-not-implemented-for-this-property";
    if (n < kFirstDamageKind || n > kLastDamageKind) return "unsupported-property";
    return "native-damage-map-not-qualified";
}

LuaTable definitions(lua_State* L, const ItemTypeRegistry& registry, const ItemTypeEntry& entry) {
    LuaTable table = LuaTable::create(L, 0, 16);
    for (std::uint8_t n = 0; n < kItemStatPropertyCount; ++n) {
        const ItemStatProperty& property = item_stat_property_table()[n];
        // Both sides are bit masks, and a property is listed if they share a bit. A property mask
        // of 3 and an item mask of 4 give 0, so it is skipped.
        if ((property.families & entry.families) == 0) continue;
        const bool writable = registry.describe_property(entry, n);
        LuaTable definition = LuaTable::create(L, 0, 7);
        definition.set("writable", writable);
        // The reason is an empty text, not nil, for a writable property, so the key is present in
        // each definition.
        definition.set("reason", writable ? "" : not_writable_reason(registry, entry, n));
        definition.set("minimum", property.minimum);
        definition.set("maximum", property.maximum);
        definition.set("integer", property.whole != 0);
        definition.set("defaultKnown", entry.defaults.has(n));
        definition.set("nativeDefaultKnown", entry.native_defaults.has(n));
        table.set(property.name, definition);
    }
    return table;
}

// The entry's own revision and the registry's are both given, as text. The effective block is
// worked out anew on each call, while the other three blocks are copied out as stored.
LuaTable item_stats(lua_State* L, const ItemTypeRegistry& registry, const ItemTypeEntry& entry) {
    LuaTable table = LuaTable::create(L, 0, 8);
    table.set("item", entry.code);
    table.set("owner", entry.owner);
    table.set("revision", std::to_string(entry.revision));
    table.set("registryRevision", std::to_string(registry.revision()));
    table.set("defaults", value_table(L, entry.defaults));
    table.set("overrides", value_table(L, entry.overrides));
    table.set("nativeDefaults", value_table(L, entry.native_defaults));
    table.set("effective", value_table(L, effective_values(entry)));
    return table;
}

}  // namespace

// Collects the rows first and binds them together at the end. The lambdas capture nothing from
// here and take the host and the resource name from the family on each call.
void install_item_type_stats_api(LuaFamilyRuntime& runtime) {
    std::vector<LuaFamilyFunction<ItemScriptHost>> rows;
    rows.push_back({"getItemTypes", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const auto& entries = host->item_stats_registry().entries();
                        LuaTable list = LuaTable::create(call.state(), static_cast<int>(entries.size()));
                        // Lua lists start at 1, so entries[0] goes to index 1.
                        for (std::size_t i = 0; i < entries.size(); ++i)
                            list.set(static_cast<std::int64_t>(i + 1), entries[i].code);
                        return call.results(list);
                    }});
    rows.push_back({"getItemStats", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const ItemTypeRegistry& registry = host->item_stats_registry();
                        const ItemTypeEntry* entry = registry.find_by_code(call.text(1));
                        // An unknown item code answers nil and raises no error, so a script can
                        // use this call to test whether an item exists.
                        if (entry == nullptr) return call.results(LuaNil{});
                        return call.results(item_stats(call.state(), registry, *entry));
                    }});
    rows.push_back({"getItemStatDefinitions", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const ItemTypeRegistry& registry = host->item_stats_registry();
                        const ItemTypeEntry* entry = registry.find_by_code(call.text(1));
                        if (entry == nullptr) return call.results(LuaNil{});
                        return call.results(definitions(call.state(), registry, *entry));
                    }});
    rows.push_back({"setItemStats", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        return guarded_change(call, [&] {
                            Changes changes;
                            // Index 2 is the property table, the script's second argument. A
                            // reason is thrown on the next line so that guarded_change answers it
                            // like any other failure.
                            const char* failure = read_property_table(host->item_stats_registry(), call.text(1),
                                                                      call.state(), 2, changes);
                            if (failure != nullptr) throw std::runtime_error(failure);
                            return host->apply_item_stats(resource, changes, std::nullopt);
                        });
                    }});
    rows.push_back({"setItemStatsBatch", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        return guarded_change(call, [&] {
                            // The complete table is read before the host is called, so one bad
                            // entry anywhere means that nothing is applied.
                            const Changes changes = read_item_table(host->item_stats_registry(), call);
                            return host->apply_item_stats(resource, changes, std::nullopt);
                        });
                    }});
    rows.push_back({"replaceItemStatsProfile", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        return guarded_change(call, [&] {
                            const ItemTypeRegistry& registry = host->item_stats_registry();
                            Changes changes = read_item_table(registry, call);
                            // Must follow the reading, because the removals depend on which
                            // properties the new profile names. Sets and removals then go out in
                            // the same call. An empty table therefore clears each override the
                            // resource owns.
                            add_profile_removals(registry, resource, changes);
                            return host->apply_item_stats(resource, changes, std::nullopt);
                        });
                    }});
    rows.push_back({"resetItemStats", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        const ItemTypeRegistry& registry = host->item_stats_registry();
                        const ItemTypeEntry* entry = registry.find_by_code(call.text(1));
                        if (entry == nullptr) return call.results(false, "unknown-item", "0");
                        Changes changes;
                        // Only a string picks a single property. A second argument of another
                        // type, or none, resets the whole item.
                        if (call.type(2) == LUA_TSTRING) {
                            const auto property = find_item_stat_property(call.text(2));
                            if (!property)
                                return call.results(false, "unknown-property", std::to_string(registry.revision()));
                            // A named property gets its removal whether or not an override exists,
                            // while the loop below adds only overrides that are present.
                            changes.push_back(ItemStatChange{entry->code, *property, {}});
                        } else {
                            for (std::uint8_t n = 0; n < kItemStatPropertyCount; ++n) {
                                if (entry->overrides.has(n)) changes.push_back(ItemStatChange{entry->code, n, {}});
                            }
                        }
                        // The list may be empty, when the item has no overrides; the host is
                        // called all the same and its result is the answer.
                        return guarded_change(call,
                                              [&] { return host->apply_item_stats(resource, changes, std::nullopt); });
                    }});
    rows.push_back({"getItemStatsProfile", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        LuaTable profile = LuaTable::create(call.state());
                        for (const ItemTypeEntry& entry : host->item_stats_registry().entries()) {
                            // Without the empty test, a resource with no name would match each
                            // entry whose owner text is empty too.
                            if (!resource.empty() && entry.owner == resource) {
                                // The result has the shape replaceItemStatsProfile reads: item
                                // code, then property name, then value.
                                profile.set(entry.code, value_table(call.state(), entry.overrides));
                            }
                        }
                        return call.results(profile);
                    }});
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
