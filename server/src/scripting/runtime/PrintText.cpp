/*
 * Turns Lua values into the text that print shows, appending to a string the caller owns.
 * append_print_value writes one value flat; append_print_value_expanded opens a table one level
 * deep and hands anything else to the flat form. Entries inside a table go through
 * append_entry_value, which differs from the flat form only in quoting strings. The Lua stack ends
 * as it was found.
 */
#include "scripting/runtime/PrintText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <lua.hpp>

namespace QELMP::Server {

namespace {

constexpr double kLargestExactWhole = 9007199254740992.0;

// A text inside a table is quoted, so that "a, b" reads as one value.
void append_quoted(std::string& text, lua_State* L, int index) {
    std::size_t length = 0;
    const char* bytes = lua_tolstring(L, index, &length);
    text += '"';
    for (std::size_t at = 0; at < length; ++at) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte == '"' || byte == '\\') {
            text += '\\';
            text += static_cast<char>(byte);
        } else if (byte == '\n') {
            text += "\\n";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            // Other control bytes become a backslash and their decimal value, so byte 7 reads \7
            // and byte 127 reads \127.
            const auto written = std::to_chars(escape, escape + sizeof escape, static_cast<int>(byte));
            text += '\\';
            text.append(escape, written.ptr);
        } else {
            text += static_cast<char>(byte);
        }
    }
    text += '"';
}

// A nested table takes the second branch and comes out as "<table>", so there is no recursion and
// a table that contains itself cannot loop.
void append_entry_value(std::string& text, lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TSTRING) append_quoted(text, L, index);
    else append_print_value(text, L, index);
}

bool is_identifier(lua_State* L, int index) {
    std::size_t length = 0;
    const char* bytes = lua_tolstring(L, index, &length);
    if (length == 0 || (bytes[0] >= '0' && bytes[0] <= '9')) return false;
    return std::all_of(bytes, bytes + length, [](char c) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

std::string key_text(lua_State* L, int index) {
    std::string text;
    // The type is tested first because lua_tolstring turns a number into a string in place, and a
    // key changed that way would confuse the lua_next walk that calls this. The key hp gives hp,
    // the text "a b" gives ["a b"] and the number 5 gives [5].
    if (lua_type(L, index) == LUA_TSTRING && is_identifier(L, index)) {
        std::size_t length = 0;
        const char* bytes = lua_tolstring(L, index, &length);
        text.assign(bytes, length);
    } else {
        text += '[';
        append_entry_value(text, L, index);
        text += ']';
    }
    return text;
}

}  // namespace

void append_print_number(std::string& text, double value) {
    if (std::isnan(value)) {
        text += std::signbit(value) ? "-nan" : "nan";
        return;
    }
    if (std::isinf(value)) {
        text += value < 0 ? "-inf" : "inf";
        return;
    }
    char buffer[32];
    // Zero is left to the general form below, since the integer cast would lose the sign of -0.
    // The size limit also keeps the cast within int64 range: 1234567 prints in full, while
    // 1234567.5 goes on and prints as 1.23457e+06.
    if (value != 0 && std::fabs(value) <= kLargestExactWhole && std::trunc(value) == value) {
        const auto whole = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
        text.append(buffer, whole.ptr);
        return;
    }
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    text.append(buffer, written.ptr);
}

void append_print_value(std::string& text, lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* bytes = lua_tolstring(L, index, &length);
            text.append(bytes, length);
            return;
        }
        case LUA_TNUMBER: append_print_number(text, lua_tonumber(L, index)); return;
        case LUA_TBOOLEAN: text += lua_toboolean(L, index) ? "true" : "false"; return;
        case LUA_TNIL: text += "nil"; return;
        default:
            text += '<';
            text += lua_typename(L, lua_type(L, index));
            text += '>';
    }
}

// Raw reads only: a metatable's fields run no code here.
void append_print_value_expanded(std::string& text, lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TTABLE || !lua_checkstack(L, 4)) {
        append_print_value(text, L, index);
        return;
    }
    // Pushing shifts what a negative index means, so it is made absolute: with a top of 3, -1
    // becomes 3.
    if (index < 0) index = lua_gettop(L) + index + 1;
    const int length = static_cast<int>(lua_objlen(L, index));
    std::vector<std::string> entries;
    for (int position = 1; position <= length && static_cast<int>(entries.size()) < kPrintTableEntries; ++position) {
        lua_rawgeti(L, index, position);
        std::string entry;
        append_entry_value(entry, L, -1);
        lua_pop(L, 1);
        entries.push_back(std::move(entry));
    }
    std::vector<std::pair<std::string, std::string>> named;
    std::size_t total = static_cast<std::size_t>(length);
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // Whole keys from 1 to length belong to the loop above; 0, 1.5 or length + 1 count as
        // named.
        const bool inArray = lua_type(L, -2) == LUA_TNUMBER && lua_tonumber(L, -2) >= 1 &&
                             lua_tonumber(L, -2) <= length && std::trunc(lua_tonumber(L, -2)) == lua_tonumber(L, -2);
        if (!inArray) {
            ++total;
            std::string value;
            append_entry_value(value, L, -1);
            named.emplace_back(key_text(L, -2), std::move(value));
        }
        lua_pop(L, 1);
    }
    // The named keys are all collected before the cut, so which ones are shown does not depend on
    // hash order. Sorting is by text, which puts [10] before [2].
    std::sort(named.begin(), named.end());
    for (auto& [key, value] : named) {
        if (static_cast<int>(entries.size()) >= kPrintTableEntries) break;
        entries.push_back(key + "=" + value);
    }
    text += '{';
    for (std::size_t at = 0; at < entries.size(); ++at) {
        if (at > 0) text += ", ";
        text += entries[at];
    }
    // total is the array length plus the named keys: an array of 100 shows 64 entries and then
    // "... (100 entries)".
    if (total > entries.size()) text += ", ... (" + std::to_string(total) + " entries)";
    text += '}';
}

}  // namespace QELMP::Server
