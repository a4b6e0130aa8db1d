#pragma once
// The private MariaDB servers that scripts/test-mariadb.sh starts around the test run: one with
// TLS and one without, one database and one user with a random password. A test that needs
// them fails, never skips, when they are missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "services/database/DatabaseBackend.h"

namespace QELMP::Server::Testing {

struct TestMariaDb {
    std::string host;
    std::string tls_port;
    std::string plain_port;
    std::string database;
    std::string user;
    std::string ca_file;
    std::string other_ca_file;
    std::string admin_user;  // every right on both servers: KILL and account changes
};

// Reads the servers from the environment; false with the missing variable's name.
inline bool read_test_mariadb(TestMariaDb& out, std::string& missing) {
    const auto read = [&](const char* name, std::string& field) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            if (missing.empty()) missing = name;
            return false;
        }
        field = value;
        return true;
    };
    bool ok = read("QELMP_TEST_MYSQL_HOST", out.host);
    ok = read("QELMP_TEST_MYSQL_PORT", out.tls_port) && ok;
    ok = read("QELMP_TEST_MYSQL_PLAIN_PORT", out.plain_port) && ok;
    ok = read("QELMP_TEST_MYSQL_DATABASE", out.database) && ok;
    ok = read("QELMP_TEST_MYSQL_USER", out.user) && ok;
    ok = read("QELMP_TEST_MYSQL_CA", out.ca_file) && ok;
    ok = read("QELMP_TEST_MYSQL_OTHER_CA", out.other_ca_file) && ok;
    ok = read("QELMP_TEST_MYSQL_ADMIN_USER", out.admin_user) && ok;
    std::string password;
    ok = read("QELMP_TEST_MYSQL_PASSWORD", password) && ok;
    ok = read("QELMP_TEST_MYSQL_ADMIN_PASSWORD", password) && ok;
    return ok;
}

// Fixture base: fails the test at once when the servers are not there. Options go through the
// script-facing parser, the password as an "env:" reference.
class MariaDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        ASSERT_TRUE(read_test_mariadb(server_, missing))
            << missing << " is not set: run the tests through scripts/test-mariadb.sh (scripts/test.sh does)";
    }

    DatabaseConnectionOptions options(bool tls_server, const std::string& option_text,
                                      const DatabaseServiceConfig& config = {}) const {
        const std::string connection = "host=" + server_.host +
                                       ";port=" + (tls_server ? server_.tls_port : server_.plain_port) +
                                       ";dbname=" + server_.database;
        DatabaseConnectionOptions out;
        std::string error;
        EXPECT_TRUE(parse_database_connection_options(connection, server_.user, "env:QELMP_TEST_MYSQL_PASSWORD",
                                                      option_text, config, out, error))
            << error;
        return out;
    }

    // Opens a connection or fails the test with the connector's message.
    std::unique_ptr<IDatabaseConnection> connect(bool tls_server, const std::string& option_text) const {
        DatabaseError error;
        auto connection = open_mysql_connection(options(tls_server, option_text), error);
        EXPECT_TRUE(connection) << error.code << " " << error.message;
        return connection;
    }

    TestMariaDb server_;
};

}  // namespace QELMP::Server::Testing
