// The custom key functions: a resource defines its own key items from an option table, reads the
// active definitions back and lists the key models and door prefabs. Definitions go through the
// host's register_key_definition; reads use the catalog the host hands out. Beside them the world
// door functions: a resource reads its placed doors, tests a player's access and readiness, and
// binds, locks, unlocks and clears the keys of its doors.
#include "scripting/items/CustomKeyLuaApi.h"

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/items/CustomKeyCatalog.h"
#include "protocol/worldobjects/WorldDoorStore.h"
#include "scripting/binding/LuaFunction.h"
#include "scripting/binding/LuaTable.h"
#include "scripting/items/ItemScriptHost.h"
#include "scripting/player/PlayerLuaConventions.h"
#include "scripting/player/PlayerScriptHost.h"

namespace QELMP::Server {

namespace {

// Script calls about key definitions and placed doors are answered here by turning Lua options
// into JSON for the host, and catalog entries or JSON door states back into Lua tables. The
// functions keep no state between calls: each takes the host, and the resource name where it needs
// one, from the family it was bound with. Registering gives the item and an empty reason, or nil
// and a reason; door changes give a boolean and a reason. Reads answer with nil, false or an empty
// list when there is nothing to return.
constexpr double kMaxOptionNumber = 1000000.0;

// The value must already be known to be a string: lua_tolstring gives null for most other types
// and converts a number in place. Passing the length keeps text with zero bytes whole.
std::string lua_string_at(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return std::string(text, length);
}

// Together with is_number_option this is the full set of accepted names. A new option has to be
// added to one of the two, or read_option refuses it as unknown.
bool is_text_option(const std::string& name) { return name == "name" || name == "model" || name == "description"; }
bool is_number_option(const std::string& name) { return name == "value" || name == "weight" || name == "maxStack"; }

// One option into the document; the reason of a refusal, else null. Keys are checked to be
// strings before they are read, so the walk's keys are never converted in place.
const char* read_option(lua_State* L, int key, int value, nlohmann::json& document) {
    if (lua_type(L, key) != LUA_TSTRING) return "key-option-name-required";
    const std::string name = lua_string_at(L, key);
    if (is_text_option(name)) {
        if (lua_type(L, value) != LUA_TSTRING) return "key-option-string-required";
        document[name] = lua_string_at(L, value);
        return nullptr;
    }
    if (!is_number_option(name)) return "unknown-key-option";
    if (lua_type(L, value) != LUA_TNUMBER) return "key-option-number-required";
    const double number = lua_tonumber(L, value);
    // The finite test is needed for NaN, which compares false with both bounds and would pass the
    // range test alone. Both 0 and kMaxOptionNumber itself are accepted.
    if (!std::isfinite(number) || number < 0.0 || number > kMaxOptionNumber) return "invalid-key-option-number";
    // Weight alone may have a fraction. For "value" and "maxStack" 2.5 is refused, since its floor
    // is 2, while 3.0 is accepted.
    if (name == "weight") {
        document[name] = number;
    } else if (number != std::floor(number)) {
        return "key-option-integer-required";
    } else {
        // The checks above leave a whole number from 0 to 1000000, so the cast is exact and the
        // document holds an integer such as 3 and not 3.0.
        document[name] = static_cast<std::uint64_t>(number);
    }
    return nullptr;
}

// Stops at the first refused option and returns its reason, a string literal that needs no
// freeing. The document may then hold the options read before it, so the caller must drop it. An
// empty table passes, which leaves any required option for the host to decide.
const char* read_options(const LuaTable& options, nlohmann::json& document) {
    const char* failure = nullptr;
    options.for_each([&](lua_State* L, int key, int value) {
        failure = read_option(L, key, value, document);
        return failure == nullptr;
    });
    return failure;
}

LuaTable definition_table(lua_State* L, const CustomKeys::Entry& entry) {
    LuaTable table = LuaTable::create(L, 0, 10);
    table.set("item", entry.item);
    table.set("id", entry.id);
    table.set("owner", entry.owner);
    table.set("name", entry.name);
    table.set("description", entry.description);
    table.set("model", entry.model);
    table.set("value", static_cast<std::int64_t>(entry.value));
    table.set("maxStack", static_cast<std::int64_t>(entry.max_stack));
    table.set("weight", static_cast<double>(entry.weight));
    // The revision goes out as text, unlike the other numeric fields, so a script has to compare
    // it as a string.
    table.set("revision", std::to_string(entry.revision));
    return table;
}

// The Lua form of a door state: booleans, strings and numbers member by member, nothing else.
LuaTable door_table(lua_State* L, const nlohmann::json& state) {
    LuaTable table = LuaTable::create(L, 0, static_cast<int>(state.size()));
    for (const auto& [name, value] : state.items()) {
        if (value.is_boolean()) {
            table.set(name, value.get<bool>());
        } else if (value.is_string()) {
            table.set(name, value.get<std::string>());
        } else if (value.is_number()) {
            // Integers take this path too and become doubles, which are exact only up to 2^53.
            table.set(name, value.get<double>());
        }
    }
    return table;
}

// An empty reason means success: the script gets true and "", otherwise false and the reason.
int key_operation_result(LuaCall& call, const std::string& reason) { return call.results(reason.empty(), reason); }

void add_world_door_functions(std::vector<LuaFamilyFunction<ItemScriptHost>>& rows) {
    rows.push_back({"getWorldDoors", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        // The empty id with player 0 asks for the resource's doors as an array,
                        // while the calls below pass an id and expect one object.
                        const nlohmann::json doors = host->get_world_door(resource, "", 0);
                        LuaTable list =
                            LuaTable::create(call.state(), doors.is_array() ? static_cast<int>(doors.size()) : 0);
                        // Any other answer from the host becomes an empty list, so a script can
                        // loop over the result without testing it.
                        if (!doors.is_array()) return call.results(list);
                        std::int64_t n = 0;
                        for (const nlohmann::json& door : doors) list.set(++n, door_table(call.state(), door));
                        return call.results(list);
                    }});
    rows.push_back({"getWorldDoor", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        const std::string id = call.text(1);
                        // An empty id must stop here, because the same host call with an empty id
                        // is how getWorldDoors asks for the whole list.
                        if (id.empty()) return call.results(LuaNil{});
                        const nlohmann::json door = host->get_world_door(resource, id, 0);
                        if (!door.is_object()) return call.results(LuaNil{});
                        return call.results(door_table(call.state(), door));
                    }});
    rows.push_back({"hasPlayerWorldDoorAccess", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        const std::optional<std::uint32_t> player = PlayerLua::player_id(call, 1);
                        const std::string id = call.text(2);
                        // The player must be connected before the host is asked about access. A
                        // bad player, an empty id and a disconnected player all give the same
                        // false.
                        if (!player || id.empty() || !family.host_of<PlayerScriptHost>().is_player_connected(*player))
                            return call.results(false);
                        // Unlike the two door reads above, this passes the player's id, so that
                        // the state can be read for that player.
                        const nlohmann::json door = host->get_world_door(resource, id, *player);
                        if (!door.is_object()) return call.results(false);
                        const auto access = door.find("hasKeyAccess");
                        // A missing or non-boolean member counts as no access. The type test has
                        // to come first, since get<bool> throws on another JSON type.
                        return call.results(access != door.end() && access->is_boolean() && access->get<bool>());
                    }});
    rows.push_back({"isPlayerKeyDefinitionReady", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::optional<std::uint32_t> player = PlayerLua::player_id(call, 1);
                        // A script cannot tell a missing or disconnected player from a definition
                        // that is not ready, as each gives false.
                        if (!player || !family.host_of<PlayerScriptHost>().is_player_connected(*player))
                            return call.results(false);
                        return call.results(host->is_player_key_definition_ready(*player, call.text(2)));
                    }});
    rows.push_back({"setWorldDoorKey", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        // The door id and key are passed on as given, and the reason the host
                        // returns alone decides the result. The other two door changes work the
                        // same way with an empty key.
                        return key_operation_result(call, host->apply_world_door_key_operation(resource, call.text(1),
                                                                                               "bind", call.text(2)));
                    }});
    rows.push_back({"setWorldDoorLocked", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        // One Lua function covers two host operations, chosen by the truth of the
                        // second argument.
                        const char* operation = call.truth(2) ? "lock" : "unlock";
                        return key_operation_result(call, host->apply_world_door_key_operation(resource, call.text(1),
                                                                                               operation, ""));
                    }});
    rows.push_back({"clearWorldDoorKey", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        return key_operation_result(call, host->apply_world_door_key_operation(resource, call.text(1),
                                                                                               "unbind", ""));
                    }});
}

}  // namespace

// The rows are collected first and bound in a single call at the end, so a new function must be
// added to them before bind_family_functions runs.
void install_custom_key_api(LuaFamilyRuntime& runtime) {
    std::vector<LuaFamilyFunction<ItemScriptHost>> rows;
    rows.push_back({"registerKeyDefinition", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const std::string& resource = family.manifest.name;
                        const std::string key = call.text(1);
                        const std::optional<LuaTable> options = call.table(2);
                        if (!options) return call.results(LuaNil{}, "key-options-table-required");
                        // Starts as an object so that an empty option table reaches the host as {}
                        // and not as a JSON null.
                        nlohmann::json document = nlohmann::json::object();
                        if (const char* failure = read_options(*options, document))
                            return call.results(LuaNil{}, failure);
                        // Both are filled in by the host: the item is returned on success and the
                        // reason on refusal.
                        std::string item, reason;
                        if (!host->register_key_definition(resource, key, document, item, reason)) {
                            return call.results(LuaNil{}, reason);
                        }
                        // The second result is an empty string on success, so a script can read it
                        // as text in either case.
                        return call.results(item, "");
                    }});
    rows.push_back({"getKeyDefinition", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        const CustomKeys::Catalog* catalog = host->custom_key_catalog();
                        const CustomKeys::Entry* entry =
                            catalog == nullptr ? nullptr : CustomKeys::find_entry(*catalog, call.text(1), false);
                        if (entry == nullptr) return call.results(LuaNil{});
                        return call.results(definition_table(call.state(), *entry));
                    }});
    rows.push_back({"getKeyDefinitions", [](LuaFamily<ItemScriptHost>& family, LuaCall& call) {
                        auto* host = &family.host;
                        // Only a string argument filters by owner; with another type or no
                        // argument the active definitions of all owners are listed. An empty
                        // string still filters, and matches only entries whose owner is empty.
                        const bool by_owner = call.type(1) == LUA_TSTRING;
                        const std::string owner = by_owner ? call.text(1) : std::string();
                        LuaTable list = LuaTable::create(call.state());
                        const CustomKeys::Catalog* catalog = host->custom_key_catalog();
                        if (catalog == nullptr) return call.results(list);
                        std::int64_t n = 0;
                        for (const auto& [item, entry] : catalog->entries) {
                            // The list holds item names only, which a script can pass to
                            // getKeyDefinition for the details. The index grows only for listed
                            // entries: with the first and third of three active, they get 1 and 2.
                            if (entry.active && (!by_owner || entry.owner == owner)) list.set(++n, item);
                        }
                        return call.results(list);
                    }});
    rows.push_back({"getKeyModels", [](LuaFamily<ItemScriptHost>&, LuaCall& call) {
                        LuaTable list = LuaTable::create(call.state(), 1);
                        // There is a single model, but it is returned in a list so that scripts
                        // loop over it as they do over the door prefabs.
                        list.set(1, CustomKeys::kKeyModel);
                        return call.results(list);
                    }});
    rows.push_back({"getWorldDoorPrefabs", [](LuaFamily<ItemScriptHost>&, LuaCall& call) {
                        const auto prefabs = door_prefab_names();
                        LuaTable list = LuaTable::create(call.state(), static_cast<int>(prefabs.size()));
                        std::int64_t n = 0;
                        for (const std::string_view prefab : prefabs) list.set(++n, std::string(prefab));
                        return call.results(list);
                    }});
    // Has to come before the binding below, which handles only the rows present at that point.
    add_world_door_functions(rows);
    bind_family_functions(runtime, rows);
}

}  // namespace QELMP::Server
