// Statement formatting: placeholders outside quotes and comments, identifiers checked and
// back-quoted, values as literals that no byte can end early or as bound markers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "services/database/SqlStatementFormat.h"

using namespace QELMP::Server;

namespace {

using Params = std::vector<DatabaseValue>;

// Holds everything one formatter call gives back, so that a test can check the text, the bound
// values and the error together.
struct Formatted {
    bool ok = false;
    std::string out;
    Params bound;
    std::string error;
};

// Passes no dialect and so gets the formatter's default, the MySQL reading. The SQLite test calls
// the formatter itself for that reason.
Formatted format(std::string_view sql, const Params& params, bool inline_literals) {
    Formatted f;
    f.ok = format_sql_statement(sql, params, inline_literals, f.out, f.bound, f.error);
    return f;
}

// expected is the inline output, or the error when it starts with "!".
struct Case {
    const char* name;
    std::string sql;
    Params params;
    std::string expected;
};

// Uses EXPECT throughout, so one failing case does not hide the ones after it; the case name in
// each message tells them apart.
void run_inline_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const Formatted f = format(c.sql, c.params, true);
        // Searching backwards from position 0 can only match at the start, so a "!" further into
        // the text does not count. The marker is cut off before the error is compared.
        if (c.expected.rfind("!", 0) == 0) {
            EXPECT_FALSE(f.ok) << c.name;
            EXPECT_EQ(f.error, c.expected.substr(1)) << c.name;
        } else {
            EXPECT_TRUE(f.ok) << c.name << ": " << f.error;
            EXPECT_EQ(f.out, c.expected) << c.name;
        }
    }
}

// "abc" becomes CONVERT(X'616263' USING utf8mb4). Only hexadecimal digits stand between the
// quotes, so no byte of the value can close them, and the conversion turns the binary literal back
// into text.
std::string hex_literal(const std::string& hex) { return "CONVERT(X'" + hex + "' USING utf8mb4)"; }

}  // namespace

TEST(SqlStatementFormat, PlaceholdersOnlyOutsideQuotesAndComments) {
    run_inline_cases({
        {"identifier and value",
         "SELECT * FROM ?? WHERE id = ?",
         {std::string("players.list"), std::int64_t{5}},
         "SELECT * FROM `players`.`list` WHERE id = 5"},
        {"single-quoted", "SELECT '?' , ?", {std::int64_t{1}}, "SELECT '?' , 1"},
        {"double-quoted", "SELECT \"?\" , ?", {std::int64_t{1}}, "SELECT \"?\" , 1"},
        {"back-quoted", "SELECT `a?``?` , ?", {std::int64_t{1}}, "SELECT `a?``?` , 1"},
        {"hash comment", "SELECT ? # ?\n, ?", {std::int64_t{1}, std::int64_t{2}}, "SELECT 1 # ?\n, 2"},
        {"dash comment needs no blank", "SELECT ? --?\r?", {std::int64_t{1}, std::int64_t{2}}, "SELECT 1 --?\r2"},
        {"block comment", "SELECT /* ? */ ?", {std::int64_t{1}}, "SELECT /* ? */ 1"},
        {"/*/ is a whole comment", "SELECT /*/ ?", {std::int64_t{1}}, "SELECT /*/ 1"},
        {"single minus and slash", "SELECT 3-? / ?", {std::int64_t{1}, std::int64_t{2}}, "SELECT 3-1 / 2"},
        {"doubled quote stays inside", "SELECT 'it''s ?' , ?", {std::int64_t{1}}, "SELECT 'it''s ?' , 1"},
        {"escaped quote stays inside", "SELECT 'it\\'s ?' , ?", {std::int64_t{1}}, "SELECT 'it\\'s ?' , 1"},
        {"escaped double quote stays inside", "SELECT \"a\\\"?\" , ?", {std::int64_t{1}}, "SELECT \"a\\\"?\" , 1"},
        {"unclosed quote swallows the rest", "SELECT 'abc ?", {}, "SELECT 'abc ?"},
        {"backslash at the very end", "SELECT 'a\\", {}, "SELECT 'a\\"},
        {"empty statement", "", {}, ""},
        {"fewer placeholders", "", {std::int64_t{1}}, "!SQL statement has fewer placeholders than parameters"},
        {"two for one",
         "SELECT ?",
         {std::int64_t{1}, std::int64_t{2}},
         "!SQL statement has fewer placeholders than parameters"},
        {"more placeholders", "SELECT ?, ?", {std::int64_t{1}}, "!SQL statement has more placeholders than parameters"},
        {"identifier needs a parameter", "SELECT ??", {}, "!SQL statement has more placeholders than parameters"},
    });
}

TEST(SqlStatementFormat, IdentifiersAreCheckedPerComponent) {
    const auto id = [](std::string text) { return Params{DatabaseValue(std::move(text))}; };
    // The error repeats the complete identifier, not just the component that failed: "a..b" is
    // reported whole, although only its empty middle part is wrong.
    const std::string unsafe = "!unsafe SQL identifier: ";
    // One message covers a value that is not text, an empty name and a name above 256 bytes.
    const std::string needs = "!the ?? placeholder requires a non-empty identifier string";
    run_inline_cases({
        {"star at the end", "SELECT ??", id("a.*"), "SELECT `a`.*"},
        {"star alone", "SELECT ??", id("*"), "SELECT *"},
        {"star after a slash opens no comment", "SELECT 1/??", id("*"), "SELECT 1/ *"},
        {"dollar", "SELECT ??", id("a$b"), "SELECT `a$b`"},
        {"underscore and digits", "SELECT ??", id("_t1.c_2"), "SELECT `_t1`.`c_2`"},
        {"star first", "SELECT ??", id("*.a"), "!the * identifier component is only allowed at the end"},
        {"digit first", "SELECT ??", id("1abc"), unsafe + "1abc"},
        {"minus", "SELECT ??", id("a-b"), unsafe + "a-b"},
        {"doubled dot", "SELECT ??", id("a..b"), unsafe + "a..b"},
        {"leading dot", "SELECT ??", id(".a"), unsafe + ".a"},
        {"trailing dot", "SELECT ??", id("a."), unsafe + "a."},
        {"back quote", "SELECT ??", id("a`b"), unsafe + "a`b"},
        {"quote", "SELECT ??", id("a'b"), unsafe + "a'b"},
        {"space", "SELECT ??", id("a b"), unsafe + "a b"},
        {"semicolon", "SELECT ??", id("t;DROP TABLE x"), unsafe + "t;DROP TABLE x"},
        {"comment", "SELECT ??", id("t--"), unsafe + "t--"},
        {"non-ASCII letter", "SELECT ??", id("t\xC3\xA9"), unsafe + "t\xC3\xA9"},
        {"256 bytes", "SELECT ??", id(std::string(256, 'a')), "SELECT `" + std::string(256, 'a') + "`"},
        {"257 bytes", "SELECT ??", id(std::string(257, 'a')), needs},
        {"empty", "SELECT ??", id(""), needs},
        {"a number", "SELECT ??", {std::int64_t{5}}, needs},
        {"null", "SELECT ??", {std::monostate{}}, needs},
    });
}

TEST(SqlStatementFormat, InlineLiterals) {
    // Doubles are written with up to 17 significant digits, enough to read back the same double,
    // and without trailing zeros: 0.1 gives 0.10000000000000001, while 1.5 and 100.0 stay 1.5 and
    // 100. Booleans become 1 and 0. NaN and infinity have no SQL literal, so they are refused in
    // this form. Empty text still yields a complete literal around zero digits, which keeps it
    // distinct from NULL.
    run_inline_cases({
        {"text", "?", {std::string("abc")}, hex_literal("616263")},
        {"empty text", "?", {std::string()}, hex_literal("")},
        {"high bytes", "?", {std::string("\xFF\x80")}, hex_literal("FF80")},
        {"true", "?", {true}, "1"},
        {"false", "?", {false}, "0"},
        {"null", "?", {std::monostate{}}, "NULL"},
        {"negative integer", "?", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
        {"0.1", "?", {0.1}, "0.10000000000000001"},
        {"1.5", "?", {1.5}, "1.5"},
        {"large", "?", {1e300}, "1.0000000000000001e+300"},
        {"small", "?", {0.00001}, "1.0000000000000001e-05"},
        {"whole", "?", {100.0}, "100"},
        {"NaN", "?", {std::nan("")}, "!NaN and infinity cannot be used as database values"},
        {"infinity",
         "?",
         {-std::numeric_limits<double>::infinity()},
         "!NaN and infinity cannot be used as database values"},
    });
}

// Values that would end a quoted text or open a comment stay inside one hexadecimal literal
// inline, and travel as one bound value otherwise.
TEST(SqlStatementFormat, HostileValuesStayOneValue) {
    // The explicit length keeps the zero byte and what follows it in the value.
    const std::vector<std::string> hostile = {
        "'", "\"", "`", "\\", "--", "#", "/*", "*/", "?", "??", std::string("a\0b", 3), "' OR 1=1 -- "};
    for (const std::string& value : hostile) {
        std::string hex;
        // Unsigned bytes keep both indexes within 0 to 15; a negative char would index in front of
        // the table. A single quote is 0x27: 0x27 >> 4 is 2 and 0x27 & 15 is 7, which gives "27".
        for (const unsigned char c : value) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            hex += kHex[c >> 4];
            hex += kHex[c & 15];
        }
        const Formatted inlined = format("SELECT ?, ?", {value, std::int64_t{7}}, true);
        ASSERT_TRUE(inlined.ok) << inlined.error;
        // The 7 at the end shows that the second placeholder was still found and took its own
        // value.
        EXPECT_EQ(inlined.out, "SELECT " + hex_literal(hex) + ", 7");

        const Formatted bound = format("SELECT ?, ?", {value, std::int64_t{7}}, false);
        ASSERT_TRUE(bound.ok) << bound.error;
        // The text is the same for every hostile value, because in this form the value never
        // enters it.
        EXPECT_EQ(bound.out, "SELECT ?, ?");
        ASSERT_EQ(bound.bound.size(), 2u);
        EXPECT_EQ(bound.bound[0], DatabaseValue(value));
    }
}

TEST(SqlStatementFormat, BindingFormKeepsMarkersAndWritesIdentifiers) {
    const Formatted f = format("SELECT * FROM ?? WHERE id = ? AND x = ?",
                               {std::string("players.list"), std::int64_t{5}, std::nan("")}, false);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.out, "SELECT * FROM `players`.`list` WHERE id = ? AND x = ?");
    ASSERT_EQ(f.bound.size(), 2u);
    EXPECT_EQ(f.bound[0], DatabaseValue(std::int64_t{5}));
    // NaN is refused where it is bound, not by the formatter.
    EXPECT_TRUE(std::isnan(std::get<double>(f.bound[1])));

    // A second call starts from empty outputs.
    std::string out = "stale";
    // Starts with leftovers in both outputs, so a formatter that only appended would give
    // "staleSELECT 1" and keep the old parameter.
    Params bound = {std::int64_t{1}};
    std::string error;
    ASSERT_TRUE(format_sql_statement("SELECT 1", {}, false, out, bound, error));
    EXPECT_EQ(out, "SELECT 1");
    EXPECT_TRUE(bound.empty());
}

// Every statement of up to five bytes over the bytes that steer the scanner: without parameters
// the scan either copies the text unchanged or finds a placeholder, and never reads past the end.
TEST(SqlStatementFormat, ShortStatementsOverScannerBytesCopyExactly) {
    // The length 13 is spelled out because the last byte is a zero, which a plain literal would
    // drop. "a" stands for the bytes that have no meaning to the scanner.
    const std::string alphabet("'\"`\\?-#/*\n\ra\0", 13);
    // One buffer shared by all levels of the recursion. Each level removes the byte it added, so
    // the text is unchanged when a call returns.
    std::string sql;
    // A lambda cannot call itself by name, so it receives itself as the first argument.
    const auto visit = [&](auto& self, std::size_t depth) -> void {
        // Checked at every depth, not only at full length, so shorter texts and the empty one are
        // included: 1 + 13 + 169 + 2197 + 28561 + 371293 = 402234 statements.
        const Formatted f = format(sql, {}, false);
        if (f.ok) {
            EXPECT_EQ(f.out, sql);
        } else {
            EXPECT_EQ(f.error, "SQL statement has more placeholders than parameters");
            // This holds in one direction only. A failure needs a "?" in the text, but a text with
            // one may still succeed, as '? does, where the open quote hides the mark.
            EXPECT_NE(sql.find('?'), std::string::npos);
        }
        // The limit sits after the check, so five-byte texts are tested but not extended. Each
        // further byte would multiply the run by 13.
        if (depth == 5) return;
        for (const char c : alphabet) {
            sql.push_back(c);
            self(self, depth + 1);
            sql.pop_back();
        }
    };
    visit(visit, 0);
}

// SQLite reads no backslash escape and no "#" comment, but "[...]" names; its strings are
// quoted with quotes doubled, and a zero byte travels as hexadecimal cast back to text.
TEST(SqlStatementFormat, SqliteDialectQuotesItsOwnWay) {
    // Unlike Case it has no form for errors: every statement here must succeed, and expected is
    // the plain output.
    struct SqliteCase {
        const char* name;
        std::string sql;
        Params params;
        std::string expected;
    };
    // A backslash before a quote is the main difference. In '\' the second quote closes the text,
    // so the mark behind it is live and becomes 1. Likewise the mark after "#" is replaced, while
    // the one inside [a?b] belongs to a name and stays.
    const std::vector<SqliteCase> cases = {
        {"quotes doubled", "SELECT ?", {std::string("it's")}, "SELECT 'it''s'"},
        {"backslash kept", "SELECT ?", {std::string("a\\")}, "SELECT 'a\\'"},
        {"backslash ends no text", "SELECT '\\' , ?", {std::int64_t{1}}, "SELECT '\\' , 1"},
        {"hash is no comment", "SELECT 1 # ?", {std::int64_t{2}}, "SELECT 1 # 2"},
        {"brackets hide a mark", "SELECT [a?b], ?", {std::int64_t{3}}, "SELECT [a?b], 3"},
        {"dash comment", "SELECT ? -- ?", {std::int64_t{4}}, "SELECT 4 -- ?"},
        {"zero byte", "SELECT ?", {std::string("a\0b", 3)}, "SELECT CAST(X'610062' AS TEXT)"},
        {"empty", "SELECT ?", {std::string()}, "SELECT ''"},
        {"identifier", "SELECT ?? FROM t", {std::string("a.b")}, "SELECT `a`.`b` FROM t"},
        {"others as MySQL", "SELECT ?, ?, ?", {std::monostate{}, true, 0.1}, "SELECT NULL, 1, 0.10000000000000001"},
    };
    for (const SqliteCase& c : cases) {
        Formatted f;
        // Inline form with the dialect given explicitly, which format() has no argument for.
        f.ok = format_sql_statement(c.sql, c.params, true, f.out, f.bound, f.error, SqlDialect::sqlite);
        EXPECT_TRUE(f.ok) << c.name << ": " << f.error;
        EXPECT_EQ(f.out, c.expected) << c.name;
    }
    // The same backslash text in MySQL's reading hides the mark.
    Formatted mysql = format("SELECT '\\' , ?", {std::int64_t{1}}, true);
    // In MySQL \' is an escaped quote, so the text runs on to the end of the statement. No
    // placeholder is left for the one parameter, and the call fails.
    EXPECT_FALSE(mysql.ok);
}
