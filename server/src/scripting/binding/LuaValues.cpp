/*
 * Turns Lua stack slots into C++ values in layers. The readers test the slot's Lua type and answer
 * a mismatch with an empty or zero result. Integer readers then pass the double through one of two
 * shared steps, exact or rounding, and the id readers narrow that result to 32 bits. Whatever a
 * reader pushes it pops again, so the stack ends at the height it had.
 */
#include "scripting/binding/LuaValues.h"

#include "scripting/binding/LuaState.h"

#include <cmath>

namespace QELMP::Server {

namespace {

// 2^63 as a double: the first value past the int64 range. -2^63 is the last
// value inside it.
constexpr double kTwoPow63 = 9223372036854775808.0;

// The upper bound is exclusive because 2^63 - 1 has no double of its own: it becomes 2^63, and
// casting that to int64 is undefined.
bool in_int64_range(double whole) { return whole >= -kTwoPow63 && whole < kTwoPow63; }

// The range is tested before narrowing, so 4294967296 gives none instead of wrapping to 0.
std::optional<std::uint32_t> as_id32(std::optional<std::int64_t> value) {
    if (!value || *value < 1 || *value > 4294967295LL) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::optional<std::int64_t> integral_int64(double value) {
    if (!std::isfinite(value) || std::floor(value) != value || !in_int64_range(value)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The range is tested on the rounded value, the one that is cast. 2.5 gives 3, -2.5 gives -3 and
// 0.4 gives 0.
std::optional<std::int64_t> rounded_int64(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double whole = std::round(value);
    if (!in_int64_range(whole)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::uint32_t low_u32(std::int64_t value) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)); }

std::int32_t low_i32(std::int64_t value) { return static_cast<std::int32_t>(low_u32(value)); }

std::string read_lua_text(lua_State* L, int index) {
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return {};
    // Convert a copy: lua_tolstring turns a number into a string in place.
    lua_pushvalue(L, index);
    std::size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    std::string result;
    try {
        // The text belongs to the copy on the stack, so it is taken before the pop; a failed
        // allocation still pops the copy.
        result.assign(text, length);
    } catch (const std::exception&) {
        lua_pop(L, 1);
        throw;
    }
    lua_pop(L, 1);
    return result;
}

double read_lua_number(lua_State* L, int index) {
    const int type = lua_type(L, index);
    // lua_tonumber reads numeric strings without changing the stack slot.
    return type == LUA_TNUMBER || type == LUA_TSTRING ? lua_tonumber(L, index) : 0.0;
}

std::optional<std::int64_t> read_lua_rounded(lua_State* L, int index) {
    return rounded_int64(read_lua_number(L, index));
}

// Rounding comes before the range test: 0.5 becomes 1 and passes, while 0.4 and nil become 0 and
// give none.
std::optional<std::uint32_t> read_lua_rounded_id(lua_State* L, int index) {
    return as_id32(read_lua_rounded(L, index));
}

std::optional<std::int64_t> read_lua_integer(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    return integral_int64(lua_tonumber(L, index));
}

std::optional<std::uint32_t> read_lua_strict_id(lua_State* L, int index) { return as_id32(read_lua_integer(L, index)); }

std::optional<double> read_lua_optional_number(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    return lua_tonumber(L, index);
}

std::optional<bool> read_lua_optional_boolean(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TBOOLEAN) return std::nullopt;
    return lua_toboolean(L, index) != 0;
}

bool read_lua_truth(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }

bool is_lua_callable(lua_State* L, int index) {
    const int type = lua_type(L, index);
    if (type == LUA_TFUNCTION) return true;
    if (type != LUA_TTABLE && type != LUA_TUSERDATA) return false;
    // Without a metatable nothing was pushed, so this return needs no pop.
    if (lua_getmetatable(L, index) == 0) return false;
    lua_pushliteral(L, "__call");
    lua_rawget(L, -2);
    const bool callable = !lua_isnil(L, -1);
    lua_pop(L, 2);
    return callable;
}

void push_lua(lua_State* L, const LuaRef& value) { value.push(L); }

}  // namespace QELMP::Server
