// The delivery of an event into a resource's handlers: the arguments, the event globals each
// handler sees ("source", "sourceResource", "eventOrigin" and "client") and one protected call
// per handler. Events are the server's hottest way into Lua. A host-side Lua API call costs
// about as much as several VM instructions, so the per-handler work is done by the dispatcher,
// a small Lua function loaded into each state before its scripts run: it saves the globals,
// sets them, calls the handler and puts them back, all inside the handler's protected call.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <lua.hpp>

#include "scripting/runtime/CoreScriptHost.h"
#include "scripting/runtime/ScriptRuntimeImpl.h"
#include "scripting/runtime/ScriptValueCopy.h"

namespace QELMP::Server {

namespace {

// Runs with the global table as its environment, never with a metatable on it (the host checks
// before each call), so its global reads and writes are raw. The handler is always a function. It runs no script code
// but the handler: `getmetatable` is the library's, taken before any script ran. Each handler gets new source tables,
// so nothing one handler does to them reaches another.
constexpr const char kDispatcherChunk[] = R"(
local getmetatable, G = getmetatable, _G
local origins = {"server", "resource", "client"}

return function(frame, handler, origin, name, player, ...)
  frame[1], frame[2], frame[3], frame[4] = source, sourceResource, eventOrigin, client
  if origin == 3 then
    source, sourceResource = {type = "player", id = player}, nil
  else
    name = name or "server"
    source, sourceResource = {type = "resource-root", name = name}, {type = "resource", name = name}
  end
  eventOrigin, client = origins[origin], player
  handler(...)
  if getmetatable(G) == nil then
    source, sourceResource, eventOrigin, client = frame[1], frame[2], frame[3], frame[4]
  end
end
)";

// The dispatcher's origin argument.
constexpr lua_Number kServerOrigin = 1;
constexpr lua_Number kResourceOrigin = 2;
constexpr lua_Number kClientOrigin = 3;

constexpr int kEventGlobals = 4;
constexpr const char* kEventGlobalNames[kEventGlobals] = {"source", "sourceResource", "eventOrigin", "client"};

// The call block of a delivery: the dispatcher and its arguments in call order (the frame, the
// handler slot, the origin, the source text, the event client, then the event's arguments). The
// last handler is called on the block itself, so its call copies nothing; each earlier one on a
// copy with its own handler in the slot.
constexpr int kBlockHandler = 2;
constexpr int kBlockHead = 6;
// Stack room a delivery needs besides its handlers and two copies of its arguments.
constexpr int kDeliverySlots = 2 * kBlockHead + 2 * kEventGlobals + 4;

// Integers beyond 2^53 in magnitude have no exact Lua number: such an argument list is not
// delivered at all rather than delivered altered.
constexpr std::int64_t kMaxExactLuaInteger = std::int64_t{1} << 53;

// Pushes the values in order; false (some of them pushed) when one cannot be a Lua value.
bool push_script_values(lua_State* L, const ScriptValueList& values) {
    if (!lua_checkstack(L, static_cast<int>(values.size()) + 1)) {
        throw std::runtime_error("too many arguments for the Lua stack");
    }
    for (const ScriptValue& value : values) {
        switch (value.kind()) {
            case ScriptValueKind::Nil: lua_pushnil(L); break;
            case ScriptValueKind::Boolean: lua_pushboolean(L, value.as_boolean() ? 1 : 0); break;
            case ScriptValueKind::Integer: {
                const std::int64_t number = value.as_integer();
                if (number > kMaxExactLuaInteger || number < -kMaxExactLuaInteger) return false;
                lua_pushnumber(L, static_cast<lua_Number>(number));
                break;
            }
            case ScriptValueKind::Double: lua_pushnumber(L, value.as_double()); break;
            case ScriptValueKind::String: {
                const std::string& text = value.as_string();
                lua_pushlstring(L, text.data(), text.size());
                break;
            }
            case ScriptValueKind::Table: push_copied_value(L, value); break;
        }
    }
    return true;
}

bool global_table_has_metatable(lua_State* L) {
    if (lua_getmetatable(L, LUA_GLOBALSINDEX) == 0) return false;
    lua_pop(L, 1);
    return true;
}

// Sets the event globals, raw, from the four values at index `values` on (the frame's slots
// 1 to 4 when `values` is a frame table's index and from_frame is set).
void set_event_globals(lua_State* L, int values, bool from_frame) {
    for (int global = 0; global < kEventGlobals; ++global) {
        lua_pushstring(L, kEventGlobalNames[global]);
        if (from_frame) lua_rawgeti(L, values, global + 1);
        else lua_pushvalue(L, values + global);
        lua_rawset(L, LUA_GLOBALSINDEX);
    }
}

// Counts one running delivery for its whole length, exceptions included.
class DeliveryDepth {
public:
    explicit DeliveryDepth(std::uint32_t& depth) : depth_(depth) { ++depth_; }
    ~DeliveryDepth() { --depth_; }
    DeliveryDepth(const DeliveryDepth&) = delete;
    DeliveryDepth& operator=(const DeliveryDepth&) = delete;

private:
    std::uint32_t& depth_;
};

// Pushes the frame table of the delivery at depth (1 for the outermost), made when first needed.
void push_frame(lua_State* L, EventDispatchCache& cache, std::uint32_t depth) {
    if (cache.frames.size() < depth) cache.frames.resize(depth);
    LuaRef& frame = cache.frames[depth - 1];
    if (frame.empty()) {
        lua_createtable(L, kEventGlobals, 0);
        frame = LuaRef::from_stack(L, -1);
        return;
    }
    frame.push(L);
}

// Pushes the head of a delivery's call block: the dispatcher, the delivery's frame, the last
// handler, the origin, the source text ("server" is the dispatcher's default) and the event client.
void push_call_block_head(lua_State* L, EventDispatchCache& cache, const LuaRef& last_handler,
                          const std::string& source, bool from_client, std::uint32_t client) {
    if (cache.dispatcher.empty()) {
        lua_pushnil(L);
        lua_pushnil(L);
    } else {
        cache.dispatcher.push(L);
        push_frame(L, cache, cache.depth);
    }
    last_handler.push(L);
    const bool from_server = !from_client && source == "server";
    lua_pushnumber(L, from_client ? kClientOrigin : from_server ? kServerOrigin : kResourceOrigin);
    if (from_client || from_server) lua_pushnil(L);
    else lua_pushlstring(L, source.data(), source.size());
    if (client != 0) lua_pushnumber(L, static_cast<lua_Number>(client));
    else lua_pushnil(L);
}

// The event globals for one handler called from the host: new source tables as the event
// makes them, set raw.
void set_globals_for_host_call(lua_State* L, const EventCall& call, std::uint32_t client) {
    const int values = lua_gettop(L) + 1;
    lua_createtable(L, 0, 2);
    if (call.from_client) {
        lua_pushstring(L, "player");
        lua_setfield(L, -2, "type");
        lua_pushnumber(L, static_cast<lua_Number>(client));
        lua_setfield(L, -2, "id");
        lua_pushnil(L);
        lua_pushstring(L, "client");
    } else {
        lua_pushstring(L, "resource-root");
        lua_setfield(L, -2, "type");
        lua_pushlstring(L, call.source.data(), call.source.size());
        lua_setfield(L, -2, "name");
        lua_createtable(L, 0, 2);
        lua_pushstring(L, "resource");
        lua_setfield(L, -2, "type");
        lua_pushlstring(L, call.source.data(), call.source.size());
        lua_setfield(L, -2, "name");
        lua_pushstring(L, call.source == "server" ? "server" : "resource");
    }
    if (client != 0) lua_pushnumber(L, static_cast<lua_Number>(client));
    else lua_pushnil(L);
    set_event_globals(L, values, false);
    lua_settop(L, values - 1);
}

// The handlers of the named event, called in one guarded call with the arguments that push
// leaves on the stack (none called when it returns false); whether any handler succeeded.
template <class PushArguments>
bool run_named_event(ScriptRuntime::Impl& runtime, const std::string& name, int argument_count,
                     const std::string& source, bool from_client, PushArguments&& push) {
    const auto entry = runtime.event_handlers.find(name);
    if (entry == runtime.event_handlers.end() || entry->second.empty()) return false;
    if (runtime.figures) Metrics::bump_single(runtime.figures->events);
    const CallName call_name("event ", name);
    return runtime.guarded(call_name, [&] {
        lua_State* L = runtime.lua;
        const int top = lua_gettop(L);
        const std::vector<EventHandler>& handlers = entry->second;
        const int count = static_cast<int>(handlers.size());
        if (!lua_checkstack(L, count + 2 * argument_count + kDeliverySlots)) {
            throw std::runtime_error("too many event handlers for the Lua stack");
        }
        DeliveryDepth depth(runtime.event_cache.depth);
        // The handlers as they are now, held by the stack: handlers added or removed by these
        // handlers take effect from the next event on. `handlers` is not read past this point.
        for (int index = 0; index < count - 1; ++index) handlers[index].handler.push(L);
        const int block = top + count;
        push_call_block_head(L, runtime.event_cache, handlers.back().handler, source, from_client,
                             runtime.host.get_event_client());
        const EventCall call{call_name, top + 1, count, block, argument_count, source, from_client};
        const bool handled = push() && runtime.run_event_handlers(call);
        lua_settop(L, top);
        return handled;
    });
}

}  // namespace

bool ScriptRuntime::Impl::declare_event(const std::string& name, bool for_clients) {
    const bool added = declared_events.count(name) == 0;
    if (added) {
        hold_host_memory(host_name_bytes(name.size()));
        declared_events.insert(name);
    }
    if (for_clients && client_events.count(name) == 0) {
        hold_host_memory(host_name_bytes(name.size()));
        client_events.insert(name);
    }
    return added;
}

void ScriptRuntime::Impl::add_event_handler(const std::string& name, LuaRef handler) {
    const void* identity = handler.pointer();
    auto entry = event_handlers.find(name);
    if (entry == event_handlers.end()) {
        hold_host_memory(host_name_bytes(name.size()));
        entry = event_handlers.emplace(name, std::vector<EventHandler>{}).first;
    }
    hold_host_memory(kHostHandlerBytes);
    entry->second.push_back(EventHandler{std::move(handler), identity});
}

bool ScriptRuntime::Impl::remove_event_handler(const std::string& name, const LuaRef& handler) {
    const auto entry = event_handlers.find(name);
    if (entry == event_handlers.end()) return false;
    std::vector<EventHandler>& list = entry->second;
    const std::size_t before = list.size();
    const void* identity = handler.pointer();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [identity](const EventHandler& h) { return h.identity == identity; }),
               list.end());
    release_host_memory((before - list.size()) * kHostHandlerBytes);
    return list.size() < before;
}

void ScriptRuntime::Impl::prepare_event_dispatch() {
    lua_guarded(lua, [&] {
        if (luaL_loadbuffer(lua, kDispatcherChunk, sizeof kDispatcherChunk - 1, "=event dispatcher") != 0 ||
            lua_pcall(lua, 0, 1, 0) != 0) {
            throw LuaError(lua_isstring(lua, -1) ? lua_tostring(lua, -1) : "event dispatcher failed");
        }
        event_cache.dispatcher = LuaRef::from_stack(lua, -1);
        lua_pop(lua, 1);
    });
}

bool ScriptRuntime::Impl::dispatch_event(const std::string& name, const ScriptValueList& arguments,
                                         const std::string& source) {
    return running && dispatch_values(name, arguments, source, false);
}

bool ScriptRuntime::Impl::dispatch_client_event(const std::string& name, const ScriptValueList& arguments) {
    if (!running) return false;
    if (host.get_event_client() == 0 || client_events.count(name) == 0) return false;
    return dispatch_values(name, arguments, "", true);
}

bool ScriptRuntime::Impl::dispatch_values(const std::string& name, const ScriptValueList& arguments,
                                          const std::string& source, bool from_client) {
    return run_named_event(*this, name, static_cast<int>(arguments.size()), source, from_client,
                           [&] { return push_script_values(lua, arguments); });
}

bool ScriptRuntime::Impl::call_event_handlers(const std::string& name, const std::vector<LuaRef>& arguments,
                                              const std::string& source, bool from_client) {
    if (!running) return false;
    return run_named_event(*this, name, static_cast<int>(arguments.size()), source, from_client, [&] {
        if (!lua_checkstack(lua, static_cast<int>(arguments.size()) + 1)) {
            throw std::runtime_error("too many arguments for the Lua stack");
        }
        for (const LuaRef& argument : arguments) argument.push(lua);
        return true;
    });
}

int EventCall::handler(int index) const { return index == count - 1 ? block + kBlockHandler : first + index; }

int EventCall::arguments() const { return block + kBlockHead; }

bool ScriptRuntime::Impl::run_event_handlers(const EventCall& call) {
    lua_State* L = lua;
    const bool through_dispatcher = !event_cache.dispatcher.empty();
    bool any_succeeded = false;
    // Only a handler can give the global table a metatable: what the check after one call found
    // holds for the next.
    bool global_metatable = global_table_has_metatable(L);
    for (int index = 0; index < call.count && running; ++index) {
        const int handler = call.handler(index);
        bool succeeded = false;
        // A callable table or userdata is called from the host, so that a failure to call it
        // reads as before and not as the dispatcher's own error.
        if (!through_dispatcher || global_metatable || lua_type(L, handler) != LUA_TFUNCTION) {
            succeeded = run_handler_from_host(call, handler);
            global_metatable = global_table_has_metatable(L);
        } else {
            succeeded = guarded(call.name, [&] {
                const int size = kBlockHead + call.argument_count;
                if (index < call.count - 1) {
                    for (int slot = 0; slot < size; ++slot) {
                        lua_pushvalue(L, slot == kBlockHandler ? handler : call.block + slot);
                    }
                }
                return call_on_stack(size - 1, call.name);
            });
            // A failed handler left the globals as they were when it stopped, and one that gave
            // the global table a metatable left them for the host to put back raw.
            global_metatable = global_table_has_metatable(L);
            if (!succeeded || global_metatable) put_back_event_globals();
        }
        if (succeeded) any_succeeded = true;
    }
    return any_succeeded;
}

void ScriptRuntime::Impl::put_back_event_globals() noexcept {
    try {
        lua_guarded(lua, [&] {
            push_frame(lua, event_cache, event_cache.depth);
            set_event_globals(lua, lua_gettop(lua), true);
            lua_pop(lua, 1);
        });
    } catch (...) {
        // Putting back keys the global table has does not allocate.
    }
}

bool ScriptRuntime::Impl::run_handler_from_host(const EventCall& call, int handler) {
    lua_State* L = lua;
    return guarded(call.name, [&] {
        const int saved = lua_gettop(L) + 1;
        for (const char* name : kEventGlobalNames) {
            lua_pushstring(L, name);
            lua_rawget(L, LUA_GLOBALSINDEX);
        }
        try {
            set_globals_for_host_call(L, call, host.get_event_client());
            lua_pushvalue(L, handler);
            for (int argument = 0; argument < call.argument_count; ++argument) {
                lua_pushvalue(L, call.arguments() + argument);
            }
            const bool called = call_on_stack(call.argument_count, call.name);
            set_event_globals(L, saved, false);
            lua_settop(L, saved - 1);
            return called;
        } catch (...) {
            try {
                set_event_globals(L, saved, false);
            } catch (...) {
                // Putting back keys the global table has does not allocate.
            }
            throw;
        }
    });
}

}  // namespace QELMP::Server
