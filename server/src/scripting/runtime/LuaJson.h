#pragma once
// Conversion between Lua values and JSON text under byte, depth and entry
// limits, and the scripts' toJSON / fromJSON built on it. Both conversions
// answer bad input with a result pair instead of a Lua error.
#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace QELMP::Server {

class LuaCall;

struct LuaJsonLimits {
    // Longest JSON text, and longest single string in it, in bytes.
    std::uint64_t max_bytes;
    // Deepest nesting; the outermost value has depth 0.
    std::uint64_t max_depth;
    // Table entries, object members and array elements over the whole value.
    std::uint64_t max_entries;
};

// The limits of toJSON and fromJSON.
inline constexpr LuaJsonLimits kScriptJsonLimits{1048576, 64, 65536};

// Longest object key either way, in bytes.
inline constexpr std::size_t kMaxJsonObjectKeyBytes = 256;

// Encodes the value at index (a position past the top reads as nil) as
// compact JSON, object members in ascending byte order of their keys. Pushes
// (text, nil) or (false, message) and returns 2.
int encode_lua_json(lua_State* L, int index, const LuaJsonLimits& limits);

// Decodes one strict JSON value (no comments). Pushes (value, nil) or
// (false, message) and returns 2; JSON null and false are successes, so
// callers tell a failure by the second value.
int decode_lua_json(lua_State* L, std::string_view text, const LuaJsonLimits& limits);

// The bodies of toJSON(value) and fromJSON(text), the rows of coreapi/JsonLuaApi.cpp.
int to_json_function(LuaCall& call);
int from_json_function(LuaCall& call);

// Binds toJSON and fromJSON, in that order, as globals of a bare state L (a resource's state
// gets them as rows of its core family).
void install_json_functions(lua_State* L);

}  // namespace QELMP::Server
