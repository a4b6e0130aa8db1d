// instr, replace and the two-argument trims, written as SQLite writes them (the same matches,
// counts and results) with a meter of the bytes compared: every kMeterBytes the search looks at
// the statement's deadline and ends the call with an interrupt once it has passed.
#include <cstring>
#include <string>
#include <vector>

#include "services/SqliteGuards.h"

namespace QELMP::Server {
namespace {

// The clock is read once for each 1048576 metered bytes or more, which keeps its cost small beside
// the comparing.
constexpr std::uint64_t kMeterBytes = 1 << 20;

// User data of one registered trim. The deadline is borrowed and must outlive the registration.
struct TrimFunction {
    SqliteDeadline* deadline;
    int sides;  // 1 left, 2 right, 3 both
};

// Each function call makes its own meter, so the count starts at 0 and a call that meters less
// than kMeterBytes never reads the clock.
class Meter {
public:
    explicit Meter(SqliteDeadline& deadline) : deadline_(deadline) {}
    // False once the deadline has passed.
    bool add(std::uint64_t bytes) {
        work_ += bytes;
        if (work_ < kMeterBytes) return true;
        work_ = 0;
        if (std::chrono::steady_clock::now() < deadline_.at) return true;
        // The mark stays in the shared deadline record after this meter is gone.
        deadline_.passed = true;
        return false;
    }

private:
    SqliteDeadline& deadline_;
    std::uint64_t work_ = 0;
};

// The order matters: sqlite3_result_error sets the code to SQLITE_ERROR, so the interrupt code has
// to be set after the message.
void interrupted(sqlite3_context* context) {
    sqlite3_result_error(context, "interrupted", -1);
    sqlite3_result_error_code(context, SQLITE_INTERRUPT);
}

// True for bytes 0x80 to 0xBF, which in UTF-8 continue a character and never start one.
bool continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// Slides the needle along the haystack and counts positions from 1, in characters for text and in
// bytes when both arguments are blobs. Returning without a result, as for a NULL argument, yields
// SQL NULL.
void instr_function(sqlite3_context* context, int, sqlite3_value** argv) {
    const int type_haystack = sqlite3_value_type(argv[0]);
    const int type_needle = sqlite3_value_type(argv[1]);
    if (type_haystack == SQLITE_NULL || type_needle == SQLITE_NULL) return;
    const bool text = type_haystack != SQLITE_BLOB || type_needle != SQLITE_BLOB;
    // Text forms first, so a blob beside a text is searched as its text, as SQLite does.
    const auto* haystack = static_cast<const unsigned char*>(text ? static_cast<const void*>(sqlite3_value_text(argv[0]))
                                                                  : sqlite3_value_blob(argv[0]));
    const auto* needle = static_cast<const unsigned char*>(text ? static_cast<const void*>(sqlite3_value_text(argv[1]))
                                                                : sqlite3_value_blob(argv[1]));
    // The sizes are read after the pointers because sqlite3_value_text may convert the value, a
    // number for instance, and the size must be that of the converted text.
    int left = sqlite3_value_bytes(argv[0]);
    const int length = sqlite3_value_bytes(argv[1]);
    // This comes before the null test because an empty blob can have a null pointer, which is not
    // a memory failure.
    if (length == 0) {
        sqlite3_result_int(context, 1);
        return;
    }
    if (needle == nullptr || (left > 0 && haystack == nullptr)) {
        sqlite3_result_error_nomem(context);
        return;
    }
    Meter meter(*static_cast<SqliteDeadline*>(sqlite3_user_data(context)));
    int position = 1;
    // Searching 'héllo' for 'l' as text passes h and the two bytes of é and stops at position 3;
    // the same bytes as blobs give 4. The length test comes first, so no byte beyond the haystack
    // is read.
    while (length <= left && (haystack[0] != needle[0] || std::memcmp(haystack, needle, length) != 0)) {
        // Only a position whose first byte matched has reached memcmp, so only that one is
        // metered, at the full needle length.
        if (haystack[0] == needle[0] && !meter.add(static_cast<std::uint64_t>(length))) return interrupted(context);
        ++position;
        do {
            --left;
            ++haystack;
        } while (text && left > 0 && continuation(haystack[0]));
    }
    // The loop also ends when the rest is shorter than the needle, which means not found.
    sqlite3_result_int(context, length > left ? 0 : position);
}

// Copies the input byte by byte into out, writing the replacement where the pattern matches. A
// NULL in one of the three arguments gives NULL, except that an empty pattern returns before the
// third is looked at.
void replace_function(sqlite3_context* context, int, sqlite3_value** argv) {
    const auto* in = sqlite3_value_text(argv[0]);
    if (in == nullptr) return;
    const int in_bytes = sqlite3_value_bytes(argv[0]);
    const auto* pattern = sqlite3_value_text(argv[1]);
    if (pattern == nullptr) return;
    // An empty pattern would match everywhere, so the first argument is returned as it is, with
    // its own type.
    if (pattern[0] == 0) {
        sqlite3_result_value(context, argv[0]);
        return;
    }
    const int pattern_bytes = sqlite3_value_bytes(argv[1]);
    const auto* with = sqlite3_value_text(argv[2]);
    if (with == nullptr) return;
    const int with_bytes = sqlite3_value_bytes(argv[2]);
    // A limit of -1 asks for the current value and changes nothing.
    const auto limit = static_cast<std::size_t>(sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1));
    Meter meter(*static_cast<SqliteDeadline*>(sqlite3_user_data(context)));
    std::string out;
    out.reserve(static_cast<std::size_t>(in_bytes));
    for (int i = 0; i < in_bytes; ++i) {
        if (in[i] == pattern[0] && !meter.add(static_cast<std::uint64_t>(pattern_bytes))) return interrupted(context);
        if (in[i] != pattern[0] || i + pattern_bytes > in_bytes || std::memcmp(in + i, pattern, pattern_bytes) != 0) {
            out.push_back(static_cast<char>(in[i]));
            continue;
        }
        out.append(reinterpret_cast<const char*>(with), static_cast<std::size_t>(with_bytes));
        // Replacements can make the output longer than the input, so the limit is tested as each
        // one is added and not only at the end.
        if (out.size() > limit) return sqlite3_result_error_toobig(context);
        // Together with the loop's ++i this lands just behind the match, so matches do not
        // overlap: 'aaa' with 'aa' replaced by 'b' gives 'ba'.
        i += pattern_bytes - 1;
    }
    sqlite3_result_text64(context, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The characters of a trim set, each a lead byte and the continuation bytes behind it.
std::vector<std::string_view> trim_characters(const unsigned char* set) {
    // The views point into set and hold only as long as that argument's text does.
    std::vector<std::string_view> characters;
    for (const unsigned char* z = set; *z != 0;) {
        const unsigned char* start = z;
        // A byte below 0xC0 is a character by itself. The set 'é-', bytes C3 A9 2D, gives one
        // character of two bytes and one of one byte.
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
            // 0 also means no match, so the caller has to look at stopped before the length.
            return 0;
        }
        // Without this the subtraction in the from_right case would wrap below zero.
        if (character.size() > text.size()) continue;
        const std::string_view end = from_right ? text.substr(text.size() - character.size()) : text.substr(0, character.size());
        if (end == character) return character.size();
    }
    return 0;
}

// Narrows a view of the input from the left and then from the right, one set character at a time;
// sides selects which of the two passes run. An empty set matches nothing and leaves the text
// unchanged.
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
    // The view points into the argument's own text, so SQLite is told to make its copy now.
    sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

// Registers the functions under the built-in names and argument counts, which overrides SQLite's
// own on this connection; the one-argument trims stay SQLite's. The deadline is kept by address
// and must outlive the registrations. The chain stops at the first failure, leaving the earlier
// functions registered.
bool install_sqlite_search_functions(sqlite3* db, SqliteDeadline& deadline) {
    // SQLite accepts only deterministic functions in index expressions, and innocuous ones stay
    // usable in views and triggers when the schema is not trusted.
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    // One record per trim for the life of the connection; freed by SQLite when it closes.
    const auto trim = [&](const char* name, int sides) {
        // SQLite also calls the destructor when the registration itself fails, so the record must
        // not be deleted here.
        auto* record = new TrimFunction{&deadline, sides};
        return sqlite3_create_function_v2(db, name, 2, kFlags, record, trim_function, nullptr, nullptr,
                                          [](void* p) { delete static_cast<TrimFunction*>(p); }) == SQLITE_OK;
    };
    return sqlite3_create_function_v2(db, "instr", 2, kFlags, &deadline, instr_function, nullptr, nullptr, nullptr) ==
               SQLITE_OK &&
           sqlite3_create_function_v2(db, "replace", 3, kFlags, &deadline, replace_function, nullptr, nullptr,
                                      nullptr) == SQLITE_OK &&
           trim("trim", 3) && trim("ltrim", 1) && trim("rtrim", 2);
}

}  // namespace QELMP::Server
