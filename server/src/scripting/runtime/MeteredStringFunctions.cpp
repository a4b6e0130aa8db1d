// string.find, string.match, string.gmatch and string.gsub over the server's own pattern
// matcher, with the argument rules and results of the standard library. Their work is charged
// to the running call's budget, so no pattern can hold the main loop past the call's
// instruction limit or time-out.
#include <cstdint>
#include <cstring>
#include <string_view>

#include <lua.hpp>

#include "scripting/runtime/LuaPattern.h"
#include "scripting/runtime/SandboxLibraries.h"
#include "scripting/runtime/ScriptBudget.h"

namespace QELMP::Server {

namespace {

// A null from charge_native_work lets the matching go on. A message becomes a PatternStop, which
// unwinds out of the matcher to the try block of the running string function and is raised there
// as a Lua error.
void charge_to_call(void*, std::uint64_t steps) {
    if (const char* stop = charge_native_work(steps)) throw PatternStop{stop};
}

// The start offset of find and match: a 32-bit conversion that turns NaN and out-of-range
// numbers into the most negative value, counted from the end when negative, clamped to the
// subject.
std::size_t start_offset(double init, std::size_t length) {
    const std::int64_t value = init > -2147483649.0 && init < 2147483648.0 ? static_cast<std::int64_t>(init)
                                                                           : std::int64_t{INT32_MIN};
    // Lua positions count from 1 and offsets from 0. With a length of 5, init 1 gives 0, -2 gives
    // 3, and 9 gives 8, which the last line clamps to 5. Init 0 gives -1 and so starts at 0, as
    // does a negative init reaching back past the beginning.
    std::int64_t start = value < 0 ? value + static_cast<std::int64_t>(length) : value - 1;
    if (start < 0) start = 0;
    return static_cast<std::size_t>(start) > length ? length : static_cast<std::size_t>(start);
}

// gsub's count of replacements: the low 32 bits of the 64-bit conversion.
std::int64_t replacement_limit(double max) {
    const std::int64_t wide =
        max >= -9223372036854775808.0 && max < 9223372036854775808.0 ? static_cast<std::int64_t>(max) : INT64_MIN;
    // Only the low half counts: 4294967297 gives 1, and 2147483648 gives a negative limit, with
    // which gsub replaces nothing. NaN becomes INT64_MIN above, whose low 32 bits are 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

// Pushes capture `index` of the last match [start, end); with no captures, index 0 is the
// whole match.
void push_capture(lua_State* L, const PatternMatcher& matcher, int index, std::size_t start, std::size_t end) {
    // Index 0 is let through even without captures, so "%1" in a replacement yields the whole
    // match when the pattern has none, while "%2" is refused.
    if (index >= matcher.capture_count()) {
        if (index != 0) throw PatternStop{"invalid capture index"};
        lua_pushlstring(L, matcher.subject().data() + start, end - start);
        return;
    }
    const PatternMatcher::Capture& capture = matcher.capture(index);
    // The two markers must be ruled out before the length is used as a byte count. An open capture
    // has no end yet, and a position capture, written "()", yields a 1-based number instead of
    // text.
    if (capture.length == PatternMatcher::kOpen) throw PatternStop{"unfinished capture"};
    if (capture.length == PatternMatcher::kPosition) {
        lua_pushnumber(L, static_cast<lua_Number>(capture.start + 1));
    } else {
        lua_pushlstring(L, matcher.subject().data() + capture.start, static_cast<std::size_t>(capture.length));
    }
}

int push_captures(lua_State* L, const PatternMatcher& matcher, std::size_t start, std::size_t end,
                  bool whole_when_none) {
    // match, gmatch and a gsub function receive the whole match when the pattern has no captures.
    // find passes false, since it has already pushed the two positions and adds only real
    // captures.
    const int count = matcher.capture_count() == 0 && whole_when_none ? 1 : matcher.capture_count();
    luaL_checkstack(L, count, "too many captures");
    for (int index = 0; index < count; ++index) push_capture(L, matcher, index, start, end);
    return count;
}

std::size_t plain_find(std::string_view subject, std::string_view needle, std::size_t start, PatternWork& work) {
    if (needle.empty()) return start;
    if (needle.size() > subject.size()) return std::string_view::npos;
    // The last offset at which the needle still fits. The size check above keeps this unsigned
    // subtraction from wrapping. A start beyond it skips the loop and finds nothing.
    const std::size_t last = subject.size() - needle.size();
    for (std::size_t at = start; at <= last; ++at) {
        // Jumps to the next place where the first byte occurs, looking no further than `last` so
        // the comparison below stays inside the subject. For "abd" in "abcabd", `last` is 3: the
        // candidate at 0 fails, the search resumes at 1 and finds 3, which matches.
        const void* hit = std::memchr(subject.data() + at, needle[0], last - at + 1);
        if (hit == nullptr) return std::string_view::npos;
        at = static_cast<std::size_t>(static_cast<const char*>(hit) - subject.data());
        // Each candidate costs one step plus one for every full 64 bytes of needle, so a 130-byte
        // needle costs 3 whether or not the comparison succeeds.
        work.charge(1 + needle.size() / 64);
        if (std::memcmp(subject.data() + at, needle.data(), needle.size()) == 0) return at;
    }
    return std::string_view::npos;
}

int find_or_match(lua_State* L, bool find) {
    std::size_t length = 0;
    std::size_t pattern_length = 0;
    const char* subject = luaL_checklstring(L, 1, &length);
    const char* pattern = luaL_checklstring(L, 2, &pattern_length);
    const std::size_t start = start_offset(luaL_optnumber(L, 3, 1), length);
    const std::string_view text(subject, length);
    const std::string_view pattern_text(pattern, pattern_length);
    const char* stop = nullptr;
    try {
        PatternWork work(charge_to_call, nullptr);
        // A pattern without special characters means the same as plain text, so find takes the
        // cheaper search even when the fourth argument is absent.
        if (find && (lua_toboolean(L, 4) || !has_pattern_specials(pattern_text))) {
            const std::size_t at = plain_find(text, pattern_text, start, work);
            work.flush();
            if (at == std::string_view::npos) {
                lua_pushnil(L);
                return 1;
            }
            lua_pushnumber(L, static_cast<lua_Number>(at + 1));
            // The exclusive 0-based end equals the inclusive 1-based one: "ll" in "hello" is at
            // offset 2 and gives 3 and 4. An empty needle at offset 0 gives 1 and 0.
            lua_pushnumber(L, static_cast<lua_Number>(at + pattern_length));
            return 2;
        }
        PatternMatcher matcher(text, pattern_text, work);
        for (std::size_t at = start;; ++at) {
            const std::size_t end = matcher.match_at(at, true);
            if (end != PatternMatcher::npos) {
                work.flush();
                if (!find) return push_captures(L, matcher, at, end, true);
                lua_pushnumber(L, static_cast<lua_Number>(at + 1));
                lua_pushnumber(L, static_cast<lua_Number>(end));
                return 2 + push_captures(L, matcher, at, end, false);
            }
            // The offset equal to the length is tried too, because a pattern such as "x*" can
            // match the empty end of the subject. An anchored pattern gets one attempt, at the
            // start offset.
            if (matcher.anchored() || at >= length) break;
        }
        work.flush();
        lua_pushnil(L);
        return 1;
    } catch (const PatternStop& error) {
        // Only the message pointer leaves the handler. luaL_error does not return, so it is called
        // after the block, when the matcher, its work and the exception have been destroyed.
        stop = error.message;
    }
    return luaL_error(L, "%s", stop);
}

int metered_find(lua_State* L) { return find_or_match(L, true); }
int metered_match(lua_State* L) { return find_or_match(L, false); }

// The iterator of gmatch: upvalues subject, pattern and the offset to go on from. A leading
// "^" is an ordinary character here, as in the standard library.
int gmatch_next(lua_State* L) {
    std::size_t length = 0;
    std::size_t pattern_length = 0;
    const char* subject = lua_tolstring(L, lua_upvalueindex(1), &length);
    const char* pattern = lua_tolstring(L, lua_upvalueindex(2), &pattern_length);
    const auto from = static_cast<std::size_t>(lua_tonumber(L, lua_upvalueindex(3)));
    const char* stop = nullptr;
    try {
        PatternWork work(charge_to_call, nullptr);
        PatternMatcher matcher({subject, length}, {pattern, pattern_length}, work);
        // After an empty match at the very end the stored offset is length + 1, so the loop is
        // skipped and returning no values ends the script's for loop. Over "ab", "x*" matches at
        // 0, 1 and 2, then stops at 3.
        for (std::size_t at = from; at <= length; ++at) {
            const std::size_t end = matcher.match_at(at, false);
            if (end == PatternMatcher::npos) continue;
            work.flush();
            // An empty match moves on by one, so the iteration ends.
            lua_pushnumber(L, static_cast<lua_Number>(end == at ? end + 1 : end));
            lua_replace(L, lua_upvalueindex(3));
            return push_captures(L, matcher, at, end, true);
        }
        work.flush();
        return 0;
    } catch (const PatternStop& error) {
        stop = error.message;
    }
    return luaL_error(L, "%s", stop);
}

int metered_gmatch(lua_State* L) {
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    // Leaves exactly subject and pattern below the offset, the order gmatch_next expects in its
    // three upvalues. The checks above have already turned numbers into strings in place, and the
    // closure keeps both strings alive between iterations.
    lua_settop(L, 2);
    lua_pushnumber(L, 0);
    lua_pushcclosure(L, gmatch_next, 3);
    return 1;
}

// Adds the replacement string (argument 3) for the match [start, end): "%0" is the whole match,
// "%1" to "%9" the captures, "%" before any other character that character.
void add_replacement_text(lua_State* L, luaL_Buffer& buffer, const PatternMatcher& matcher, std::size_t start,
                          std::size_t end, PatternWork& work) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, 3, &length);
    for (std::size_t i = 0; i < length; ++i) {
        // Charged for each replacement character at each match, so a long replacement applied many
        // times also uses up the call's budget.
        work.step();
        if (text[i] != '%') {
            luaL_addchar(&buffer, text[i]);
            continue;
        }
        ++i;
        const char c = text[i];  // the string's terminating zero after a final "%"
        if (c < '0' || c > '9') {
            luaL_addchar(&buffer, c);
        } else if (c == '0') {
            luaL_addlstring(&buffer, matcher.subject().data() + start, end - start);
        } else {
            push_capture(L, matcher, c - '1', start, end);
            luaL_addvalue(&buffer);
        }
    }
}

// Adds what replaces the match [start, end) to the buffer.
void add_replacement(lua_State* L, luaL_Buffer& buffer, const PatternMatcher& matcher, std::size_t start,
                     std::size_t end, PatternWork& work) {
    const int kind = lua_type(L, 3);
    if (kind == LUA_TSTRING || kind == LUA_TNUMBER) {
        add_replacement_text(L, buffer, matcher, start, end, work);
        return;
    }
    {
        // A table's __index and a function call back into Lua from here.
        NativeCallbackScope depth(L);
        // A table is looked up by the first capture, or by the whole match when there is none. A
        // function gets every capture and only its first result is used. Argument 3 is addressed
        // from the bottom of the stack because the buffer may keep pieces above the arguments.
        if (kind == LUA_TTABLE) {
            push_capture(L, matcher, 0, start, end);
            lua_gettable(L, 3);
        } else {
            lua_pushvalue(L, 3);
            const int count = push_captures(L, matcher, start, end, true);
            lua_call(L, count, 1);
        }
    }
    // False or nil keeps the matched text, so it is pushed in the result's place. Either way one
    // string or number is on top for luaL_addvalue to consume.
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        lua_pushlstring(L, matcher.subject().data() + start, end - start);
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(&buffer);
}

int metered_gsub(lua_State* L) {
    std::size_t length = 0;
    std::size_t pattern_length = 0;
    const char* subject = luaL_checklstring(L, 1, &length);
    const char* pattern = luaL_checklstring(L, 2, &pattern_length);
    // The default is one more than the length because an empty pattern can match before each byte
    // and once at the end: four times in "abc".
    const std::int64_t limit = replacement_limit(luaL_optnumber(L, 4, static_cast<lua_Number>(length) + 1));
    const int kind = lua_type(L, 3);
    if (kind != LUA_TNUMBER && kind != LUA_TSTRING && kind != LUA_TTABLE && kind != LUA_TFUNCTION) {
        return luaL_argerror(L, 3, "string/function/table expected");
    }
    const char* stop = nullptr;
    try {
        PatternWork work(charge_to_call, nullptr);
        PatternMatcher matcher({subject, length}, {pattern, pattern_length}, work);
        luaL_Buffer buffer;
        luaL_buffinit(L, &buffer);
        std::size_t at = 0;
        std::int64_t replaced = 0;
        while (replaced < limit) {
            const std::size_t end = matcher.match_at(at, true);
            if (end != PatternMatcher::npos) {
                ++replaced;
                add_replacement(L, buffer, matcher, at, end, work);
            }
            // An empty match is replaced, then one subject byte is copied so the loop advances.
            // Replacing "b*" by "-" in "abc" gives "-a--c-" with a count of 4: empty at 0, "b" at
            // 1, empty at 2 and empty at 3.
            if (end != PatternMatcher::npos && end > at) {
                at = end;
            } else if (at < length) {
                luaL_addchar(&buffer, subject[at++]);
            } else {
                break;
            }
            if (matcher.anchored()) break;
        }
        work.flush();
        // Copies what the loop did not reach, after the limit was met or an anchored pattern had
        // its single attempt. It adds nothing when `at` is already at the end.
        luaL_addlstring(&buffer, subject + at, length - at);
        luaL_pushresult(&buffer);
        lua_pushnumber(L, static_cast<lua_Number>(replaced));
        return 2;
    } catch (const PatternStop& error) {
        stop = error.message;
    }
    return luaL_error(L, "%s", stop);
}

}  // namespace

void install_metered_string_functions(lua_State* L) {
    lua_getglobal(L, "string");
    // The string library has to be open before this runs; without its table nothing is installed
    // and no error is raised.
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    const luaL_Reg functions[] = {
        {"find", metered_find},
        {"match", metered_match},
        {"gmatch", metered_gmatch},
        {"gsub", metered_gsub},
    };
    for (const luaL_Reg& function : functions) {
        lua_pushcfunction(L, function.func);
        lua_setfield(L, -2, function.name);
    }
    lua_pop(L, 1);
}

}  // namespace QELMP::Server
