// The sandbox's own find, match, gmatch and gsub against the standard library: every case is
// run in a stock LuaJIT state and in a state with the sandbox's functions, and both must give
// the same results (values and types) or the same error text.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

#include "scripting/runtime/SandboxLibraries.h"

namespace QELMP::Server::Testing {
namespace {

// Renders what `expression` gives, errors included, so the two states can be compared.
constexpr const char* kHarness = R"lua(
local function render(...)
  local out = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    out[#out + 1] = type(v) .. ":" .. (type(v) == "string" and string.format("%q", v) or tostring(v))
  end
  return table.concat(out, " ")
end
local function collect(s, p)
  local out = {}
  for a, b, c in string.gmatch(s, p) do out[#out + 1] = tostring(a) .. "," .. tostring(b) .. "," .. tostring(c) end
  return table.concat(out, ";")
end
local function bytes()
  local t = {}
  for i = 0, 255 do t[#t + 1] = string.char(i) end
  return table.concat(t)
end
local function classes()
  local out = {}
  for _, c in ipairs{"a","c","d","l","p","s","u","w","x","z","A","C","D","L","P","S","U","W","X","Z","g","G","."} do
    local _, n = string.gsub(bytes(), "%" .. c, "")
    out[#out + 1] = c .. n
  end
  return table.concat(out, ",")
end
return render(pcall(function() return EXPRESSION end))
)lua";

// Puts the expression into the harness, runs the chunk and returns its one string. The pcall
// inside the harness catches errors of the expression, so they come back rendered like results:
// string.find("hello", "l+") gives "boolean:true number:3 number:4", and an error gives
// "boolean:false" followed by the quoted message. Only a chunk that does not compile, or an error
// outside that pcall, takes the "harness failed" way.
std::string evaluate(lua_State* L, const std::string& expression) {
    std::string code = kHarness;
    // 10 is the length of the word EXPRESSION, which must not occur earlier in the harness, as
    // find stops at the first one. The text lands after a return, so a case has to be an
    // expression; one that needs statements wraps them in a function called on the spot, as the
    // sort cases do.
    code.replace(code.find("EXPRESSION"), 10, expression);
    // A chunk name that starts with = is used as it stands in error positions. Both states load
    // the same text under the same name, so messages with a position read alike and can be
    // compared.
    if (luaL_loadbuffer(L, code.data(), code.size(), "=case") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        // Copied before the pop, since Lua may collect the string once it is off the stack.
        std::string error = lua_tostring(L, -1);
        lua_pop(L, 1);
        return "harness failed: " + error;
    }
    // Reading up to the first zero byte loses nothing: the harness formats strings with %q, which
    // writes zero bytes as escapes.
    std::string result = lua_tostring(L, -1);
    // One state serves the whole table of cases, so each run has to leave the stack as it found
    // it.
    lua_pop(L, 1);
    return result;
}

// A new case needs no expected result, as the stock state supplies it. It must not yield a table,
// function or other value that tostring shows by address, because the two states would then not
// agree. The ~ in the delimiters lets a pattern contain a parenthesis followed by a quote, and raw
// literals leave escapes such as \0 to Lua. Pairs one step apart, such as 32 and 33 captures or
// 199 and 200 optional items, bring out a limit that sits elsewhere in the sandbox.
const char* const kCases[] = {
    // find: plain and pattern searches, the start offset, anchors
    R"~(string.find("hello world", "o w"))~",
    R"~(string.find("hello world", "o", 6))~",
    R"~(string.find("hello", "l+"))~",
    R"~(string.find("hello", "(l)(l)"))~",
    R"~(string.find("hello", "()ll()"))~",
    R"~(string.find("hello", "xyz"))~",
    R"~(string.find("hello", "", 10))~",
    R"~(string.find("hello", "", -100))~",
    R"~(string.find("hello", "l", -2))~",
    R"~(string.find("a.b", ".", 1, true))~",
    R"~(string.find("a+b", "+", 1, true))~",
    R"~(string.find("a+b", "+", 1, false))~",
    R"~(string.find("a)", ")"))~",
    R"~(string.find("a]", "]"))~",
    R"~(string.find("abc", "b", 1.9))~",
    R"~(string.find("abc", "%a", 2.5))~",
    R"~(string.find("abcd", "%a", 2^32 + 3))~",
    R"~(string.find("abcd", "%a", 2^31 + 3))~",
    R"~(string.find("abcd", "%a", -2^31 - 1))~",
    R"~(string.find("abcd", "%a", 0/0))~",
    R"~(string.find("abcd", "%a", " 3 "))~",
    R"~(string.find("abcd", "%a", "0x3"))~",
    R"~(string.find(12345, 34))~",
    R"~(string.find("abc", "^b"))~",
    R"~(string.find("abc", "^a"))~",
    R"~(string.find("abc", "c$"))~",
    R"~(string.find("abc", "b$"))~",
    R"~(string.find("a$c", "$c"))~",
    R"~(string.find("abc", "^"))~",
    R"~(string.find("abc", "$", 100))~",
    R"~(string.find("a\0b", "\0b"))~",
    R"~(string.find("a\0b", ".\0b"))~",
    R"~(string.find("a\0b", "%z"))~",
    R"~(string.find("a\0b", "[%z]b"))~",
    R"~(string.find("ab", "a\0"))~",
    R"~(string.find("a\0b", "a\0."))~",
    R"~(string.find("aaaaaaaaab", "aaab", 1, true))~",
    // match: captures, classes, sets, balance, frontier, back references, repetition
    R"~(("key = value"):match("(%w+)%s*=%s*(%w+)"))~",
    R"~(("  trim me  "):match("^%s*(.-)%s*$"))~",
    R"~(("2024-01-05"):match("(%d+)-(%d+)-(%d+)"))~",
    R"~(("THE (quick) fox"):match("%((%a+)%)"))~",
    R"~(("f(a(b)c)d"):match("%b()"))~",
    R"~(("f(a(b)cd"):match("%b()"))~",
    R"~(("''x''"):match("%b''"))~",
    R"~(("THE (quick) fox"):find("%f[%a]%a+", 5))~",
    R"~(("hello world"):match("%f[%l]%l+$"))~",
    R"~(("x"):match("%f[%z]"))~",
    R"~(("abc"):match("[a-b]+"))~",
    R"~(("a-z"):match("[a%-z]+"))~",
    R"~(("]x"):match("[]]"))~",
    R"~(("^x"):match("[%^]"))~",
    R"~(("x^"):match("[x^]+"))~",
    R"~(("abc"):match("[^a]+"))~",
    R"~(("a]"):match("[^]]"))~",
    R"~(("a-"):match("[a-]+"))~",
    R"~(("b-"):match("[-b]+"))~",
    R"~(("\200\201\150"):match("[\199-\201]+"))~",
    R"~(("abab"):match("(ab)%1"))~",
    R"~(("abcabc"):match("(a(b)c)%1"))~",
    R"~(("aa"):match("()%1"))~",
    R"~(("<a><b>"):match("<(.-)>"))~",
    R"~(("<a><b>"):match("<(.*)>"))~",
    R"~(("aaa"):match("a-b"))~",
    R"~(("aaab"):match("a-b"))~",
    R"~(("xy"):match("x?y"))~",
    R"~(("y"):match("x?y"))~",
    R"~(("a+"):match("a+%+"))~",
    R"~(("hello"):match(".-(l+)(.*)"))~",
    R"~(("hello"):match("()(l+)()"))~",
    R"~(("hello"):match("l", 4))~",
    R"~(("hello"):match("^l", 3))~",
    R"~(("hello"):match("^h", 2))~",
    R"~(("hello"):match("()", 100))~",
    R"~(("hello"):match(".*", -2))~",
    R"~(("a.b"):match("%.(.)"))~",
    R"~(("a1 b2"):match("%a%d%s%a%d"))~",
    R"~(("abc"):match("%q"))~",
    R"~(classes())~",
    // gmatch: every match, empty matches, "^" as a plain character
    R"~(collect("one two  three", "%a+"))~",
    R"~(collect("k=v, a=b", "(%w+)=(%w+)"))~",
    R"~(collect("abc", ""))~",
    R"~(collect("abc", "()"))~",
    R"~(collect("^a^a", "^a"))~",
    R"~(collect("aaa", "a*"))~",
    R"~(collect("abc", "x*"))~",
    R"~(collect("abab", "()b"))~",
    // gsub: replacement strings, tables and functions, counts, anchors, empty matches
    R"~(("hello world"):gsub("o", "0"))~",
    R"~(("hello"):gsub("", "-"))~",
    R"~(("abc"):gsub("%w*", "-"))~",
    R"~(("abc"):gsub("b*", "-"))~",
    R"~(("hello world"):gsub("(%w+)", "<%1>"))~",
    R"~(("hello"):gsub("l", "%%"))~",
    R"~(("abc"):gsub("b", "%"))~",
    R"~(("hello"):gsub("l", "%x"))~",
    R"~(("abc"):gsub("(b)", "%1%0%%"))~",
    R"~(("abc"):gsub("b", "%1"))~",
    R"~(("abc"):gsub("(%w", "x"))~",
    R"~(("abab"):gsub("^a", "x"))~",
    R"~(("abc"):gsub("^", ">"))~",
    R"~(("abc"):gsub("$", "<"))~",
    R"~(("hello world"):gsub("%w+", string.upper))~",
    R"~(("hello"):gsub(".", {h = "H", l = false, o = 1/3}))~",
    R"~(("$name is $age"):gsub("%$(%w+)", {name = "Ann", age = 7}))~",
    R"~(("abc"):gsub("%w", function(c) return nil end))~",
    R"~(("abc"):gsub("%w", function(c) return 5 end))~",
    R"~(("abc"):gsub("%w", function(c) return 1.5 end))~",
    R"~(("abc"):gsub("()", "%1"))~",
    R"~(("abc"):gsub("()", function(p) return p end))~",
    R"~(("a b"):gsub("(%w)", function(a, b) return tostring(b) end))~",
    R"~(("abcd"):gsub("%a", "x", 2))~",
    R"~(("abcd"):gsub("%a", "x", 0))~",
    R"~(("abcd"):gsub("%a", "x", -1))~",
    R"~(("abcd"):gsub("%a", "x", 2.7))~",
    R"~(("abcd"):gsub("%a", "x", "2"))~",
    R"~(("abcd"):gsub("%a", "x", 2^32 + 1))~",
    R"~(("abcd"):gsub("%a", "x", 2^31 + 1))~",
    R"~(("abcd"):gsub("%a", "x", -1e10))~",
    R"~(("abcd"):gsub("%a", "x", 1e10))~",
    R"~(("abcd"):gsub("%a", "x", 0/0))~",
    R"~(string.gsub(123, 2, 9))~",
    R"~(string.gsub("a\0b\0", "\0", "x"))~",
    R"~(string.gsub("a\0b", "%z", "<%0>"))~",
    // errors: malformed patterns, captures, limits, arguments, replacement values
    R"~(string.find("a", "%"))~",
    R"~(string.find("a", "[a"))~",
    R"~(string.find("a", "[]"))~",
    R"~(string.find("a", "[^]"))~",
    R"~(string.find("a", "(()"))~",
    R"~(string.find("a", "%f"))~",
    R"~(string.find("a", "%fa"))~",
    R"~(string.find("a", "%b"))~",
    R"~(string.find("a", "%ba"))~",
    R"~(string.match("a", "(a"))~",
    R"~(string.match("a", ")"))~",
    R"~(string.match("a", "%1"))~",
    R"~(string.match("a", "(a)%2"))~",
    R"~(string.match("a", "%0"))~",
    R"~(string.match("aa", "(a%1)"))~",
    R"~(string.find("a", ("()"):rep(33)))~",
    R"~(string.find("a", ("()"):rep(32)))~",
    R"~(string.find(("a"):rep(200), ("a?"):rep(199)))~",
    R"~(string.find(("a"):rep(200), ("a?"):rep(200)))~",
    R"~(string.find("a", ("a*"):rep(300)))~",
    R"~(string.find(("a"):rep(500), ("a-"):rep(300) .. "$"))~",
    R"~(string.find(("a"):rep(200), ("(a)"):rep(30) .. ("a?"):rep(140)))~",
    R"~(string.find(("a"):rep(200), ("(a)"):rep(30) .. ("a?"):rep(139)))~",
    R"~(("hello"):gsub("l", "%2"))~",
    R"~(("abc"):gsub("(%w)", "%2"))~",
    R"~(("abc"):gsub("%w", function() return {} end))~",
    R"~(("abc"):gsub("%w", function() return true end))~",
    R"~(("abc"):gsub("b", true))~",
    R"~(string.gsub("a", "a", true, {}))~",
    R"~(string.gsub({}, "a", "b"))~",
    R"~(string.gsub("a", {}, "b"))~",
    R"~(string.gsub("a", "a"))~",
    R"~(string.find())~",
    R"~(string.find("a"))~",
    R"~(string.find({}, "a"))~",
    R"~(string.find("a", "a", {}))~",
    R"~(string.find("a", "a", "z"))~",
    R"~(string.match(nil, "x"))~",
    R"~(string.gmatch("a"))~",
    R"~(("abc"):find({}))~",
    // the guarded library callbacks: xpcall, sort and format keep their results and errors
    R"~(xpcall(function(a, b) return a + b end, tostring, 1, 2))~",
    R"~(xpcall(function() error("x") end, function(e) return "H:" .. e end))~",
    R"~(xpcall(function() error({}) end, function(e) return 1, 2 end))~",
    R"~(xpcall(function() error("x") end, function(e) error("y") end))~",
    R"~(xpcall(nil, function(e) return e end))~",
    R"~(xpcall())~",
    R"~(xpcall(tostring))~",
    R"~(xpcall(tostring, 5))~",
    R"~((function() local t = {5, 2, 8, 1} table.sort(t) return table.concat(t, ",") end)())~",
    R"~((function() local t = {5, 2, 8, 1} table.sort(t, function(a, b) return a > b end) return table.concat(t, ",") end)())~",
    R"~(table.sort(1))~",
    R"~(table.sort({1, "x"}))~",
    R"~(table.sort({3, 1, 2}, 5))~",
    R"~(string.format("%5.2f %s %d %q", 1.234, "x", 3, "a\n"))~",
    R"~(string.format("%d", "x"))~",
    R"~(("%y"):format(1))~",
    R"~(string.format("%s", setmetatable({}, {__tostring = function() return "T" end})))~",
};

// The cases call the functions in two forms, string.find(s, p) and s:find(p). The second reaches
// the function through the metatable shared by strings, so the replacements have to be found that
// way too.
TEST(PatternFunctions, GiveTheStandardLibrarysResults) {
    lua_State* stock = luaL_newstate();
    lua_State* sandbox = luaL_newstate();
    // Both states start out with the same libraries, so a difference in a result comes from the
    // two installs below.
    luaL_openlibs(stock);
    luaL_openlibs(sandbox);
    // Has to follow luaL_openlibs, which would put the stock functions back into the string table
    // if it ran later.
    install_metered_string_functions(sandbox);
    // Without this call the last group of cases would compare the stock functions with themselves.
    install_guarded_callbacks(sandbox);
    // Cases run one after another in the same pair of states, so a case that changed a global or a
    // library table would affect those after it. The harness's own helpers are local to each chunk
    // and leave nothing behind.
    for (const char* expression : kCases) {
        const std::string expected = evaluate(stock, expression);
        // EXPECT rather than ASSERT lets the remaining cases run after a mismatch and still
        // reaches the two lua_close calls below. The expression is printed because the rendered
        // values alone do not tell which case it was.
        EXPECT_EQ(evaluate(sandbox, expression), expected) << expression;
    }
    lua_close(stock);
    lua_close(sandbox);
}

}  // namespace
}  // namespace QELMP::Server::Testing
