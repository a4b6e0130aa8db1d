// The database service brackets its backend library: initialised once at start, ended once at
// stop, and a failed library or worker initialisation fails the start. Also which statements
// put an open transaction at risk when their link is lost.
#include <gtest/gtest.h>

#include <string>

#include "services/database/DatabaseService.h"
#include "services/database/DatabaseServiceImpl.h"

using namespace QELMP::Server;

namespace {

// Counts the library hooks. A test declares it before the service, whose hooks hold a reference to
// it until the destructor has run.
struct Calls {
    int init = 0;
    int end = 0;
};

// Starts from the real MySQL provider and replaces only the two library hooks, so everything else,
// the worker thread hooks included, stays as the real backend has it. With `init_ok` false the
// init hook is still counted, but fails with a fixed text.
DatabaseBackendProvider counting_provider(Calls& calls, bool init_ok) {
    DatabaseBackendProvider provider = make_mysql_backend_provider();
    provider.library_init = [&calls, init_ok](std::string& error) {
        ++calls.init;
        if (!init_ok) error = "no library here";
        return init_ok;
    };
    provider.library_end = [&calls] { ++calls.end; };
    return provider;
}

}  // namespace

// Start and stop are repeatable: a second start on a running service succeeds without another
// init, and a second stop does not end the library again. A start after a stop is a new bracket,
// hence two of each at the end.
TEST(DatabaseServiceBackend, StartAndStopBracketTheLibraryOnce) {
    Calls calls;
    {
        DatabaseService service(DatabaseServiceConfig{}, counting_provider(calls, true));
        ASSERT_TRUE(service.start());
        EXPECT_TRUE(service.start());
        EXPECT_EQ(calls.init, 1);
        service.stop();
        service.stop();
        EXPECT_EQ(calls.end, 1);
        // Left running on purpose, so that the end of the scope has a service to stop.
        ASSERT_TRUE(service.start());
    }
    EXPECT_EQ(calls.init, 2);
    EXPECT_EQ(calls.end, 2);  // the destructor stops a running service
}

// An end is owed only for an init that succeeded, so stop after the failed start must leave the
// end count at 0. The hook's error text appears in the log line.
TEST(DatabaseServiceBackend, FailedInitialisationFailsTheStartAndOwesNoEnd) {
    Calls calls;
    DatabaseService service(DatabaseServiceConfig{}, counting_provider(calls, false));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(service.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[database] initialization failed: no library here\n");
    service.stop();
    EXPECT_EQ(calls.end, 0);

    // With support switched off the start succeeds without touching the library. The hook here
    // would fail, so a call to it would show both in the count and in the result.
    DatabaseServiceConfig disabled;
    disabled.enabled = false;
    Calls untouched;
    DatabaseService off(disabled, counting_provider(untouched, false));
    EXPECT_TRUE(off.start());
    EXPECT_EQ(untouched.init, 0);
}

// Uses no replaced hooks, so the real library and worker initialisation have to work; it needs no
// server because it never connects.
TEST(DatabaseServiceBackend, TheMySqlBackendInitialisesForReal) {
    DatabaseService service(DatabaseServiceConfig{});
    EXPECT_TRUE(service.start());
    service.stop();
}

// When the workers fail, the library is already initialised and must be ended once. A worker whose
// init failed owes no thread end. An empty error from the hook is replaced by a general text, as
// the second case shows.
TEST(DatabaseServiceBackend, AFailingWorkerInitialisationFailsTheStartAndEndsTheLibrary) {
    struct Case {
        const char* thread_error;
        const char* logged;
    };
    for (const Case c :
         {Case{"no thread here", "[database] worker initialization failed: no thread here\n"},
          Case{"", "[database] worker initialization failed: database worker initialization failed\n"}}) {
        Calls calls;
        int thread_ends = 0;
        DatabaseBackendProvider provider = counting_provider(calls, true);
        provider.thread_init = [&c](std::string& error) {
            error = c.thread_error;
            return false;
        };
        provider.thread_end = [&thread_ends] { ++thread_ends; };
        DatabaseServiceConfig config;
        // Three workers fail, yet the exact comparison below allows one log line only.
        config.workerThreads = 3;
        DatabaseService service(config, provider);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(service.start());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged);
        EXPECT_EQ(calls.end, 1);
        EXPECT_EQ(thread_ends, 0);
        std::string error;
        // After the failed start the service counts as not running and refuses connects with that
        // reason.
        EXPECT_FALSE(service.connect(service.register_owner("tests"), DatabaseConnectionOptions{}, error));
        EXPECT_EQ(error, "database service is not running");
    }
}

// The first word decides, after leading blanks and in any letter case, and it must match as a
// whole: "  select 1" is safe, while "SELECTED" is not. What is not recognised counts as a risk,
// even a harmless "(SELECT 1)", a WITH query or a blank text.
TEST(DatabaseServiceBackend, OnlyPlainDataStatementsLeaveATransactionSafe) {
    struct Case {
        const char* sql;
        bool at_risk;
    };
    const Case cases[] = {
        {"SELECT 1", false},
        {"  select 1", false},
        {"\t\r\nInsert INTO t VALUES (1)", false},
        {"update t SET n = 1", false},
        {"DELETE FROM t", false},
        {"REPLACE INTO t VALUES (1)", false},
        {"show tables", false},
        {"COMMIT", true},
        {"(SELECT 1)", true},
        {"WITH x AS (SELECT 1) SELECT * FROM x", true},
        {"CALL p()", true},
        {"   ", true},
        {"SELECTED", true},
        {"1 SELECT", true},
    };
    for (const Case& c : cases) EXPECT_EQ(database_statement_risks_transaction(c.sql), c.at_risk) << c.sql;
}
