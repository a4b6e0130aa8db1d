/*
 * Reads Lua tables from C++ through a registry reference, so a LuaTable stays usable after the
 * table has left the stack. Access is raw throughout, and a script's __index or __len does not
 * run. The push helpers put the table and key on the stack and reduce them to the field's value,
 * while get and field_type hand a small reader to read.
 */
#include "scripting/binding/LuaTable.h"

namespace QELMP::Server {

LuaTable LuaTable::create(lua_State* L, int array_size, int record_size) {
    LuaRef ref;
    lua_guarded(L, [&] {
        lua_createtable(L, array_size, record_size);
        ref = LuaRef::from_stack(L, -1);
        lua_pop(L, 1);
    });
    return LuaTable(std::move(ref));
}

std::optional<LuaTable> LuaTable::from_stack(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TTABLE) return std::nullopt;
    return LuaTable(LuaRef::from_stack(L, index));
}

// An empty reference reports LUA_TNIL and so gives nullopt. Otherwise the new LuaTable gets its
// own registry reference to the same table.
std::optional<LuaTable> LuaTable::from_ref(const LuaRef& ref) {
    if (ref.type() != LUA_TTABLE) return std::nullopt;
    return LuaTable(ref);
}

void LuaTable::push_table_and_key(std::string_view key) const {
    ref_.push(L_);
    lua_pushlstring(L_, key.data(), key.size());
}

void LuaTable::push_table_and_key(std::int64_t index) const {
    ref_.push(L_);
    // Lua numbers here are doubles, so an index is exact only up to 2^53 in size.
    lua_pushnumber(L_, static_cast<lua_Number>(index));
}

void LuaTable::push_field(std::string_view key) const {
    push_table_and_key(key);
    lua_rawget(L_, -2);
    // Drops the table from under the value, so the helper adds exactly one stack slot, nil for an
    // absent field.
    lua_remove(L_, -2);
}

void LuaTable::push_field(std::int64_t index) const {
    push_table_and_key(index);
    lua_rawget(L_, -2);
    lua_remove(L_, -2);
}

LuaRef LuaTable::get(std::string_view key) const {
    return read(key, [](lua_State* L, int index) { return LuaRef::from_stack(L, index); });
}

LuaRef LuaTable::get(std::int64_t index) const {
    return read(index, [](lua_State* L, int i) { return LuaRef::from_stack(L, i); });
}

int LuaTable::field_type(std::string_view key) const {
    return read(key, [](lua_State* L, int index) { return lua_type(L, index); });
}

std::size_t LuaTable::length() const {
    ref_.push(L_);
    // For a table with holes this may be any index that is followed by nil, not a count of its
    // entries.
    const std::size_t n = lua_objlen(L_, -1);
    lua_pop(L_, 1);
    return n;
}

void LuaTable::for_each(const std::function<bool(lua_State*, int, int)>& visit) const {
    lua_guarded(L_, [&] {
        ref_.push(L_);
        const int table = lua_gettop(L_);
        lua_pushnil(L_);
        while (lua_next(L_, table) != 0) {
            // With the table at slot 3, visit gets the key at 4 and the value at 5. It must leave
            // both slots in place with nothing above them, and must not call lua_tolstring on a
            // numeric key, which would change the key lua_next continues from. Returning false
            // cuts the stack back to height 2.
            if (!visit(L_, table + 1, table + 2)) {
                lua_settop(L_, table - 1);
                return;
            }
            // Removes the value only; lua_next takes the key to find the next entry.
            lua_pop(L_, 1);
        }
        // lua_next has already popped the last key, so only the table is left.
        lua_pop(L_, 1);
    });
}

}  // namespace QELMP::Server
