// The script events of one resource: addEvent, addEventHandler, removeEventHandler, triggerEvent
// and triggerClientEvent. The delivery into the handlers is in EventDispatch.cpp.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <lua.hpp>

#include "resources/PlayerDataStore.h"
#include "resources/ReservedEventNames.h"
#include "scripting/binding/LuaBinding.h"
#include "scripting/runtime/ScriptHost.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "scripting/runtime/ScriptValueCopy.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxEventNameBytes = 128;
constexpr std::uint32_t kMaxPlayerId = 4294967295u;

// The Lua value at index as an event argument; none for values events cannot carry.
std::optional<ScriptValue> to_script_value(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL: return ScriptValue::nil();
        case LUA_TBOOLEAN: return ScriptValue::from_bool(lua_toboolean(L, index) != 0);
        case LUA_TNUMBER: {
            const double number = lua_tonumber(L, index);
            if (!std::isfinite(number)) return std::nullopt;
            if (const auto whole = integral_int64(number)) return ScriptValue::from_integer(*whole);
            return ScriptValue::from_double(number);
        }
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* bytes = lua_tolstring(L, index, &length);
            return ScriptValue::from_string(std::string(bytes, length));
        }
        default: return std::nullopt;
    }
}

// The values from position first on; none at the first value events cannot carry. With a
// copier, tables are carried as copies (events between resources); a table it refuses leaves
// its reason in the copier.
std::optional<ScriptValueList> script_values_from(const LuaCall& call, int first, ValueCopier* tables = nullptr) {
    ScriptValueList values;
    for (int position = first; position <= call.count(); ++position) {
        if (tables != nullptr && call.type(position) == LUA_TTABLE) {
            ScriptValue table;
            if (!tables->copy(position, table)) return std::nullopt;
            values.push_back(std::move(table));
            continue;
        }
        auto value = to_script_value(call.state(), position);
        if (!value) return std::nullopt;
        values.push_back(std::move(*value));
    }
    return values;
}

bool valid_event_name(const std::string& name) { return !name.empty() && name.size() <= kMaxEventNameBytes; }

}  // namespace

void ScriptRuntime::Impl::install_event_api() {
    bind_lua_function(lua, "addEvent", [this](LuaCall& call) {
        const std::string name = call.text(1);
        if (!valid_event_name(name)) return call.results(false);
        const bool for_clients = call.type(2) == LUA_TBOOLEAN && call.truth(2);
        if (for_clients && is_reserved_event_name(name)) return call.results(false);
        const bool added = declared_events.count(name) == 0;
        if (added) {
            hold_host_memory(host_name_bytes(name.size()));
            declared_events.insert(name);
        }
        if (for_clients && client_events.count(name) == 0) {
            hold_host_memory(host_name_bytes(name.size()));
            client_events.insert(name);
        }
        return call.results(added);
    });
    bind_lua_function(lua, "addEventHandler", [this](LuaCall& call) {
        const std::string name = call.text(1);
        LuaRef handler = call.callable(3);
        if (name.empty() || handler.empty()) return call.results(false);
        const void* identity = handler.pointer();
        auto entry = event_handlers.find(name);
        if (entry == event_handlers.end()) {
            hold_host_memory(host_name_bytes(name.size()));
            entry = event_handlers.emplace(name, std::vector<EventHandler>{}).first;
        }
        hold_host_memory(kHostHandlerBytes);
        entry->second.push_back(EventHandler{std::move(handler), identity});
        return call.results(true);
    });
    bind_lua_function(lua, "removeEventHandler", [this](LuaCall& call) {
        const std::string name = call.text(1);
        const LuaRef handler = call.callable(3);
        const auto entry = event_handlers.find(name);
        if (entry == event_handlers.end() || handler.empty()) return call.results(false);
        std::vector<EventHandler>& list = entry->second;
        const std::size_t before = list.size();
        const void* identity = handler.pointer();
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [identity](const EventHandler& h) { return h.identity == identity; }),
                   list.end());
        release_host_memory((before - list.size()) * kHostHandlerBytes);
        return call.results(list.size() < before);
    });
    bind_lua_function(lua, "triggerEvent", [this](LuaCall& call) {
        const std::string name = call.text(1);
        // Shared data changes are the server's to announce: a script cannot fake one.
        if (is_reserved_event_name(name) || name == kPlayerDataChangeEvent) return call.results(false);
        ValueCopier tables(call.state());
        auto values = script_values_from(call, 3, &tables);
        if (!values) {
            host.log_script_message(manifest.name, "error",
                                    tables.error().empty()
                                        ? "triggerEvent only supports nil, boolean, number and string values"
                                        : "triggerEvent cannot copy a table argument: " + tables.error());
            return call.results(false);
        }
        return call.results(host.trigger_event(manifest.name, name, *values));
    });
    bind_lua_function(lua, "triggerClientEvent", [this](LuaCall& call) {
        std::uint32_t target = 0;
        const int target_type = call.type(1);
        if (target_type == LUA_TNUMBER) {
            const std::int64_t id = call.checked_integer(1);
            if (id < 1 || id > std::int64_t{kMaxPlayerId}) {
                host.log_script_message(manifest.name, "error", "triggerClientEvent target player id is invalid");
                return call.results(false);
            }
            target = static_cast<std::uint32_t>(id);
        } else if (target_type != LUA_TTABLE && target_type > LUA_TNIL) {
            host.log_script_message(manifest.name, "error",
                                    "triggerClientEvent target must be root, nil or a player id");
            return call.results(false);
        }
        const std::string name = call.text(2);
        auto values = script_values_from(call, 4);
        if (!values) {
            host.log_script_message(manifest.name, "error",
                                    "triggerClientEvent only supports nil, boolean, number and string values");
            return call.results(false);
        }
        return call.results(host.trigger_client_event(manifest.name, target, name, *values));
    });
}

}  // namespace QELMP::Server
