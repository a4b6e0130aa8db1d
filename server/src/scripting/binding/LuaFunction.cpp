/*
 * Runs C++ bodies as Lua functions. push_lua_function moves a body into a userdata and makes that
 * the upvalue of a closure over call_body; bind_lua_function stores the closure under global
 * names. On a call from a script, call_body wraps the stack in a LuaCall, runs the body and
 * returns its result count, or turns what was thrown into a Lua error. The LuaCall readers check
 * positions against the argument count taken on entry, because results pushed later would
 * otherwise be read as arguments. When Lua collects the userdata, collect_body destroys the body.
 */
#include "scripting/binding/LuaFunction.h"

#include <cstring>
#include <new>
#include <utility>

namespace QELMP::Server {

namespace {

// Registry name of the metatable of the userdata that holds a body.
constexpr const char* kBodyMetatable = "qelmp.function.body";

// Runs as __gc. It ends only the C++ object; the memory itself belongs to Lua, which frees it
// afterwards.
int collect_body(lua_State* L) {
    // Only the closures' own upvalues carry this metatable.
    static_cast<LuaFunctionBody*>(lua_touserdata(L, 1))->~LuaFunctionBody();
    return 0;
}

void push_body_metatable(lua_State* L) {
    // luaL_newmetatable pushes the metatable in either case but returns 0 when the name is already
    // registered, so the fields are filled in once per state.
    if (luaL_newmetatable(L, kBodyMetatable) != 0) {
        lua_pushcfunction(L, collect_body);
        lua_setfield(L, -2, "__gc");
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
    }
}

// Writes no terminator: the caller must keep the returned length. A text of 1500 bytes is cut to
// 1024, which is exactly the size of the buffer in call_body.
std::size_t copy_text(char* buffer, const char* text) {
    std::size_t length = std::strlen(text);
    if (length > kMaxNativeErrorText) length = kMaxNativeErrorText;
    std::memcpy(buffer, text, length);
    return length;
}

// The native side of every bound function. Whatever leaves the body is
// caught here; the Lua error is raised after the try block, when nothing
// with a destructor is alive in this frame.
int call_body(lua_State* L) {
    // A plain array rather than a std::string, because lua_error leaves this frame without
    // returning and the text must outlive the catch blocks.
    char message[kMaxNativeErrorText];
    std::size_t message_length = 0;
    int argument_position = 0;
    bool lua_error_pending = false;
    try {
        auto* body = static_cast<LuaFunctionBody*>(lua_touserdata(L, lua_upvalueindex(1)));
        LuaCall call(L);
        const int results = (*body)(call);
        // The top still counts the arguments, so this catches only a count larger than the whole
        // stack. The exception is caught below and reaches the script as an ordinary Lua error.
        if (results < 0 || results > lua_gettop(L)) throw std::logic_error("bound function miscounted its results");
        return results;
    } catch (const LuaArgumentError& error) {
        argument_position = error.position();
        message_length = copy_text(message, error.what());
    } catch (const std::exception& error) {
        message_length = copy_text(message, error.what());
    } catch (...) {
        // A Lua error raised by an API call in the body (out of memory, a
        // failing lua_call) keeps its value, which is on top of the stack.
        if (is_lua_error_in_flight()) lua_error_pending = true;
        else message_length = copy_text(message, kUnknownNativeExceptionText);
    }
    if (lua_error_pending) return lua_error(L);
    lua_pushlstring(L, message, message_length);
    // luaL_argerror adds the position and function name to the text. Position 0 marks every other
    // exception, whose text is raised as it is.
    if (argument_position > 0) return luaL_argerror(L, argument_position, lua_tostring(L, -1));
    return lua_error(L);
}

}  // namespace

int LuaCall::type(int position) const { return missing(position) ? LUA_TNONE : lua_type(L_, position); }

std::string LuaCall::text(int position) const {
    return missing(position) ? std::string() : read_lua_text(L_, position);
}

double LuaCall::number(int position) const { return missing(position) ? 0.0 : read_lua_number(L_, position); }

// A missing argument gives 0 here, not nullopt. So setTimer(f, 1000) reads its third argument as 0
// runs, which makes the timer repeat forever.
std::optional<std::int64_t> LuaCall::rounded(int position) const {
    return missing(position) ? std::optional<std::int64_t>(0) : read_lua_rounded(L_, position);
}

std::optional<std::uint32_t> LuaCall::rounded_id(int position) const {
    return missing(position) ? std::nullopt : read_lua_rounded_id(L_, position);
}

std::optional<std::int64_t> LuaCall::optional_integer(int position) const {
    return missing(position) ? std::nullopt : read_lua_integer(L_, position);
}

// Values beyond 32 bits wrap instead of failing: 4294967295 comes back as -1 and 4294967296 as 0.
std::optional<std::int32_t> LuaCall::optional_int32(int position) const {
    const auto value = optional_integer(position);
    if (!value) return std::nullopt;
    return low_i32(*value);
}

std::optional<std::uint32_t> LuaCall::strict_id(int position) const {
    return missing(position) ? std::nullopt : read_lua_strict_id(L_, position);
}

std::optional<double> LuaCall::optional_number(int position) const {
    return missing(position) ? std::nullopt : read_lua_optional_number(L_, position);
}

std::optional<bool> LuaCall::optional_boolean(int position) const {
    return missing(position) ? std::nullopt : read_lua_optional_boolean(L_, position);
}

bool LuaCall::truth(int position) const { return !missing(position) && read_lua_truth(L_, position); }

std::optional<LuaTable> LuaCall::table(int position) const {
    return missing(position) ? std::nullopt : LuaTable::from_stack(L_, position);
}

const void* LuaCall::identity(int position) const { return missing(position) ? nullptr : lua_topointer(L_, position); }

// lua_tonumber gives 0 for a table or other non-number, which would pass as a whole number, so the
// caller must have tested the type first. A missing argument raises the argument error, as does
// 2.5.
std::int64_t LuaCall::checked_integer(int position) const {
    const auto value = missing(position) ? std::nullopt : integral_int64(lua_tonumber(L_, position));
    if (!value) throw LuaArgumentError(position, "number has no integer representation");
    return *value;
}

LuaRef LuaCall::callable(int position) const {
    // The empty reference lets the body choose what an absent handler means; setTimer, for one,
    // then returns 0.
    if (is_nil_or_missing(position)) return {};
    if (!is_lua_callable(L_, position)) {
        throw LuaArgumentError(position, std::string("function expected, got ") + luaL_typename(L_, position));
    }
    return LuaRef::from_stack(L_, position);
}

LuaRef LuaCall::value(int position) const {
    if (!missing(position)) return LuaRef::from_stack(L_, position);
    // A missing argument yields a reference that holds nil, for which empty() is false, unlike a
    // default-made LuaRef.
    lua_pushnil(L_);
    try {
        LuaRef nil = LuaRef::from_stack(L_, -1);
        lua_pop(L_, 1);
        return nil;
    } catch (const std::exception&) {
        // A failed reference restores the stack only to its height with this nil on it, so the nil
        // is popped here before the exception goes on.
        lua_pop(L_, 1);
        throw;
    }
}

// A nil between or after other arguments keeps its place as an entry. For setTimer(f, 1000, 1,
// "a", nil) the count is 5, and values_from(4) returns two references, "a" and nil. A first beyond
// the count gives an empty vector.
std::vector<LuaRef> LuaCall::values_from(int first) const {
    std::vector<LuaRef> values;
    if (first < 1) first = 1;
    for (int position = first; position <= count_; ++position) values.push_back(LuaRef::from_stack(L_, position));
    return values;
}

void LuaCall::reserve(int slots) {
    if (!lua_checkstack(L_, slots)) throw std::runtime_error("too many results for the Lua stack");
}

void push_lua_function(lua_State* L, LuaFunctionBody body) {
    lua_guarded(L, [&] {
        void* storage = lua_newuserdata(L, sizeof(LuaFunctionBody));
        // Fetched before the body moves in, since this step can raise a memory error. Were the
        // body already in the userdata, it would have no __gc yet and would never be destroyed.
        push_body_metatable(L);
        // Moving a std::function cannot fail; the metatable is set only once
        // the userdata holds a body, so __gc never sees raw memory.
        new (storage) LuaFunctionBody(std::move(body));
        lua_setmetatable(L, -2);
        // Pops the userdata and keeps it as upvalue 1, where call_body looks for it. The closure
        // alone now keeps the body alive.
        lua_pushcclosure(L, call_body, 1);
    });
}

void bind_lua_function(lua_State* L, std::string_view name, LuaFunctionBody body) {
    // The braces select the initializer_list overload; passing the plain name would call this
    // function again without end.
    bind_lua_function(L, {name}, std::move(body));
}

void bind_lua_function(lua_State* L, std::initializer_list<std::string_view> names, LuaFunctionBody body) {
    lua_guarded(L, [&] {
        push_lua_function(L, std::move(body));
        for (std::string_view name : names) {
            lua_pushlstring(L, name.data(), name.size());
            // lua_rawset pops the key and the value, so each name gets its own pushed copy of the
            // same closure. The original stays for the next name and is popped after the loop.
            lua_pushvalue(L, -2);
            lua_rawset(L, LUA_GLOBALSINDEX);
        }
        lua_pop(L, 1);
    });
}

void alias_lua_global(lua_State* L, std::string_view existing, std::string_view alias) {
    lua_guarded(L, [&] {
        lua_pushlstring(L, alias.data(), alias.size());
        lua_pushlstring(L, existing.data(), existing.size());
        // Replaces the existing name with its value, leaving alias and value in the order
        // lua_rawset needs. An unset existing name gives nil, which clears the alias. The value is
        // copied once: rebinding the existing name later does not change the alias.
        lua_rawget(L, LUA_GLOBALSINDEX);
        lua_rawset(L, LUA_GLOBALSINDEX);
    });
}

}  // namespace QELMP::Server
