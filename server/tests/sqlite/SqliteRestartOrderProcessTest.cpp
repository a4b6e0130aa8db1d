// The server binary: a resource restarted at once while its statements are still queued. The
// earlier run's statements all run, the new run's start only after them (so a migration that
// checks before it writes applies its writes once), and `quit` waits for what is still queued,
// at most 10 s: behind a statement that runs longer, the rest are failed and logged.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "SqliteProcessSupport.h"

namespace QELMP::Server::Testing {
namespace {

// Every run counts the runs before it and checks the migration mark; the first applies the 100
// writes of the migration. Each run then queues 20 writes of its own, left queued when the
// test restarts the resource or quits.
constexpr const char* kMigrateScript = R"LUA(
local db = dbConnect("sqlite", "game.db")
dbExec(db, "CREATE TABLE IF NOT EXISTS runs (n INTEGER)")
dbExec(db, "CREATE TABLE IF NOT EXISTS marks (k TEXT PRIMARY KEY)")
dbExec(db, "CREATE TABLE IF NOT EXISTS items (step INTEGER, pad BLOB)")
dbQuery(function(q)
    local state = dbPoll(q, 0)[1]
    local run = state.runs + 1
    if state.migrated == 0 then
        for i = 1, 100 do dbExec(db, "INSERT INTO items VALUES (?, randomblob(20000))", i) end
        dbExec(db, "INSERT INTO marks VALUES ('migrated')")
    end
    dbExec(db, "INSERT INTO runs VALUES (?)", run)
    for i = 1, 20 do dbExec(db, "INSERT INTO items VALUES (?, randomblob(20000))", run * 1000 + i) end
    print("run " .. run .. " migrated " .. state.migrated)
end, db, "SELECT (SELECT count(*) FROM runs) AS runs, (SELECT count(*) FROM marks) AS migrated")
)LUA";

std::string sqlite_shell(const std::string& file, const std::string& sql) {
    std::string out;
    const std::string command = "sqlite3 '" + file + "' \"" + sql + "\" 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

TEST(SqliteRestartOrderProcess, ARestartedRunStartsAfterTheEarlierRunsStatementsAndQuitWaitsForThem) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "migrate", kMigrateScript);
    folder.write_config("[resources]\nautostart = migrate\n");
    QELMP::Test::ServerChild child(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    const std::string M = "[lua][migrate][info] ";
    ASSERT_TRUE(child.wait_for_output(M + "run 1 migrated 0\n", std::chrono::seconds(30))) << child.output();
    for (int run = 2; run <= 4; ++run) {
        child.console("restart migrate");
        ASSERT_TRUE(child.wait_for_output(M + "run " + std::to_string(run) + " migrated 1\n", std::chrono::seconds(30)))
            << child.output();
    }
    child.console("quit");
    ASSERT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.output();
    EXPECT_EQ(child.output().find("queued statements not run"), std::string::npos) << child.output();

    const std::string file = sqlite_file(folder, "migrate", "game.db").string();
    // The migration's writes once each, every run counted once, and every run's own writes,
    // the last run's (queued when quit came) among them.
    EXPECT_EQ(sqlite_shell(file, "SELECT count(*), count(DISTINCT step) FROM items WHERE step <= 100"), "100|100\n");
    EXPECT_EQ(sqlite_shell(file, "SELECT group_concat(n) FROM (SELECT n FROM runs ORDER BY n)"), "1,2,3,4\n");
    EXPECT_EQ(sqlite_shell(file, "SELECT count(*), count(DISTINCT step) FROM items WHERE step > 1000"), "80|80\n");
}

// A statement that runs until its 20 s read time-out holds up the writes behind it.
constexpr const char* kStuckScript = R"LUA(
local db = dbConnect("sqlite", "stuck.db")
finish(dbQuery(db, "CREATE TABLE t (v INTEGER)"))
dbExec(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c")
for i = 1, 3 do dbExec(db, "INSERT INTO t VALUES (?)", i) end
print("stuck queued")
)LUA";

TEST(SqliteRestartOrderProcess, QuitWaitsTenSecondsAtMostAndSaysWhatWasNotRun) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "stuck", kStuckScript);
    folder.write_config("[resources]\nautostart = stuck\n[database]\nreadTimeoutMs = 20000\n");
    QELMP::Test::ServerChild child(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    ASSERT_TRUE(child.wait_for_output("[lua][stuck][info] stuck queued", std::chrono::seconds(30))) << child.output();
    child.console("quit");
    ASSERT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.output();
    const std::string out = child.output();
    expect_lines(out, {" statements still queued; waiting for them at most 10000 ms\n",
                       " queued statements not run, 10000 ms passed\n", "Server shutdown complete"});
    const std::string file = sqlite_file(folder, "stuck", "stuck.db").string();
    EXPECT_EQ(sqlite_shell(file, "SELECT count(*) FROM t"), "0\n");
}

}  // namespace
}  // namespace QELMP::Server::Testing
