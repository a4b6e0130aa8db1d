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

}  // namespace QELMP::Server
