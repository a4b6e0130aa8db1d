// decode_lua_json through fromJSON and decodeWith: text -> value or message,
// the limits at and past their edges.
#include "JsonStorageTestState.h"

#include <string>

namespace QELMP::Server::Testing {
namespace {

// Runs short Lua scripts through the JSON decoder and compares their results, joined by a bar,
// with the expected text. The decoder returns a value and a message: the message is nil on
// success, and on failure the value is false. Scripts use fromJSON for the default limits and
// decodeWith to pass limits on bytes, depth and entries, in that order, so that edges can be
// tested with tiny texts.
class DecodeTest : public JsonTest {};

constexpr const char* kInputSize = "false|JSON input is empty or too large";
// Holds just the prefix. Its text after the bar is 14 bytes long, matching the cut made by
// invalid().
constexpr const char* kInvalid = "false|invalid JSON: ";

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Returns the value and the first 14 bytes of the message.
std::string invalid(const std::string& text_expression) {
    // The argument is Lua source, so a literal brings its own quotes. The guard on e keeps a
    // decode that wrongly succeeds from raising a Lua error; it shows up as a plain mismatch
    // instead.
    return "local v, e = fromJSON(" + text_expression + ") return v, e and e:sub(1, 14)";
}

TEST_F(DecodeTest, Values) {
    // The message is what tells a decoded false from a failure: 'false' gives false with nil.
    // Large integers become doubles, so 9007199254740993, which is 2^53 + 1, rounds to 2^53. A
    // null in an array leaves a hole and later elements keep their index, so [1,null,3] has keys 1
    // and 3.
    expect_cases({
        {"return fromJSON('null')", "nil|nil"},
        {"return fromJSON('false')", "false|nil"},
        {"return fromJSON('true')", "true|nil"},
        {"return fromJSON(' 3 ')", "3|nil"},
        {"return fromJSON('-0')", "0|nil"},
        {"return fromJSON('1.5e2')", "150|nil"},
        {"return fromJSON('-2.25')", "-2.25|nil"},
        {"return fromJSON('\"x\"')", "x|nil"},
        {"return fromJSON(12)", "12|nil"},
        {"return fromJSON('18446744073709551615') == 2^64", "true"},
        {"return fromJSON('9007199254740993') == 2^53", "true"},
        {R"(return decoded(fromJSON('"a\\u0000b\\n\\u00e9"')))", "\"a\\0b\\\n\xc3\xa9\"|nil"},
        {"return decoded(fromJSON('[1,null,3]'))", "{1=1,3=3}|nil"},
        {"return decoded(fromJSON('{\"a\":null}'))", "{}|nil"},
        {"return decoded(fromJSON('[]'))", "{}|nil"},
        {R"(return decoded(fromJSON('{"b":1,"a":[true,"x",{"c":{}}]}')))", R"({a={1=true,2="x",3={c={}}},b=1}|nil)"},
        // A key holding a zero byte stays whole and apart from its prefix.
        {R"(local t = fromJSON('{"a\\u0000b":1,"a":2}') return t['a\0b'], t.a)", "1|2"},
        {R"(return fromJSON('{"k":1}').k, #fromJSON('[5,6,7]'))", "1|3"},
    });
}

TEST_F(DecodeTest, BadTextGivesTheMessages) {
    // A wrong argument type gives the same message as empty text, though a number is accepted, as
    // the case with 12 above shows. Size is counted in raw bytes: 1048576 spaces and one digit are
    // one byte too many, while a single space is long enough and fails as syntax. The byte 255 is
    // refused because it is not valid UTF-8, and 1e400 because it exceeds a double.
    expect_cases({
        {"return fromJSON('')", kInputSize},
        {"return fromJSON()", kInputSize},
        {"return fromJSON({})", kInputSize},
        {"return fromJSON(true)", kInputSize},
        {"return fromJSON(string.rep(' ', 1048576) .. '1')", kInputSize},
        {invalid("'[1,]'"), kInvalid},
        {invalid("'[1] // comment'"), kInvalid},
        {invalid("'/* comment */ [1]'"), kInvalid},
        {invalid("'1 2'"), kInvalid},
        {invalid("' '"), kInvalid},
        {invalid("'{bad'"), kInvalid},
        {invalid("'NaN'"), kInvalid},
        {invalid("'1e400'"), kInvalid},
        {invalid("'\"\\255\"'"), kInvalid},
        // The library's own text follows the prefix.
        {"return fromJSON('[1,]')",
         "false|invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 4: syntax error "
         "while parsing value - unexpected ']'; expected '[', '{', or a literal"},
    });
}

TEST_F(DecodeTest, DepthLimitCountsFromZero) {
    // The outermost value is at depth 0, so 65 nested arrays reach depth 64, the default limit,
    // and pass. Putting a 1 inside the innermost adds depth 65 and fails, since scalars count like
    // containers. With decodeWith, [[1]] needs a limit of 2, and a bare 7 needs 0. Passing the
    // limit must not end the syntax check, or the unbalanced texts would get the nesting message.
    expect_cases({
        {"return decoded(fromJSON(string.rep('[', 65) .. string.rep(']', 65)))",
         repeat("{1=", 64) + "{}" + std::string(64, '}') + "|nil"},
        {"return fromJSON(string.rep('[', 66) .. string.rep(']', 66))", "false|JSON nesting limit exceeded"},
        {"return fromJSON(string.rep('[', 65) .. '1' .. string.rep(']', 65))", "false|JSON nesting limit exceeded"},
        {"return fromJSON(string.rep('{\"a\":', 66) .. '{}' .. string.rep('}', 66))",
         "false|JSON nesting limit exceeded"},
        // Far deeper than the limit: still the nesting message, and a syntax
        // error anywhere in the text still wins.
        {"return fromJSON(string.rep('[', 500000) .. string.rep(']', 500000))", "false|JSON nesting limit exceeded"},
        {invalid("string.rep('[', 500000) .. string.rep(']', 499999)"), kInvalid},
        {invalid("string.rep('[', 100) .. '{\"a\":[1,]}' .. string.rep(']', 100)"), kInvalid},
        {"return decoded(decodeWith('[[1]]', 100, 2, 100))", "{1={1=1}}|nil"},
        {"return decodeWith('[[1]]', 100, 1, 100)", "false|JSON nesting limit exceeded"},
        {"return decodeWith('[[[[1,{\"a\":[[2]]}]]],3]', 100, 1, 100)", "false|JSON nesting limit exceeded"},
        {"return decodeWith('7', 100, 0, 100)", "7|nil"},
    });
}

TEST_F(DecodeTest, EntryAndByteLimits) {
    // A key may have 256 bytes. One more is refused with the same message as too many object
    // entries.
    const std::string key256(256, 'k');
    const std::string key257(257, 'k');
    // Entries are counted over the whole text, not per container: [[1,2],[3]] has 2 outer and 3
    // inner ones, so 5 passes and 4 fails. Nulls count although they leave nothing in the table.
    // The byte limit includes quotes and trailing blanks: "abcd" takes 6 bytes, and 1048574
    // letters plus two quotes make exactly 1048576.
    expect_cases({
        {"return fromJSON('{\"" + key257 + "\":1}')", "false|JSON object entry limit exceeded"},
        {"local t = fromJSON('{\"" + key256 + "\":1}') return t[string.rep('k', 256)]", "1"},
        {"return decoded(decodeWith('[1,2,3]', 100, 4, 3))", "{1=1,2=2,3=3}|nil"},
        {"return decodeWith('[1,2,3]', 100, 4, 2)", "false|JSON entry limit exceeded"},
        {"return decodeWith('{\"a\":1,\"b\":2}', 100, 4, 1)", "false|JSON object entry limit exceeded"},
        {"return decoded(decodeWith('[[1,2],[3]]', 100, 4, 5))", "{1={1=1,2=2},2={1=3}}|nil"},
        {"return decodeWith('[[1,2],[3]]', 100, 4, 4)", "false|JSON entry limit exceeded"},
        {"return decodeWith('[null,null]', 100, 4, 1)", "false|JSON entry limit exceeded"},
        {"return decodeWith('\"abcd\"', 6, 4, 4)", "abcd|nil"},
        {"return decodeWith('\"abcd\" ', 6, 4, 4)", kInputSize},
        {"local t = {} for i = 1, 65536 do t[i] = '0' end "
         "return #fromJSON('[' .. table.concat(t, ',') .. ']')",
         "65536"},
        {"local t = {} for i = 1, 65537 do t[i] = '0' end return fromJSON('[' .. table.concat(t, ',') .. ']')",
         "false|JSON entry limit exceeded"},
        // Exactly the byte limit is accepted.
        {"return size(fromJSON('\"' .. string.rep('x', 1048574) .. '\"'))", "1048574|nil"},
    });
}

TEST_F(DecodeTest, EncodedTextReadsBackTheSame) {
    const std::string text = R"({"a":[1,2.5,"x\n",{"b":false}],"c":{},"d":-7,"e\u0001":"\u00e9"})";
    // Lua's long brackets leave backslashes alone, so the escapes reach the decoder unchanged; the
    // text must therefore not contain two closing brackets in a row. The é comes back as its two
    // UTF-8 bytes instead of the escape, while the control character in the key stays escaped.
    EXPECT_EQ(run("return toJSON(fromJSON([[" + text + "]]))"),
              std::string(R"({"a":[1,2.5,"x\n",{"b":false}],"c":{},"d":-7,"e\u0001":")") + "\xc3\xa9\"}|nil");
}

}  // namespace
}  // namespace QELMP::Server::Testing
