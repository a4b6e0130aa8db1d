#pragma once
// A script's connection text, user, password and option text, checked into one record.
// Scripts can lower the configured time-outs but never raise them, and the unsafe options
// (multiple statements, local files) can only be turned off.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/config/ServerConfig.h"

namespace QELMP::Server {

// 0 off, 1 prefer, 2 required, 3 verify: the numbers of database.defaultTlsMode
// (kTlsModeOff .. kTlsModeVerify).
using DatabaseTlsMode = std::uint32_t;

enum class DatabaseDriver : std::uint8_t { mysql, sqlite };

inline constexpr std::size_t kMaxSqliteNameBytes = 64;
// The files SQLite keeps beside a database: its name plus one of these.
inline constexpr std::string_view kSqliteCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

struct DatabaseConnectionOptions {
    DatabaseDriver driver = DatabaseDriver::mysql;
    bool autoreconnect = false;
    std::string host = "127.0.0.1";
    std::uint16_t port = 3306;
    std::string database;
    std::string user;
    std::string password;
    std::string unix_socket;
    std::string shared_memory_base_name;
    std::string charset = "utf8mb4";
    std::uint32_t protocol = 0;  // the connector's numbers: 0 default, 1 TCP, 2 socket, 3 pipe, 4 memory
    DatabaseTlsMode tls_mode = kTlsModePrefer;
    std::string ssl_ca;
    std::string ssl_capath;
    std::string ssl_cert;
    std::string ssl_key;
    std::string ssl_cipher;
    std::string tls_version;
    std::uint32_t connect_timeout_ms = 5000;
    std::uint32_t read_timeout_ms = 15000;
    std::uint32_t write_timeout_ms = 15000;
    // sqlite: the file `sqlite_name` in the resource's databases folder, its share of
    // database.sqliteMaxBytes and the sync level.
    std::filesystem::path resource_folder;
    std::string sqlite_name;
    std::uint64_t sqlite_max_bytes = 0;
    std::string sqlite_synchronous = "full";
};

using DatabaseOptionMap = std::map<std::string, std::string>;

// True with out complete, or false with one message in error that never holds the password.
bool parse_database_connection_options(std::string_view connection_text, std::string_view user,
                                       std::string_view password, std::string_view option_text,
                                       const DatabaseServiceConfig& config, DatabaseConnectionOptions& out,
                                       std::string& error);

// dbConnect("sqlite", name, user, password, option text): the name must be a plain file name
// (checked by check_sqlite_database_name); user and password are not used. The option text may
// lower read_timeout_ms, the longest a statement runs before it is interrupted.
bool parse_sqlite_connection_options(std::string_view name, std::string_view option_text,
                                     const std::filesystem::path& resource_folder, const DatabaseServiceConfig& config,
                                     DatabaseConnectionOptions& out, std::string& error);

// 1 to 64 bytes of letters, digits, ".", "_" and "-", not starting with "." and not ending in
// the suffixes of SQLite's own companion files; false with a message naming the fault.
bool check_sqlite_database_name(std::string_view name, std::string& error);

// "key=value;key=value": keys trimmed and lower-cased, values trimmed, a later key wins.
bool parse_database_option_string(std::string_view text, DatabaseOptionMap& map, std::string& error);
// Without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trim_database_text(std::string_view text);
// Digits only (leading zeros allowed), within 64 bits and within [low, high].
bool parse_database_unsigned(std::string_view text, std::uint64_t low, std::uint64_t high, std::uint64_t& out);
bool parse_database_boolean(std::string_view text, bool& out);
bool parse_database_tls_mode(std::string_view text, DatabaseTlsMode& out);
// An absent key leaves out unchanged; a present one must lie in [100, maximum].
bool check_database_timeout(const DatabaseOptionMap& map, const std::string& key, std::uint32_t maximum,
                            std::uint32_t& out);
bool is_valid_database_charset(std::string_view text);

}  // namespace QELMP::Server
