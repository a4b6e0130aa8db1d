#pragma once
// C++ callables bound as Lua functions. A body receives a LuaCall, reads its
// arguments through it, pushes its results and returns their number. Every
// C++ exception leaving a body becomes a Lua error with its text inside the
// native trampoline; none crosses a Lua frame.
#include "scripting/binding/LuaState.h"
#include "scripting/binding/LuaTable.h"
#include "scripting/binding/LuaValues.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::Server {

// Thrown by a body to raise Lua's standard argument error,
// "bad argument #<position> to '<function>' (<message>)".
class LuaArgumentError : public std::runtime_error {
public:
    LuaArgumentError(int position, const std::string& message) : std::runtime_error(message), position_(position) {}
    int position() const { return position_; }

private:
    int position_;
};

// Text of the Lua error raised for a C++ exception that is not a std::exception.
inline constexpr const char* kUnknownNativeExceptionText = "unknown native exception";
// Longest exception text carried into a Lua error; longer texts are cut.
inline constexpr std::size_t kMaxNativeErrorText = 1024;

// One call of a bound function: positional argument readers (arguments are
// numbered from 1; a position past the last argument is missing and reads
// like nil) and result pushers.
class LuaCall {
public:
    explicit LuaCall(lua_State* L) : L_(L), count_(lua_gettop(L)) {}

    lua_State* state() const { return L_; }
    // Number of arguments given.
    int count() const { return count_; }
    bool missing(int position) const { return position < 1 || position > count_; }
    // Lua type at the position; LUA_TNONE when missing.
    int type(int position) const;
    bool is_nil_or_missing(int position) const { return type(position) <= LUA_TNIL; }

    // The readers of LuaValues.h, by position.
    std::string text(int position) const;
    double number(int position) const;
    std::optional<std::int64_t> rounded(int position) const;
    std::optional<std::uint32_t> rounded_id(int position) const;
    std::optional<std::int64_t> optional_integer(int position) const;
    // The low 32 bits of an optional integer, as a signed value.
    std::optional<std::int32_t> optional_int32(int position) const;
    std::optional<std::uint32_t> strict_id(int position) const;
    std::optional<double> optional_number(int position) const;
    std::optional<bool> optional_boolean(int position) const;
    bool truth(int position) const;
    // The argument when it is a table.
    std::optional<LuaTable> table(int position) const;
    // Identity of the argument's object (lua_topointer), null for non-objects.
    const void* identity(int position) const;

    // Integer check: a number must be whole and within the 64-bit range, else
    // a Lua argument error is raised. Only for arguments of type number.
    std::int64_t checked_integer(int position) const;
    // Handler check: nil and a missing argument give an empty reference; a
    // function, or a table or userdata whose metatable has __call, gives a
    // reference to it; any other value raises a Lua argument error.
    LuaRef callable(int position) const;

    // A reference to the argument (nil when missing).
    LuaRef value(int position) const;
    // References to every argument from first on, in order.
    std::vector<LuaRef> values_from(int first) const;

    // Pushes every value and returns how many: `return call.results(false, "reason");`
    template <class... Values>
    int results(const Values&... values) {
        reserve(static_cast<int>(sizeof...(Values)));
        (push_lua(L_, values), ...);
        return static_cast<int>(sizeof...(Values));
    }

private:
    void reserve(int slots);
    lua_State* L_;
    int count_;
};

// A body may throw anything. Lua errors raised by API calls inside it (out of
// memory, a failing lua_call) unwind it with destructors run and reach the
// caller unchanged. A body that catches with catch (...) catches those too:
// rethrow there when is_lua_error_in_flight(), or catch std::exception instead.
using LuaFunctionBody = std::function<int(LuaCall&)>;

// Pushes a new Lua function that runs body. The closure owns its copy of body
// (and so of everything the body captured) until Lua collects it.
void push_lua_function(lua_State* L, LuaFunctionBody body);
// Stores one new function under each name in the global table (raw); a later
// binding of a name replaces the earlier one. All names share the closure.
void bind_lua_function(lua_State* L, std::string_view name, LuaFunctionBody body);
void bind_lua_function(lua_State* L, std::initializer_list<std::string_view> names, LuaFunctionBody body);
// Sets the global alias to the current value of the global existing.
void alias_lua_global(lua_State* L, std::string_view existing, std::string_view alias);

}  // namespace QELMP::Server
