/*
 * Turns Lua values into ScriptValues and back again. The copier's public calls hand stack values
 * to copy_at, which converts scalars itself and sends tables to copy_table, which in turn calls
 * copy_at for each key and value one level deeper. The byte and entry counts stay in the copier
 * between calls, so its limits cover everything it takes. push_copied_value walks the result in
 * the same recursive way and rebuilds it in the receiving state.
 */
#include "scripting/runtime/ScriptValueCopy.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <lua.hpp>

namespace QELMP::Server {

namespace {

// Whole numbers up to this magnitude are exact in a Lua number; they travel as integers.
constexpr double kMaxExactCopyInteger = 9007199254740992.0;
// Stack slots one table level needs while it is copied or pushed: key, value and a spare.
constexpr int kSlotsPerLevel = 4;

// Reached from copy_at's default branch, after the types that can cross are handled, so the
// default here stands for full and light userdata.
const char* refused_type_name(int type) {
    switch (type) {
        case LUA_TFUNCTION: return "function";
        case LUA_TTHREAD: return "coroutine";
        default: return "userdata";
    }
}

ScriptValue number_value(double number) {
    // 3.0 becomes the integer 3, while 2.5, NaN and the infinities stay doubles. The magnitude
    // test also keeps the cast inside the range of int64.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) <= kMaxExactCopyInteger) {
        return ScriptValue::from_integer(static_cast<std::int64_t>(number));
    }
    return ScriptValue::from_double(number);
}

}  // namespace

bool ValueCopier::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

bool ValueCopier::copy(int index, ScriptValue& out) {
    // A relative index is made absolute because copy_table pushes keys and values, which would
    // change what it points at: with five values on the stack, -2 becomes 4. Pseudo-indexes stay
    // as they are. copy_range does no such conversion, so it needs absolute indexes.
    if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L_) + index + 1;
    return copy_at(index, 0, out);
}

bool ValueCopier::copy_range(int first, int last, ScriptValueList& out, const char* what) {
    for (int index = first; index <= last; ++index) {
        ScriptValue value;
        if (!copy_at(index, 0, value)) {
            // The position is counted from `first`: with first = 3, a failure at index 4 is
            // reported as number 2. Values copied before it remain in `out`.
            error_ = std::string(what) + " " + std::to_string(index - first + 1) + ": " + error_;
            return false;
        }
        out.push_back(std::move(value));
    }
    return true;
}

bool ValueCopier::copy_at(int index, std::uint64_t depth, ScriptValue& out) {
    // Keys and scalars are measured too, not only tables: with a limit of 64, a value at depth 64
    // passes and one at depth 65 is refused.
    if (depth > limits_.max_depth) {
        return fail("tables nested deeper than " + std::to_string(limits_.max_depth) + " cannot be copied");
    }
    const int type = lua_type(L_, index);
    switch (type) {
        case LUA_TNONE:
        case LUA_TNIL: out = ScriptValue::nil(); return true;
        case LUA_TBOOLEAN: out = ScriptValue::from_bool(lua_toboolean(L_, index) != 0); return true;
        case LUA_TNUMBER: out = number_value(lua_tonumber(L_, index)); return true;
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* bytes = lua_tolstring(L_, index, &length);
            // Counted before the string is built, so one that breaks the limit costs no allocation
            // here.
            bytes_ += length;
            if (bytes_ > limits_.max_bytes) {
                return fail("more than " + std::to_string(limits_.max_bytes) + " bytes of strings cannot be copied");
            }
            out = ScriptValue::from_string(std::string(bytes, length));
            return true;
        }
        case LUA_TTABLE: return copy_table(index, depth, out);
        default:
            return fail(std::string("cannot copy a ") + refused_type_name(type) +
                        ": only nil, booleans, numbers, strings and tables cross between resources");
    }
}

bool ValueCopier::copy_table(int index, std::uint64_t depth, ScriptValue& out) {
    const void* identity = lua_topointer(L_, index);
    // The list holds just the path from the outermost table down to this one. A table inside
    // itself is refused, but one that two fields share is copied twice, as two separate tables.
    if (std::find(open_tables_.begin(), open_tables_.end(), identity) != open_tables_.end()) {
        return fail("cannot copy a table that contains itself");
    }
    if (!lua_checkstack(L_, kSlotsPerLevel)) return fail("the Lua stack cannot hold the table's nesting");
    open_tables_.push_back(identity);
    auto table = std::make_shared<ScriptTable>();
    bool copied = true;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
        const int value_index = lua_gettop(L_);
        const int key_index = value_index - 1;
        if (++entries_ > limits_.max_entries) {
            copied = fail("more than " + std::to_string(limits_.max_entries) + " table entries cannot be copied");
        }
        ScriptValue key;
        ScriptValue value;
        const int key_type = lua_type(L_, key_index);
        if (copied && key_type != LUA_TBOOLEAN && key_type != LUA_TNUMBER && key_type != LUA_TSTRING) {
            copied = fail("table keys must be booleans, numbers or strings to be copied");
        }
        copied = copied && copy_at(key_index, depth + 1, key) && copy_at(value_index, depth + 1, value);
        if (!copied) {
            // On failure both key and value go, which restores the stack height from before the
            // loop; on success the key stays, because lua_next needs it to find the next entry.
            lua_pop(L_, 2);
            break;
        }
        const std::int64_t* position = key.if_integer();
        // Counts the positive whole keys, gaps or not: keys 1, 2 and 50 give 3. push_copied_value
        // uses the count to size the new table.
        if (position != nullptr && *position >= 1) ++table->array_count;
        table->entries.emplace_back(std::move(key), std::move(value));
        lua_pop(L_, 1);
    }
    open_tables_.pop_back();
    if (!copied) return false;
    out = ScriptValue::from_table(std::move(table));
    return true;
}

void push_copied_value(lua_State* L, const ScriptValue& value) {
    switch (value.kind()) {
        case ScriptValueKind::Nil: lua_pushnil(L); return;
        case ScriptValueKind::Boolean: lua_pushboolean(L, value.as_boolean() ? 1 : 0); return;
        case ScriptValueKind::Integer: lua_pushnumber(L, static_cast<lua_Number>(value.as_integer())); return;
        case ScriptValueKind::Double: lua_pushnumber(L, value.as_double()); return;
        case ScriptValueKind::String: {
            const std::string& text = value.as_string();
            lua_pushlstring(L, text.data(), text.size());
            return;
        }
        case ScriptValueKind::Table: {
            const ScriptTable& table = value.as_table();
            if (!lua_checkstack(L, kSlotsPerLevel)) luaL_error(L, "stack overflow");
            // Five entries with an array_count of 3 leave 2 hash slots. The min keeps the unsigned
            // subtraction from wrapping should the count exceed the entries.
            const std::size_t hashed = table.entries.size() - std::min(table.entries.size(), table.array_count);
            lua_createtable(L, static_cast<int>(table.array_count), static_cast<int>(hashed));
            for (const auto& [key, entry] : table.entries) {
                push_copied_value(L, key);
                push_copied_value(L, entry);
                lua_rawset(L, -3);
            }
            return;
        }
    }
}

bool push_copied_values(lua_State* L, const ScriptValueList& values) {
    // Room for the whole list is reserved first, so a refusal comes before the first push.
    if (!lua_checkstack(L, static_cast<int>(values.size()) + 1)) return false;
    for (const ScriptValue& value : values) push_copied_value(L, value);
    return true;
}

}  // namespace QELMP::Server
