/*
 * Turns the texts a script gives for a connection into a checked DatabaseConnectionOptions record,
 * for a MySQL link or a SQLite file. Option text is split into a map with lower-case keys, the
 * values found there overwrite defaults taken from the service configuration, and the finished
 * record or name is checked against fixed limits. The helpers report failure by returning false,
 * and the first failure ends the parse with its message in error. The output may then be partly
 * filled, so it is of use only after true.
 */
#include "services/database/DatabaseConnectionOptions.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace QELMP::Server {
namespace {

// clang-format off
constexpr std::array<std::string_view, 10> kConnectionKeys = {
    "host", "server", "port", "dbname", "database", "unix_socket", "socket", "shared_memory_base_name",
    "charset", "protocol"};
// clang-format on

// "share", "batch" and "log" are accepted and have no effect.
// clang-format off
constexpr std::array<std::string_view, 24> kOptionKeys = {
    "charset", "tls", "sslmode", "ssl_ca", "tls_ca", "ssl_capath", "tls_capath", "ssl_cert",
    "tls_cert", "ssl_key", "tls_key", "ssl_cipher", "tls_cipher", "tls_version", "connect_timeout_ms",
    "read_timeout_ms", "write_timeout_ms", "multi_statements", "multi_queries", "local_infile",
    "autoreconnect", "share", "batch", "log"};
// clang-format on

// Options that only ever may be off.
constexpr std::array<const char*, 3> kUnsafeOptions = {"multi_statements", "multi_queries", "local_infile"};

// One accepted spelling and its value. Words in the tables must be lower case, because find_word
// lowers only the text it looks up.
struct WordValue {
    std::string_view word;
    std::uint32_t value;
};

// clang-format off
constexpr WordValue kTlsWords[] = {
    {"0", kTlsModeOff}, {"off", kTlsModeOff}, {"false", kTlsModeOff}, {"disable", kTlsModeOff},
    {"disabled", kTlsModeOff}, {"prefer", kTlsModePrefer}, {"preferred", kTlsModePrefer},
    {"required", kTlsModeRequire}, {"require", kTlsModeRequire}, {"on", kTlsModeRequire},
    {"true", kTlsModeRequire}, {"1", kTlsModeRequire}, {"verify_ca", kTlsModeVerify},
    {"verify_identity", kTlsModeVerify}, {"verify-full", kTlsModeVerify}, {"verify", kTlsModeVerify},
};
// clang-format on

// clang-format off
constexpr WordValue kProtocolWords[] = {
    {"", 0}, {"default", 0}, {"tcp", 1}, {"unix", 2}, {"socket", 2}, {"unix_socket", 2}, {"pipe", 3},
    {"named_pipe", 3}, {"memory", 4}, {"shared_memory", 4}, {"shmem", 4},
};
// clang-format on

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    // Only A to Z change, whatever the locale; bytes of non-ASCII characters pass through
    // untouched.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

template <std::size_t N>
bool find_word(const WordValue (&table)[N], std::string_view text, std::uint32_t& out) {
    // Blanks around the word and its case do not matter, so ' Require ' finds 'require'. On a
    // miss, out keeps its earlier value.
    const std::string word = ascii_lower(trim_database_text(text));
    for (const WordValue& row : table) {
        if (row.word == word) {
            out = row.value;
            return true;
        }
    }
    return false;
}

// Null means the key is absent; a key given with an empty value returns a pointer to an empty
// string. The pointer belongs to the map and is valid only while that entry exists.
const std::string* find_key(const DatabaseOptionMap& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Sets target from each key present, in order, so the last present key wins.
void take_text(const DatabaseOptionMap& map, std::initializer_list<const char*> keys, std::string& target) {
    for (const char* key : keys) {
        // The order is that of keys, not of the script's text: 'server=b;host=a' still ends with
        // b. An empty value counts as present and clears the target.
        if (const std::string* value = find_key(map, key)) target = *value;
    }
}

// Returns false so that a caller can set the message and leave in one statement.
bool fail(std::string& error, std::string message) {
    error = std::move(message);
    return false;
}

// Fields without a key in the map keep what they had. This is what preserves the host when the
// connection text was a bare host name and the map is empty.
bool apply_connection_map(const DatabaseOptionMap& map, DatabaseConnectionOptions& out, std::string& error) {
    take_text(map, {"host", "server"}, out.host);
    take_text(map, {"dbname", "database"}, out.database);
    take_text(map, {"unix_socket", "socket"}, out.unix_socket);
    take_text(map, {"shared_memory_base_name"}, out.shared_memory_base_name);
    take_text(map, {"charset"}, out.charset);
    if (const std::string* protocol = find_key(map, "protocol")) {
        // An empty protocol value is in the table and selects 0, like 'default'.
        if (!find_word(kProtocolWords, *protocol, out.protocol))
            return fail(error, "invalid MySQL protocol: " + *protocol);
    }
    if (const std::string* port = find_key(map, "port")) {
        std::uint64_t value = 0;
        // The range 1 to 65535 is what makes the narrowing to 16 bits below lossless.
        if (!parse_database_unsigned(*port, 1, 65535, value)) return fail(error, "invalid MySQL port");
        out.port = static_cast<std::uint16_t>(value);
    }
    return true;
}

// Runs after apply_connection_map, so a charset among the options replaces one from the connection
// text.
bool apply_option_map(const DatabaseOptionMap& map, DatabaseConnectionOptions& out, std::string& error) {
    take_text(map, {"charset"}, out.charset);
    take_text(map, {"ssl_ca", "tls_ca"}, out.ssl_ca);
    take_text(map, {"ssl_capath", "tls_capath"}, out.ssl_capath);
    take_text(map, {"ssl_cert", "tls_cert"}, out.ssl_cert);
    take_text(map, {"ssl_key", "tls_key"}, out.ssl_key);
    take_text(map, {"ssl_cipher", "tls_cipher"}, out.ssl_cipher);
    take_text(map, {"tls_version"}, out.tls_version);
    if (const std::string* tls = find_key(map, "tls")) {
        if (!parse_database_tls_mode(*tls, out.tls_mode)) return fail(error, "invalid tls mode: " + *tls);
    }
    // sslmode is read after tls and wins when both are given, but a bad tls value has already
    // failed by then.
    if (const std::string* sslmode = find_key(map, "sslmode")) {
        if (!parse_database_tls_mode(*sslmode, out.tls_mode)) return fail(error, "invalid sslmode: " + *sslmode);
    }
    return true;
}

// The configured time-outs serve as both default and ceiling, so a script can shorten a time-out
// but not lengthen it.
bool apply_timeouts(const DatabaseOptionMap& map, const DatabaseServiceConfig& config, DatabaseConnectionOptions& out,
                    std::string& error) {
    // Each row holds the option's key, its largest allowed value and the field to write.
    const std::pair<const char*, std::pair<std::uint32_t, std::uint32_t*>> rows[] = {
        {"connect_timeout_ms", {config.connectTimeoutMs, &out.connect_timeout_ms}},
        {"read_timeout_ms", {config.readTimeoutMs, &out.read_timeout_ms}},
        {"write_timeout_ms", {config.writeTimeoutMs, &out.write_timeout_ms}},
    };
    for (const auto& [key, limit] : rows) {
        // With a configured limit of 5000, '3000' is stored, while '6000' and '99' are refused.
        if (!check_database_timeout(map, key, limit.first, *limit.second)) {
            return fail(error, std::string("invalid or excessive database timeout: ") + key);
        }
    }
    return true;
}

// Reads the on/off options. autoreconnect is stored, while the options in kUnsafeOptions are only
// checked and leave no trace in the record.
bool apply_switches(const DatabaseOptionMap& map, DatabaseConnectionOptions& out, std::string& error) {
    if (const std::string* value = find_key(map, "autoreconnect")) {
        if (!parse_database_boolean(*value, out.autoreconnect)) {
            return fail(error, "invalid boolean database option: autoreconnect");
        }
    }
    for (const char* key : kUnsafeOptions) {
        const std::string* value = find_key(map, key);
        if (value == nullptr) continue;
        bool on = false;
        if (!parse_database_boolean(*value, on))
            return fail(error, std::string("invalid boolean database option: ") + key);
        // Spelling out the off state, as in 'local_infile=0', is accepted; only switching the
        // option on is an error.
        if (on) return fail(error, std::string("unsafe database option is not supported: ") + key);
    }
    return true;
}

// Refuses keys that are not listed, so a misspelled option is reported and not silently ignored.
// The comparison is exact, which works because the parser has already lowered the keys. A new
// option has to be added to the key list as well as to the code that reads it.
template <std::size_t N>
bool check_known_keys(const DatabaseOptionMap& map, const std::array<std::string_view, N>& known, const char* message,
                      std::string& error) {
    for (const auto& [key, value] : map) {
        if (std::find(known.begin(), known.end(), key) == known.end()) return fail(error, message + key);
    }
    return true;
}

// Checks the record after both maps are applied, so the limits hold wherever a value came from.
bool check_record(const DatabaseConnectionOptions& out, std::string& error) {
    if (out.host.empty() || out.host.size() > 255) return fail(error, "MySQL host is empty or too long");
    if (out.database.empty() || out.database.size() > 128)
        return fail(error, "MySQL database name is empty or too long");
    if (out.user.empty() || out.user.size() > 128) return fail(error, "MySQL username is empty or too long");
    // An empty name is invalid too, so 'charset=' fails here.
    if (!is_valid_database_charset(out.charset)) return fail(error, "invalid MySQL character set name");
    if (out.shared_memory_base_name.size() > 128) return fail(error, "MySQL shared memory base name is too long");
    // These are the pipe and shared memory values of kProtocolWords. The words are recognised
    // there so that they get this message and not the one for an invalid protocol.
    if (out.protocol == 3 || out.protocol == 4)
        return fail(error, "the selected MySQL protocol is available only on Windows");
    return true;
}

// "env:NAME" takes the password from the environment. Messages name the variable, never its value.
bool resolve_password(DatabaseConnectionOptions& out, std::string& error) {
    constexpr std::string_view kPrefix = "env:";
    // The prefix is case-sensitive, and a password without it is used literally. With
    // 'env:DB_PASS' the variable looked up is DB_PASS.
    if (out.password.compare(0, kPrefix.size(), kPrefix) != 0) return true;
    const std::string name = out.password.substr(kPrefix.size());
    if (name.empty()) return fail(error, "env: database password reference has an empty variable name");
    const char* value = std::getenv(name.c_str());
    // Only an unset variable fails; one set to an empty string gives an empty password.
    if (value == nullptr) return fail(error, "database password environment variable is not set: " + name);
    // The value is copied at once and not resolved again, so a value that itself begins with the
    // prefix is taken as it stands.
    out.password = value;
    return true;
}

}  // namespace

// Returns a view into the same characters without copying, so the result is valid only as long as
// the caller's text.
std::string_view trim_database_text(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlank);
    // Text of blanks alone gives an empty view. Past this point a last non-blank character must
    // exist.
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

// Splits 'key=value' pieces at semicolons. There is no quoting, so a value cannot contain a
// semicolon. After a failure the map holds the pieces read before the bad one.
bool parse_database_option_string(std::string_view text, DatabaseOptionMap& map, std::string& error) {
    map.clear();
    std::size_t start = 0;
    // start may equal the size, for empty text or after a closing semicolon; that last piece is
    // empty and is skipped. After the final piece, start is size + 1 and the loop ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string_view piece = trim_database_text(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        // The first equals sign divides the piece, so 'ssl_cipher=a=b' has the value 'a=b'.
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            return fail(error, "database option must use key=value syntax: " + std::string(piece));
        }
        std::string key = ascii_lower(trim_database_text(piece.substr(0, equals)));
        if (key.empty()) return fail(error, "database option has an empty key");
        // A repeated key overwrites the earlier value, so the last one in the text wins.
        map[std::move(key)] = std::string(trim_database_text(piece.substr(equals + 1)));
    }
    return true;
}

// Accepts decimal digits with blanks around them; a sign, a point or a blank inside is refused.
// out is written only on success.
bool parse_database_unsigned(std::string_view text, std::uint64_t low, std::uint64_t high, std::uint64_t& out) {
    const std::string_view digits = trim_database_text(text);
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap unnoticed. At
        // 1844674407370955161 a further digit 5 still fits in 64 bits and a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value < low || value > high) return false;
    out = value;
    return true;
}

// Takes 1, on, yes, true and their opposites in either case. Other words, and empty text, return
// false and leave out alone, so the caller can tell a bad word from a false one.
bool parse_database_boolean(std::string_view text, bool& out) {
    const std::string word = ascii_lower(trim_database_text(text));
    if (word == "1" || word == "on" || word == "yes" || word == "true") {
        out = true;
        return true;
    }
    if (word == "0" || word == "off" || word == "no" || word == "false") {
        out = false;
        return true;
    }
    return false;
}

bool parse_database_tls_mode(std::string_view text, DatabaseTlsMode& out) { return find_word(kTlsWords, text, out); }

// An absent key is a success that leaves the default in out. A given value must lie between 100
// and maximum, so a maximum below 100 refuses every value.
bool check_database_timeout(const DatabaseOptionMap& map, const std::string& key, std::uint32_t maximum,
                            std::uint32_t& out) {
    const auto it = map.find(key);
    if (it == map.end()) return true;
    std::uint64_t value = 0;
    if (!parse_database_unsigned(it->second, 100, maximum, value)) return false;
    // Lossless, as the value is no larger than the 32-bit maximum.
    out = static_cast<std::uint32_t>(value);
    return true;
}

// Allows 1 to 64 ASCII letters, digits, underscores and hyphens, which leaves no room for quotes
// or blanks in the name.
bool is_valid_database_charset(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    });
}

// Builds a MySQL record in a fixed order: defaults, connection text, options, then the checks.
// Each step relies on the earlier ones having written their fields.
bool parse_database_connection_options(std::string_view connection_text, std::string_view user,
                                       std::string_view password, std::string_view option_text,
                                       const DatabaseServiceConfig& config, DatabaseConnectionOptions& out,
                                       std::string& error) {
    // Starting from a fresh record keeps values of an earlier parse from showing through.
    out = DatabaseConnectionOptions{};
    out.user = std::string(user);
    out.password = std::string(password);
    out.tls_mode = config.defaultTlsMode;
    out.connect_timeout_ms = config.connectTimeoutMs;
    out.read_timeout_ms = config.readTimeoutMs;
    out.write_timeout_ms = config.writeTimeoutMs;

    DatabaseOptionMap connection;
    // An equals sign anywhere marks the key=value form; without one the whole text is the host.
    if (connection_text.find('=') != std::string_view::npos) {
        if (!parse_database_option_string(connection_text, connection, error)) return false;
    } else {
        out.host = std::string(trim_database_text(connection_text));
    }
    DatabaseOptionMap options;
    // The chain stops at the first failure, so a bad port is reported before an unknown key.
    // resolve_password stands last, so the environment is read only for a record that has passed
    // the other checks.
    return parse_database_option_string(option_text, options, error) && apply_connection_map(connection, out, error) &&
           apply_option_map(options, out, error) && apply_timeouts(options, config, out, error) &&
           apply_switches(options, out, error) &&
           check_known_keys(connection, kConnectionKeys, "unsupported MySQL connection key: ", error) &&
           check_known_keys(options, kOptionKeys, "unsupported MySQL option: ", error) && check_record(out, error) &&
           resolve_password(out, error);
}

}  // namespace QELMP::Server

namespace QELMP::Server {
namespace {

// Shares the file's one unnamed namespace with the helpers above, so fail and ascii_lower can be
// used below.
bool sqlite_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

// Limits the name to a plain file name. Several tests overlap with the character list further
// down, which would also refuse a slash or a colon; they come first to give a more exact message.
bool check_sqlite_database_name(std::string_view name, std::string& error) {
    if (name.empty()) return fail(error, "sqlite database name is empty");
    if (name.size() > kMaxSqliteNameBytes) return fail(error, "sqlite database name is longer than 64 bytes");
    const std::string lower = ascii_lower(name);
    // Tested on the lowered copy, so 'FILE:x' is caught as well.
    if (lower.compare(0, 5, "file:") == 0 || lower.find("://") != std::string::npos) {
        return fail(error, "sqlite database name must not be a URI");
    }
    if (name.front() == '/') return fail(error, "sqlite database name must not be an absolute path");
    // Two dots are refused anywhere, so 'a..b' fails although it names no folder.
    if (name.find("..") != std::string_view::npos) return fail(error, "sqlite database name must not contain ..");
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
        return fail(error, "sqlite database name must be a file name without folders");
    }
    if (!std::all_of(name.begin(), name.end(), sqlite_name_byte)) {
        return fail(error, "sqlite database name may hold only letters, digits, '.', '_' and '-'");
    }
    if (name.front() == '.') return fail(error, "sqlite database name must not start with '.'");
    // SQLite names its journal and log files by adding a suffix to the database's name, so a
    // database with such an ending could collide with another one's companion file. The lowered
    // copy is compared, which catches upper-case endings too.
    for (const std::string_view suffix : kSqliteCompanionSuffixes) {
        if (lower.ends_with(suffix)) return fail(error, "sqlite database name ends like SQLite's own files: " + lower);
    }
    return true;
}

// Builds a SQLite record from the configuration and the given name; user, password and the network
// fields keep their initial values.
bool parse_sqlite_connection_options(std::string_view name, std::string_view option_text,
                                     const std::filesystem::path& resource_folder, const DatabaseServiceConfig& config,
                                     DatabaseConnectionOptions& out, std::string& error) {
    out = DatabaseConnectionOptions{};
    out.driver = DatabaseDriver::sqlite;
    out.connect_timeout_ms = config.connectTimeoutMs;
    out.read_timeout_ms = config.readTimeoutMs;
    out.write_timeout_ms = config.writeTimeoutMs;
    out.resource_folder = resource_folder;
    out.sqlite_max_bytes = config.sqliteMaxBytes;
    out.sqlite_synchronous = config.sqliteSynchronous;
    // The name is not trimmed first, so one with a blank around it is refused by the character
    // test.
    if (!check_sqlite_database_name(name, error)) return false;
    out.sqlite_name = std::string(name);
    DatabaseOptionMap options;
    if (!parse_database_option_string(option_text, options, error)) return false;
    // read_timeout_ms is the one option accepted here; MySQL options such as charset are errors.
    for (const auto& [key, value] : options) {
        if (key != "read_timeout_ms") return fail(error, "unsupported sqlite option: " + key);
    }
    // As for MySQL, the configured value is the ceiling, so the option can only shorten the
    // time-out.
    if (!check_database_timeout(options, "read_timeout_ms", config.readTimeoutMs, out.read_timeout_ms)) {
        return fail(error, "invalid or excessive database timeout: read_timeout_ms");
    }
    return true;
}

}  // namespace QELMP::Server
