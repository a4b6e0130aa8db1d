#pragma once
// A Lua table held by registry reference. Reads and writes are raw: no
// metamethod of a script runs while the server builds or reads a table.
#include "scripting/binding/LuaState.h"
#include "scripting/binding/LuaValues.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace QELMP::Server {

class LuaTable {
public:
    // A new empty table, with room pre-sized for array and record entries.
    static LuaTable create(lua_State* L, int array_size = 0, int record_size = 0);
    // The table at index, or none when the value there is not a table.
    static std::optional<LuaTable> from_stack(lua_State* L, int index);
    // The value held by ref, when it is a table.
    static std::optional<LuaTable> from_ref(const LuaRef& ref);

    template <class V>
    void set(std::string_view key, const V& value) const {
        lua_guarded(L_, [&] {
            push_table_and_key(key);
            push_lua(L_, value);
            lua_rawset(L_, -3);
            lua_pop(L_, 1);
        });
    }
    template <class V>
    void set(std::int64_t index, const V& value) const {
        lua_guarded(L_, [&] {
            push_table_and_key(index);
            push_lua(L_, value);
            lua_rawset(L_, -3);
            lua_pop(L_, 1);
        });
    }

    // The field's value as a reference (an empty-valued nil reference when absent).
    LuaRef get(std::string_view key) const;
    LuaRef get(std::int64_t index) const;
    // Lua type of the field; LUA_TNIL when absent.
    int field_type(std::string_view key) const;
    // Pushes the field, calls read(L, -1) with one of the read_lua_* readers
    // (or any callable of that form), pops the field and returns the result.
    template <class Read>
    auto read(std::string_view key, Read&& reader) const {
        std::invoke_result_t<Read&, lua_State*, int> result{};
        lua_guarded(L_, [&] {
            push_field(key);
            result = reader(L_, -1);
            lua_pop(L_, 1);
        });
        return result;
    }
    template <class Read>
    auto read(std::int64_t index, Read&& reader) const {
        std::invoke_result_t<Read&, lua_State*, int> result{};
        lua_guarded(L_, [&] {
            push_field(index);
            result = reader(L_, -1);
            lua_pop(L_, 1);
        });
        return result;
    }

    // The length operator's border, without __len (lua_objlen).
    std::size_t length() const;
    // Calls visit(L, key_index, value_index) for every entry, in Lua's
    // traversal order (lua_next). visit must leave the stack as it found it
    // and must not add keys to the table; returning false stops the walk.
    void for_each(const std::function<bool(lua_State*, int, int)>& visit) const;

    void push(lua_State* L) const { ref_.push(L); }
    void push() const { ref_.push(L_); }
    const LuaRef& ref() const { return ref_; }
    lua_State* state() const { return L_; }

private:
    // Works on the state's main thread, which outlives any coroutine that
    // made the table.
    explicit LuaTable(LuaRef ref) : L_(ref.state()), ref_(std::move(ref)) {}
    void push_table_and_key(std::string_view key) const;
    void push_table_and_key(std::int64_t index) const;
    void push_field(std::string_view key) const;
    void push_field(std::int64_t index) const;

    lua_State* L_;
    LuaRef ref_;
};

inline void push_lua(lua_State* L, const LuaTable& table) { table.push(L); }

}  // namespace QELMP::Server
