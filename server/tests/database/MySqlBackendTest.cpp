// The MySQL backend against the private MariaDB servers: connect in the four TLS modes, run
// statements with bound values and read their cells under the result limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "database/TestMariaDb.h"
#include "services/database/SqlStatementFormat.h"

using namespace QELMP::Server;
using QELMP::Server::Testing::MariaDbTest;

namespace {

using Params = std::vector<DatabaseValue>;
using Row = std::vector<DatabaseValue>;

// The connector library brackets the whole run, as the database service brackets its workers.
class MySqlLibrary : public ::testing::Environment {
public:
    // The library comes up before the thread's own state, and both run on the thread that runs the
    // tests. A fatal failure here makes GoogleTest run no test at all, so no test meets a
    // half-started connector.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(provider_.library_init(error)) << error;
        ASSERT_TRUE(provider_.thread_init(error)) << error;
    }
    void TearDown() override {
        // Reverse order of SetUp: the thread's state is released while the library still exists.
        provider_.thread_end();
        provider_.library_end();
    }

private:
    DatabaseBackendProvider provider_ = make_mysql_backend_provider();
};
// GoogleTest owns and deletes the environment, so the bare new has no matching delete. The
// variable exists so that the registration runs during static initialization, before the tests
// start.
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new MySqlLibrary);

// Returns the result unjudged, for tests that expect a refusal or pass their own limits. The
// default config leaves the limits at their default values.
DatabaseResult run(IDatabaseConnection& db, std::string_view sql, const Params& params = {},
                   const DatabaseServiceConfig& config = {}) {
    return db.execute(sql, params, config);
}

// Runs a statement that must succeed.
DatabaseResult must(IDatabaseConnection& db, std::string_view sql, const Params& params = {}) {
    // A failure is recorded with EXPECT, so the caller carries on with the failed result. Callers
    // that index into rows therefore check the row count first.
    DatabaseResult result = run(db, sql, params);
    EXPECT_TRUE(result.ok) << sql << ": " << result.error.code << " " << result.error.message;
    return result;
}

// A failed statement must hand back nothing but its error. When a limit is hit halfway, the
// columns and rows read up to then may not show, nor may counts that look like a success.
void expect_failed(const DatabaseResult& result, std::uint32_t code, const std::string& message) {
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.code, code);
    EXPECT_EQ(result.error.message, message);
    EXPECT_TRUE(result.columns.empty());
    EXPECT_TRUE(result.rows.empty());
    EXPECT_EQ(result.affected_rows, 0u);
    EXPECT_EQ(result.insert_id, 0u);
}

// An empty string means the link is not encrypted, since the server reports a cipher name only for
// a TLS session.
std::string session_cipher(IDatabaseConnection& db) {
    const DatabaseResult result = must(db, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    // SHOW STATUS answers with a name and a value column, and the value is the second cell. The
    // fallback text is not empty, so a missing row cannot pass for an unencrypted link.
    if (result.rows.size() != 1 || result.rows[0].size() != 2) return "<no row>";
    return std::get<std::string>(result.rows[0][1]);
}

class MySqlBackendTest : public MariaDbTest {};

TEST_F(MySqlBackendTest, ProviderConnectsAndSelectOneIsOneIntegerRow) {
    DatabaseError error;
    // Goes through the provider's connect entry, where the fixture's connect() calls
    // open_mysql_connection directly.
    auto db = make_mysql_backend_provider().connect(options(true, "tls=off"), error);
    ASSERT_TRUE(db) << error.code << " " << error.message;
    EXPECT_EQ(db->ping().code, 0u);
    const DatabaseResult result = must(*db, "SELECT 1");
    // A column without an alias is named after the text of its expression, here "1".
    EXPECT_EQ(result.columns, std::vector<std::string>{"1"});
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0], Row{std::int64_t{1}});
    // For a SELECT, the count is the number of rows returned.
    EXPECT_EQ(result.affected_rows, 1u);
}

TEST_F(MySqlBackendTest, StatementsWithoutResultSetReportAffectedRowsAndInsertId) {
    auto db = connect(true, "tls=off");
    ASSERT_TRUE(db);
    must(*db, "CREATE TEMPORARY TABLE ?? (id INT AUTO_INCREMENT PRIMARY KEY, v INT)", {std::string("items")});
    const DatabaseResult first =
        must(*db, "INSERT INTO items (v) VALUES (?), (?), (?)", {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}});
    EXPECT_EQ(first.affected_rows, 3u);
    // The three rows above took ids 1 to 3 in the new table, so this one gets 4.
    const DatabaseResult fourth = must(*db, "INSERT INTO items (v) VALUES (?)", {std::int64_t{4}});
    EXPECT_EQ(fourth.insert_id, 4u);
    // Ids 1 to 3 match and their values become 11, 12 and 13. Every matched row really changes, so
    // the count is 3 whether matched or changed rows are counted.
    const DatabaseResult update =
        must(*db, "UPDATE items SET v = v + ? WHERE id <= ?", {std::int64_t{10}, std::int64_t{3}});
    EXPECT_TRUE(update.columns.empty());
    EXPECT_EQ(update.affected_rows, 3u);
    // Matching no row is a success with a count of zero, not an error.
    const DatabaseResult none = must(*db, "UPDATE items SET v = 0 WHERE id > 100");
    EXPECT_EQ(none.affected_rows, 0u);
}

TEST_F(MySqlBackendTest, CellsKeepTheirTypeOrTheirText) {
    auto db = connect(true, "tls=off");
    ASSERT_TRUE(db);
    struct Cell {
        const char* sql;
        DatabaseValue expected;
        const char* column;
    };
    // A value keeps its type only where that loses nothing. 18446744073709551615 is above the
    // signed 64-bit maximum and stays text, while the signed minimum still fits an integer.
    // DECIMAL stays text so that 12.50 keeps its last zero. The binary value needs an explicit
    // length of 2, because its first byte is zero and would otherwise end the string.
    const std::vector<Cell> cells = {
        {"SELECT CAST(18446744073709551615 AS UNSIGNED) AS c", std::string("18446744073709551615"), "c"},
        {"SELECT CAST(-9223372036854775808 AS SIGNED) AS c", std::numeric_limits<std::int64_t>::min(), "c"},
        {"SELECT CAST(12.50 AS DECIMAL(6,2)) AS c", std::string("12.50"), "c"},
        {"SELECT NULL AS c", std::monostate{}, "c"},
        {"SELECT CAST(1.5 AS DOUBLE) AS c", 1.5, "c"},
        {"SELECT 1.5e0 AS c", 1.5, "c"},
        {"SELECT DATE('2026-01-02') AS c", std::string("2026-01-02"), "c"},
        {"SELECT ''", std::string(), ""},
        {"SELECT X'00FF' AS c", std::string("\0\xFF", 2), "c"},
    };
    for (const Cell& cell : cells) {
        const DatabaseResult result = must(*db, cell.sql);
        // Stops the test before rows[0] is read from an empty result.
        ASSERT_EQ(result.rows.size(), 1u) << cell.sql;
        EXPECT_EQ(result.columns, std::vector<std::string>{cell.column}) << cell.sql;
        EXPECT_EQ(result.rows[0], Row{cell.expected}) << cell.sql;
    }
    // Every integer column type arrives as an integer, FLOAT as a double.
    must(*db, "CREATE TEMPORARY TABLE kinds (t TINYINT, s SMALLINT, m MEDIUMINT, i INT, y YEAR, f FLOAT)");
    // 70000 lies outside SMALLINT's range, so MEDIUMINT is tested with a value of its own size,
    // and the negative numbers show that the sign survives. 0.5 is exact in binary, so widening
    // FLOAT to double still compares equal.
    must(*db, "INSERT INTO kinds VALUES (-1, 300, 70000, -5, 2001, 0.5)");
    const DatabaseResult kinds = must(*db, "SELECT * FROM kinds");
    ASSERT_EQ(kinds.rows.size(), 1u);
    EXPECT_EQ(kinds.rows[0], (Row{std::int64_t{-1}, std::int64_t{300}, std::int64_t{70000}, std::int64_t{-5},
                                  std::int64_t{2001}, 0.5}));
}

// Bound values return byte-exact, and so do the inline literals of the same values.
TEST_F(MySqlBackendTest, HostileValuesReturnByteExactBoundAndInline) {
    auto db = connect(true, "tls=off");
    ASSERT_TRUE(db);
    // The explicit length 3 keeps the zero byte and the "b" behind it; a plain literal would stop
    // at "a".
    const std::vector<std::string> hostile = {
        "'", "\"", "`", "\\", "--", "#", "/*", "*/", "?", std::string("a\0b", 3), "x' OR '1'='1", "", "\xC3\xA9"};
    for (const std::string& value : hostile) {
        const DatabaseResult bound = must(*db, "SELECT ? AS v, ? AS w", {value, std::int64_t{7}});
        ASSERT_EQ(bound.rows.size(), 1u);
        // The 7 behind the text shows that the hostile value did not disturb the binding that
        // follows it.
        EXPECT_EQ(bound.rows[0], (Row{value, std::int64_t{7}}));

        std::string text;
        Params none;
        std::string error;
        // With inline literals the values are written into the text and none is left to bind, so
        // the statement below runs without parameters. A "?" value arrives there as the
        // hexadecimal digits 3F and is not taken for a placeholder when the text is formatted
        // again.
        ASSERT_TRUE(format_sql_statement("SELECT ? AS v", {value}, true, text, none, error)) << error;
        const DatabaseResult inlined = must(*db, text);
        ASSERT_EQ(inlined.rows.size(), 1u);
        EXPECT_EQ(inlined.rows[0], Row{value});
    }
    // MySQL has no boolean type of its own, so true comes back as the integer 1. 0.1 returns as
    // the very same double, with no rounding through text.
    const DatabaseResult kinds =
        must(*db, "SELECT ?, ?, ?, ?", {std::monostate{}, true, std::numeric_limits<std::int64_t>::max(), 0.1});
    ASSERT_EQ(kinds.rows.size(), 1u);
    EXPECT_EQ(kinds.rows[0], (Row{std::monostate{}, std::int64_t{1}, std::numeric_limits<std::int64_t>::max(), 0.1}));
}

TEST_F(MySqlBackendTest, StatementAndBindingRefusals) {
    auto db = connect(true, "tls=off");
    ASSERT_TRUE(db);
    expect_failed(run(*db, "SELECT ?", {std::int64_t{1}, std::int64_t{2}}), kDatabaseErrorStatement,
                  "SQL statement has fewer placeholders than parameters");
    expect_failed(run(*db, "SELECT ??", {std::string("a b")}), kDatabaseErrorStatement, "unsafe SQL identifier: a b");
    // In the binding form the formatter lets NaN through; the refusal comes where the value is
    // bound, hence a message that names MySQL.
    expect_failed(run(*db, "SELECT ?", {std::nan("")}), kDatabaseErrorStatement,
                  "NaN and infinity cannot be bound to MySQL");
    expect_failed(run(*db, "SELECT ?", {std::numeric_limits<double>::infinity()}), kDatabaseErrorStatement,
                  "NaN and infinity cannot be bound to MySQL");

    // The connector's own errors pass through; the connection stays usable.
    const DatabaseResult missing = run(*db, "SELECT * FROM no_such_table");
    EXPECT_FALSE(missing.ok);
    // 1146 is the server's code for a table that does not exist.
    EXPECT_EQ(missing.error.code, 1146u);

    must(*db, "CREATE TEMPORARY TABLE loaded (v TEXT)");
    // Multiple statements are off: the second one is a syntax error.
    const DatabaseResult two = run(*db, "SELECT 1; INSERT INTO loaded VALUES ('x')");
    EXPECT_FALSE(two.ok);
    // 1064 is the server's code for a syntax error.
    EXPECT_EQ(two.error.code, 1064u) << two.error.message;
    const DatabaseResult load = run(*db, "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE loaded");
    EXPECT_FALSE(load.ok);
    EXPECT_EQ(load.error.code, 4166u) << load.error.message;  // local infile is off in the client
    // Zero rows prove that neither the second statement nor the file load wrote anything. The
    // query also shows that the connection still works after the refusals.
    const DatabaseResult count = must(*db, "SELECT COUNT(*) FROM loaded");
    ASSERT_EQ(count.rows.size(), 1u);
    EXPECT_EQ(count.rows[0], Row{std::int64_t{0}});
}

TEST_F(MySqlBackendTest, ResultLimits) {
    auto db = connect(true, "tls=off");
    ASSERT_TRUE(db);
    DatabaseServiceConfig config;
    // The limit is inclusive: two rows pass, and the third turns the whole result into an error.
    config.maxResultRows = 2;
    const DatabaseResult two = run(*db, "SELECT 1 UNION ALL SELECT 2", {}, config);
    EXPECT_TRUE(two.ok) << two.error.message;
    EXPECT_EQ(two.rows.size(), 2u);
    expect_failed(run(*db, "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3", {}, config), kDatabaseErrorResultLimit,
                  "database result exceeded maxResultRows");

    // Back to the default row limit, so that only the byte limit can refuse what follows.
    config = {};
    config.maxResultBytes = 1024;
    // A single value must stay below the limit: 1023 bytes pass at 1024, while exactly 1024 are
    // refused.
    const DatabaseResult fits = run(*db, "SELECT REPEAT('x', 1023)", {}, config);
    EXPECT_TRUE(fits.ok) << fits.error.message;
    expect_failed(run(*db, "SELECT REPEAT('x', 1024)", {}, config), kDatabaseErrorResultLimit,
                  "database result contains a field larger than maxResultBytes");
    // Each value is under 1024 bytes, but the 1200 bytes of the row are not, and that is reported
    // with the same message as one oversized field.
    expect_failed(run(*db, "SELECT REPEAT('x', 600), REPEAT('y', 600)", {}, config), kDatabaseErrorResultLimit,
                  "database result contains a field larger than maxResultBytes");
    // Each column fits, but the values of all rows together do not.
    expect_failed(run(*db, "SELECT REPEAT('x', 600) UNION ALL SELECT REPEAT('y', 600)", {}, config),
                  kDatabaseErrorResultLimit, "database result exceeded maxResultBytes");
}

TEST_F(MySqlBackendTest, InTransactionFollowsTheServerStatus) {
    auto db = connect(true, "tls=off");
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->in_transaction());
    must(*db, "SET autocommit = 0");
    // Switching autocommit off already counts as being in a transaction, before any statement has
    // touched a table.
    EXPECT_TRUE(db->in_transaction());
    must(*db, "SET autocommit = 1");
    EXPECT_FALSE(db->in_transaction());
    must(*db, "START TRANSACTION");
    EXPECT_TRUE(db->in_transaction());
    must(*db, "COMMIT");
    EXPECT_FALSE(db->in_transaction());
}

TEST_F(MySqlBackendTest, TlsModesOnTheTlsServer) {
    struct Mode {
        std::string option_text;
        bool encrypted;
    };
    // The server offers TLS, so "prefer" must end up encrypted as well; only "off" stays plain.
    // "verify" is given the CA that signed the server's certificate.
    const std::vector<Mode> modes = {
        {"tls=off", false},
        {"tls=prefer", true},
        {"tls=required", true},
        {"tls=verify;ssl_ca=" + server_.ca_file, true},
    };
    for (const Mode& mode : modes) {
        auto db = connect(true, mode.option_text);
        ASSERT_TRUE(db) << mode.option_text;
        // The cipher is empty exactly when the mode is not encrypted, so both sides are true for
        // "tls=off" and false for the others.
        EXPECT_EQ(session_cipher(*db).empty(), !mode.encrypted) << mode.option_text;
    }
}

TEST_F(MySqlBackendTest, TlsRefusalsAndThePlainServer) {
    DatabaseError error;
    // Calls open_mysql_connection directly, because the fixture's connect() would record the
    // expected refusal as a test failure.
    EXPECT_FALSE(open_mysql_connection(options(true, "tls=verify;ssl_ca=" + server_.other_ca_file), error));
    EXPECT_NE(error.code, 0u) << "a certificate the CA did not sign must not verify";

    // Cleared so that the code of the previous refusal cannot satisfy the next check.
    error = {};
    EXPECT_FALSE(open_mysql_connection(options(false, "tls=required"), error));
    EXPECT_EQ(error.code, kDatabaseErrorNotEncrypted);
    EXPECT_EQ(error.message, "TLS is required, but the negotiated connection is not encrypted");

    error = {};
    // The right CA does not help here: a server without TLS presents no certificate, and the
    // refusal is the same as for "required".
    EXPECT_FALSE(open_mysql_connection(options(false, "tls=verify;ssl_ca=" + server_.ca_file), error));
    EXPECT_EQ(error.code, kDatabaseErrorNotEncrypted) << error.message;

    // Off, and prefer (the connector falls back to a plain link), connect unencrypted.
    for (const char* mode : {"tls=off", "tls=prefer"}) {
        auto plain = connect(false, mode);
        ASSERT_TRUE(plain) << mode;
        EXPECT_EQ(session_cipher(*plain), "") << mode;
    }
}

TEST_F(MySqlBackendTest, WrongPasswordIsTheConnectorsRefusal) {
    DatabaseConnectionOptions wrong = options(true, "tls=off");
    // Replaced after parsing, so this text itself is the password sent, not an "env:" reference to
    // be looked up.
    wrong.password = "not-the-password";
    DatabaseError error;
    EXPECT_FALSE(open_mysql_connection(wrong, error));
    // 1045 is the server's code for denied access.
    EXPECT_EQ(error.code, 1045u) << error.message;
    // Error messages may end up in logs, so the password must not appear in them.
    EXPECT_EQ(error.message.find("not-the-password"), std::string::npos);
}

}  // namespace
