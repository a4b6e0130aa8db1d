#pragma once
// Splits an operator's command line into a command name and its arguments.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace QELMP::Server {

inline constexpr std::size_t kCommandLineMaxBytes = 2048;
inline constexpr std::size_t kCommandMaxArguments = 64;

struct ParsedCommandLine {
    std::string name;                    // lowercased; empty when the line held no token
    std::vector<std::string> arguments;  // at most 64, letter case kept
};

// Tokens are split by spaces and tabs; double quotes group text (and may sit inside a token),
// and inside them a backslash escapes a double quote or a backslash. A refused line gives
// nothing, with `error` set to the reason.
std::optional<ParsedCommandLine> tokenize_command_line(const std::string& line, std::string& error);

// For a command whose last argument is code, which must reach it unchanged: the word at `index`
// (words split by spaces and tabs, quotes not read; the first lowercased) or, with `rest`, the
// text from that word to the end as written. Empty when the line has fewer words.
std::string raw_line_word(const std::string& line, std::size_t index, bool rest = false);

}  // namespace QELMP::Server
