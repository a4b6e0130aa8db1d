/*
 * Turns one operator line into a lowercased name and its arguments in a single pass over the
 * bytes. Two flags carry the state: quoted, toggled by a double quote, and escaped, set by a
 * backslash inside quotes. Length is checked before the scan and control bytes during it, while
 * the token count and the name are checked afterwards.
 */
#include "admission/CommandTokenizer.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxCommandBytes = 2048;
constexpr std::size_t kMaxTokens = 65;  // the name and 64 arguments

bool is_name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<ParsedCommandLine> tokenize_command_line(const std::string& line, std::string& error) {
    if (line.size() > kMaxCommandBytes) {
        error = "command exceeds 2048 bytes";
        return std::nullopt;
    }
    std::vector<std::string> tokens;
    std::string token;
    bool quoted = false;
    bool escaped = false;
    for (const char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t') {
            error = "command contains a control character";
            return std::nullopt;
        }
        if (escaped) {
            // Inside quotes a backslash vanishes only before a quote or another backslash; before
            // any other character it is put back, so "C:\maps" keeps its backslash.
            if (c != '"' && c != '\\') token.push_back('\\');
            token.push_back(ch);
            escaped = false;
        } else if (quoted && c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (!token.empty()) tokens.push_back(std::move(token));
            token.clear();
        } else {
            token.push_back(ch);
        }
    }
    if (escaped || quoted) {
        error = "unterminated quoted argument";
        return std::nullopt;
    }
    if (!token.empty()) tokens.push_back(std::move(token));

    ParsedCommandLine parsed;
    // A blank line is not an error: it returns an empty name, which differs from a refusal's
    // nullopt.
    if (tokens.empty()) return parsed;
    if (tokens.size() > kMaxTokens) {
        error = "command has too many arguments";
        return std::nullopt;
    }
    for (const char ch : tokens.front()) {
        if (!is_name_byte(static_cast<unsigned char>(ch))) {
            error = "invalid command name";
            return std::nullopt;
        }
    }
    parsed.name = tokens.front();
    for (char& ch : parsed.name) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    parsed.arguments.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
    return parsed;
}

}  // namespace QELMP::Server
