// The copies that cross between two resources' Lua states: what crosses, what is refused and
// why, and that the receiver's tables are its own. Two real LuaJIT states.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <memory>
#include <string>

#include "scripting/runtime/ScriptValueCopy.h"

namespace QELMP::Server {
namespace {

using State = std::unique_ptr<lua_State, decltype(&lua_close)>;

// The standard libraries are open because the chunks use string, coroutine and metatable
// functions; the unique_ptr closes the state on every way out of its scope.
State new_state() {
    State L(luaL_newstate(), &lua_close);
    luaL_openlibs(L.get());
    return L;
}

// Runs `make` (a chunk returning values) in one state, copies its results, pushes them into a
// second state and runs `check` there with them; answers check's string result or the refusal.
std::string cross(const std::string& make, const std::string& check = "return 'ok'") {
    State from = new_state();
    if (luaL_dostring(from.get(), make.c_str()) != 0)
        return std::string("make failed: ") + lua_tostring(from.get(), -1);
    ValueCopier copier(from.get());
    ScriptValueList values;
    // In a fresh state the stack holds nothing but the chunk's results, so 1 to lua_gettop covers
    // them all. "value" is the word put before the position in a refusal, as in "value 2".
    if (!copier.copy_range(1, lua_gettop(from.get()), values, "value")) return "refused: " + copier.error();
    State to = new_state();
    if (luaL_loadstring(to.get(), check.c_str()) != 0) return "check does not compile";
    // The check chunk is already on the stack, so values pushed after it become its arguments,
    // read there through "...".
    if (!push_copied_values(to.get(), values)) return "no stack";
    if (lua_pcall(to.get(), static_cast<int>(values.size()), 1, 0) != 0) {
        return std::string("check failed: ") + lua_tostring(to.get(), -1);
    }
    // Copied into the result before the state closes and takes the Lua string with it; check has
    // to return a string or a number.
    return lua_tostring(to.get(), -1);
}

// nest(1) is a single empty table and each further level wraps it once more, so nest(65) is an
// outer table with 64 below it: the deepest that is accepted, while nest(66) is refused.
constexpr const char* kNest = R"(
local function nest(levels) local t = {} for _ = 2, levels do t = {t} end return t end
)";

TEST(ValueCopy, WhatCrossesArrivesWhole) {
    const struct {
        const char* name;
        std::string make;
        std::string check;
    } cases[] = {
        {"scalars", "return nil, true, 0.5, -3, 'a\\0b'",
         "local a, b, c, d, e = ... return tostring(a) .. tostring(b) .. c .. d .. #e"},
        {"whole numbers up to 2^53 and beyond", "return 2^53, 2^60 + 0.0, 1/0",
         "local a, b, c = ... return string.format('%.0f %.0f %s', a, b, tostring(c))"},
        {"nested tables and every key type", "return {list = {1, 2, {deep = 'x'}}, [true] = 'yes', [2.5] = 'half'}",
         "local t = ... return #t.list .. t.list[3].deep .. t[true] .. t[2.5]"},
        {"a table reached twice becomes two", "local shared = {} return {shared, shared}",
         "local t = ... return tostring(rawequal(t[1], t[2]))"},
        {"metatables stay behind", "return setmetatable({}, {__index = function() return 1 end})",
         "local t = ... return tostring(getmetatable(t)) .. tostring(t.x)"},
        {"65 nested tables", std::string(kNest) + "return nest(65)", "return 'ok'"},
        {"65536 entries", "local t = {} for i = 1, 65536 do t[i] = i end return t", "local t = ... return #t .. ''"},
    };
    // Matched to the cases by position, so the two lists must be changed together. The first entry
    // ends in 3 because the string of two letters around a zero byte arrives with its full length.
    const char* expected[] = {
        "niltrue0.5-33", "9007199254740992 1152921504606846976 inf", "3xyeshalf", "false", "nilnil", "ok", "65536"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cross(cases[i].make, cases[i].check), expected[i]) << cases[i].name;
    }
}

TEST(ValueCopy, RefusalsNameTheValueAndTheReason) {
    // Sizes and depths go one step past what the test above accepts, such as 65537 entries against
    // 65536. Two tables of 40000 entries make 80000 and two strings of 600000 bytes make 1200000,
    // so the second value is the one refused. A table that is merely shared is copied twice, but
    // one that contains itself has no finite copy.
    const struct {
        std::string make;
        std::string expected;
    } cases[] = {
        {"return 1, print", "refused: value 2: cannot copy a function: only nil, booleans, numbers, strings and "
                            "tables cross between resources"},
        {"return {co = coroutine.create(print)}", "refused: value 1: cannot copy a coroutine: only nil, booleans, "
                                                  "numbers, strings and tables cross between resources"},
        {"local t = {} t.inner = {t} return t", "refused: value 1: cannot copy a table that contains itself"},
        {std::string(kNest) + "return nest(66)", "refused: value 1: tables nested deeper than 64 cannot be copied"},
        {"local t = {} for i = 1, 65537 do t[i] = i end return t",
         "refused: value 1: more than 65536 table entries cannot be copied"},
        // The limits hold over all the values of one copy.
        {"local t = {} for i = 1, 40000 do t[i] = i end return t, t",
         "refused: value 2: more than 65536 table entries cannot be copied"},
        {"local s = string.rep('x', 600000) return s, s",
         "refused: value 2: more than 1048576 bytes of strings cannot be copied"},
        {"return {[{}] = 1}", "refused: value 1: table keys must be booleans, numbers or strings to be copied"},
    };
    for (const auto& c : cases) EXPECT_EQ(cross(c.make), c.expected) << c.make;
}

}  // namespace
}  // namespace QELMP::Server
