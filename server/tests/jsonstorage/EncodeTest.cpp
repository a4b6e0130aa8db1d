// encode_lua_json through toJSON and encodeWith: value -> text or message,
// the limits at and past their edges.
#include "JsonStorageTestState.h"

#include <string>

namespace QELMP::Server::Testing {
namespace {

// Runs short Lua chunks and compares what they return, joined with "|", to a fixed string: encoded
// text comes back as "text|nil", a refusal as "false|message". Calls to toJSON meet the default
// limits, while encodeWith passes its own byte, depth and entry limits, in that order, so an edge
// can be reached with a tiny value. The messages are compared word for word, so where a value
// breaks two rules the expected text also fixes which check comes first. The Lua helpers size and
// nested, set up by the fixture, keep large results and deep tables out of the expected strings.
class EncodeTest : public JsonTest {};

TEST_F(EncodeTest, ScalarsAndStrings) {
    expect_cases({
        {"return toJSON()", "null|nil"},
        {"return toJSON(nil)", "null|nil"},
        {"return toJSON(true)", "true|nil"},
        {"return toJSON(false)", "false|nil"},
        {"return toJSON('x')", "\"x\"|nil"},
        {"return toJSON(3)", "3|nil"},
        {"local z = 0 * -1 assert(1 / z < 0) return toJSON(z)", "0|nil"},
        {"return toJSON(1.5)", "1.5|nil"},
        {"return toJSON(-2.25)", "-2.25|nil"},
        {"return toJSON(0.1)", "0.1|nil"},
        {"return toJSON(1e300)", "1e+300|nil"},
        {"return toJSON(9007199254740991)", "9007199254740991|nil"},
        {"return toJSON(-9007199254740991)", "-9007199254740991|nil"},
        {"return toJSON(2^53)", "9.007199254740992e+15|nil"},
        {"return toJSON(1/0)", "false|JSON does not support non-finite numbers"},
        {"return toJSON(-1/0)", "false|JSON does not support non-finite numbers"},
        {"return toJSON(0/0)", "false|JSON does not support non-finite numbers"},
        {"return toJSON(print)", "false|JSON supports only nil, boolean, number, string and table values"},
        {"return toJSON(coroutine.create(print))",
         "false|JSON supports only nil, boolean, number, string and table values"},
        // Required escapes only; DEL, "/" and UTF-8 letters stay as they are.
        {R"(return toJSON('a"b\\c\b\f\n\r\t\1\31\127/\195\169'))",
         std::string(R"("a\"b\\c\b\f\n\r\t\u0001\u001f)") + "\x7f/\xc3\xa9\"|nil"},
        {R"(return toJSON('a\0b'))", std::string("\"a\\u0000b\"|nil")},
    });
}

// Key types choose the shape: strings give an object, indexes 1 to n an array, and an empty table
// gives {}. The string key '1' still makes an object. Sorted keys are what make the text
// predictable, since Lua promises no traversal order. {1, nil, 3} has two entries but a highest
// index of 3, hence sparse; 65537 lies past the default entry limit of 65536 and is refused as a
// key instead. The 262 is a 256-byte key plus two quotes, a colon, one digit and two braces.
TEST_F(EncodeTest, TablesBecomeArraysOrObjects) {
    expect_cases({
        {"return toJSON({})", "{}|nil"},
        {"return toJSON({1, 2, 3})", "[1,2,3]|nil"},
        {"return toJSON({b = 1, a = 2})", R"({"a":2,"b":1}|nil)"},
        {"return toJSON({['1'] = 5})", R"({"1":5}|nil)"},
        // Ascending byte order: upper case before lower case before UTF-8.
        {"return toJSON({b = 1, B = 2, ['\\195\\169'] = 3, a = 4, aa = 5})",
         "{\"B\":2,\"a\":4,\"aa\":5,\"b\":1,\"\xc3\xa9\":3}|nil"},
        {"return toJSON({a = {1, {b = false, c = 'x'}}, z = {}})", R"({"a":[1,{"b":false,"c":"x"}],"z":{}}|nil)"},
        {"return toJSON({[3] = 'c', [1] = 'a', [2] = 'b'})", R"(["a","b","c"]|nil)"},
        {"return toJSON({1, nil, 3})", "false|sparse Lua tables cannot be encoded as JSON arrays"},
        {"return toJSON({[1] = 1, a = 2})", "false|mixed Lua tables cannot be encoded as JSON"},
        {"return toJSON({[2] = 5})", "false|sparse Lua tables cannot be encoded as JSON arrays"},
        {"return toJSON({[0] = 1})", "false|JSON array keys must be contiguous positive integers"},
        {"return toJSON({[-1] = 1})", "false|JSON array keys must be contiguous positive integers"},
        {"return toJSON({[1.5] = 1})", "false|JSON array keys must be contiguous positive integers"},
        {"return toJSON({[65537] = 1})", "false|JSON array keys must be contiguous positive integers"},
        {"return toJSON({[1/0] = 1})", "false|JSON array keys must be contiguous positive integers"},
        {"return toJSON({[true] = 1})", "false|JSON table keys must be strings or positive integers"},
        {"return toJSON({[{}] = 1})", "false|JSON table keys must be strings or positive integers"},
        {"return toJSON({[''] = 1})", "false|JSON object key is empty or too long"},
        {"return toJSON({[string.rep('k', 257)] = 1})", "false|JSON object key is empty or too long"},
        {"return size(toJSON({[string.rep('k', 256)] = 1}))", "262|nil"},
        {"return toJSON({f = print})", "false|JSON supports only nil, boolean, number, string and table values"},
        // Metamethods play no part: the raw contents are encoded.
        {"return toJSON(setmetatable({}, {__index = {a = 1}, __pairs = error}))", "{}|nil"},
    });
}

// A table is refused only when it is reached again from inside itself. {t, t} meets the same table
// twice as siblings and encodes it twice, so a check that remembered all tables seen so far,
// rather than those still open, would break the last two cases.
TEST_F(EncodeTest, OnlyTablesThatContainThemselvesAreCyclic) {
    expect_cases({
        {"local t = {} t.self = t return toJSON(t)", "false|cyclic Lua table cannot be encoded as JSON"},
        {"local t = {{a = {}}} t[1].a.back = t return toJSON(t)", "false|cyclic Lua table cannot be encoded as JSON"},
        {"local t = {} return toJSON({t, t})", "[{},{}]|nil"},
        {"local t = {1} return toJSON({a = t, b = {t}})", R"({"a":[1],"b":[[1]]}|nil)"},
    });
}

// nested(n) builds n tables, the outermost at depth 0 and the innermost at n - 1. With the default
// limit of 64, nested(65) just fits: 64 pairs of square brackets around {} make 130 bytes. In
// nested(64, {1}) the inner table sits at depth 63 and its number at 64, the last depth allowed.
TEST_F(EncodeTest, DepthLimitCountsFromZero) {
    expect_cases({
        {"return size(toJSON(nested(65)))", "130|nil"},
        {"return toJSON(nested(66))", "false|JSON nesting limit exceeded"},
        // The check applies to scalars too: a number inside the 65th table sits at depth 65.
        {"return toJSON(nested(65, {1}))", "false|JSON nesting limit exceeded"},
        {"return toJSON(nested(64, {1}))", std::string(64, '[') + "1" + std::string(64, ']') + "|nil"},
        {"return encodeWith({{{}}}, 100, 2, 100)", "[[{}]]|nil"},
        {"return encodeWith({{{1}}}, 100, 2, 100)", "false|JSON nesting limit exceeded"},
        {"return encodeWith(1, 100, 0, 100)", "1|nil"},
        {"return encodeWith({}, 100, 0, 100)", "{}|nil"},
        {"return encodeWith({a = 1}, 100, 0, 100)", "false|JSON nesting limit exceeded"},
    });
}

// Entries are added up across nested tables: {{1, 2}, {3}} has 2 outer, 2 and 1 inner, so it needs
// a limit of 5. The 131073 bytes are 65536 digits, 65535 commas and two brackets. With a limit of
// 2, {1, 2, 3} fails on the count, but {[3] = 1} holds one entry and fails on its index.
TEST_F(EncodeTest, EntryLimitCoversTheWholeValue) {
    expect_cases({
        {"local t = {} for i = 1, 65536 do t[i] = 0 end return size(toJSON(t))", "131073|nil"},
        {"local t = {} for i = 1, 65537 do t[i] = 0 end return toJSON(t)", "false|JSON table entry limit exceeded"},
        {"return encodeWith({{1, 2}, {3}}, 100, 4, 5)", "[[1,2],[3]]|nil"},
        {"return encodeWith({{1, 2}, {3}}, 100, 4, 4)", "false|JSON table entry limit exceeded"},
        // Counted before the key is looked at.
        {"return encodeWith({[true] = 1}, 100, 4, 0)", "false|JSON table entry limit exceeded"},
        // An index may not pass the entry limit either.
        {"return encodeWith({1, 2, 3}, 100, 4, 2)", "false|JSON table entry limit exceeded"},
        {"return encodeWith({[3] = 1}, 100, 4, 2)", "false|JSON array keys must be contiguous positive integers"},
        // The position limits of the text-to-speech functions.
        {"return encodeWith({x = 1, y = 2, z = 3}, 1024, 2, 3)", R"({"x":1,"y":2,"z":3}|nil)"},
        {"return encodeWith({x = 1, y = 2, z = 3, w = 4}, 1024, 2, 3)", "false|JSON table entry limit exceeded"},
    });
}

// Two messages tell the limits apart: a string whose own bytes exceed the limit, and text that
// grows past it through quotes, escapes or punctuation. The 524288 newlines double to 1048576
// bytes, and the quotes push them over. [12345,6789] is 9 digits, a comma and two brackets,
// exactly 12. The repeated string would come to 32 GiB if it were built.
TEST_F(EncodeTest, ByteLimitOnStringsAndText) {
    expect_cases({
        // Quotes included, exactly the limit; one byte more is too long.
        {"return size(toJSON(string.rep('x', 1048574)))", "1048576|nil"},
        {"return toJSON(string.rep('x', 1048575))", "false|encoded JSON exceeds the byte limit"},
        {"return toJSON(string.rep('x', 1048576))", "false|encoded JSON exceeds the byte limit"},
        {"return toJSON(string.rep('x', 1048577))", "false|JSON string exceeds the byte limit"},
        {"return toJSON({a = string.rep('x', 1048577)})", "false|JSON string exceeds the byte limit"},
        // Escapes count in the text.
        {"return toJSON(string.rep('\\n', 524288))", "false|encoded JSON exceeds the byte limit"},
        {"return encodeWith('abcd', 6, 4, 4)", "\"abcd\"|nil"},
        {"return encodeWith('abcde', 6, 4, 4)", "false|encoded JSON exceeds the byte limit"},
        {"return encodeWith({12345, 6789}, 12, 4, 4)", "[12345,6789]|nil"},
        {"return encodeWith({12345, 67890}, 12, 4, 4)", "false|encoded JSON exceeds the byte limit"},
        // Many references to one long string: refused without building the text.
        {"local s = string.rep('x', 524288) local t = {} for i = 1, 65536 do t[i] = s end return toJSON(t)",
         "false|encoded JSON exceeds the byte limit"},
        // A failing check of the conversion wins over the text being too long.
        {"return toJSON({string.rep('x', 1048570), string.rep('y', 100), print})",
         "false|JSON supports only nil, boolean, number, string and table values"},
    });
}

// The bad inputs cover a byte that never occurs in UTF-8, an overlong form (192 128), a surrogate
// (237 160 128) and a sequence cut short (195); the surrogate case is a key, so keys are checked
// like values. The four-byte character at the end must pass unescaped.
TEST_F(EncodeTest, InvalidUtf8GivesTheFailurePair) {
    expect_cases({
        {"return toJSON('\\255')", "false|JSON string is not valid UTF-8"},
        {"return toJSON({ok = 'fine', bad = 'a\\192\\128'})", "false|JSON string is not valid UTF-8"},
        {"return toJSON({['\\237\\160\\128'] = 1})", "false|JSON string is not valid UTF-8"},
        {"return toJSON({'\\195'})", "false|JSON string is not valid UTF-8"},
        // Conversion checks still come first.
        {"return toJSON({'\\255', print})", "false|JSON supports only nil, boolean, number, string and table values"},
        {"return toJSON('\\240\\159\\152\\128')", "\"\xf0\x9f\x98\x80\"|nil"},
    });
    // No Lua error is raised, with or without pcall.
    EXPECT_EQ(run("return pcall(toJSON, '\\255')"), "true|false|JSON string is not valid UTF-8");
}

}  // namespace
}  // namespace QELMP::Server::Testing
