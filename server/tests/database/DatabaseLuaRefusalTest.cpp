// The database functions in a resource without a usable service (none at all, or one with
// database support switched off): every call answers its refusal at once, with its log line
// where it has one, and nothing is left pending.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/RuntimeTestSupport.h"
#include "services/database/DatabaseService.h"

namespace QELMP::Server::Testing {
namespace {

// One table row. `result` must match the joined text exactly, and `logged` must be the whole
// message of the only line the call writes.
struct Refusal {
    const char* expression;  // rendered with tostring, several results joined by " "
    const char* result;
    const char* logged;  // the error line, or "" for none
};

// A call with several results is listed as one text: dbPoll gives back false, -1 and a message, so
// its row reads "false -1 database support is unavailable". Both parameter values of the fixture
// run the same rows, so an entry must hold with no service and with a disabled one.
constexpr Refusal kRefusals[] = {
    {"dbConnect('mysql', 'host=127.0.0.1;dbname=x', 'u', 'secret')", "false",
     "dbConnect failed: database support is disabled"},
    {"dbQuery(function() end, {1}, nil, 'SELECT 1')", "false", "dbQuery received an invalid argument list"},
    {"dbExec(nil, 'SELECT 1')", "false", ""},
    {"dbPoll(nil, 100)", "false -1 database support is unavailable", ""},
    {"dbFree(nil)", "false", ""},
    {"dbPrepareString(nil, 'SELECT ?', 1)", "false", "dbPrepareString received an invalid connection"},
    {"dbClose(nil)", "false", ""},
    {"dbIsConnected(nil)", "false", ""},
    {"dbReconnect(nil)", "false", ""},
    {"dbGetConnectionState(nil)", "false", ""},
};

// The parameter picks the setup: true builds a service with support switched off, false leaves the
// service pointer null.
class DatabaseLuaRefusal : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        DatabaseServiceConfig off;
        off.enabled = false;
        if (GetParam()) service = std::make_unique<DatabaseService>(off);
        // The runtime gets the host and the service as borrowed objects, so both have to outlive
        // it. For parameter false, `service.get()` is null.
        runtime = std::make_unique<ScriptRuntime::Impl>(test_manifest("dbres"), host, service.get(), nullptr, nullptr,
                                                        test_limits(), nullptr);
        if (service) runtime->database_owner = service->register_owner("dbres");
        ASSERT_TRUE(runtime->create_lua_state());
    }
    // The runtime goes first, while the host and the service it points to still exist.
    void TearDown() override { runtime.reset(); }

    // Packs the results with `select('#', ...)` so that nil results, even trailing ones, are
    // counted, and turns each into text first because `table.concat` accepts neither booleans nor
    // nil.
    std::string eval(const std::string& expression) {
        const std::string code = "local function pack(...) return {n = select('#', ...), ...} end\n"
                                 "local r = pack(" +
                                 expression +
                                 ")\nlocal t = {}\n"
                                 "for i = 1, r.n do t[i] = tostring(r[i]) end\n__result = table.concat(t, ' ')";
        // A Lua failure comes back as text, so the comparison in the test fails and shows the
        // script error.
        if (!run_lua(*runtime, code)) return "error: " + host.log.back().message;
        return lua_global_text(runtime->lua, "__result");
    }

    RecordingScriptHost host;
    std::unique_ptr<DatabaseService> service;
    std::unique_ptr<ScriptRuntime::Impl> runtime;
};

TEST_P(DatabaseLuaRefusal, EveryFunctionRefusesAtOnce) {
    for (const Refusal& refusal : kRefusals) {
        // Cleared for each row, so that the count below covers this call alone.
        host.log.clear();
        EXPECT_EQ(eval(refusal.expression), refusal.result) << refusal.expression;
        if (*refusal.logged == '\0') {
            EXPECT_TRUE(host.log.empty()) << refusal.expression << ": " << host.log.front().message;
        } else {
            // An ASSERT, because the next lines read entry 0.
            ASSERT_EQ(host.log.size(), 1u) << refusal.expression;
            EXPECT_EQ(host.log[0].level, "error");
            EXPECT_EQ(host.log[0].message, refusal.logged);
        }
    }
    // Checked once after the whole table: no refused call may have left a callback or an exec
    // query behind.
    EXPECT_TRUE(runtime->pending_database_callbacks.empty());
    EXPECT_TRUE(runtime->exec_queries.empty());
}

INSTANTIATE_TEST_SUITE_P(NoServiceOrSwitchedOff, DatabaseLuaRefusal, ::testing::Bool());

}  // namespace
}  // namespace QELMP::Server::Testing
