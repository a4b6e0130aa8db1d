// instr, replace, the two-argument trims, LIKE and GLOB, written as SQLite writes them (the same
// matches, counts and results) with a meter of the bytes compared: every kMeterBytes the search
// looks at the statement's deadline and ends the call with an interrupt once it has passed.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "services/database/SqliteGuards.h"

namespace QELMP::Server {
namespace {

constexpr std::uint64_t kMeterBytes = 1 << 20;

struct TrimFunction {
    SqliteFunctionState* deadline;
    int sides;  // 1 left, 2 right, 3 both
};

class Meter {
public:
    explicit Meter(SqliteFunctionState& deadline) : deadline_(deadline) {}
    // False once the deadline has passed.
    bool add(std::uint64_t bytes) {
        work_ += bytes;
        if (work_ < kMeterBytes) return true;
        work_ = 0;
        if (std::chrono::steady_clock::now() < deadline_.at) return true;
        deadline_.passed = true;
        return false;
    }

private:
    SqliteFunctionState& deadline_;
    std::uint64_t work_ = 0;
};

void interrupted(sqlite3_context* context) {
    sqlite3_result_error(context, "interrupted", -1);
    sqlite3_result_error_code(context, SQLITE_INTERRUPT);
}

bool continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

void instr_function(sqlite3_context* context, int, sqlite3_value** argv) {
    const int type_haystack = sqlite3_value_type(argv[0]);
    const int type_needle = sqlite3_value_type(argv[1]);
    if (type_haystack == SQLITE_NULL || type_needle == SQLITE_NULL) return;
    const bool text = type_haystack != SQLITE_BLOB || type_needle != SQLITE_BLOB;
    // Text forms first, so a blob beside a text is searched as its text, as SQLite does.
    const auto* haystack = static_cast<const unsigned char*>(
        text ? static_cast<const void*>(sqlite3_value_text(argv[0])) : sqlite3_value_blob(argv[0]));
    const auto* needle = static_cast<const unsigned char*>(text ? static_cast<const void*>(sqlite3_value_text(argv[1]))
                                                                : sqlite3_value_blob(argv[1]));
    int left = sqlite3_value_bytes(argv[0]);
    const int length = sqlite3_value_bytes(argv[1]);
    if (length == 0) {
        sqlite3_result_int(context, 1);
        return;
    }
    if (needle == nullptr || (left > 0 && haystack == nullptr)) {
        sqlite3_result_error_nomem(context);
        return;
    }
    Meter meter(*static_cast<SqliteFunctionState*>(sqlite3_user_data(context)));
    int position = 1;
    while (length <= left && (haystack[0] != needle[0] || std::memcmp(haystack, needle, length) != 0)) {
        if (haystack[0] == needle[0] && !meter.add(static_cast<std::uint64_t>(length))) return interrupted(context);
        ++position;
        do {
            --left;
            ++haystack;
        } while (text && left > 0 && continuation(haystack[0]));
    }
    sqlite3_result_int(context, length > left ? 0 : position);
}

void replace_function(sqlite3_context* context, int, sqlite3_value** argv) {
    const auto* in = sqlite3_value_text(argv[0]);
    if (in == nullptr) return;
    const int in_bytes = sqlite3_value_bytes(argv[0]);
    const auto* pattern = sqlite3_value_text(argv[1]);
    if (pattern == nullptr) return;
    if (pattern[0] == 0) {
        sqlite3_result_value(context, argv[0]);
        return;
    }
    const int pattern_bytes = sqlite3_value_bytes(argv[1]);
    const auto* with = sqlite3_value_text(argv[2]);
    if (with == nullptr) return;
    const int with_bytes = sqlite3_value_bytes(argv[2]);
    const auto limit =
        static_cast<std::size_t>(sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1));
    Meter meter(*static_cast<SqliteFunctionState*>(sqlite3_user_data(context)));
    std::string out;
    out.reserve(static_cast<std::size_t>(in_bytes));
    for (int i = 0; i < in_bytes; ++i) {
        if (in[i] == pattern[0] && !meter.add(static_cast<std::uint64_t>(pattern_bytes))) return interrupted(context);
        if (in[i] != pattern[0] || i + pattern_bytes > in_bytes || std::memcmp(in + i, pattern, pattern_bytes) != 0) {
            out.push_back(static_cast<char>(in[i]));
            continue;
        }
        out.append(reinterpret_cast<const char*>(with), static_cast<std::size_t>(with_bytes));
        if (out.size() > limit) return sqlite3_result_error_toobig(context);
        i += pattern_bytes - 1;
    }
    sqlite3_result_text64(context, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The characters of a trim set, each a lead byte and the continuation bytes behind it.
std::vector<std::string_view> trim_characters(const unsigned char* set) {
    std::vector<std::string_view> characters;
    for (const unsigned char* z = set; *z != 0;) {
        const unsigned char* start = z;
        if (*z++ >= 0xc0) {
            while (continuation(*z)) ++z;
        }
        characters.emplace_back(reinterpret_cast<const char*>(start), static_cast<std::size_t>(z - start));
    }
    return characters;
}

// Length of the first set character that starts (or, from the right, ends) the text; 0 for none.
std::size_t trim_match(const std::vector<std::string_view>& characters, std::string_view text, bool from_right,
                       Meter& meter, bool& stopped) {
    for (const std::string_view character : characters) {
        if (!meter.add(character.size())) {
            stopped = true;
            return 0;
        }
        if (character.size() > text.size()) continue;
        const std::string_view end = from_right ? text.substr(text.size() - character.size())
                                                : text.substr(0, character.size());
        if (end == character) return character.size();
    }
    return 0;
}

void trim_function(sqlite3_context* context, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    const auto* in = sqlite3_value_text(argv[0]);
    if (in == nullptr) return;
    const auto* set = sqlite3_value_text(argv[1]);
    if (set == nullptr) return;
    std::string_view text(reinterpret_cast<const char*>(in), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    const auto& trim = *static_cast<const TrimFunction*>(sqlite3_user_data(context));
    const std::vector<std::string_view> characters = trim_characters(set);
    Meter meter(*trim.deadline);
    bool stopped = false;
    for (const bool from_right : {false, true}) {
        if ((trim.sides & (from_right ? 2 : 1)) == 0) continue;
        while (!text.empty()) {
            const std::size_t length = trim_match(characters, text, from_right, meter, stopped);
            if (stopped) return interrupted(context);
            if (length == 0) break;
            text = from_right ? text.substr(0, text.size() - length) : text.substr(length);
        }
    }
    sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// LIKE and GLOB: SQLite's pattern walk, with the meter.
struct PatternKind {
    std::uint32_t match_all;  // "%" or "*"; 0 when it is the escape character
    std::uint32_t match_one;  // "_" or "?"; 0 likewise
    std::uint32_t match_set;  // "[" for GLOB, 0 for LIKE
    bool no_case;
};
constexpr PatternKind kGlob = {'*', '?', '[', false};
constexpr PatternKind kLike = {'%', '_', 0, true};

struct PatternFunction {
    SqliteFunctionState* deadline;
    bool glob;
};

enum PatternResult { kMatch, kNoMatch, kNoWildcardMatch, kStopped };

// SQLite's UTF-8 reader: a lead byte and every continuation byte behind it; overlong forms,
// surrogates and U+FFFE/FFFF read as U+FFFD.
std::uint32_t utf8_read(const unsigned char*& z) {
    std::uint32_t c = *z++;
    if (c < 0xc0) return c;
    const std::uint32_t lead = c - 0xc0;
    c = lead < 32   ? lead
        : lead < 48 ? lead - 32
        : lead < 56 ? lead - 48
        : lead < 60 ? lead - 56
        : lead < 62 ? lead - 60
                    : 0;
    while (continuation(*z)) c = (c << 6) + (0x3f & *z++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    return c;
}

std::uint32_t ascii_lower(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// A "[...]" set against the next text character; false when it does not match.
bool set_matches(const unsigned char*& pattern, const unsigned char*& text) {
    std::uint32_t prior = 0;
    bool seen = false;
    bool invert = false;
    const std::uint32_t c = utf8_read(text);
    if (c == 0) return false;
    std::uint32_t c2 = utf8_read(pattern);
    if (c2 == '^') {
        invert = true;
        c2 = utf8_read(pattern);
    }
    if (c2 == ']') {
        if (c == ']') seen = true;
        c2 = utf8_read(pattern);
    }
    while (c2 != 0 && c2 != ']') {
        if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior > 0) {
            c2 = utf8_read(pattern);
            if (c >= prior && c <= c2) seen = true;
            prior = 0;
        } else {
            if (c == c2) seen = true;
            prior = c2;
        }
        c2 = utf8_read(pattern);
    }
    return c2 != 0 && seen != invert;
}

// The pattern against the whole text, without recursion: elements other than the wildcard of
// any length each match one character, so on a failure only the last "*" or "%" need take one
// more character (the usual backtracking match; the same answers as SQLite's own walk, which
// recurses once per wildcard). Time stays within the pattern's length times the text's, metered.
PatternResult pattern_compare(const unsigned char* pattern, const unsigned char* text, const PatternKind& kind,
                              std::uint32_t other, Meter& meter) {
    const unsigned char* star_pattern = nullptr;  // the pattern behind the last run of wildcards
    const unsigned char* star_text = nullptr;     // where the text behind it was tried last
    for (;;) {
        if (!meter.add(1)) return kStopped;
        std::uint32_t c = utf8_read(pattern);
        bool matched = false;
        if (c == 0) {
            if (*text == 0) return kMatch;
        } else if (c == kind.match_all) {
            // A run of wildcards: each single one takes a character; none left cannot match
            // however the earlier ones are placed.
            const unsigned char* next = pattern;
            while ((c = utf8_read(next)) == kind.match_all || (c == kind.match_one && kind.match_one != 0)) {
                if (c == kind.match_one && utf8_read(text) == 0) return kNoWildcardMatch;
                pattern = next;
            }
            if (c == 0) return kMatch;
            star_pattern = pattern;
            star_text = text;
            continue;
        } else if (c == other && kind.match_set != 0) {
            matched = set_matches(pattern, text);
        } else {
            const bool literal = c == other;  // the escape character makes the next one plain
            if (literal) c = utf8_read(pattern);
            if (c != 0) {
                const std::uint32_t c2 = utf8_read(text);
                matched = c == c2 || (kind.no_case && ascii_lower(c) == ascii_lower(c2) && c < 0x80 && c2 < 0x80) ||
                          (!literal && c == kind.match_one && c2 != 0);
            }
        }
        if (matched) continue;
        // Back to the last wildcard, one character further into the text.
        if (star_pattern == nullptr || *star_text == 0) return kNoMatch;
        utf8_read(star_text);
        pattern = star_pattern;
        text = star_text;
    }
}

std::size_t utf8_characters(const unsigned char* z) {
    std::size_t count = 0;
    while (*z != 0) {
        if (*z++ >= 0xc0) {
            while (continuation(*z)) ++z;
        }
        ++count;
    }
    return count;
}

// like(pattern, text[, escape]) and glob(pattern, text), as `text LIKE pattern` calls them.
void pattern_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
    const auto& function = *static_cast<const PatternFunction*>(sqlite3_user_data(context));
    // Debian's SQLite is built so that a blob never matches.
    if (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB) {
        sqlite3_result_int(context, 0);
        return;
    }
    sqlite3* db = sqlite3_context_db_handle(context);
    if (sqlite3_value_bytes(argv[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    PatternKind kind = function.glob ? kGlob : kLike;
    if (!function.glob) kind.no_case = !function.deadline->case_sensitive_like;
    std::uint32_t other = kind.match_set;
    if (argc == 3) {
        const unsigned char* escape = sqlite3_value_text(argv[2]);
        if (escape == nullptr) return;
        if (utf8_characters(escape) != 1) {
            sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
            return;
        }
        other = utf8_read(escape);
        if (other == kind.match_all) kind.match_all = 0;
        if (other == kind.match_one) kind.match_one = 0;
    }
    const unsigned char* pattern = sqlite3_value_text(argv[0]);
    const unsigned char* text = sqlite3_value_text(argv[1]);
    if (pattern == nullptr || text == nullptr) return;
    Meter meter(*function.deadline);
    const PatternResult result = pattern_compare(pattern, text, kind, other, meter);
    if (result == kStopped) return interrupted(context);
    sqlite3_result_int(context, result == kMatch ? 1 : 0);
}

// json_patch: SQLite's own, run on a private in-memory connection, once its cost is known to fit
// in what is left of the read time-out. The merge looks up every member of the patch among the
// target's members (the target growing by those it adds), one label comparison each, and a
// call cannot be interrupted: at the value limit one call would run for minutes.
struct PatchFunction {
    SqliteFunctionState* deadline;
    sqlite3* helper = nullptr;
    sqlite3_stmt* statement = nullptr;
    ~PatchFunction() {
        sqlite3_finalize(statement);
        sqlite3_close_v2(helper);
    }
};

// Nanoseconds one label comparison of the merge may take, twice what it was measured at for
// short labels of one length (8 ns), and the label bytes that cost one comparison more.
constexpr double kPatchPairNs = 16;
constexpr double kPatchLabelBytes = 32;

// The members of every object in the JSON text (one ":" outside strings each) and the longest
// label's bytes.
struct JsonShape {
    double members = 0;
    double longest_label = 0;
};
JsonShape json_shape(const unsigned char* z, int bytes) {
    JsonShape shape;
    bool in_string = false;
    int string_start = 0;
    int last_string = 0;
    for (int i = 0; i < bytes; ++i) {
        const unsigned char c = z[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') {
                in_string = false;
                last_string = i - string_start;
            }
        } else if (c == '"') {
            in_string = true;
            string_start = i;
        } else if (c == ':') {
            shape.members += 1;
            shape.longest_label = std::max(shape.longest_label, static_cast<double>(last_string));
        }
    }
    return shape;
}

void patch_function(sqlite3_context* context, int, sqlite3_value** argv) {
    auto& patch = *static_cast<PatchFunction*>(sqlite3_user_data(context));
    const JsonShape target = json_shape(sqlite3_value_text(argv[0]), sqlite3_value_bytes(argv[0]));
    const JsonShape changes = json_shape(sqlite3_value_text(argv[1]), sqlite3_value_bytes(argv[1]));
    const double cost_ns = changes.members * (target.members + changes.members) * kPatchPairNs *
                           (1 + changes.longest_label / kPatchLabelBytes);
    const double left_ns =
        std::chrono::duration<double, std::nano>(patch.deadline->at - std::chrono::steady_clock::now()).count();
    if (cost_ns > left_ns) {
        sqlite3_result_error(context, "json_patch would run past the read time-out", -1);
        sqlite3_result_error_code(context, SQLITE_INTERRUPT);
        return;
    }
    sqlite3* db = sqlite3_context_db_handle(context);
    if (patch.helper == nullptr &&
        (sqlite3_open_v2(":memory:", &patch.helper, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
             SQLITE_OK ||
         sqlite3_prepare_v2(patch.helper, "SELECT json_patch(?1, ?2)", -1, &patch.statement, nullptr) != SQLITE_OK)) {
        sqlite3_result_error(context, "json_patch is unavailable", -1);
        return;
    }
    sqlite3_limit(patch.helper, SQLITE_LIMIT_LENGTH, sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1));
    sqlite3_bind_value(patch.statement, 1, argv[0]);
    sqlite3_bind_value(patch.statement, 2, argv[1]);
    if (sqlite3_step(patch.statement) == SQLITE_ROW) {
        sqlite3_value* value = sqlite3_column_value(patch.statement, 0);
        sqlite3_result_value(context, value);
        sqlite3_result_subtype(context, sqlite3_value_subtype(value));
    } else {
        sqlite3_result_error(context, sqlite3_errmsg(patch.helper), -1);
        sqlite3_result_error_code(context, sqlite3_errcode(patch.helper));
    }
    sqlite3_reset(patch.statement);
    sqlite3_clear_bindings(patch.statement);
}

}  // namespace

bool install_sqlite_search_functions(sqlite3* db, SqliteFunctionState& deadline) {
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    // One record per trim for the life of the connection; freed by SQLite when it closes.
    const auto trim = [&](const char* name, int sides) {
        auto* record = new TrimFunction{&deadline, sides};
        return sqlite3_create_function_v2(db, name, 2, kFlags, record, trim_function, nullptr, nullptr,
                                          [](void* p) { delete static_cast<TrimFunction*>(p); }) == SQLITE_OK;
    };
    const auto pattern = [&](const char* name, int arguments, bool glob) {
        auto* record = new PatternFunction{&deadline, glob};
        return sqlite3_create_function_v2(db, name, arguments, kFlags, record, pattern_function, nullptr, nullptr,
                                          [](void* p) { delete static_cast<PatternFunction*>(p); }) == SQLITE_OK;
    };
    return sqlite3_create_function_v2(db, "instr", 2, kFlags, &deadline, instr_function, nullptr, nullptr, nullptr) ==
               SQLITE_OK &&
           sqlite3_create_function_v2(db, "replace", 3, kFlags, &deadline, replace_function, nullptr, nullptr,
                                      nullptr) == SQLITE_OK &&
           trim("trim", 3) && trim("ltrim", 1) && trim("rtrim", 2) && pattern("like", 2, false) &&
           pattern("like", 3, false) && pattern("glob", 2, true) &&
           sqlite3_create_function_v2(db, "json_patch", 2, kFlags, new PatchFunction{&deadline}, patch_function,
                                      nullptr, nullptr,
                                      [](void* p) { delete static_cast<PatchFunction*>(p); }) == SQLITE_OK;
}

}  // namespace QELMP::Server
