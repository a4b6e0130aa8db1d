#include "services/database/SqlStatementFormat.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace QELMP::Server {
namespace {

constexpr std::size_t kMaxIdentifierBytes = 256;

// Placeholders are recognised in normal only. Which states can be entered depends on the dialect:
// bracketed is for SQLite, and # opens a line_comment just for MySQL.
enum class ScanState { normal, single_quoted, double_quoted, back_quoted, bracketed, line_comment, block_comment };

// A set of bytes, looked up by value.
class ByteSet {
public:
    constexpr explicit ByteSet(std::string_view bytes) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be a
        // negative index.
        for (const char c : bytes) in_[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool has(char c) const { return in_[static_cast<unsigned char>(c)]; }

private:
    bool in_[256] = {};
};

// The bytes that may start a text, a comment or a placeholder (in either dialect), or end a
// quoted text; the bytes between them are copied a run at a time.
constexpr ByteSet kNormalStops("'\"`#[-/?");
// Backslash is a stop for both dialects; step_quoted decides whether it escapes anything.
constexpr ByteSet kSingleQuotedStops("'\\");
constexpr ByteSet kDoubleQuotedStops("\"\\");

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits, _ and $ are allowed, with no digit or $ in front: user_1 passes, 1user does
// not. As no backtick can pass, append_identifier can quote the part without escaping.
bool is_safe_identifier_component(std::string_view part) {
    if (part.empty() || !(is_ascii_letter(part[0]) || part[0] == '_')) return false;
    for (const char c : part) {
        if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '$')) return false;
    }
    return true;
}

// Splits at dots and quotes each part: shop.items becomes `shop`.`items`, and t.* becomes `t`.*.
// Empty parts, as in a..b or a trailing dot, are refused. On failure out may already hold the
// earlier parts, so the caller must discard it.
bool append_identifier(const DatabaseValue& value, std::string& out, std::string& error) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr || text->empty() || text->size() > kMaxIdentifierBytes) {
        error = "the ?? placeholder requires a non-empty identifier string";
        return false;
    }
    const std::string_view whole(*text);
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = whole.find('.', start);
        const bool last = dot == std::string_view::npos;
        const std::string_view part = whole.substr(start, last ? std::string_view::npos : dot - start);
        // start is zero only for the first part, so a dot goes before each later one.
        if (start != 0) out += '.';
        if (part == "*") {
            if (!last) {
                error = "the * identifier component is only allowed at the end";
                return false;
            }
            // A bare "*" right after a "/" of the statement would open a block comment.
            if (start == 0 && !out.empty() && out.back() == '/') out += ' ';
            out += '*';
        } else if (is_safe_identifier_component(part)) {
            out += '`';
            out += part;
            out += '`';
        } else {
            error = "unsafe SQL identifier: " + *text;
            return false;
        }
        if (last) return true;
        start = dot + 1;
    }
}

// 17 significant digits are enough to read back the same double: 0.1 is written as
// 0.10000000000000001. The longest output, sign and exponent included, is 24 characters, well
// inside the buffer.
bool append_double_literal(double value, std::string& out, std::string& error) {
    if (!std::isfinite(value)) {
        error = "NaN and infinity cannot be used as database values";
        return false;
    }
    // to_chars in general form with a precision is printf's %.17g in the "C" locale.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    if (result.ec != std::errc{}) {
        error = "cannot format a floating point database value";
        return false;
    }
    out.append(buffer, result.ptr);
    return true;
}

// The text travels as hex digits, so quotes and backslashes need no escaping and the server's SQL
// mode does not matter: a'b becomes CONVERT(X'612762' USING utf8mb4).
void append_hex_string_literal(const std::string& bytes, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "CONVERT(X'";
    for (const char c : bytes) {
        // Made unsigned before the shift, or bytes from 0x80 up could give a negative index into
        // kHex.
        const auto byte = static_cast<unsigned char>(c);
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    out += "' USING utf8mb4)";
}

// SQLite: quotes doubled, nothing else escaped. Its tokenizer ends a text at a zero byte, so a
// text holding one travels as hexadecimal and is cast back to text.
void append_sqlite_string_literal(const std::string& bytes, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (bytes.find('\0') != std::string::npos) {
        out += "CAST(X'";
        for (const char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
        out += "' AS TEXT)";
        return;
    }
    // Backslashes are plain characters in SQLite, so only the quote is doubled: it's becomes
    // 'it''s'.
    out += '\'';
    for (const char c : bytes) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
}

// One pass over the statement; a state per quoted text or comment, with one byte of look-ahead
// (0 past the end).
class StatementScanner {
public:
    StatementScanner(std::string_view sql, const std::vector<DatabaseValue>& params, bool inline_literals,
                     std::string& out, std::vector<DatabaseValue>& bound, std::string& error, SqlDialect dialect)
        : sql_(sql),
          params_(params),
          inline_(inline_literals),
          out_(out),
          bound_(bound),
          error_(error),
          dialect_(dialect) {}

    // Every successful step moves pos_ forward by at least one byte, which is what ends the loop.
    // A quote or comment left open is no error here; the text is simply copied to its end.
    bool run() {
        while (pos_ < sql_.size()) {
            if (!step()) return false;
        }
        if (next_param_ < params_.size()) return fail("SQL statement has fewer placeholders than parameters");
        return true;
    }

private:
    // A real zero byte looks the same as the end, so run tests the position and not this value.
    char at(std::size_t i) const { return i < sql_.size() ? sql_[i] : '\0'; }

    // A count of 2 is asked for only after the look-ahead byte was matched, so pos_ cannot pass
    // the end.
    void copy(std::size_t count) {
        out_.append(sql_.substr(pos_, count));
        pos_ += count;
    }

    bool fail(const char* message) {
        error_ = message;
        return false;
    }

    bool step() {
        const char c = at(pos_);
        const char ahead = at(pos_ + 1);
        switch (state_) {
            case ScanState::normal:
                if (!kNormalStops.has(c)) return copy_until(kNormalStops);
                return step_normal(c, ahead);
            case ScanState::single_quoted:
                if (!kSingleQuotedStops.has(c)) return copy_until(kSingleQuotedStops);
                step_quoted(c, ahead, '\'');
                return true;
            case ScanState::double_quoted:
                if (!kDoubleQuotedStops.has(c)) return copy_until(kDoubleQuotedStops);
                step_quoted(c, ahead, '"');
                return true;
            case ScanState::back_quoted:
                // A doubled backtick is part of the name. Backslash has no special meaning here,
                // in contrast to the quoted texts.
                if (c == '`' && ahead == '`') copy(2);
                else leave_on(c == '`');
                return true;
            case ScanState::bracketed: leave_on(c == ']'); return true;
            case ScanState::line_comment: leave_on(c == '\n' || c == '\r'); return true;
            case ScanState::block_comment:
                if (c == '*' && ahead == '/') {
                    copy(2);
                    state_ = ScanState::normal;
                } else {
                    copy(1);
                }
                return true;
        }
        return true;
    }

    // Copies the bytes from here up to the next of `stops` (or the end) at once: no byte among
    // them changes the state. True, for step's result.
    bool copy_until(const ByteSet& stops) {
        // Starts one further on because step has already found that the current byte is no stop;
        // this also guarantees progress.
        std::size_t end = pos_ + 1;
        while (end < sql_.size() && !stops.has(sql_[end])) ++end;
        copy(end - pos_);
        return true;
    }

    // Copies one byte; the state returns to normal when it closes the text or comment.
    void leave_on(bool closes) {
        copy(1);
        if (closes) state_ = ScanState::normal;
    }

    void step_quoted(char c, char ahead, char quote) {
        // In MySQL a backslash and its next byte are copied as a pair. In 'it\'s ?' the \' would
        // otherwise seem to close the text, and the ? would be taken for a placeholder. In SQLite
        // the backslash is ordinary, so 'a\' is a complete text.
        const bool escape = c == '\\' && ahead != '\0' && dialect_ == SqlDialect::mysql;
        if (escape || (c == quote && ahead == quote)) copy(2);
        else leave_on(c == quote);
    }

    bool step_normal(char c, char ahead) {
        switch (c) {
            case '\'': state_ = ScanState::single_quoted; break;
            case '"': state_ = ScanState::double_quoted; break;
            case '`': state_ = ScanState::back_quoted; break;
            case '#':
                // In SQLite this byte is copied like any other.
                if (dialect_ == SqlDialect::mysql) state_ = ScanState::line_comment;
                break;
            case '[':
                if (dialect_ == SqlDialect::sqlite) state_ = ScanState::bracketed;
                break;
            case '-':
                if (ahead == '-') state_ = ScanState::line_comment;
                break;
            case '/':
                if (ahead == '*') state_ = ScanState::block_comment;
                break;
            case '?': return placeholder(ahead == '?');
            default: break;
        }
        // Copies the byte just examined; a state set above applies from the next byte on.
        copy(1);
        return true;
    }

    bool placeholder(bool identifier) {
        if (next_param_ >= params_.size()) return fail("SQL statement has more placeholders than parameters");
        const DatabaseValue& value = params_[next_param_++];
        // Skips the mark without copying it, since each branch below writes its own replacement.
        pos_ += identifier ? 2 : 1;
        if (identifier) return append_identifier(value, out_, error_);
        if (inline_) return append_sql_literal(value, out_, error_, dialect_);
        out_ += '?';
        bound_.push_back(value);
        return true;
    }

    std::string_view sql_;
    const std::vector<DatabaseValue>& params_;
    bool inline_;
    std::string& out_;
    std::vector<DatabaseValue>& bound_;
    std::string& error_;
    SqlDialect dialect_;
    std::size_t pos_ = 0;
    std::size_t next_param_ = 0;
    ScanState state_ = ScanState::normal;
};

}  // namespace

bool append_sql_literal(const DatabaseValue& value, std::string& out, std::string& error, SqlDialect dialect) {
    // The cases follow the order of the alternatives in DatabaseValue: null, bool, integer,
    // double, string. Reordering them there needs the same change here, or std::get throws.
    switch (value.index()) {
        case 0: out += "NULL"; return true;
        case 1: out += std::get<bool>(value) ? '1' : '0'; return true;
        case 2: out += std::to_string(std::get<std::int64_t>(value)); return true;
        case 3: return append_double_literal(std::get<double>(value), out, error);
        default:
            if (dialect == SqlDialect::sqlite) append_sqlite_string_literal(std::get<std::string>(value), out);
            else append_hex_string_literal(std::get<std::string>(value), out);
            return true;
    }
}

bool format_sql_statement(std::string_view sql, const std::vector<DatabaseValue>& params, bool inline_literals,
                          std::string& out, std::vector<DatabaseValue>& bound, std::string& error, SqlDialect dialect) {
    // Both outputs are emptied first, so sql must not view into out, nor params be the same vector
    // as bound. After a failure out holds a partial statement that must not be run.
    out.clear();
    bound.clear();
    // Only an estimate to save reallocations; longer values just make the string grow.
    out.reserve(sql.size() + 8 * params.size());
    return StatementScanner(sql, params, inline_literals, out, bound, error, dialect).run();
}

}  // namespace QELMP::Server
