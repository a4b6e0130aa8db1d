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
#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/LuaFamily.h"
#include "scripting/runtime/LuaFamilyInstallers.h"
#include "scripting/runtime/ScriptValueCopy.h"

namespace QELMP::Server {

namespace {

using Family = LuaFamily<CoreScriptHost>;

// Applied when an event is declared; the handler and trigger functions here do not test the
// length.
constexpr std::size_t kMaxEventNameBytes = 128;
constexpr std::uint32_t kMaxPlayerId = 4294967295u;

// The Lua value at index as an event argument; none for values events cannot carry.
std::optional<ScriptValue> to_script_value(lua_State* L, int index) {
    // A slot past the last argument counts as nil, the same as an explicit nil. Types without a
    // case, such as functions and userdata, fall to the default and give none; so does a table
    // that gets here.
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL: return ScriptValue::nil();
        case LUA_TBOOLEAN: return ScriptValue::from_bool(lua_toboolean(L, index) != 0);
        case LUA_TNUMBER: {
            const double number = lua_tonumber(L, index);
            // NaN and infinities are refused first. A whole number in the int64 range then travels
            // as an integer, so 3.0 becomes 3; 2.5 stays a double, and so does 1e300, which is
            // whole but too large.
            if (!std::isfinite(number)) return std::nullopt;
            if (const auto whole = integral_int64(number)) return ScriptValue::from_integer(*whole);
            return ScriptValue::from_double(number);
        }
        case LUA_TSTRING: {
            std::size_t length = 0;
            // The slot is known to hold a string, so lua_tolstring changes nothing in place, and
            // the explicit length keeps zero bytes inside the text.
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
    // Each argument adds one entry, nils included, so later values keep their positions. With
    // fewer than first arguments the loop does not run and the list is empty, which is a success
    // and not the none of a refused value.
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

// Returns false to the script for an empty or overlong name, or for a reserved name opened to
// clients; otherwise the answer is the runtime's.
int add_event(Family& family, LuaCall& call) {
    const std::string name = call.text(1);
    if (!valid_event_name(name)) return call.results(false);
    // Only the boolean true opens the event to clients; 1 or "true" leaves it closed. A reserved
    // name is refused just for the open form, so a script may still declare it for server use.
    const bool for_clients = call.type(2) == LUA_TBOOLEAN && call.truth(2);
    if (for_clients && is_reserved_event_name(name)) return call.results(false);
    return call.results(family.runtime.declare_event(name, for_clients));
}

// The handler is the third argument; the second is not read. The event need not be declared for
// this function to pass the handler on, and the reference is moved into the runtime, which holds
// it from then on.
int add_event_handler(Family& family, LuaCall& call) {
    const std::string name = call.text(1);
    LuaRef handler = call.callable(3);
    if (name.empty() || handler.empty()) return call.results(false);
    family.runtime.add_event_handler(name, std::move(handler));
    return call.results(true);
}

// Takes its arguments in the same positions as add_event_handler. The handler is matched by the
// runtime, whose answer goes back to the script.
int remove_event_handler(Family& family, LuaCall& call) {
    const LuaRef handler = call.callable(3);
    if (handler.empty()) return call.results(false);
    return call.results(family.runtime.remove_event_handler(call.text(1), handler));
}

// Event values start at the third argument, and the second is not read. The refused names are
// tested before anything is copied.
int trigger_event(Family& family, LuaCall& call) {
    const std::string name = call.text(1);
    // Shared data changes are the server's to announce: a script cannot fake one.
    if (is_reserved_event_name(name) || name == kPlayerDataChangeEvent) return call.results(false);
    ValueCopier tables(call.state());
    auto values = script_values_from(call, 3, &tables);
    if (!values) {
        // An empty copier error means that a value other than a table stopped the list, which
        // selects the general message; otherwise the copier's own reason is added.
        family.host.log_script_message(family.manifest.name, "error",
                                       tables.error().empty()
                                           ? "triggerEvent only supports nil, boolean, number and string values"
                                           : "triggerEvent cannot copy a table argument: " + tables.error());
        return call.results(false);
    }
    return call.results(family.host.trigger_event(family.manifest.name, name, *values));
}

// Checks the target, then the values, then hands over to the host. The name is the second
// argument, the third is not read, and event values start at the fourth.
int trigger_client_event(Family& family, LuaCall& call) {
    const std::string& resource = family.manifest.name;
    // Stays 0 when the target is nil, absent or a table. Player ids start at 1, so 0 cannot be
    // mistaken for one.
    std::uint32_t target = 0;
    const int target_type = call.type(1);
    if (target_type == LUA_TNUMBER) {
        const std::int64_t id = call.checked_integer(1);
        // Tested while still 64 bits wide: 4294967296 cut to 32 bits would be 0, and the event
        // would go out with no single player as its target.
        if (id < 1 || id > std::int64_t{kMaxPlayerId}) {
            family.host.log_script_message(resource, "error", "triggerClientEvent target player id is invalid");
            return call.results(false);
        }
        target = static_cast<std::uint32_t>(id);
    } else if (target_type != LUA_TTABLE && target_type > LUA_TNIL) {
        family.host.log_script_message(resource, "error", "triggerClientEvent target must be root, nil or a player id");
        return call.results(false);
    }
    const std::string name = call.text(2);
    // No copier is passed, so a table among the values makes the whole call fail, unlike in
    // trigger_event.
    auto values = script_values_from(call, 4);
    if (!values) {
        family.host.log_script_message(resource, "error",
                                       "triggerClientEvent only supports nil, boolean, number and string values");
        return call.results(false);
    }
    return call.results(family.host.trigger_client_event(resource, target, name, *values));
}

const LuaFamilyFunction<CoreScriptHost> kEventFunctions[] = {
    {"addEvent", add_event},
    {"addEventHandler", add_event_handler},
    {"removeEventHandler", remove_event_handler},
    {"triggerEvent", trigger_event},
    {"triggerClientEvent", trigger_client_event},
};

}  // namespace

void install_event_api(LuaFamilyRuntime& runtime) { bind_family_functions(runtime, kEventFunctions); }

}  // namespace QELMP::Server
