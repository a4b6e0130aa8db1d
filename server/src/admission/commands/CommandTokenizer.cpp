/*
 * Turns a raw command line into a lowercased name and its arguments, or refuses it with a reason.
 * tokenize_command_line checks the length, lets split_tokens walk the bytes, then checks the
 * number of tokens and the name. raw_line_word is a separate path that ignores quotes and escapes,
 * for text that must stay as typed.
 */
#include "admission/commands/CommandTokenizer.h"

namespace QELMP::Server {

namespace {

// The unsigned type matters: as a negative signed char, a UTF-8 byte such as 0xC3 would count as a
// control byte.
bool is_control_byte(unsigned char byte) { return byte < 0x20 && byte != '\t'; }

bool is_name_byte(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '_';
}

void lowercase_ascii(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

// The walk over the bytes: white space outside quotes ends a token, quotes toggle, and a
// backslash escapes only inside quotes.
bool split_tokens(const std::string& line, std::vector<std::string>& tokens, std::string& error) {
    bool quoted = false;
    bool escaped = false;
    std::string token;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // Tested before the quote state, so quoting does not let a line break through.
        if (is_control_byte(byte)) {
            error = "command contains a control character";
            return false;
        }
        if (escaped) {
            // Before any other character the backslash is kept, so a quoted "a\b" stays as
            // written.
            if (c != '"' && c != '\\') token.push_back('\\');
            token.push_back(c);
            escaped = false;
        } else if (c == '\\' && quoted) {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            // Skipping empty tokens makes a run of blanks act as one separator.
            if (!token.empty()) tokens.push_back(std::move(token));
            token.clear();
        } else {
            token.push_back(c);
        }
    }
    if (escaped || quoted) {
        error = "unterminated quoted argument";
        return false;
    }
    if (!token.empty()) tokens.push_back(std::move(token));
    return true;
}

}  // namespace

std::optional<ParsedCommandLine> tokenize_command_line(const std::string& line, std::string& error) {
    if (line.size() > kCommandLineMaxBytes) {
        error = "command exceeds 2048 bytes";
        return std::nullopt;
    }
    std::vector<std::string> tokens;
    if (!split_tokens(line, tokens, error)) return std::nullopt;
    ParsedCommandLine parsed;
    // A blank line is no error: it returns an empty name, which the caller can tell from a
    // refusal.
    if (tokens.empty()) return parsed;
    // The extra one is the command name: 65 tokens pass, 66 are refused.
    if (tokens.size() > kCommandMaxArguments + 1) {
        error = "command has too many arguments";
        return std::nullopt;
    }
    for (const char c : tokens.front()) {
        if (!is_name_byte(static_cast<unsigned char>(c))) {
            error = "invalid command name";
            return std::nullopt;
        }
    }
    parsed.name = std::move(tokens.front());
    lowercase_ascii(parsed.name);
    parsed.arguments.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
    return parsed;
}

std::string raw_line_word(const std::string& line, std::size_t index, bool rest) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t at = 0;
    for (std::size_t word = 0;; ++word) {
        while (at < line.size() && blank(line[at])) ++at;
        if (at == line.size()) return {};
        std::size_t end = at;
        while (end < line.size() && !blank(line[end])) ++end;
        if (word == index) {
            // For "run chat  x = 1", index 2 with rest gives "x = 1", inner spaces kept.
            std::string text = rest ? line.substr(at) : line.substr(at, end - at);
            if (word == 0) lowercase_ascii(text);
            return text;
        }
        at = end;
    }
}

}  // namespace QELMP::Server
