/*
 * Command lines are split into a lower-case name and a list of arguments, or refused with an error
 * text. A table of labelled lines covers separators, quotes, escapes, control characters and
 * names, and two separate tests fix the limits on length and number of tokens. The tokenizer
 * reports refusal by an empty optional and puts the reason in the string passed to it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admission/commands/CommandTokenizer.h"

namespace QELMP::Server {
namespace {

// For a refused line only the error is compared, so name and arguments are left empty in such
// rows. A blank line is not an error: it is accepted with an empty name, which callers have to
// expect.
struct TokenCase {
    const char* label;
    std::string line;
    std::string name;
    std::vector<std::string> arguments;
    std::string error;  // empty: the line is accepted
};

// The count includes the name: tokens(3) gives "cmd a a", a name and two arguments.
std::string tokens(std::size_t count) {
    std::string line = "cmd";
    for (std::size_t i = 1; i < count; ++i) line += " a";
    return line;
}

class TokenizerTable : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizerTable, GivesNameArgumentsOrError) {
    const TokenCase& c = GetParam();
    std::string error;
    const auto parsed = tokenize_command_line(c.line, error);
    if (!c.error.empty()) {
        // Checked with ASSERT because the lines after the branch read the parsed value, which must
        // exist there.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(error, c.error);
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->arguments, c.arguments);
}

const std::vector<std::string> kNone;

// The labels become test names, so they must be unique and made of letters, digits and
// underscores. In backslash_outside_quotes_ordinary the line is say a\"b c": the backslash is kept
// as it is, the quote after it opens a quoted part, and the argument becomes a\b c. Inside quotes
// a backslash escapes only a quote or another backslash, as other_escape_keeps_backslash shows.
// tokens(66) is a name with 65 arguments, one too many.
INSTANTIATE_TEST_SUITE_P(
    Lines, TokenizerTable,
    ::testing::Values(TokenCase{"empty", "", "", kNone, ""}, TokenCase{"only_spaces", "   \t ", "", kNone, ""},
                      TokenCase{"two_spaces_give_no_empty_token", "say  a  b", "say", {"a", "b"}, ""},
                      TokenCase{"tab_separates", "say\ta\tb", "say", {"a", "b"}, ""},
                      TokenCase{"carriage_return_refused", "status\r", "", kNone,
                                "command contains a control character"},
                      TokenCase{"line_feed_refused", "a\nb", "", kNone, "command contains a control character"},
                      TokenCase{"del_and_high_bytes_ordinary", "say \x7f\xc3\xa9", "say", {"\x7f\xc3\xa9"}, ""},
                      TokenCase{"utf8_in_name_invalid", "s\xc3\xa9y", "", kNone, "invalid command name"},
                      TokenCase{"quoted_words_one_argument", "kick \"John Doe\" bye", "kick", {"John Doe", "bye"}, ""},
                      TokenCase{"quote_continues_token", "say ab\"c d\"ef", "say", {"abc def"}, ""},
                      TokenCase{"empty_quotes_give_no_token", "say \"\" x", "say", {"x"}, ""},
                      TokenCase{"escaped_quote", "say \"a\\\"b\"", "say", {"a\"b"}, ""},
                      TokenCase{"escaped_backslash", "say \"a\\\\b\"", "say", {"a\\b"}, ""},
                      TokenCase{"other_escape_keeps_backslash", "say \"a\\xb\"", "say", {"a\\xb"}, ""},
                      TokenCase{"backslash_outside_quotes_ordinary", "say a\\\"b c\"", "say", {"a\\b c"}, ""},
                      TokenCase{"unclosed_quote", "say \"abc", "", kNone, "unterminated quoted argument"},
                      TokenCase{"trailing_escape", "say \"abc\\", "", kNone, "unterminated quoted argument"},
                      TokenCase{"name_lowercased_args_kept", "Ban_Me-2 AbC", "ban_me-2", {"AbC"}, ""},
                      TokenCase{"bang_in_name", "help!", "", kNone, "invalid command name"},
                      TokenCase{"quoted_name_accepted", "\"HELP\" me", "help", {"me"}, ""},
                      TokenCase{"quoted_space_in_name_invalid", "\"he lp\"", "", kNone, "invalid command name"},
                      TokenCase{"too_many_arguments", tokens(66), "", kNone, "command has too many arguments"}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.label); });

TEST(Tokenizer, LengthLimitIs2048Bytes) {
    std::string error;
    // "say " takes 4 bytes, so 2044 more reach the limit of 2048 exactly. One further byte is
    // refused, although the line has just two tokens.
    const std::string atLimit = "say " + std::string(2044, 'x');
    ASSERT_EQ(atLimit.size(), 2048u);
    const auto parsed = tokenize_command_line(atLimit, error);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->arguments.at(0).size(), 2044u);

    EXPECT_FALSE(tokenize_command_line(atLimit + "x", error).has_value());
    EXPECT_EQ(error, "command exceeds 2048 bytes");
}

// The accepted side of the limit, whose refused side is the row with 66 tokens in the table.
TEST(Tokenizer, SixtyFiveTokensAreANameAndSixtyFourArguments) {
    std::string error;
    const auto parsed = tokenize_command_line(tokens(65), error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->arguments.size(), 64u);
}

}  // namespace
}  // namespace QELMP::Server
