#pragma once
// Value types exposed to scripts as full userdata. Each type has a metatable
// stored in the registry under its name, with __eq and __tostring when the
// type gives them and a __metatable field, so getmetatable returns the type's
// name and scripts can neither read nor change the real metatable. No
// constructor is reachable from Lua: only the server makes such values.
#include <lua.hpp>

#include <cstddef>
#include <string>

namespace QELMP::Server {

// Describes one type. The value is copied into the userdata as raw bytes, so
// the type must be trivially copyable and trivially destructible. Instances
// must live as long as any state that registered them (make them static).
struct LuaUsertypeInfo {
    const char* name;
    std::size_t size;
    // Both values are of this type; null means no __eq.
    bool (*equal)(const void* left, const void* right);
    // The text of tostring(); null means no __tostring.
    std::string (*text)(const void* value);
};

// Creates the type's metatable once per state; later calls do nothing.
void register_lua_usertype(lua_State* L, const LuaUsertypeInfo& info);
// Pushes a new value of the type holding a copy of size bytes at value.
// Throws std::logic_error when the type is not registered in this state.
void push_lua_usertype(lua_State* L, const LuaUsertypeInfo& info, const void* value);
// The bytes of the value at index when it is a full userdata of this type,
// else null.
const void* lua_usertype_value(lua_State* L, int index, const LuaUsertypeInfo& info);

}  // namespace QELMP::Server
