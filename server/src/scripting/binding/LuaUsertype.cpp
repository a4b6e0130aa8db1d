#include "scripting/binding/LuaUsertype.h"

#include "scripting/binding/LuaFunction.h"

#include <cstring>
#include <stdexcept>

namespace QELMP::Server {

namespace {

// The metatable's own mark of its type: the description's address under this integer key, which
// no metamethod look-up uses and no script can reach (getmetatable gives the name). Reading
// it costs one raw read of the metatable instead of a look-up in the registry.
constexpr int kTypeTag = 1;

void add_metamethods(lua_State* L, const LuaUsertypeInfo& info) {
    const LuaUsertypeInfo* type = &info;
    lua_pushstring(L, info.name);
    lua_setfield(L, -2, "__metatable");
    if (info.equal != nullptr) {
        push_lua_function(L, [type](LuaCall& call) {
            const void* left = lua_usertype_value(call.state(), 1, *type);
            const void* right = lua_usertype_value(call.state(), 2, *type);
            return call.results(left != nullptr && right != nullptr && type->equal(left, right));
        });
        lua_setfield(L, -2, "__eq");
    }
    if (info.text != nullptr) {
        push_lua_function(L, [type](LuaCall& call) {
            const void* value = lua_usertype_value(call.state(), 1, *type);
            if (value == nullptr) throw LuaArgumentError(1, std::string(type->name) + " expected");
            return call.results(type->text(value));
        });
        lua_setfield(L, -2, "__tostring");
    }
}

// The metatable is also kept in the registry under the address of the type's description, so
// that making and reading values (a statement handle for every dbQuery and every callback)
// finds it without hashing the type's name.
void push_metatable(lua_State* L, const LuaUsertypeInfo& info) {
    lua_pushlightuserdata(L, const_cast<LuaUsertypeInfo*>(&info));
    lua_rawget(L, LUA_REGISTRYINDEX);
}

}  // namespace

void register_lua_usertype(lua_State* L, const LuaUsertypeInfo& info) {
    lua_guarded(L, [&] {
        if (luaL_newmetatable(L, info.name) != 0) {
            add_metamethods(L, info);
            lua_pushlightuserdata(L, const_cast<LuaUsertypeInfo*>(&info));
            lua_pushvalue(L, -1);
            lua_rawseti(L, -3, kTypeTag);
            lua_pushvalue(L, -2);
            lua_rawset(L, LUA_REGISTRYINDEX);
        }
        lua_pop(L, 1);
    });
}

void push_lua_usertype(lua_State* L, const LuaUsertypeInfo& info, const void* value) {
    lua_guarded(L, [&] {
        void* storage = lua_newuserdata(L, info.size);
        std::memcpy(storage, value, info.size);
        push_metatable(L, info);
        if (!lua_istable(L, -1)) throw std::logic_error(std::string("Lua usertype not registered: ") + info.name);
        lua_setmetatable(L, -2);
    });
}

// Only raw reads, which cannot fail: no guard is needed. Only push_lua_usertype gives a userdata
// a metatable with this type's mark; the size is compared all the same (one raw read), so that a
// metatable that ever reached a script through a gap in the sandbox still could not make native
// code read past a smaller userdata. The stack is back as it was before the value is read, so a
// relative index still holds.
const void* lua_usertype_value(lua_State* L, int index, const LuaUsertypeInfo& info) {
    if (lua_type(L, index) != LUA_TUSERDATA || lua_getmetatable(L, index) == 0) return nullptr;
    lua_rawgeti(L, -1, kTypeTag);
    const bool same = lua_touserdata(L, -1) == &info;
    lua_pop(L, 2);
    return same && lua_objlen(L, index) == info.size ? lua_touserdata(L, index) : nullptr;
}

}  // namespace QELMP::Server
