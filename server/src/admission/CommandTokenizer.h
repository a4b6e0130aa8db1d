#pragma once
// Splits an operator's command line into a command name and its arguments.
#include <optional>
#include <string>
#include <vector>

namespace QELMP::Server {

struct ParsedCommandLine {
    std::string name;                    // lowercased; empty when the line held no token
    std::vector<std::string> arguments;  // at most 64
};

// Nothing, with `error` set, for a refused line.
std::optional<ParsedCommandLine> tokenize_command_line(const std::string& line, std::string& error);

}  // namespace QELMP::Server
