// Connection options: a script's four texts become one checked record or one exact refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "services/database/DatabaseConnectionOptions.h"

using namespace QELMP::Server;

namespace {

// Checks the parsers that turn connection texts into a DatabaseConnectionOptions record. The MySQL
// cases go through parse(), which supplies a default configuration and hands back the result, the
// record and the error together; refusals are driven from one table, accepted texts are checked
// field by field. The word and number helpers and the SQLite entry point are called directly. The
// tests that resolve an "env:" password set the process environment themselves, so they do not
// depend on each other's order.
constexpr const char* kPassword = "s3cret-Passw0rd";
constexpr const char* kPasswordVariable = "QELMP_OPTIONS_TEST_PASSWORD";
// Differs from the literal password, so a test can tell whether a record or a message holds the
// reference's value or the text passed in.
constexpr const char* kPasswordValue = "value-from-the-environment";

// The outcome of one parse. It starts as a failure, and the options are meaningful only when ok is
// true; otherwise the error holds the reason.
struct Parsed {
    bool ok = false;
    DatabaseConnectionOptions options;
    std::string error;
};

// The argument order is not the parser's: here the option text comes second and the user last, so
// that the values which vary most can be given without repeating the others.
Parsed parse(const std::string& connection, const std::string& option_text = "",
             const std::string& password = kPassword, const std::string& user = "game") {
    DatabaseServiceConfig config;  // time-out maxima 5000 / 15000 / 15000, TLS prefer
    Parsed parsed;
    // Configuration and record are new for each call, so nothing set by one text can show up in
    // the result of the next.
    parsed.ok = parse_database_connection_options(connection, user, password, option_text, config, parsed.options,
                                                  parsed.error);
    return parsed;
}

// Ends in a semicolon so that a case can append its own piece: with "port=0" it becomes
// "dbname=game;port=0". The database name is present, so a refusal comes from the appended piece.
constexpr const char* kDb = "dbname=game;";

// One row of the refusal table. Password and user come last with defaults, so a row names them
// only when they are what is being tested.
struct Refusal {
    const char* name;
    std::string connection;
    std::string option_text;
    std::string error;
    std::string password = kPassword;
    std::string user = "game";
};

}  // namespace

TEST(DatabaseConnectionOptions, RefusalsCarryTheirOneMessageAndNeverThePassword) {
    // Needed by the last row, whose password reference must resolve so that the refusal comes from
    // the port, at a time when the real value may already have been read.
    setenv(kPasswordVariable, kPasswordValue, 1);
    // Removes a value that the surrounding environment might carry, since one row depends on this
    // variable being absent.
    unsetenv("QELMP_OPTIONS_TEST_UNSET");
    // A std::string is needed because two character pointers cannot be joined with +.
    const std::string db = kDb;
    // Numeric rows sit just outside their limits: port 65536 is one past the 16-bit maximum, and
    // 99 and 5001 surround the accepted 100 to 5000. A connection text without any "=" is read as
    // a host, so the bare address fails for its missing database and not for its syntax. Keys are
    // reported in lower case, as Multi_Queries shows, and a host of one space counts as empty
    // after trimming.
    const std::vector<Refusal> cases = {
        {"bare host has no database", "127.0.0.1", "", "MySQL database name is empty or too long"},
        {"port 0", db + "port=0", "", "invalid MySQL port"},
        {"port 65536", db + "port=65536", "", "invalid MySQL port"},
        {"port with a sign", db + "port=+3306", "", "invalid MySQL port"},
        {"port with a space inside", db + "port=33 06", "", "invalid MySQL port"},
        {"port beyond 64 bits", db + "port=99999999999999999999", "", "invalid MySQL port"},
        {"connect time-out below 100", db, "connect_timeout_ms=99",
         "invalid or excessive database timeout: connect_timeout_ms"},
        {"connect time-out above the configuration", db, "connect_timeout_ms=5001",
         "invalid or excessive database timeout: connect_timeout_ms"},
        {"read time-out above the configuration", db, "read_timeout_ms=15001",
         "invalid or excessive database timeout: read_timeout_ms"},
        {"write time-out not a number", db, "write_timeout_ms=1e3",
         "invalid or excessive database timeout: write_timeout_ms"},
        {"local_infile on", db, "local_infile=yes", "unsafe database option is not supported: local_infile"},
        {"multi_statements on", db, "multi_statements=1", "unsafe database option is not supported: multi_statements"},
        {"multi_queries on", db, "Multi_Queries=TRUE", "unsafe database option is not supported: multi_queries"},
        {"multi_statements not a boolean", db, "multi_statements=perhaps",
         "invalid boolean database option: multi_statements"},
        {"autoreconnect not a boolean", db, "autoreconnect=2", "invalid boolean database option: autoreconnect"},
        {"unknown option key", db, "user=root", "unsupported MySQL option: user"},
        {"unknown connection key", db + "timeout=3", "", "unsupported MySQL connection key: timeout"},
        {"password in the connection text names only its key", db + "password=" + kPassword, "",
         "unsupported MySQL connection key: password"},
        {"piece without =", db, "a", "database option must use key=value syntax: a"},
        {"piece without = in the connection text", "host=x; b ;dbname=y", "",
         "database option must use key=value syntax: b"},
        {"empty key", db, "=1", "database option has an empty key"},
        {"tls word", db, "tls=maybe", "invalid tls mode: maybe"},
        {"sslmode word", db, "sslmode=sometimes", "invalid sslmode: sometimes"},
        {"65-letter charset", db, "charset=" + std::string(65, 'a'), "invalid MySQL character set name"},
        {"charset with a space", db + "charset=utf8 mb4", "", "invalid MySQL character set name"},
        {"protocol UDP", db + "protocol=UDP", "", "invalid MySQL protocol: UDP"},
        {"protocol pipe", db + "protocol=pipe", "", "the selected MySQL protocol is available only on Windows"},
        {"protocol memory", db + "protocol=memory", "", "the selected MySQL protocol is available only on Windows"},
        {"empty host", "dbname=game;host= ", "", "MySQL host is empty or too long"},
        {"host of 256 bytes", db + "host=" + std::string(256, 'h'), "", "MySQL host is empty or too long"},
        {"database of 129 bytes", "dbname=" + std::string(129, 'd'), "", "MySQL database name is empty or too long"},
        {"empty user", db, "", "MySQL username is empty or too long", kPassword, ""},
        {"shared memory name of 129 bytes", db + "shared_memory_base_name=" + std::string(129, 's'), "",
         "MySQL shared memory base name is too long"},
        {"env: without a name", db, "", "env: database password reference has an empty variable name", "env:"},
        {"env: naming an unset variable", db, "",
         "database password environment variable is not set: QELMP_OPTIONS_TEST_UNSET", "env:QELMP_OPTIONS_TEST_UNSET"},
        {"a refusal after a set env: password", db + "port=0", "", "invalid MySQL port",
         std::string("env:") + kPasswordVariable},
    };
    // The checks do not stop the loop, so one run reports each failing row by its name.
    for (const Refusal& c : cases) {
        const Parsed parsed = parse(c.connection, c.option_text, c.password, c.user);
        EXPECT_FALSE(parsed.ok) << c.name;
        EXPECT_EQ(parsed.error, c.error) << c.name;
        // Both secrets are searched for in each row, whichever one the row used. The literal
        // matters most where it stands inside the connection text, the variable's value where the
        // reference was resolved before the refusal.
        EXPECT_EQ(parsed.error.find(kPassword), std::string::npos) << c.name;
        EXPECT_EQ(parsed.error.find(kPasswordValue), std::string::npos) << c.name;
    }
}

TEST(DatabaseConnectionOptions, AcceptedTextsFillTheRecord) {
    const Parsed plain = parse(" dbname=game; host = 10.1.2.3 ;port=3307 ");
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(plain.options.host, "10.1.2.3");
    EXPECT_EQ(plain.options.database, "game");
    EXPECT_EQ(plain.options.port, 3307);
    EXPECT_EQ(plain.options.user, "game");
    EXPECT_EQ(plain.options.password, kPassword);
    // From here on nothing was given in the texts, so the fields show defaults.
    EXPECT_EQ(plain.options.charset, "utf8mb4");
    EXPECT_EQ(plain.options.tls_mode, kTlsModePrefer);
    // Without an option the time-out is the configured maximum itself, which is also the upper
    // limit for a text that does set one.
    EXPECT_EQ(plain.options.connect_timeout_ms, 5000u);
    EXPECT_EQ(plain.options.read_timeout_ms, 15000u);
    EXPECT_FALSE(plain.options.autoreconnect);

    const Parsed full = parse("server=db.local;host=ignored;database=second;dbname=first;port=0003306;socket=/s;"
                              "charset=latin1;protocol= TCP ",
                              "TLS=Verify-Full;charset=utf8mb4_general-ci;ssl_ca=/a;tls_ca=/b;tls_cipher=C;"
                              "connect_timeout_ms=5000;read_timeout_ms=100;local_infile=0;multi_statements=off;"
                              "autoreconnect=yes;share=x;batch=y;log=z;;");
    // The text also carries pieces that must be accepted without effect on these checks: dangerous
    // switches turned off, the keys share, batch and log, and empty pieces at the end.
    ASSERT_TRUE(full.ok) << full.error;
    EXPECT_EQ(full.options.host, "db.local");  // "server" is read after "host"
    // "database" beats "dbname" although it stands earlier in the text, so the key decides and not
    // the position.
    EXPECT_EQ(full.options.database, "second");
    // Leading zeros are allowed and the number is still read as decimal: 0003306 gives 3306.
    EXPECT_EQ(full.options.port, 3306);
    EXPECT_EQ(full.options.unix_socket, "/s");
    EXPECT_EQ(full.options.charset, "utf8mb4_general-ci");  // the option wins over the connection key
    // The value was written as " TCP ", so it is trimmed and compared without regard to case.
    EXPECT_EQ(full.options.protocol, 1u);
    EXPECT_EQ(full.options.tls_mode, kTlsModeVerify);
    EXPECT_EQ(full.options.ssl_ca, "/b");  // the tls_ name wins
    EXPECT_EQ(full.options.ssl_cipher, "C");
    // This value and the next sit exactly on the limits, 5000 at the top and 100 at the bottom, so
    // both ends are inclusive.
    EXPECT_EQ(full.options.connect_timeout_ms, 5000u);
    EXPECT_EQ(full.options.read_timeout_ms, 100u);
    EXPECT_TRUE(full.options.autoreconnect);

    // sslmode is applied after tls; a later piece of the same key replaces the earlier one.
    const Parsed modes = parse(kDb, "tls=off;sslmode=required;tls=verify");
    ASSERT_TRUE(modes.ok) << modes.error;
    // The second tls piece turns "off" into "verify", then sslmode=required overwrites that with
    // require.
    EXPECT_EQ(modes.options.tls_mode, kTlsModeRequire);

    // Empty pieces are skipped, while a piece such as "=1" is refused for its empty key.
    EXPECT_TRUE(parse(kDb, ";;;").ok);
    EXPECT_TRUE(parse(kDb, "").ok);
}

TEST(DatabaseConnectionOptions, EnvPasswordTakesTheVariableValue) {
    // Set here as well, because the test may run alone or before the refusal test.
    setenv(kPasswordVariable, kPasswordValue, 1);
    const Parsed parsed = parse(kDb, "", std::string("env:") + kPasswordVariable);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.password, kPasswordValue);
    // Only the exact prefix names a variable.
    EXPECT_EQ(parse(kDb, "", "ENV:X").options.password, "ENV:X");
}

TEST(DatabaseConnectionOptions, HelperWords) {
    // One word with its expected outcome. The mode is compared only for accepted words, so the 0
    // in refused rows is a filler.
    struct TlsWord {
        const char* text;
        bool ok;
        DatabaseTlsMode mode;
    };
    // Words are trimmed and compared without case, and "1" asks for TLS. The separator matters:
    // "verify_ca" is accepted, "verify-ca" is not.
    for (const TlsWord& w : std::vector<TlsWord>{{" Disabled ", true, kTlsModeOff},
                                                 {"PREFERRED", true, kTlsModePrefer},
                                                 {"1", true, kTlsModeRequire},
                                                 {"verify_ca", true, kTlsModeVerify},
                                                 {"verify-ca", false, 0},
                                                 {"", false, 0}}) {
        // Reset for each word, so a parser that reports success without writing the mode cannot
        // pass on the previous row's result.
        DatabaseTlsMode mode = 99;
        EXPECT_EQ(parse_database_tls_mode(w.text, mode), w.ok) << w.text;
        if (w.ok) {
            EXPECT_EQ(mode, w.mode) << w.text;
        }
    }
    // Starts false, so the check after " Yes" proves that the parser wrote the flag.
    bool flag = false;
    EXPECT_TRUE(parse_database_boolean(" Yes\t", flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(parse_database_boolean("y", flag));
    std::uint64_t value = 7;
    EXPECT_TRUE(parse_database_unsigned("18446744073709551615", 0, UINT64_MAX, value));
    EXPECT_EQ(value, UINT64_MAX);
    // One more than the largest 64-bit value. Wrapping would turn it into 0, which lies inside the
    // allowed range, so the overflow itself has to be detected.
    EXPECT_FALSE(parse_database_unsigned("18446744073709551616", 0, UINT64_MAX, value));
    // No digits is a refusal and not a zero, even though 0 would be in range.
    EXPECT_FALSE(parse_database_unsigned("", 0, 10, value));
    EXPECT_EQ(trim_database_text(" \t\r\n a\vb \n"), "a\vb");
}

// A SQLite name takes the configured cap and sync level; the option text may only lower the
// read time-out. A name that is fine for a file system but not for the databases folder fails.
TEST(ConnectionOptions, SqliteNamesAndOptions) {
    DatabaseServiceConfig config;
    // The size cap and the sync level are set only in the configuration; the checks below expect
    // them in the record unchanged.
    config.sqliteMaxBytes = 1048576;
    config.sqliteSynchronous = "normal";
    DatabaseConnectionOptions options;
    std::string error;
    ASSERT_TRUE(parse_sqlite_connection_options("scores.db", "read_timeout_ms=250", "/srv/res", config, options, error))
        << error;
    EXPECT_EQ(options.driver, DatabaseDriver::sqlite);
    EXPECT_EQ(options.sqlite_name, "scores.db");
    // The folder is carried beside the name and not joined to it, so the name in the record stays
    // as the script wrote it.
    EXPECT_EQ(options.resource_folder, "/srv/res");
    EXPECT_EQ(options.sqlite_max_bytes, 1048576u);
    EXPECT_EQ(options.sqlite_synchronous, "normal");
    EXPECT_EQ(options.read_timeout_ms, 250u);

    // Pairs a name with its expected message, where an empty message means the name is accepted:
    // 64 letters must still pass. The URI and suffix checks ignore case, and the suffix message
    // shows the name in lower case, so "X.DB-SHM" is reported as "x.db-shm".
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"FILE:x.db", "sqlite database name must not be a URI"},
        {"x.db-journal", "sqlite database name ends like SQLite's own files: x.db-journal"},
        {"X.DB-SHM", "sqlite database name ends like SQLite's own files: x.db-shm"},
        {"a\\b.db", "sqlite database name must be a file name without folders"},
        {"a..b", "sqlite database name must not contain .."},
        {std::string(64, 'a'), ""},
    };
    for (const auto& [name, message] : refused) {
        EXPECT_EQ(check_sqlite_database_name(name, error), message.empty()) << name;
        // The error is compared only after a refusal, since the same string is reused and may
        // still hold an earlier message.
        if (!message.empty()) {
            EXPECT_EQ(error, message) << name;
        }
    }
    // The name is acceptable, so the refusal comes from 20000 being above the default read maximum
    // of 15000.
    EXPECT_FALSE(parse_sqlite_connection_options("x.db", "read_timeout_ms=20000", "/srv/res", config, options, error));
    EXPECT_EQ(error, "invalid or excessive database timeout: read_timeout_ms");
}
