/*
 * Turns script arguments into checked values and C++ lists into Lua tables for the player
 * functions. Argument readers return an empty optional for bad input and leave it to the caller to
 * answer false. The player tests read the id first and ask the host only about a valid one; item
 * codes are checked byte by byte and then lower-cased. The array builders leave one new table on
 * the Lua stack, and the alias helpers work on globals that must already be bound.
 */
#include "scripting/player/PlayerLuaConventions.h"

#include <cmath>

#include <lua.hpp>

namespace QELMP::Server::PlayerLua {

namespace {

// Takes an unsigned byte so that values from 128 up compare as large numbers and fail; non-ASCII
// text can never form a code.
bool is_item_code_byte(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == ':' || byte == '_';
}

// Plain arithmetic instead of std::tolower keeps the result independent of the locale.
char lower_byte(char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte; }

}  // namespace

std::optional<std::uint32_t> player_id(const LuaCall& call, int position) { return call.rounded_id(position); }

std::optional<std::uint32_t> connected_player(PlayerScriptHost& host, const LuaCall& call, int position) {
    const auto player = player_id(call, position);
    if (!player || !host.is_player_connected(*player)) return std::nullopt;
    return player;
}

std::optional<std::uint32_t> in_game_player(PlayerScriptHost& host, const LuaCall& call, int position) {
    const auto player = player_id(call, position);
    if (!player || !host.is_player_in_game(*player)) return std::nullopt;
    return player;
}

std::optional<std::string> optional_string(const LuaCall& call, int position) {
    // The type test keeps Lua from converting a number to text, so a number here counts as absent.
    if (call.type(position) != LUA_TSTRING) return std::nullopt;
    return call.text(position);
}

std::optional<double> optional_whole_number(const LuaCall& call, int position) {
    const auto value = call.optional_number(position);
    // Infinity equals its own floor, so the finite test is what rejects it; 2.5 fails the
    // comparison with 2.
    if (!value || !std::isfinite(*value) || std::floor(*value) != *value) return std::nullopt;
    return value;
}

std::optional<std::string> item_code(std::string_view text, std::size_t max_bytes) {
    // The limit counts bytes and is tested before the scan, so overlong text is refused without
    // being read.
    if (text.empty() || text.size() > max_bytes) return std::nullopt;
    for (unsigned char byte : text) {
        if (!is_item_code_byte(byte)) return std::nullopt;
    }
    return ascii_lower(text);
}

std::optional<std::string> item_code_argument(const LuaCall& call, int position, std::size_t max_bytes) {
    return item_code(call.text(position), max_bytes);
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& byte : lower) byte = lower_byte(byte);
    return lower;
}

int id_array(LuaCall& call, const std::vector<std::uint32_t>& ids) {
    lua_State* L = call.state();
    lua_createtable(L, static_cast<int>(ids.size()), 0);
    int index = 0;
    for (std::uint32_t id : ids) {
        lua_pushnumber(L, static_cast<lua_Number>(id));
        // The value lies on top with the table below it at -2; lua_rawseti pops the value, so the
        // table is on top again for the next round.
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

int text_array(LuaCall& call, std::span<const std::string_view> texts) {
    lua_State* L = call.state();
    lua_createtable(L, static_cast<int>(texts.size()), 0);
    int index = 0;
    for (std::string_view text : texts) {
        // The length is passed because a view need not end in a zero byte; Lua makes its own copy.
        lua_pushlstring(L, text.data(), text.size());
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

void bind_alias(lua_State* L, std::string_view existing, std::string_view alias) {
    alias_lua_global(L, existing, alias);
}

std::string capitalised(std::string_view name) {
    std::string result(name);
    // The empty test guards result[0]. A name that does not start with a to z comes back
    // unchanged, so its alias would equal the name.
    if (!result.empty() && result[0] >= 'a' && result[0] <= 'z') result[0] = static_cast<char>(result[0] - 'a' + 'A');
    return result;
}

void bind_capitalised_aliases(lua_State* L, std::initializer_list<std::string_view> names) {
    // The temporary string lives until bind_alias returns, which is long enough for the view
    // passed to it.
    for (std::string_view name : names) bind_alias(L, name, capitalised(name));
}

}  // namespace QELMP::Server::PlayerLua
