/*
 * Checks how tokenize_command_line splits a line into a lower-case command name and its arguments,
 * or returns nothing and sets an error text. A table covers quoting, escapes and refusals, and a
 * second test covers the argument count and line length at their limits.
 */
#include "admission/commands/CommandTokenizer.h"

#include <gtest/gtest.h>

namespace {

using QELMP::Server::tokenize_command_line;

struct TokenCase {
    std::string line;
    std::string error;  // empty: success
    std::string name;
    std::vector<std::string> arguments;
};

TEST(CommandTokenizer, Table) {
    // Backslash escapes work only inside quotes, and only before a quote or a backslash: there \x
    // stays as two characters. Outside quotes, a\"b c" keeps the backslash, then opens a quoted
    // part, giving a\b c. An empty quoted argument is dropped, and a blank line succeeds with an
    // empty name.
    const std::vector<TokenCase> cases = {
        {"QUIT", "", "quit", {}},
        {"  say   hello\tworld ", "", "say", {"hello", "world"}},
        {"say \"two words\" x\"y z\"w", "", "say", {"two words", "xy zw"}},
        {"say \"a\\\"b\\\\c\\x\"", "", "say", {"a\"b\\c\\x"}},
        {"say a\\\"b c\"", "", "say", {"a\\b c"}},
        {"say \"\"", "", "say", {}},
        {"   ", "", "", {}},
        {"\"kick\" Bob", "", "kick", {"Bob"}},
        {"say \"open", "unterminated quoted argument", "", {}},
        {"say \"x\\", "unterminated quoted argument", "", {}},
        {"quit\r", "command contains a control character", "", {}},
        {"bad!name", "invalid command name", "", {}},
        {std::string(2049, 'a'), "command exceeds 2048 bytes", "", {}},
    };
    for (const TokenCase& c : cases) {
        std::string error;
        const auto parsed = tokenize_command_line(c.line, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(parsed) << c.line;
            EXPECT_EQ(error, c.error) << c.line;
            continue;
        }
        ASSERT_TRUE(parsed) << c.line << ": " << error;
        EXPECT_EQ(parsed->name, c.name) << c.line;
        EXPECT_EQ(parsed->arguments, c.arguments) << c.line;
    }
}

TEST(CommandTokenizer, ArgumentLimit) {
    std::string line = "cmd";
    for (int i = 0; i < 64; ++i) line += " a";
    std::string error;
    EXPECT_TRUE(tokenize_command_line(line, error));
    // The line is only 133 bytes long, so the refusal comes from the 65th argument and not from
    // the length.
    EXPECT_FALSE(tokenize_command_line(line + " a", error));
    EXPECT_EQ(error, "command has too many arguments");
    EXPECT_TRUE(tokenize_command_line(std::string(2048, 'a'), error));
}

}  // namespace
