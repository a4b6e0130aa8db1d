/*
 * Reads the server's settings file into a ServerConfig and refuses a bad file with an exception
 * that says what is wrong. Loading runs in two passes: the text becomes section and entry lines,
 * which fold into a map of lower-cased section.key names, then RecordBuilder copies the present
 * keys over the record's defaults. Checks that compare several keys run after every section has
 * been read. The same section readers also serve with an empty map to list the known keys and
 * their values, so a key added to a reader appears in both uses. Path search, the probe of named
 * files and the public value parsers stand beside this.
 */
#include "core/config/ServerConfigLoader.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/Weather.h"

namespace fs = std::filesystem;

namespace QELMP::Server {
namespace {

// Shared by trimming and by the master URL check. It is a fixed set, so the result does not change
// with the process locale as std::isspace would.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// The failure text in resolve_password spells out 128 by hand, so a new bound has to be changed
// there as well.
constexpr std::size_t kMaxPasswordBytes = 128;
constexpr std::size_t kMaxEnvNameChars = 128;
constexpr std::size_t kMaxMasterUrlBytes = 2048;
// 253 is the longest host name DNS allows in its written form.
constexpr std::size_t kMaxHostBytes = 253;
// The message in check_listing_tokens names 8 literally and must follow a change here.
constexpr std::size_t kMaxTags = 8;
constexpr std::uint64_t kMaxConfigSendThreads = 8;
// A line, a section or key name and the whole file are refused past these, at the line where the
// bound is crossed, before the rest is read (a device or a runaway file never ends).
constexpr std::size_t kMaxConfigLineBytes = 8192;
// Applied to the section and to the key separately, so a joined full key can reach 128 + 1 + 128 =
// 257 bytes.
constexpr std::size_t kMaxConfigNameBytes = 128;
constexpr std::uint64_t kMaxConfigFileBytes = 4 * 1024 * 1024;

// All refusals in this code leave through here as std::runtime_error. The noreturn mark lets
// functions such as parse_config_bool end in a call to it without a return value.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool is_white(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Changes the bytes A to Z and nothing else, so UTF-8 text passes through intact whatever the
// locale.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Works on the text of the path: a relative one is joined to the working directory, then "." and
// ".." are folded. The path need not exist, and symbolic links are not followed.
fs::path absolute_normal(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

// The error_code overload keeps a failed lookup from throwing; a path that cannot be examined
// counts as absent.
bool exists_quietly(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error) && !error;
}

// ---- UTF-8 ------------------------------------------------------------------------------------

// Decodes one code point at text[pos]; returns false on any malformed, overlong, surrogate or
// out-of-range sequence, or one cut off by the end.
bool decode_utf8(std::string_view text, std::size_t& pos, char32_t& codePoint) {
    // The caller must pass pos below text.size(), as this byte is read without a check.
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    // The smallest code point that needs this many bytes. Without it the pair C0 80 would decode
    // as 0, a second spelling of a one-byte character.
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        ++pos;
        return true;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
        // The mask keeps the payload bits of the lead byte, and the loop below shifts in six more
        // from each following byte: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return false;
    }
    // Compares against what is left, so the reads in the loop stay inside the text.
    if (text.size() - pos < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if (next < 0x80 || next > 0xBF) return false;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // A four-byte lead up to F7 can carry values to 0x1FFFFF, well past the last Unicode code
    // point, so the upper bound is needed too.
    if (codePoint < minimum || codePoint > 0x10FFFF) return false;
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
    // pos moves on success alone; after a failure it still marks the start of the bad sequence.
    pos += length;
    return true;
}

// Refuses control characters, the markup characters & < >, and characters that show nothing or
// reorder the text around them: zero-width characters and direction marks, embeddings, overrides,
// isolates and the byte order mark.
bool is_unsafe_code_point(char32_t c) {
    return c < 0x20 || c == 0x7F || c == '&' || c == '<' || c == '>' || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// ---- hosts ------------------------------------------------------------------------------------

bool host_is_valid(std::string_view host) {
    // An empty host passes here, which lets a key such as listing.publicHost stay blank.
    if (host.empty()) return true;
    if (host.size() > kMaxHostBytes || host.front() == '.' || host.back() == '.') return false;
    // The colon is admitted for IPv6 literals such as ::1. Brackets, slashes and spaces are not,
    // so neither a URL nor a bracketed address gets through.
    for (char c : host)
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '.' && c != ':') return false;
    return true;
}

bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    // The <= makes a trailing dot visible: for "127.0.0." start equals the size on the last round,
    // the part is empty and the host is refused. After a real last part, start is size + 1 and the
    // loop ends.
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        const std::string_view part = host.substr(start, end - start);
        // At most three digits, so value cannot pass 999 and the int cannot overflow.
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (!is_ascii_digit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        start = end + 1;
    }
    // Shorter forms such as 127.1, which some resolvers expand, have fewer than four parts and are
    // refused.
    return parts == 4;
}

// Takes the host[:port] part of a URL and tells whether it names this machine.
// check_config_master_url uses it to decide where plain http is allowed.
bool is_loopback_authority(std::string_view authority) {
    if (authority.find('@') != std::string_view::npos) return false;  // no user part: it hides the host
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 host holds colons of its own, so the closing bracket marks its end: "[::1]:8080"
    // splits into "[::1]" and ":8080".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        // The port keeps its leading colon, so "localhost:" arrives below as ":" and is refused
        // for having no digits.
        port = authority.substr(colon);
    }
    if (!port.empty()) {
        // A colon and at most five digits, which keeps value at 99999 or less before the range
        // check.
        if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
        std::uint32_t value = 0;
        for (char c : port.substr(1)) {
            if (!is_ascii_digit(c)) return false;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (value > 65535) return false;
    }
    const std::string lowered = lower_ascii(host);
    return lowered == "localhost" || lowered == "[::1]" || is_loopback_ipv4(lowered);
}

bool is_local_bind(std::string_view bind) {
    const std::string lowered = lower_ascii(bind);
    return lowered == "127.0.0.1" || lowered == "::1" || lowered == "localhost";
}

// ---- server.password --------------------------------------------------------------------------

bool is_env_name(std::string_view name) {
    // Letters, digits and underscores, not starting with a digit. A malformed name is reported as
    // a bad reference rather than as a variable that is not set.
    if (name.empty() || name.size() > kMaxEnvNameChars) return false;
    if (!is_ascii_letter(name.front()) && name.front() != '_') return false;
    for (char c : name)
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
    return true;
}

// Gives the password itself, or with "env:NAME" the content of that environment variable. An empty
// setting means no password, but a variable that is set and empty is refused, so a broken
// environment cannot quietly open the server.
std::string resolve_password(const std::string& value) {
    if (value.empty()) return {};
    std::string password = value;
    // rfind with position 0 is a prefix test: it matches at the start or not at all.
    if (value.rfind("env:", 0) == 0) {
        const std::string name = value.substr(4);
        if (!is_env_name(name)) fail("Invalid environment variable reference for server.password");
        const char* fromEnv = std::getenv(name.c_str());
        if (fromEnv == nullptr) fail("Environment variable referenced by server.password is not set");
        // Copied at once, because the pointer from getenv may stop being valid when the
        // environment changes.
        password = fromEnv;
    }
    if (password.empty() || password.size() > kMaxPasswordBytes)
        fail("Resolved server.password must contain between 1 and 128 bytes");
    // Bytes from 0x80 up pass, so a password may hold UTF-8. A tab or a line break is refused.
    for (char c : password) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) fail("Resolved server.password contains a forbidden control character");
    }
    return password;
}

// ---- first pass: lines into a map of full keys ---------------------------------------------------

using EntryMap = std::map<std::string, std::string>;

// The next line of `in` without its newline, false at the end; a line or a file past its bound
// ends the reading with the line's number.
bool read_bounded_line(std::istream& in, std::string& line, std::uint64_t lineNumber, std::uint64_t& bytesRead) {
    line.clear();
    // Reads straight from the buffer, which leaves the stream's own eof and fail flags untouched;
    // callers go by the return value.
    std::streambuf* buffer = in.rdbuf();
    for (;;) {
        const int c = buffer->sbumpc();
        // A last line without a newline is still delivered. When the file ends in a newline, line
        // is empty here and no extra line appears.
        if (c == std::char_traits<char>::eof()) return !line.empty();
        // Newlines count towards the file bound too. bytesRead belongs to the caller and must
        // carry over from line to line.
        if (++bytesRead > kMaxConfigFileBytes)
            fail("Server config is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes at line " +
                 std::to_string(lineNumber));
        // Tested before the length, so a line of exactly 8192 bytes followed by its newline is
        // accepted.
        if (c == '\n') return true;
        if (line.size() == kMaxConfigLineBytes)
            fail("Line longer than " + std::to_string(kMaxConfigLineBytes) + " bytes at line " +
                 std::to_string(lineNumber));
        line.push_back(static_cast<char>(c));
    }
}

// Every section and entry line in file order; a malformed line ends the reading with its message.
std::vector<ConfigFileLine> read_lines(std::istream& in) {
    std::vector<ConfigFileLine> lines;
    std::string section;
    // The section as written goes into the lines so callers can show it unchanged; the lower-cased
    // copy serves just the checks here, and entry_map folds the case later.
    std::string writtenSection;
    std::string raw;
    std::uint64_t bytesRead = 0;
    for (std::uint64_t lineNumber = 1; read_bounded_line(in, raw, lineNumber, bytesRead); ++lineNumber) {
        // Trimming also drops the carriage return that CRLF files leave at the end of each line.
        const std::string line = trim_config_text(raw);
        // A comment mark counts only at the start of a line; a # or ; further on is part of the
        // value.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            // Blanks inside the brackets are dropped as well: "[ Server ]" gives "Server".
            writtenSection = trim_config_text(std::string_view(line).substr(1, line.size() - 2));
            section = lower_ascii(writtenSection);
            if (section.empty()) fail("Empty section at line " + std::to_string(lineNumber));
            if (section.size() > kMaxConfigNameBytes)
                fail("Section name longer than " + std::to_string(kMaxConfigNameBytes) + " bytes at line " +
                     std::to_string(lineNumber));
            // A section line is recorded with an empty key, and that is how entry_map tells it
            // from an entry.
            lines.push_back(ConfigFileLine{lineNumber, writtenSection, {}, {}});
            continue;
        }
        // The first equals sign splits the line, so "url=a=b" gives the key url and the value a=b.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) fail("Expected key=value at line " + std::to_string(lineNumber));
        const std::string key = trim_config_text(std::string_view(line).substr(0, equals));
        // An entry before the first section header has no full name and is refused. An empty value
        // is allowed and reaches the reader as a present key.
        if (section.empty() || key.empty()) fail("Invalid config entry at line " + std::to_string(lineNumber));
        if (key.size() > kMaxConfigNameBytes)
            fail("Key name longer than " + std::to_string(kMaxConfigNameBytes) + " bytes at line " +
                 std::to_string(lineNumber));
        lines.push_back(ConfigFileLine{lineNumber, writtenSection, key,
                                       trim_config_text(std::string_view(line).substr(equals + 1))});
    }
    return lines;
}

// The entries under their full keys, lower-cased; the last of a key wins.
EntryMap entry_map(const std::vector<ConfigFileLine>& lines) {
    EntryMap entries;
    for (const ConfigFileLine& line : lines) {
        // Assignment through [] is what makes the last duplicate win. Section and key are joined
        // by a dot, so key "b.c" under [a] and key "c" under [a.b] are the same entry.
        if (!line.key.empty()) entries[lower_ascii(line.section + "." + line.key)] = line.value;
    }
    return entries;
}

std::ifstream open_config(const fs::path& path) {
    std::error_code error;
    // A directory opens like a file on this platform but reads as nothing: refuse it here
    // rather than run on silent defaults.
    if (fs::is_directory(path, error)) fail("Cannot open server config: " + path.string());
    // Binary mode keeps the platform from translating line ends, so the byte bounds count what is
    // really in the file.
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) fail("Cannot open server config: " + path.string());
    return in;
}

// ---- second pass: the record ------------------------------------------------------------------

const char* tls_mode_word(std::uint32_t mode) {
    switch (mode) {
        case kTlsModeOff: return "off";
        case kTlsModePrefer: return "prefer";
        case kTlsModeRequire: return "require";
        // Whatever is not one of the three modes above, kTlsModeVerify included, is shown as
        // verify.
        default: return "verify";
    }
}

// Joins with ", ", a form split_config_list takes apart again: the items a and b give "a, b".
std::string join_config_list(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// Copies entries onto the fields of a record. Each typed reader first notes the key with the value
// the field holds, then overwrites the field if the key is present, so an absent key keeps its
// default. With a catalogue attached the same calls also describe the keys; without one, note does
// nothing.
class RecordBuilder {
public:
    // configDirectory should be absolute: path() with normalise off joins to it and does not make
    // the result absolute itself.
    RecordBuilder(EntryMap entries, fs::path configDirectory)
        : entries_(std::move(entries)), configDirectory_(std::move(configDirectory)) {}

    // A builder that also lists every key it is asked for, with its kind, range and the value
    // the record held before (the built-in default when the record is new).
    void catalogue_into(std::vector<ConfigKeyInfo>& keys) { catalogue_ = &keys; }

    // Lists a key for the catalogue. A key read only through find is listed as text; a typed
    // description, here or from a typed reader, replaces that.
    void note(const std::string& name, const char* kind, std::string defaultValue, std::uint64_t minimum = 0,
              std::uint64_t maximum = 0) {
        if (catalogue_ == nullptr) return;
        ConfigKeyInfo info{name, kind, minimum, maximum, std::move(defaultValue)};
        // A linear search keeps the keys in the order they were first asked for and lists each
        // name once.
        for (ConfigKeyInfo& known : *catalogue_) {
            if (known.name != name) continue;
            // An empty kind marks a placeholder left by find. Once a typed description is in
            // place, later notes for the same key change nothing.
            if (known.kind.empty()) known = std::move(info);
            return;
        }
        catalogue_->push_back(std::move(info));
    }

    // Key names are spelt as messages show them; the map holds them lower-cased.
    const std::string* find(const std::string& name) {
        // Puts keys that no typed reader describes into the catalogue, too. It comes after the
        // reader's own note and then has no effect.
        note(name, "", {});
        const auto it = entries_.find(lower_ascii(name));
        // The pointer leads into entries_, so it holds as long as this builder does. Null means
        // the key is absent, while a key given without a value yields an empty string.
        return it == entries_.end() ? nullptr : &it->second;
    }

    // The range applies to the number as written, before scaling: lua.memoryLimitMB = 64 is
    // checked against 4 to 4096, then stored as 64 * 1048576 = 67108864. Field must be able to
    // hold maximum * scale, as the cast does not check.
    template <typename Field>
    void number(const std::string& name, Field& field, std::uint64_t minimum, std::uint64_t maximum,
                std::uint64_t scale = 1) {
        // Noted before the field is overwritten, and divided by scale so the listed value is in
        // the unit the file uses.
        note(name, "number", std::to_string(static_cast<std::uint64_t>(field) / scale), minimum, maximum);
        if (const std::string* value = find(name))
            field = static_cast<Field>(parse_config_uint(*value, minimum, maximum, name) * scale);
    }

    void boolean(const std::string& name, bool& field) {
        note(name, "boolean", field ? "true" : "false");
        if (const std::string* value = find(name)) field = parse_config_bool(*value, name);
    }

    void text(const std::string& name, std::string& field, bool lowerCase = false) {
        note(name, "text", field);
        if (const std::string* value = find(name)) field = lowerCase ? lower_ascii(*value) : *value;
    }

    // The value replaces the default list as a whole; a key that is present but empty leaves an
    // empty list.
    void list(const std::string& name, std::vector<std::string>& field) {
        note(name, "list", join_config_list(field));
        if (const std::string* value = find(name)) field = split_config_list(*value);
    }

    // Relative paths hang off the configuration directory; normalise folds "." and "..".
    void path(const std::string& name, std::string& field, bool normalise = true) {
        note(name, "path", field);
        // The default passes through the same resolution below, so relative built-in paths also
        // hang off the configuration directory. An empty value would become that directory itself,
        // which is why keys that may be blank use optional_path.
        if (const std::string* value = find(name)) field = *value;
        fs::path resolved(field);
        if (!resolved.has_root_directory()) resolved = configDirectory_ / resolved;
        field = (normalise ? absolute_normal(resolved) : resolved).string();
    }

    // A path that may be left empty (nothing configured); a given one resolves as path() does.
    void optional_path(const std::string& name, std::string& field) {
        note(name, "path", field);
        if (const std::string* value = find(name)) field = trim_config_text(*value);
        // path() looks the key up again and resolves it. Its second note is ignored because the
        // key already has a kind.
        if (!field.empty()) path(name, field);
    }

    void tls_mode(const std::string& name, std::uint32_t& field) {
        note(name, "tls-mode", tls_mode_word(field));
        const std::string* value = find(name);
        if (value == nullptr) return;
        // Case and surrounding blanks do not matter, and each mode has at least one synonym. An
        // unknown word stops the load, so a typing error cannot leave a different TLS mode in
        // force.
        const std::string word = lower_ascii(trim_config_text(*value));
        if (word == "off" || word == "disabled") field = kTlsModeOff;
        else if (word == "prefer" || word == "preferred") field = kTlsModePrefer;
        else if (word == "require" || word == "required") field = kTlsModeRequire;
        else if (word == "verify" || word == "verify-full" || word == "verify_identity") field = kTlsModeVerify;
        else fail("Invalid TLS mode for database.defaultTlsMode");
    }

private:
    // Keys are lower-cased full names such as "server.port"; the builder owns the map and never
    // changes it.
    EntryMap entries_;
    fs::path configDirectory_;
    // Borrowed from the caller and null in an ordinary load. The vector must outlive the builder's
    // use.
    std::vector<ConfigKeyInfo>* catalogue_ = nullptr;
};

// server.sendThreads is "auto" or a count; server.sendThreadCpus a list of CPU numbers.
void read_send_threads(RecordBuilder& b, ServerConfig& c) {
    // An absent key and the word auto take the same way out: c.sendThreads stays as the record had
    // it.
    std::string threads = "auto";
    b.text("server.sendThreads", threads, true);
    threads = trim_config_text(threads);
    if (threads != "auto") {
        c.sendThreads =
            static_cast<std::int32_t>(parse_config_uint(threads, 0, kMaxConfigSendThreads, "server.sendThreads"));
    }
    std::vector<std::string> cpus;
    b.list("server.sendThreadCpus", cpus);
    // The field holds ints while the list reader fills strings, so the converted numbers replace
    // it. Without the key, the list ends up empty.
    c.sendThreadCpus.clear();
    for (const std::string& cpu : cpus) {
        c.sendThreadCpus.push_back(
            static_cast<int>(parse_config_uint(trim_config_text(cpu), 0, 1023, "server.sendThreadCpus")));
    }
}

void read_server(RecordBuilder& b, ServerConfig& c) {
    b.text("server.name", c.name);
    b.text("server.bind", c.bind);
    b.number("server.port", c.port, 1, 65535);
    b.number("server.maxPlayers", c.maxPlayers, 1, 5000);
    // number() has already limited the value to 5000; this second bound is what the server can
    // really admit, and it gets a message of its own.
    if (c.maxPlayers > kMaxServerPlayers) {
        fail("server.maxPlayers " + std::to_string(c.maxPlayers) + " is above the " +
             std::to_string(kMaxServerPlayers) + " players this server can admit");
    }
    // Read through find instead of text() because the value may be an env: reference. It also
    // keeps the password out of the catalogue, where the key is listed with an empty value.
    if (const std::string* value = b.find("server.password")) c.password = resolve_password(*value);
    b.number("server.tickrate", c.tickrate, 1, 240);
    b.number("server.syncDistance", c.syncDistance, 500, 200000);
    b.number("server.peerTimeoutMinimumMs", c.peerTimeoutMinimumMs, 5000, 60000);
    b.number("server.peerTimeoutMaximumMs", c.peerTimeoutMaximumMs, 5000, 120000);
    b.number("server.peerTimeoutLimit", c.peerTimeoutLimit, 4, 64);
    // Kept as text here; check_across_keys has parse_restart_times refuse entries that are not
    // times.
    b.list("server.restartTimes", c.restartTimes);
    read_send_threads(b, c);
}

void read_log(RecordBuilder& b, LogConfig& l) {
    b.boolean("log.timestamps", l.timestamps);
    // Left blank it stays blank instead of turning into the configuration directory.
    b.optional_path("log.file", l.file);
}

void read_resources(RecordBuilder& b, ServerConfig& c) {
    b.path("resources.directory", c.directory);
    b.list("resources.autostart", c.autostart);
    b.boolean("resources.watch", c.watch);
}

void read_scripting(RecordBuilder& b, ScriptingConfig& s) { b.boolean("scripting.allowRun", s.allowRun); }

void read_tts(RecordBuilder& b, TtsServiceConfig& t) {
    b.boolean("tts.enabled", t.enabled);
    b.text("tts.chatterboxurl", t.chatterboxUrl);
    b.text("tts.ukrainianurl", t.ukrainianUrl);
    // With normalise off, a relative path is joined to the configuration directory but "." and
    // ".." stay as written.
    b.path("tts.tokenfile", t.tokenFile, false);
    b.path("tts.datadirectory", t.dataDirectory, false);
    b.number("tts.timeoutSeconds", t.timeoutSeconds, 5, 1800);
    b.number("tts.queueCapacity", t.queueCapacity, 1, 4096);
    b.number("tts.pendingPerResource", t.pendingPerResource, 1, 4096);
    b.number("tts.cacheMiB", t.cacheMiB, 8, 4096);
    b.number("tts.diskCacheMiB", t.diskCacheMiB, 8, 1048576);
    b.number("tts.diskCachePerResourceMiB", t.diskCachePerResourceMiB, 8, 1048576);
}

void read_http(RecordBuilder& b, HttpServerConfig& h) {
    // Lower-cased because the port checks compare it with "off" exactly.
    b.text("http.mode", h.mode, true);
    b.text("http.bind", h.bind);
    b.number("http.port", h.port, 1, 65535);
    b.text("http.publicbaseurl", h.publicBaseUrl);
    b.number("http.workerThreads", h.workerThreads, 1, 64);
    b.number("http.maxQueuedRequests", h.maxQueuedRequests, 8, 16384);
    b.number("http.requestsPerMinutePerIp", h.requestsPerMinutePerIp, 60, 100000);
    b.number("http.maxTrackedAddresses", h.maxTrackedAddresses, 256, 1000000);
    b.number("http.readTimeoutMs", h.readTimeoutMs, 500, 120000);
    b.number("http.writeTimeoutMs", h.writeTimeoutMs, 1000, 600000);
    b.number("http.cachedFileBytes", h.cachedFileBytes, 0, 1048576);
    b.boolean("http.publicInfo", h.publicInfo);
    b.boolean("http.publicPlayerNames", h.publicPlayerNames);
}

// Each of these starts at 1, so a zero is refused and cannot stand for "no limit".
void read_nameplates(RecordBuilder& b, NameplateConfig& n) {
    b.number("nameplates.maxPairs", n.maxPairs, 1, 1000000);
    b.number("nameplates.maxPairsPerResource", n.maxPairsPerResource, 1, 1000000);
    b.number("nameplates.mutationsPerSecond", n.mutationsPerSecond, 1, 250000);
    b.number("nameplates.mutationBurst", n.mutationBurst, 1, 250000);
}

void read_voice(RecordBuilder& b, VoiceConfig& v) {
    b.boolean("voice.enabled", v.enabled);
    b.text("voice.bind", v.bind);
    b.number("voice.port", v.port, 1, 65535);
    b.number("voice.ticketTtlMs", v.ticketTtlMs, 1000, 120000);
    b.number("voice.idleTimeoutMs", v.idleTimeoutMs, 2000, 120000);
    b.number("voice.heartbeatIntervalMs", v.heartbeatIntervalMs, 250, 10000);
    b.number("voice.maxFramesPerSecond", v.maxFramesPerSecond, 10, 200);
    b.number("voice.maxBytesPerSecond", v.maxBytesPerSecond, 8192, 1048576);
    b.number("voice.maxPendingHandshakes", v.maxPendingHandshakes, 1, 4096);
    b.number("voice.maxConnectionsPerIp", v.maxConnectionsPerIp, 1, 1000);
    b.number("voice.maxTrackedAddresses", v.maxTrackedAddresses, 256, 1000000);
    // The four ranges are limited one by one here; check_voice compares them with each other once
    // all are known.
    b.number("voice.whisperRange", v.whisperRange, 50, 200000);
    b.number("voice.defaultRange", v.defaultRange, 50, 200000);
    b.number("voice.shoutRange", v.shoutRange, 50, 200000);
    b.number("voice.maxRange", v.maxRange, 50, 200000);
}

void read_lua(RecordBuilder& b, LuaConfig& l) {
    // Written in MB, stored in bytes through the scale argument.
    b.number("lua.memoryLimitMB", l.memoryLimitBytes, 4, 4096, 1024 * 1024);
    b.number("lua.instructionLimit", l.instructionLimit, 10000, 1000000000);
    b.number("lua.timeoutMs", l.timeoutMs, 10, 60000);
    b.number("lua.hookInstructionInterval", l.hookInstructionInterval, 100, 1000000);
}

void read_magic(RecordBuilder& b, MagicConfig& m) {
    b.boolean("magic.enabled", m.enabled);
    b.boolean("magic.grantDevelopmentSpells", m.grantDevelopmentSpells);
    b.number("magic.projectileTickrate", m.projectileTickrate, 10, 120);
    b.number("magic.maxCastsPerSecond", m.maxCastsPerSecond, 1, 30);
    b.number("magic.maxSnapshotAgeMs", m.maxSnapshotAgeMs, 100, 10000);
    b.number("magic.playerCapsuleRadius", m.playerCapsuleRadius, 10, 500);
    b.number("magic.playerCapsuleHalfHeight", m.playerCapsuleHalfHeight, 20, 1000);
}

void read_ranged(RecordBuilder& b, RangedConfig& r) {
    b.boolean("ranged.enabled", r.enabled);
    b.boolean("ranged.grantDevelopmentAmmo", r.grantDevelopmentAmmo);
    b.number("ranged.projectileTickrate", r.projectileTickrate, 10, 120);
    b.number("ranged.maxShotsPerSecond", r.maxShotsPerSecond, 1, 30);
    b.number("ranged.maxSnapshotAgeMs", r.maxSnapshotAgeMs, 100, 10000);
    // The ammunition counts may be 0 and stop at 65535, the largest 16-bit value.
    b.number("ranged.developmentArrowCount", r.developmentArrowCount, 0, 65535);
    b.number("ranged.developmentBoltCount", r.developmentBoltCount, 0, 65535);
    b.number("ranged.playerCapsuleRadius", r.playerCapsuleRadius, 10, 500);
    b.number("ranged.playerCapsuleHalfHeight", r.playerCapsuleHalfHeight, 20, 1000);
}

// Whether the bind is valid, may be remote and has a port to itself is settled in
// check_across_keys, when the other services' settings are known.
void read_webadmin(RecordBuilder& b, WebAdminConfig& w) {
    b.boolean("webadmin.enabled", w.enabled);
    b.boolean("webadmin.allowRemote", w.allowRemote);
    b.text("webadmin.bind", w.bind);
    b.number("webadmin.port", w.port, 1, 65535);
    b.number("webadmin.sessionMinutes", w.sessionMinutes, 1, 1440);
    b.number("webadmin.loginAttemptsPerMinute", w.loginAttemptsPerMinute, 1, 60);
}

void read_rcon(RecordBuilder& b, RconConfig& r) {
    b.boolean("rcon.enabled", r.enabled);
    b.boolean("rcon.allowRemote", r.allowRemote);
    b.text("rcon.bind", r.bind);
    b.number("rcon.port", r.port, 1, 65535);
    // Resolved even when rcon is off; check_named_files then looks at the file only if rcon is
    // enabled.
    b.path("rcon.keyfile", r.keyFile);
    b.number("rcon.timestampWindowSeconds", r.timestampWindowSeconds, 5, 300);
    b.number("rcon.requestsPerMinute", r.requestsPerMinute, 1, 600);
}

void read_security(RecordBuilder& b, SecurityConfig& s) {
    // The older key stands in only when the current one is absent.
    b.note("security.requireDeviceIdentity", "boolean", s.requireDeviceIdentity ? "true" : "false");
    // Noted by hand because the lookup of this key is skipped when the current one is present. The
    // note makes the catalogue list it either way, and as a boolean.
    b.note("security.requireclientserial", "boolean", "");
    const std::string* identity = b.find("security.requireDeviceIdentity");
    if (identity == nullptr) identity = b.find("security.requireclientserial");
    // A bad value is reported under the current key's name, even when it came from the older one.
    if (identity != nullptr) s.requireDeviceIdentity = parse_config_bool(*identity, "security.requireDeviceIdentity");
    // The key can confirm the setting but not switch it off. The check runs on the record's own
    // value too, so the built-in default has to be true for a file without the key to load.
    if (!s.requireDeviceIdentity) fail("security.requireDeviceIdentity must remain enabled for protocol 31");
    b.path("security.banfile", s.banFile);
    b.path("security.globalplayerbancachefile", s.globalPlayerBanCacheFile);
    b.number("security.handshakeTimeoutMs", s.handshakeTimeoutMs, 1000, 30000);
    b.number("security.maxConnectionsPerIp", s.maxConnectionsPerIp, 1, 1000);
    b.number("security.maxPendingHandshakes", s.maxPendingHandshakes, 1, 2048);
    b.number("security.connectionAttemptsPerMinute", s.connectionAttemptsPerMinute, 1, 100000);
    b.number("security.preAuthPacketsPerSecond", s.preAuthPacketsPerSecond, 1, 1000);
    b.number("security.authenticatedPacketsPerSecond", s.authenticatedPacketsPerSecond, 30, 10000);
    b.number("security.authenticatedBytesPerSecond", s.authenticatedBytesPerSecond, 65536, 67108864);
    b.number("security.invalidPacketsPerMinute", s.invalidPacketsPerMinute, 1, 10000);
    b.number("security.temporaryBlockSeconds", s.temporaryBlockSeconds, 10, 86400);
    b.number("security.maxTrackedAddresses", s.maxTrackedAddresses, 256, 1000000);
    b.number("security.maxPacketBytes", s.maxPacketBytes, 16384, 1048576);
    b.number("security.maxWaitingDataPerPeerBytes", s.maxWaitingDataPerPeerBytes, 65536, 16777216);
    b.number("security.maxReliableBacklogPerPeerBytes", s.maxReliableBacklogPerPeerBytes, 65536, 1073741824);
    // The upper bound is 16 GiB, past what 32 bits hold, so the field needs a 64-bit type.
    b.number("security.maxReliableBacklogBytes", s.maxReliableBacklogBytes, 1048576, 17179869184ULL);
}

void read_world(RecordBuilder& b, WorldConfig& w) {
    b.number("world.day", w.day, 0, 1000000);
    b.number("world.hour", w.hour, 0, 23);
    b.number("world.minute", w.minute, 0, 59);
    b.number("world.minuteDurationMs", w.minuteDurationMs, 0, 3600000);
    // Lower-cased here, then checked and replaced by its canonical name in check_across_keys.
    b.text("world.weather", w.weather, true);
    b.number("world.weatherTransitionMs", w.weatherTransitionMs, 0, 300000);
    b.number("world.syncIntervalMs", w.syncIntervalMs, 500, 60000);
}

void read_navigation(RecordBuilder& b, NavigationConfig& n) {
    b.boolean("navigation.enabled", n.enabled);
    // path() would turn an empty value into the configuration directory, so a key that is present
    // but blank is refused first. An absent key keeps the default file.
    if (const std::string* value = b.find("navigation.mainMapFile"); value != nullptr && value->empty())
        fail("navigation.mainMapFile cannot be empty");
    b.path("navigation.mainMapFile", n.mainMapFile);
}

void read_listing(RecordBuilder& b, ListingConfig& l) {
    b.text("listing.publicHost", l.publicHost, true);
    b.text("listing.description", l.description);
    b.text("listing.gameMode", l.gameMode, true);
    b.text("listing.region", l.region);
    b.text("listing.version", l.version);
    // Read all the same so the key is known to the catalogue; check_across_keys then sets the
    // field from whether a password exists.
    b.boolean("listing.passworded", l.passworded);  // replaced after loading
    b.list("listing.tags", l.tags);
    b.path("listing.keyfile", l.keyFile);
}

void read_database(RecordBuilder& b, DatabaseServiceConfig& d) {
    b.boolean("database.enabled", d.enabled);
    b.number("database.workerThreads", d.workerThreads, 1, 64);
    b.number("database.maxConnectionsPerResource", d.maxConnectionsPerResource, 1, 128);
    b.number("database.maxPendingQueriesPerResource", d.maxPendingQueriesPerResource, 1, 100000);
    b.number("database.maxQueryBytes", d.maxQueryBytes, 1024, 67108864);
    b.number("database.maxResultRows", d.maxResultRows, 1, 1000000);
    b.number("database.maxResultBytes", d.maxResultBytes, 1024, 536870912);
    b.number("database.connectTimeoutMs", d.connectTimeoutMs, 100, 120000);
    b.number("database.readTimeoutMs", d.readTimeoutMs, 100, 300000);
    b.number("database.writeTimeoutMs", d.writeTimeoutMs, 100, 300000);
    b.number("database.maxBlockingPollMs", d.maxBlockingPollMs, 0, 5000);
    b.tls_mode("database.defaultTlsMode", d.defaultTlsMode);
    b.number("database.sqliteMaxBytes", d.sqliteMaxBytes, 65536, 1099511627776);
    // Checked right here and even with the database disabled, so a wrong word never waits until
    // the service is switched on.
    b.text("database.sqliteSynchronous", d.sqliteSynchronous, true);
    // "off" can leave a file corrupt after a power loss, so it is not offered.
    if (d.sqliteSynchronous != "normal" && d.sqliteSynchronous != "full" && d.sqliteSynchronous != "extra")
        fail("database.sqliteSynchronous must be normal, full or extra");
}

#ifdef QELMP_TEST_SETTINGS
void read_testing(RecordBuilder& b, TestingConfig& t) {
    b.boolean("testing.allowLoopbackRequests", t.allowLoopbackRequests);
    // Resolved just when given: path() would make the configuration directory out of an empty
    // default.
    if (b.find("testing.requestCaFile") != nullptr) b.path("testing.requestCaFile", t.requestCaFile);
    b.list("testing.startingItems", t.startingItems);
    b.text("testing.masterListUrl", t.masterListUrl);
    b.number("testing.scheduleMinuteMs", t.scheduleMinuteMs, 1, 60000);
    b.number("testing.figureSampleMs", t.figureSampleMs, 10, 10000);
    b.text("testing.localTime", t.localTime);
    b.optional_path("testing.holdLoopFile", t.holdLoopFile);
    b.optional_path("testing.holdSendFile", t.holdSendFile);
    b.number("testing.sendQueueBatches", t.sendQueueBatches, 0, 65536);
    b.number("testing.positionControlTimeoutMs", t.positionControlTimeoutMs, 0, 3600000);
    b.number("testing.idleWaitLimitMs", t.idleWaitLimitMs, 0, 3600000);
}
#endif

// Fills the same SecurityConfig as read_security but is a separate reader, so these keys come
// after the database ones in the catalogue.
void read_password_service(RecordBuilder& b, SecurityConfig& s) {
    b.number("security.passwordWorkerThreads", s.passwordWorkerThreads, 1, 8);
    b.number("security.passwordQueueCapacity", s.passwordQueueCapacity, 8, 4096);
    b.number("security.passwordPendingPerResource", s.passwordPendingPerResource, 1, 512);
    b.number("security.passwordMemoryKiB", s.passwordMemoryKiB, 8192, 1048576);
    b.number("security.passwordIterations", s.passwordIterations, 1, 10);
    b.number("security.passwordParallelism", s.passwordParallelism, 1, 4);
}

void read_metrics(RecordBuilder& b, MetricsConfig& m) {
    b.boolean("metrics.enabled", m.enabled);
    b.text("metrics.bind", m.bind);
    b.number("metrics.port", m.port, 1, 65535);
    // An empty result means no token, which check_metrics accepts for a local bind alone.
    b.optional_path("metrics.tokenFile", m.tokenFile);
}

// The figures tell a stranger how busy the server is and who runs it: off loopback they need
// a token, as the remote console needs allowRemote.
void check_metrics(const ServerConfig& c) {
    const MetricsConfig& m = c.metrics;
    if (!m.enabled) return;
    if (!host_is_valid(m.bind)) fail("Invalid metrics.bind");
    if (!is_local_bind(m.bind) && m.tokenFile.empty()) fail("Remote metrics bind requires metrics.tokenFile");
    // A service that is off does not hold its port, so a number shared with it is no clash.
    const bool httpClash = c.http.mode != "off" && m.port == c.http.port;
    if (httpClash || (c.rcon.enabled && m.port == c.rcon.port))
        fail("metrics.port must differ from HTTP and RCON ports");
}

void check_voice(const ServerConfig& c) {
    const VoiceConfig& v = c.voice;
    if (!v.enabled) return;
    const bool httpClash = c.http.mode != "off" && v.port == c.http.port;
    const bool rconClash = c.rcon.enabled && v.port == c.rcon.port;
    if (v.port == c.port || httpClash || rconClash) fail("voice.port must differ from gameplay, HTTP and RCON ports");
    // Equal neighbours are fine: 200, 800, 800, 3000 passes, while a whisper range of 900 with a
    // default of 800 fails.
    if (!(v.whisperRange <= v.defaultRange && v.defaultRange <= v.shoutRange && v.shoutRange <= v.maxRange))
        fail("voice ranges must satisfy whisper <= default <= shout <= max");
    // Doubled in 64 bits so the product cannot wrap. A heartbeat of 5000 ms needs an idle timeout
    // of at least 10000, which leaves room for one late heartbeat.
    if (static_cast<std::uint64_t>(v.idleTimeoutMs) < 2ull * v.heartbeatIntervalMs)
        fail("voice.idleTimeoutMs must be at least twice voice.heartbeatIntervalMs");
}

void check_listing_tokens(const ListingConfig& l) {
    // Spaces are allowed in the game mode but not in region, version or tags. None of these may be
    // empty, so the defaults must pass as well.
    check_config_token(l.gameMode, 24, "listing.gameMode", true);
    check_config_token(l.region, 12, "listing.region", false);
    check_config_token(l.version, 24, "listing.version", false);
    if (l.tags.size() > kMaxTags) fail("listing.tags accepts at most 8 tags");
    for (const std::string& tag : l.tags) check_config_token(tag, 16, "listing.tags", false);
}

// Runs once all sections are read, since most rules here compare keys from different ones. It also
// writes to the record: the listing fields no key controls, the canonical weather name and the
// passworded flag.
void check_across_keys(ServerConfig& c) {
    if (c.autostart.empty()) fail("resources.autostart must list at least one resource");
    c.listing.isPublic = true;
    // Must be set before check_config_master_url below, which refuses an empty URL.
    c.listing.masterUrl = builtin_master_url();
#ifdef QELMP_TEST_SETTINGS
    if (!c.testing.masterListUrl.empty()) c.listing.masterUrl = c.testing.masterListUrl;
#endif
    c.listing.heartbeatSeconds = 20;
    // Both limits apply: 40 characters of three bytes each are within 48 characters but make 120
    // bytes, over the limit of 96.
    check_config_text(c.name, 96, 48, "server.name", false);
    if (c.peerTimeoutMaximumMs < c.peerTimeoutMinimumMs)
        fail("server.peerTimeoutMaximumMs must be at least server.peerTimeoutMinimumMs");
    check_config_text(c.listing.description, 320, 160, "listing.description", true);
    check_config_master_url(c.listing.masterUrl);
    // These three hosts are checked even when their service is disabled, unlike the webadmin and
    // metrics binds.
    if (!host_is_valid(c.listing.publicHost)) fail("Invalid listing.publicHost");
    if (!host_is_valid(c.rcon.bind)) fail("Invalid rcon.bind");
    if (!host_is_valid(c.voice.bind)) fail("Invalid voice.bind");
    check_voice(c);
    check_metrics(c);
    if (c.webadmin.enabled) {
        if (!host_is_valid(c.webadmin.bind)) fail("Invalid webadmin.bind");
        if (!c.webadmin.allowRemote && !is_local_bind(c.webadmin.bind))
            fail("Remote web admin bind requires webadmin.allowRemote=true");
        // Compares with services that are switched on, so two disabled ones may share a port
        // number. Metrics is compared here and not in check_metrics, so the pair is tested once.
        const bool clash = (c.http.mode != "off" && c.webadmin.port == c.http.port) ||
                           (c.rcon.enabled && c.webadmin.port == c.rcon.port) ||
                           (c.metrics.enabled && c.webadmin.port == c.metrics.port);
        if (clash) fail("webadmin.port must differ from HTTP, RCON and metrics ports");
    }
    if (c.rcon.enabled && !c.rcon.allowRemote && !is_local_bind(c.rcon.bind))
        fail("Remote RCON bind requires rcon.allowRemote=true");
    // Limits length and characters before the name is looked up.
    check_config_token(c.world.weather, 48, "world.weather", false);
    const auto weather = canonical_weather_name(c.world.weather);
    if (!weather) fail("Unknown world.weather; see getWeatherTypes() / docs/operators.md");
    // The record then holds the name weather_name gives, whichever accepted spelling the file
    // used.
    c.world.weather = std::string(weather_name(*weather));
    check_listing_tokens(c.listing);
    // Called for its exception alone; the minutes are dropped and the record keeps the text
    // entries.
    parse_restart_times(c.restartTimes);
    // Replaces whatever listing.passworded said, so the listing cannot disagree with the real
    // password.
    c.listing.passworded = !c.password.empty();
}

// Every section's keys in file order; what one key implies for another is checked afterwards.
void read_sections(RecordBuilder& builder, ServerConfig& config);

// The record of the entries of a file at `path`, which anchors its relative paths.
ServerConfig build_server_config(EntryMap entries, const fs::path& path) {
    ServerConfig config;
    // Made absolute first: the parent of a bare "serverconf.cfg" would otherwise be empty and give
    // relative settings no anchor.
    const fs::path configPath = absolute_normal(path);
    config.configPath = configPath.string();
    RecordBuilder builder(std::move(entries), configPath.parent_path());
    // Reading has to finish before the cross-key checks, which would otherwise judge defaults.
    read_sections(builder, config);
    check_across_keys(config);
    return config;
}

}  // namespace

// Order of choice: the explicit path, then serverconf.cfg beside the program, then the one in the
// working directory. An explicit path is returned without a look at the disk, so a wrong one is
// reported on opening and not replaced by another file.
fs::path find_server_config(const std::string& explicitPath, const std::string& programPath) {
    if (!explicitPath.empty()) return absolute_normal(explicitPath);
    const fs::path workingDirectory = fs::current_path();
    // A bare command name (or none at all) has no directory part: look in the working directory.
    const fs::path programDirectory = programPath.empty() ? workingDirectory
                                                          : absolute_normal(programPath).parent_path();
    for (const fs::path& candidate : {programDirectory / "serverconf.cfg", workingDirectory / "serverconf.cfg"})
        if (exists_quietly(candidate)) return candidate;
    // Returned without testing that it exists; if it does not, open_config names this path in its
    // error.
    return workingDirectory / "server" / "serverconf.cfg";
}

// Files the settings name that exist must be regular files, the small ones within their bound:
// a device or a pipe named by mistake is refused here, not read at start until memory runs out.
// A missing file is left to its reader (key files are made on the first start). The speech token
// file is read, bounded and checked at every request instead, so it may be replaced while running.
void check_named_files(const ServerConfig& c) {
    // As a bound no file exceeds it, so for these entries the probe matters for the file's kind
    // alone.
    constexpr std::uintmax_t kAnySize = std::numeric_limits<std::uintmax_t>::max();
    struct NamedFile {
        const char* key;
        // A reference into the record, valid because the table does not outlive this call.
        const std::string& path;
        // False for a file whose service is off, so a leftover path in an unused section cannot
        // stop the start.
        bool used;
        std::uintmax_t maxBytes;
    };
    const NamedFile files[] = {
        {"metrics.tokenFile", c.metrics.tokenFile, c.metrics.enabled && !c.metrics.tokenFile.empty(),
         kTokenFileMaxBytes},
        {"rcon.keyFile", c.rcon.keyFile, c.rcon.enabled, kKeyFileMaxBytes},
        {"listing.keyFile", c.listing.keyFile, true, kKeyFileMaxBytes},
        {"security.banFile", c.security.banFile, true, kAnySize},
        {"security.globalPlayerBanCacheFile", c.security.globalPlayerBanCacheFile, true, kAnySize},
        {"navigation.mainMapFile", c.navigation.mainMapFile, c.navigation.enabled, kAnySize},
    };
    for (const NamedFile& file : files) {
        if (!file.used) continue;
        const BoundedRead found = probe_bounded_file(file.path, file.maxBytes);
        // Just these two results are refused; any other, such as a file that does not exist yet,
        // passes on to its reader.
        if (found == BoundedRead::NotRegular || found == BoundedRead::TooLarge)
            fail(std::string(file.key) + " " + bounded_read_problem(found, file.maxBytes) + ": " + file.path);
    }
}

// Throws on a file that cannot be opened, a malformed line or a refused value, so a returned
// record has passed all the checks above. The files it names are not probed here; that is the
// separate call check_named_files.
ServerConfig load_server_config(const fs::path& path) {
    std::ifstream in = open_config(path);
    std::vector<ConfigFileLine> lines = read_lines(in);
    in.close();
    return build_server_config(entry_map(lines), path);
}

// First pass alone: section headers and entries in file order, duplicates kept and spelling as
// written. Unknown keys and bad values are not noticed, but a malformed line still throws.
std::vector<ConfigFileLine> read_config_lines(const fs::path& path) {
    std::ifstream in = open_config(path);
    return read_lines(in);
}

// The catalogue of a fresh record, so each listed value is the built-in default.
std::vector<ConfigKeyInfo> server_config_keys() { return server_config_values(ServerConfig{}); }

// Runs the section readers over an empty map: no key is found, so each reader just notes what the
// record holds. Refusals inside the readers still apply, for example a record without
// requireDeviceIdentity throws.
std::vector<ConfigKeyInfo> server_config_values(const ServerConfig& record) {
    std::vector<ConfigKeyInfo> keys;
    RecordBuilder builder(EntryMap{}, fs::current_path());
    builder.catalogue_into(keys);
    // The readers write to their record even without entries, for instance when path() resolves a
    // default, so they work on a copy. Each value is noted before that happens.
    ServerConfig copy = record;
    read_sections(builder, copy);
    // Keys read through find alone, such as server.password, still have an empty kind at this
    // point.
    for (ConfigKeyInfo& key : keys)
        if (key.kind.empty()) key.kind = "text";
    return keys;
}

// Takes the same route as a real load with no entries, so the defaults have to pass all the checks
// too. The file need not exist; its path anchors the relative ones.
ServerConfig default_server_config_at(const fs::path& path) { return build_server_config(EntryMap{}, path); }

namespace {

// The order of calls is the order of the catalogue. Each reader fills its own fields, and
// comparisons between sections wait for check_across_keys.
void read_sections(RecordBuilder& builder, ServerConfig& config) {
    read_server(builder, config);
    read_resources(builder, config);
    read_tts(builder, config.tts);
    read_http(builder, config.http);
    read_nameplates(builder, config.nameplates);
    read_voice(builder, config.voice);
    read_lua(builder, config.lua);
    read_scripting(builder, config.scripting);
    read_magic(builder, config.magic);
    read_ranged(builder, config.ranged);
    read_rcon(builder, config.rcon);
    read_webadmin(builder, config.webadmin);
    read_metrics(builder, config.metrics);
    read_security(builder, config.security);
    read_world(builder, config.world);
    read_navigation(builder, config.navigation);
    read_listing(builder, config.listing);
    read_database(builder, config.database);
    read_password_service(builder, config.security);
    read_log(builder, config.log);
#ifdef QELMP_TEST_SETTINGS
    read_testing(builder, config.testing);
#endif
}

}  // namespace

// Turns each HH:MM into minutes after midnight: "04:30" gives 4 * 60 + 30 = 270. Order and
// duplicates are kept, and an empty list gives an empty result.
std::vector<std::uint32_t> parse_restart_times(const std::vector<std::string>& entries) {
    std::vector<std::uint32_t> minutes;
    for (const std::string& entry : entries) {
        // Both digits are required, so "4:30" is refused. The size test comes first and makes the
        // fixed indexes valid.
        const bool shaped =
            entry.size() == 5 && entry[2] == ':' && std::isdigit(static_cast<unsigned char>(entry[0])) &&
            std::isdigit(static_cast<unsigned char>(entry[1])) && std::isdigit(static_cast<unsigned char>(entry[3])) &&
            std::isdigit(static_cast<unsigned char>(entry[4]));
        // 99 lies outside both ranges, so a badly shaped entry ends in the same error as 24:00 or
        // 12:60.
        const unsigned hour = shaped ? static_cast<unsigned>((entry[0] - '0') * 10 + (entry[1] - '0')) : 99;
        const unsigned minute = shaped ? static_cast<unsigned>((entry[3] - '0') * 10 + (entry[4] - '0')) : 99;
        if (hour > 23 || minute > 59) fail("server.restartTimes entry \"" + entry + "\" is not a time HH:MM");
        minutes.push_back(hour * 60 + minute);
    }
    return minutes;
}

// Text made of blanks alone comes back empty, because begin stops at end and the second loop has
// nothing left to do.
std::string trim_config_text(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_white(text[begin])) ++begin;
    while (end > begin && is_white(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// Accepts plain decimal digits and nothing more: a sign, a blank, a unit or an empty text is
// refused with the same message as a number out of range. Both limits are included, and leading
// zeros do no harm.
std::uint64_t parse_config_uint(std::string_view text, std::uint64_t minimum, std::uint64_t maximum,
                                const std::string& key) {
    const std::string message = "Invalid numeric value for " + key;
    if (text.empty()) fail(message);
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (!is_ascii_digit(c)) fail(message);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. With
        // 1844674407370955161 so far, a next digit of 5 just fits in 64 bits and a 6 is refused.
        if (value > (kMax - digit) / 10) fail(message);
        value = value * 10 + digit;
    }
    if (value < minimum || value > maximum) fail(message);
    return value;
}

bool parse_config_bool(std::string_view text, const std::string& key) {
    const std::string word = lower_ascii(trim_config_text(text));
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "no" || word == "off" || word == "false") return false;
    // Any other word is an error rather than false, so a misspelt switch does not go unnoticed.
    fail("Invalid boolean value for " + key);
}

// Splits at commas, trims each item and drops empty ones: "a, ,b," gives a and b. There is no
// quoting, so an item cannot contain a comma.
std::vector<std::string> split_config_list(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // With <= an empty text gets one harmless round, and start = size + 1 after the last item ends
    // the loop.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string item = trim_config_text(text.substr(start, comma - start));
        if (!item.empty()) items.push_back(std::move(item));
        start = comma + 1;
    }
    return items;
}

void check_config_text(std::string_view text, std::size_t maxBytes, std::size_t maxChars, const std::string& key,
                       bool allowEmpty) {
    // The byte limit comes first, so the decoding below works on a short text.
    if ((text.empty() && !allowEmpty) || text.size() > maxBytes) fail("Invalid text length for " + key);
    std::size_t characters = 0;
    // decode_utf8 moves pos by one to four bytes, so the loop counts code points, not bytes. A
    // letter with a separate combining accent counts as two.
    for (std::size_t pos = 0; pos < text.size(); ++characters) {
        char32_t codePoint = 0;
        if (!decode_utf8(text, pos, codePoint)) fail("Invalid UTF-8 in " + key);
        if (is_unsafe_code_point(codePoint)) fail("Unsafe character in " + key);
    }
    if (characters > maxChars) fail("Too many characters in " + key);
}

// For short names in plain ASCII: letters, digits, - . _ and, where allowed, the space. An empty
// text is refused, and since all accepted characters are single bytes, maxLength counts characters
// as well.
void check_config_token(std::string_view text, std::size_t maxLength, const std::string& key, bool allowSpaces) {
    bool valid = !text.empty() && text.size() <= maxLength;
    for (std::size_t i = 0; valid && i < text.size(); ++i) {
        const char c = text[i];
        valid = is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' ||
                (allowSpaces && c == ' ');
    }
    if (!valid) fail("Invalid value for " + key);
}

// Accepts https to any host, but plain http to this machine alone, since http would carry the
// traffic unencrypted over a network. The scheme must be written in lower case.
void check_config_master_url(std::string_view url) {
    if (url.empty()) fail("listing.masterUrl is required for a public server");
    const bool https = url.rfind("https://", 0) == 0;
    const bool http = url.rfind("http://", 0) == 0;
    bool valid = (https || http) && url.size() <= kMaxMasterUrlBytes;
    // Some URL parsers read a backslash as a slash and so see a different host than this check
    // does; blanks are refused as well.
    for (std::size_t i = 0; valid && i < url.size(); ++i) valid = !is_white(url[i]) && url[i] != '\\';
    if (valid && http) {
        const std::string_view rest = url.substr(7);
        valid = is_loopback_authority(rest.substr(0, rest.find_first_of("/?#")));
    }
    if (!valid) fail("Invalid listing.masterUrl");
}

}  // namespace QELMP::Server
