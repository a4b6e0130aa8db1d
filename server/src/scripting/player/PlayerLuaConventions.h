#pragma once
// The conventions every player function of the scripts follows, defined once for all families:
//   1. a player id is read with Lua's number conversion (a non-number reads as 0), rounded to the
//      nearest integer with halves away from zero, and valid from 1 to 4294967295; an invalid id
//      fails the call before any host call;
//   2. the player test (connected or in game, as the function's family says) follows a valid id;
//   3. optional arguments are positional: a value of the wrong type at a position (nil included)
//      counts as absent and the later arguments keep their positions;
//   4. item codes are 1 to 96 bytes of ASCII letters, digits, '-', '.', ':' and '_', lower-cased;
//   5. results: getters give the value or false (never nil), tests and actions a boolean, lists
//      a fresh array (keys 1..n, empty on failure);
//   6. an alias is its own global holding the same function value.
// Bad arguments never raise a Lua error.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scripting/binding/LuaFunction.h"
#include "scripting/player/PlayerScriptHost.h"
#include "scripting/runtime/LuaFamily.h"

namespace QELMP::Server::PlayerLua {

inline constexpr std::size_t kMaxItemCodeBytes = 96;

// 1.
std::optional<std::uint32_t> player_id(const LuaCall& call, int position);

// 2. A valid id whose player passes the host's test.
std::optional<std::uint32_t> connected_player(PlayerScriptHost& host, const LuaCall& call, int position);
std::optional<std::uint32_t> in_game_player(PlayerScriptHost& host, const LuaCall& call, int position);

// 3. Each reads only its own Lua type.
std::optional<std::string> optional_string(const LuaCall& call, int position);
inline std::optional<double> optional_number(const LuaCall& call, int position) {
    return call.optional_number(position);
}
inline std::optional<bool> optional_boolean(const LuaCall& call, int position) {
    return call.optional_boolean(position);
}
// A number with a finite, whole value, kept as a double so that a huge or negative value keeps
// its size and sign for the caller's range check.
std::optional<double> optional_whole_number(const LuaCall& call, int position);

// 4. The lower-cased code, or none when the text breaks the rule. `max_bytes` is 96 except where
// a function allows fewer.
std::optional<std::string> item_code(std::string_view text, std::size_t max_bytes = kMaxItemCodeBytes);
// The argument read with Lua's string conversion, then the rule above.
std::optional<std::string> item_code_argument(const LuaCall& call, int position,
                                              std::size_t max_bytes = kMaxItemCodeBytes);

// ASCII A-Z folded to a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);

// 5.
inline int fail(LuaCall& call) { return call.results(false); }
template <class Value>
int value_or_false(LuaCall& call, const std::optional<Value>& value) {
    return value ? call.results(*value) : fail(call);
}
// A new table holding the ids at keys 1..n.
int id_array(LuaCall& call, const std::vector<std::uint32_t>& ids);
inline int empty_array(LuaCall& call) { return id_array(call, {}); }
// A new table holding the texts at keys 1..n.
int text_array(LuaCall& call, std::span<const std::string_view> texts);

// A player family as a table (LuaFamily.h): one row per global, bound in row order.
using Runtime = LuaFamily<PlayerScriptHost>;
using FunctionRow = LuaFamilyFunction<PlayerScriptHost>;
template <std::size_t Count>
void bind_functions(LuaFamilyRuntime& runtime, const FunctionRow (&rows)[Count]) {
    bind_family_functions(runtime, rows);
}

// 6. Sets the global `alias` to the function value held by `existing`.
void bind_alias(lua_State* L, std::string_view existing, std::string_view alias);
// The name with its first letter upper-cased (ASCII).
std::string capitalised(std::string_view name);
// For each name, the capitalised global set to the same function value.
void bind_capitalised_aliases(lua_State* L, std::initializer_list<std::string_view> names);

}  // namespace QELMP::Server::PlayerLua
