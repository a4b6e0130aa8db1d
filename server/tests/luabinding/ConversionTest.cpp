// Each argument reader against a table of Lua values: the converted value,
// "none" for an absent or refused value, or the Lua error the reader raises.
#include "LuaTestState.h"

#include <optional>
#include <string>

namespace QELMP::Server::Testing {
namespace {

// Writes an optional integer as decimal text, with "none" for an empty one, so that a refused
// value and a real 0 stay apart in the table.
template <class T>
std::string show(const std::optional<T>& value) {
    return value ? std::to_string(*value) : std::string("none");
}

// Set-up binds one Lua function for each reader, which applies it to argument 1 and returns what
// it got. The tests run Lua chunks against these and compare one string: the results joined by
// "|", or "error: " and the message.
class ConversionTest : public LuaTest {
protected:
    void SetUp() override {
        LuaTest::SetUp();
        bind_lua_function(L, "text", [](LuaCall& c) {
            std::string text = c.text(1);
            std::string shown;
            // A zero byte is spelled as a backslash and a 0, since the expected values are C
            // strings and would end at a real one.
            for (char ch : text) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
            // The type after reading shows that the argument was not converted in place.
            return c.results(shown, lua_typename(c.state(), c.type(1)));
        });
        bind_lua_function(L, "number", [](LuaCall& c) { return c.results(c.number(1)); });
        // The integer readers return text, not a Lua number: Lua prints 14 digits, so
        // 9223372036854774784 would come out as 9.2233720368548e+18 and hide an error in the last
        // digits.
        bind_lua_function(L, "rounded", [](LuaCall& c) { return c.results(show(c.rounded(1))); });
        bind_lua_function(L, "roundedId", [](LuaCall& c) { return c.results(show(c.rounded_id(1))); });
        bind_lua_function(L, "strictId", [](LuaCall& c) { return c.results(show(c.strict_id(1))); });
        bind_lua_function(L, "optInteger", [](LuaCall& c) { return c.results(show(c.optional_integer(1))); });
        bind_lua_function(L, "optInt32", [](LuaCall& c) { return c.results(show(c.optional_int32(1))); });
        // This does not go through show, because std::to_string would turn 2.5 into "2.500000";
        // Lua's own form is compared instead.
        bind_lua_function(L, "optNumber", [](LuaCall& c) {
            const auto v = c.optional_number(1);
            return v ? c.results(*v) : c.results("none");
        });
        // Here too show would mislead, as std::to_string writes false as "0".
        bind_lua_function(L, "optBoolean", [](LuaCall& c) {
            const auto v = c.optional_boolean(1);
            return v ? c.results(*v) : c.results("none");
        });
        bind_lua_function(L, "truth", [](LuaCall& c) { return c.results(c.truth(1)); });
        bind_lua_function(L, "checked", [](LuaCall& c) { return c.results(std::to_string(c.checked_integer(1))); });
        // An empty reference stands for nil or a missing argument. Otherwise the type is read from
        // the kept reference, which shows that the value itself was stored.
        bind_lua_function(L, "callable", [](LuaCall& c) {
            LuaRef handler = c.callable(1);
            return handler ? c.results(lua_typename(c.state(), handler.type())) : c.results("empty");
        });
        // These globals are the hard cases for the handler check. With __metatable = false, Lua's
        // getmetatable returns false although __call is there. The __index of plainTable answers
        // any missing key with a function, so looking up __call through the table instead of in
        // its metatable would wrongly accept it. The empty result asserts that the chunk ran
        // without an error.
        ASSERT_EQ(run(R"(
            callTable = setmetatable({}, {__call = function() end})
            hiddenCallTable = setmetatable({}, {__call = function() end, __metatable = false})
            callProxy = newproxy(true); getmetatable(callProxy).__call = function() end
            plainProxy = newproxy(true)
            plainTable = setmetatable({}, {__index = function() return function() end end})
        )"),
                  "");
    }
};

// One row: a Lua call expression, and the full joined text it must give, with a raised error
// included.
struct Case {
    const char* call;
    const char* expected;
};

// The rows sit on the edges of each range. An id is checked after rounding: 4294967295.4 becomes
// 4294967295 and passes, while 4294967295.5 becomes 4294967296 and is refused. A table reads as 0,
// which rounded returns but roundedId refuses, as ids start at 1. Doubles just below 2^63 are 1024
// apart, so 2^63 - 1024 is the largest that fits, whereas -2^63 fits exactly. For 32 bits,
// 4294967297 is 2^32 + 1 and leaves 1, and 2147483648 sets just the sign bit and so turns
// negative.
TEST_F(ConversionTest, EachReaderFollowsItsConvention) {
    const Case cases[] = {
        // Text: strings unchanged, numbers in Lua's 14-digit form, all else empty.
        {"text('abc')", "abc|string"},
        {"text('a\\0b')", "a\\0b|string"},
        {"text(8589934593)", "8589934593|number"},
        {"text(1.5)", "1.5|number"},
        {"text(0.1)", "0.1|number"},
        {"text(1e15)", "1e+15|number"},
        {"text(1/3)", "0.33333333333333|number"},
        {"text(nil)", "|nil"},
        {"text(true)", "|boolean"},
        {"text({})", "|table"},
        {"text()", "|no value"},
        // Number: numbers, numeric strings, else 0.
        {"number(2.5)", "2.5"},
        {"number('7')", "7"},
        {"number(' 0x10 ')", "16"},
        {"number('7x')", "0"},
        {"number(true)", "0"},
        {"number({})", "0"},
        {"number()", "0"},
        // Rounded: halves away from zero; non-finite and out-of-range refused.
        {"rounded(2.5)", "3"},
        {"rounded(-2.5)", "-3"},
        {"rounded(2.4999)", "2"},
        {"rounded(-0.4)", "0"},
        {"rounded('7.5')", "8"},
        {"rounded({})", "0"},
        {"rounded()", "0"},
        {"rounded(0/0)", "none"},
        {"rounded(1/0)", "none"},
        {"rounded(-1/0)", "none"},
        {"rounded(1e300)", "none"},
        {"rounded(2^63)", "none"},
        {"rounded(-2^63)", "-9223372036854775808"},
        {"rounded(2^63 - 1024)", "9223372036854774784"},
        // Rounded id: the rounded value in 1..4294967295.
        {"roundedId(2.5)", "3"},
        {"roundedId(-0.4)", "none"},
        {"roundedId('7')", "7"},
        {"roundedId(0)", "none"},
        {"roundedId(4294967295.4)", "4294967295"},
        {"roundedId(4294967295.5)", "none"},
        {"roundedId(4294967296)", "none"},
        {"roundedId({})", "none"},
        {"roundedId(0/0)", "none"},
        // Strict id: a whole number of type number in 1..4294967295, not rounded.
        {"strictId(5)", "5"},
        {"strictId(5.5)", "none"},
        {"strictId('5')", "none"},
        {"strictId(0)", "none"},
        {"strictId(4294967295)", "4294967295"},
        {"strictId(4294967296)", "none"},
        {"strictId(1/0)", "none"},
        {"strictId(0/0)", "none"},
        // Optional integer: only whole numbers of type number within 64 bits.
        {"optInteger(3)", "3"},
        {"optInteger(-0.0)", "0"},
        {"optInteger(2.5)", "none"},
        {"optInteger('2')", "none"},
        {"optInteger(nil)", "none"},
        {"optInteger()", "none"},
        {"optInteger(true)", "none"},
        {"optInteger(1/0)", "none"},
        {"optInteger(0/0)", "none"},
        {"optInteger(1e300)", "none"},
        {"optInteger(2^63)", "none"},
        {"optInteger(-2^63)", "-9223372036854775808"},
        // Optional 32-bit integer: the low 32 bits of the optional integer.
        {"optInt32(255)", "255"},
        {"optInt32(-1)", "-1"},
        {"optInt32(4294967297)", "1"},
        {"optInt32(2147483648)", "-2147483648"},
        {"optInt32(12.5)", "none"},
        // Optional number and boolean: only their own Lua type counts.
        {"optNumber(2.5)", "2.5"},
        {"optNumber('2')", "none"},
        {"optNumber()", "none"},
        {"optBoolean(true)", "true"},
        {"optBoolean(false)", "false"},
        {"optBoolean(1)", "none"},
        {"optBoolean('true')", "none"},
        {"optBoolean(nil)", "none"},
        // Truth: only nil and false are false.
        {"truth(nil)", "false"},
        {"truth(false)", "false"},
        {"truth()", "false"},
        {"truth(0)", "true"},
        {"truth('')", "true"},
        // Integer check: a fraction or an out-of-range number is a Lua argument
        // error, with the caller's position as LuaJIT adds it.
        {"checked(5)", "5"},
        {"checked(-2^63)", "-9223372036854775808"},
        {"checked(1.5)", "error: test:1: bad argument #1 to 'checked' (number has no integer representation)"},
        {"checked(2^63)", "error: test:1: bad argument #1 to 'checked' (number has no integer representation)"},
        {"checked(0/0)", "error: test:1: bad argument #1 to 'checked' (number has no integer representation)"},
        // Handler check: nil, missing, functions and __call metatables pass.
        {"callable(print)", "function"},
        {"callable(function() end)", "function"},
        {"callable(nil)", "empty"},
        {"callable()", "empty"},
        {"callable(callTable)", "table"},
        {"callable(hiddenCallTable)", "table"},
        {"callable(callProxy)", "userdata"},
        {"callable(5)", "error: test:1: bad argument #1 to 'callable' (function expected, got number)"},
        {"callable('print')", "error: test:1: bad argument #1 to 'callable' (function expected, got string)"},
        {"callable({})", "error: test:1: bad argument #1 to 'callable' (function expected, got table)"},
        {"callable(plainTable)", "error: test:1: bad argument #1 to 'callable' (function expected, got table)"},
        {"callable(plainProxy)", "error: test:1: bad argument #1 to 'callable' (function expected, got userdata)"},
    };
    // The wrapper stores the number of results in n, because a nil among them would make the
    // table's length unreliable, and unpack needs that count to return every one. It has no line
    // break, which is why each expected error position is test:1.
    for (const Case& c : cases) {
        // Not a tail call, so that argument errors can name the function.
        EXPECT_EQ(run(std::string("local function pack(...) return {n = select('#', ...), ...} end"
                                  " local r = pack(") +
                      c.call + ") return unpack(r, 1, r.n)"),
                  c.expected)
            << c.call;
    }
}

// The conversion steps are called directly here, without a Lua state in between. The range has to
// be checked first because casting an out-of-range double to an integer is undefined in C++.
TEST_F(ConversionTest, IntegerStepsCheckRangeBeforeConverting) {
    EXPECT_EQ(integral_int64(-0.0), 0);
    // The literal is 2^53 + 1, which no double holds, so it is already 2^53 before the call; the
    // function itself loses nothing.
    EXPECT_EQ(integral_int64(9007199254740993.0), 9007199254740992);
    // 2^63 is one more than INT64_MAX, while its negative in the next check is exactly INT64_MIN:
    // the lower bound is included and the upper one is not.
    EXPECT_FALSE(integral_int64(9223372036854775808.0));
    EXPECT_EQ(integral_int64(-9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(rounded_int64(0.5), 1);
    EXPECT_EQ(rounded_int64(-0.5), -1);
    // The literal lies 511 above 2^63 - 1024 and 513 below 2^63, so it becomes the lower of these
    // two doubles. One more would be the midpoint.
    EXPECT_EQ(rounded_int64(9223372036854775295.0), 9223372036854774784);
    // NaN compares false with every bound, so a range check must be phrased to refuse it.
    EXPECT_FALSE(rounded_int64(std::numeric_limits<double>::quiet_NaN()));
    // The low 32 bits are kept whatever the sign: -1 has all bits set and gives 2^32 - 1, and 2^32
    // + 7 gives 7. Read as signed, 32 set bits are -1 again.
    EXPECT_EQ(low_u32(-1), 4294967295u);
    EXPECT_EQ(low_u32(4294967296LL + 7), 7u);
    EXPECT_EQ(low_i32(4294967295LL), -1);
}

// Covers the other direction, from C++ types to Lua values, in a single call that returns eight
// results.
TEST_F(ConversionTest, PushedValuesArriveAsLuaValues) {
    bind_lua_function(L, "values", [](LuaCall& c) {
        // The explicit length 3 keeps the zero byte in the string; built from the bare literal it
        // would end after the first letter.
        return c.results(LuaNil{}, true, 7, std::uint64_t{1} << 40, -2.5, "text", std::string("a\0b", 3),
                         std::string_view("view"));
    });
    // The count of 8 shows that the leading nil takes a place of its own. The length of g is
    // compared because its zero byte would not show in the text, and 2^40 has 13 digits, so Lua
    // still prints it in full.
    EXPECT_EQ(run("local a, b, c, d, e, f, g, h = values()"
                  " return select('#', values()), a == nil, b, c, d, e, f, #g, h"),
              "8|true|true|7|1099511627776|-2.5|text|3|view");
}

}  // namespace
}  // namespace QELMP::Server::Testing
