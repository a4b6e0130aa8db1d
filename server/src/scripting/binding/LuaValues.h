#pragma once
// Conversions between Lua values on the stack and C++ values, one function per
// argument convention of the server's Lua API. No reader raises a Lua error or
// converts a value in place; every float-to-integer step checks that the
// number is finite and in range first.
#include <lua.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QELMP::Server {

class LuaRef;

// The number as a 64-bit integer when it is finite, whole and in
// [-2^63, 2^63). -0 gives 0.
std::optional<std::int64_t> integral_int64(double value);
// The number rounded to the nearest integer, halves away from zero, when it
// is finite and the result lies in [-2^63, 2^63).
std::optional<std::int64_t> rounded_int64(double value);
// The low 32 bits of a value, read as unsigned or as signed.
std::uint32_t low_u32(std::int64_t value);
std::int32_t low_i32(std::int64_t value);

// Text: a string as it is (zero bytes included), a number in Lua's own text
// form (14 significant digits), any other value as the empty text.
std::string read_lua_text(lua_State* L, int index);
// Number: a number as it is, a string that Lua reads as a number as that
// number, any other value as 0.
double read_lua_number(lua_State* L, int index);
// The number reader's value rounded (rounded_int64): not-a-number values read
// as 0 and so round to 0; NaN, infinities and out-of-range values give none.
std::optional<std::int64_t> read_lua_rounded(lua_State* L, int index);
// A rounded value in 1..4294967295 (player and NPC ids of most functions).
std::optional<std::uint32_t> read_lua_rounded_id(lua_State* L, int index);
// Integer: only a value of Lua type number that integral_int64 accepts; a
// string, a fraction or an out-of-range number gives none (the optional
// integer argument).
std::optional<std::int64_t> read_lua_integer(lua_State* L, int index);
// An integer in 1..4294967295, not rounded (the strict player id).
std::optional<std::uint32_t> read_lua_strict_id(lua_State* L, int index);
// Only a value of Lua type number; anything else gives none.
std::optional<double> read_lua_optional_number(lua_State* L, int index);
// Only a Lua boolean; anything else gives none.
std::optional<bool> read_lua_optional_boolean(lua_State* L, int index);
// Lua truth: nil and false are false, every other value true.
bool read_lua_truth(lua_State* L, int index);
// A function, or a table or full userdata whose metatable has a __call field
// (the metatable itself, whatever its __metatable field says).
bool is_lua_callable(lua_State* L, int index);

// Pushing C++ values. Integers become Lua numbers (doubles).
struct LuaNil {};
inline void push_lua(lua_State* L, LuaNil) { lua_pushnil(L); }
inline void push_lua(lua_State* L, bool value) { lua_pushboolean(L, value ? 1 : 0); }
inline void push_lua(lua_State* L, double value) { lua_pushnumber(L, value); }
inline void push_lua(lua_State* L, float value) { lua_pushnumber(L, value); }
inline void push_lua(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }
inline void push_lua(lua_State* L, const std::string& text) { lua_pushlstring(L, text.data(), text.size()); }
inline void push_lua(lua_State* L, const char* text) { lua_pushstring(L, text); }
void push_lua(lua_State* L, const LuaRef& value);
template <std::integral T>
requires(!std::same_as<T, bool>) void push_lua(lua_State* L, T value) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
}
// Other pointers would silently turn into booleans.
template <class T>
void push_lua(lua_State* L, const T* value) = delete;

}  // namespace QELMP::Server
