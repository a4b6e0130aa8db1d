#pragma once
// Finding and reading serverconf.cfg into a ServerConfig. Every failure is a
// std::runtime_error whose message names the line or key at fault.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/ServerConfig.h"

namespace QELMP::Server {

// The file to load: the explicit path when given (made absolute and normal), otherwise the first
// existing "serverconf.cfg" beside the program, in the working directory, or in "server" under it.
std::filesystem::path find_server_config(const std::string& explicitPath, const std::string& programPath);

// Reads the file once and returns the complete record.
ServerConfig load_server_config(const std::filesystem::path& path);

// Throws when a file a setting of the record names exists but is no regular file, or is a key or
// token file above its bound; start-up and the configuration check run it after the loading.
void check_named_files(const ServerConfig& config);

// One key the loader reads, as the configuration reference describes it.
struct ConfigKeyInfo {
    std::string name;           // section.key as messages spell it, e.g. "server.maxPlayers"
    std::string kind;           // number, boolean, text, list, path or tls-mode
    std::uint64_t minimum = 0;  // numbers only: the accepted range, in the file's unit
    std::uint64_t maximum = 0;
    std::string defaultValue;  // the value when the key is absent, as the file would spell it
};

// Every key load_server_config reads, in file order, from the loader's own readers; a key the
// loader stops reading leaves this list too.
std::vector<ConfigKeyInfo> server_config_keys();
// The same list with each key's value in `record`, spelt as the file would (paths as resolved).
// The server password is never among the values.
std::vector<ConfigKeyInfo> server_config_values(const ServerConfig& record);
// The record an empty file at `path` gives: every default, relative paths anchored there.
ServerConfig default_server_config_at(const std::filesystem::path& path);

// One section or entry line of a configuration file, as written (trimmed); `key` is empty for a
// section line.
struct ConfigFileLine {
    std::uint64_t line = 0;
    std::string section;
    std::string key;
    std::string value;
};
// The section and entry lines of the file in order; fails as load_server_config does for a file
// that cannot be read or a malformed line.
std::vector<ConfigFileLine> read_config_lines(const std::filesystem::path& path);

// The "HH:MM" entries of server.restartTimes as minutes after midnight; fails naming the entry.
std::vector<std::uint32_t> parse_restart_times(const std::vector<std::string>& entries);

// Building blocks of the loader, shared with its tests.
std::string trim_config_text(std::string_view text);
std::uint64_t parse_config_uint(std::string_view text, std::uint64_t minimum, std::uint64_t maximum,
                                const std::string& key);
bool parse_config_bool(std::string_view text, const std::string& key);
std::vector<std::string> split_config_list(std::string_view text);
void check_config_text(std::string_view text, std::size_t maxBytes, std::size_t maxChars, const std::string& key,
                       bool allowEmpty);
void check_config_token(std::string_view text, std::size_t maxLength, const std::string& key, bool allowSpaces);
// The built-in master-list endpoint's form; "http://" only towards a loopback host, since every
// heartbeat carries the listing key.
void check_config_master_url(std::string_view url);

}  // namespace QELMP::Server
