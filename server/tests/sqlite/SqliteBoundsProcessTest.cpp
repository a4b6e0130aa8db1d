// The server binary: what a resource's SQLite statements cannot reach or hold by a way round
// the statement's own checks. Refused functions planted where the authorizer is not asked (the
// CHECK and DEFAULT of a column added later, a generated column, a file reopened) fail every
// insert and the server lives; results a script never reads stay in its pending count and its
// memory limit until freed; LIKE and GLOB over a pattern at the length limit; one resource's
// statements that run to their time-out leave another resource a worker; a read transaction
// that wrote to a TEMP table still ends at the read time-out; a json_patch whose merge would
// outrun the read time-out is refused before it starts, the others answer as before; a
// statement that would open more than 64 temporary tables (each with a page cache) is refused;
// the size cap holds over all of a resource's files together.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SqliteProcessSupport.h"

namespace QELMP::Server::Testing {
namespace {

// Each planted table gets 500 inserts; the line shows how many went in and the last failure.
constexpr const char* kPlanted = R"LUA(
local db = dbConnect("sqlite", "planted.db")
local plants = {
    {"check", "CREATE TABLE k (name TEXT)", "ALTER TABLE k ADD COLUMN c CHECK (fts3_tokenizer(name) IS NOT NULL)",
     "INSERT INTO k (name) VALUES ('simple')"},
    {"checkpointer", "CREATE TABLE p (name TEXT)",
     "ALTER TABLE p ADD COLUMN c CHECK (fts3_tokenizer(name, x'4141414141414141') IS NOT NULL)",
     "INSERT INTO p (name) VALUES ('simple')"},
    {"default", "CREATE TABLE d (a, b DEFAULT (sqlite_source_id()))", "SELECT 1", "INSERT INTO d (a) VALUES (1)"},
    {"alterdefault", "CREATE TABLE e (a)", "ALTER TABLE e ADD COLUMN b DEFAULT (sqlite_compileoption_get(0))",
     "INSERT INTO e (a) VALUES (1)"},
    {"altercheck", "CREATE TABLE s (a)", "ALTER TABLE s ADD COLUMN b CHECK (subtype(a) = 0 AND sqlite_log(1, a) IS NULL)",
     "INSERT INTO s (a) VALUES (1)"},
    {"generated", "CREATE TABLE g (a)", "ALTER TABLE g ADD COLUMN b AS (sqlite_source_id())",
     "INSERT INTO g (a) VALUES (1)"},
}
local function insert_all(label, sql, connection)
    local ok_count, last = 0, "none"
    for _ = 1, 500 do
        local ok, code, message = finish(dbQuery(connection, sql))
        if ok == false then last = code .. " " .. message else ok_count = ok_count + 1 end
    end
    show(label, ok_count, last)
end
for _, plant in ipairs(plants) do
    local made, _, why = finish(dbQuery(db, plant[2]))
    local planted, code, message = finish(dbQuery(db, plant[3]))
    show("plant " .. plant[1], made ~= false, planted ~= false and "ok" or (code .. " " .. message))
    insert_all("inserted " .. plant[1], plant[4], db)
end
-- The same schema read back from the file by a new connection.
dbClose(db)
local again = dbConnect("sqlite", "planted.db")
for _, plant in ipairs(plants) do insert_all("reopened " .. plant[1], plant[4], again) end
show("alive", finish(dbQuery(again, "SELECT 7 AS n"))[1].n)
)LUA";

TEST(SqliteBoundsProcess, RefusedFunctionsPlantedInTheSchemaNeverRun) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "planted", kPlanted);
    // Its 6,000 queries run in the resource's start, one call into the script: a sanitized server
    // on a busy machine needs more than the default 5 s for them.
    folder.write_config("[resources]\nautostart = planted\n[lua]\ntimeoutMs = 60000\n");
    const std::string out = run_until(folder, "[lua][planted][info] alive 7");
    // A statement the function is refused in, at its compile or as it runs: no insert goes in.
    const std::string refused = " 0 23 sqlite refuses this function: ";
    const std::string unsafe = " 0 1 unsafe use of ";
    expect_lines(out, {
                          "plant check true ok",
                          "inserted check" + refused + "fts3_tokenizer\n",
                          "inserted checkpointer" + refused + "fts3_tokenizer\n",
                          "inserted default" + unsafe + "sqlite_source_id()\n",
                          "inserted alterdefault" + unsafe + "sqlite_compileoption_get()\n",
                          "inserted altercheck" + refused + "subtype\n",
                          "plant generated true 1 error in table g after add column: non-deterministic functions "
                          "prohibited in generated columns",
                          "reopened check" + refused + "fts3_tokenizer\n",
                          "reopened checkpointer" + refused + "fts3_tokenizer\n",
                          "reopened default" + unsafe + "sqlite_source_id()\n",
                          "reopened alterdefault" + unsafe + "sqlite_compileoption_get()\n",
                          "reopened altercheck" + unsafe + "sqlite_log()\n",
                      });
}

// Three unread results of 6 MB each beside a 16 MB memory limit, and a pending cap of 4: the
// third does not fit and is replaced by the refusal, the unread ones keep their places in the
// count until freed, and freeing them gives both back.
constexpr const char* kUnread = R"LUA(
local db = dbConnect("sqlite", "unread.db")
local big = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 30) " ..
            "SELECT zeroblob(200000) AS b FROM c"
local held = {dbQuery(db, big), dbQuery(db, big), dbQuery(db, big)}
-- Statements run in order on one connection: once this one is read, the three are done.
show("fourth", #finish(dbQuery(db, "SELECT 1 AS n")))
setTimer(function()
    local fifth = dbQuery(db, "SELECT 2 AS n")
    show("fifth", fifth ~= false)
    show("sixth", dbQuery(db, "SELECT 3 AS n") ~= false)
    show("fifthread", finish(fifth)[1].n)
    local rows = finish(held[1])
    show("firstread", #rows)
    local ok, code, message = finish(held[3])
    show("thirdread", ok == false and (code .. " " .. message) or #ok)
    show("secondfreed", dbFree(held[2]))
    show("afterfree", dbQuery(db, "SELECT 4 AS n") ~= false, dbQuery(db, "SELECT 5 AS n") ~= false)
end, 50, 1)
)LUA";

TEST(SqliteBoundsProcess, UnreadResultsCountUntilFreed) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "unread", kUnread);
    folder.write_config("[resources]\nautostart = unread\n[lua]\nmemoryLimitMB = 16\n"
                        "[database]\nmaxPendingQueriesPerResource = 4\n");
    const std::string out = run_until(folder, "[lua][unread][info] afterfree ");
    expect_lines(out, {
                          "[lua][unread][info] fourth 1\n",
                          "[lua][unread][info] fifth true\n",
                          "[lua][unread][info] sixth false\n",
                          "[lua][unread][info] fifthread 2\n",
                          "[lua][unread][info] firstread 30\n",
                          "[lua][unread][info] thirdread 90001 database result does not fit in the resource's "
                          "memory limit\n",
                          "[lua][unread][info] secondfreed true\n",
                          "[lua][unread][info] afterfree true true\n",
                      });
}

// 25,000 wildcards in a 50,000-byte pattern (the length limit): each answered at once, however
// many wildcards a search walks back over.
constexpr const char* kLongPatterns = R"LUA(
local db = dbConnect("sqlite", "patterns.db")
local text = string.rep("a", 30000)
local cases = {
    {"likematch", "SELECT ? LIKE ? AS m", text, string.rep("%a", 25000)},
    {"likemiss", "SELECT ? LIKE ? AS m", text, string.rep("%a", 24999) .. "%b"},
    {"globmatch", "SELECT ? GLOB ? AS m", text, string.rep("*a", 25000)},
    {"globmiss", "SELECT ? GLOB ? AS m", text, string.rep("*a", 24998) .. "*[b]"},
    {"likeone", "SELECT ? LIKE ? AS m", text, string.rep("%_", 25000)},
}
for _, case in ipairs(cases) do
    local rows, code, message = finish(dbQuery(db, case[2], case[3], case[4]))
    show(case[1], rows == false and (code .. " " .. message) or rows[1].m)
end
print("patterns done")
)LUA";

TEST(SqliteBoundsProcess, PatternsAtTheLengthLimitAreAnswered) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "patterns", kLongPatterns);
    folder.write_config("[resources]\nautostart = patterns\n");
    const std::string out = run_until(folder, "[lua][patterns][info] patterns done");
    expect_lines(out, {"[lua][patterns][info] likematch 1\n", "[lua][patterns][info] likemiss 0\n",
                       "[lua][patterns][info] globmatch 1\n", "[lua][patterns][info] globmiss 0\n",
                       "[lua][patterns][info] likeone 1\n"});
}

// Two workers: the first resource's two statements run to their 3 s time-out, one at a time;
// the second resource's statement, sent while they run, is answered by the other worker first.
constexpr const char* kShareHog = R"LUA(
local endless = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c"
for i = 1, 2 do
    local db = dbConnect("sqlite", "hog" .. i .. ".db", "", "", "read_timeout_ms=3000")
    dbQuery(function(q)
        local ok, code = dbPoll(q, 0)
        show("hog ended", code)
    end, db, endless)
end
print("hogging")
)LUA";
constexpr const char* kShareOther = R"LUA(
local db = dbConnect("sqlite", "other.db")
show("other answered", finish(dbQuery(db, "SELECT 1 AS n"))[1].n)
)LUA";

TEST(SqliteBoundsProcess, AnotherResourceIsAnsweredWhileOneHoldsItsShareOfTheWorkers) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "hog", kShareHog);
    write_sqlite_resource(folder, "other", kShareOther);
    folder.write_config("[resources]\nautostart = hog,other\n[database]\nworkerThreads = 2\n");
    const std::string out = run_until(folder, "[lua][hog][info] hog ended 9");
    const std::size_t hogging = out.find("[lua][hog][info] hogging");
    const std::size_t answered = out.find("[lua][other][info] other answered 1");
    ASSERT_NE(hogging, std::string::npos) << out;
    ASSERT_NE(answered, std::string::npos) << out;
    EXPECT_LT(hogging, answered) << out;
    EXPECT_LT(answered, out.find("[lua][hog][info] hog ended")) << out;
}

// The reader's statements go on every 100 ms until one hears that its transaction is gone.
constexpr const char* kTempWriter = R"LUA(
local writer = dbConnect("sqlite", "temp.db")
finish(dbQuery(writer, "CREATE TABLE t (a)"))
local reader = dbConnect("sqlite", "temp.db", "", "", "read_timeout_ms=1000")
finish(dbQuery(reader, "BEGIN"))
show("read", finish(dbQuery(reader, "SELECT count(*) AS n FROM t"))[1].n)
finish(dbQuery(reader, "CREATE TEMP TABLE scratch (b)"))
show("tempwrite", finish(dbQuery(reader, "INSERT INTO scratch VALUES (1)")) ~= false)
local tries = 0
local function again()
    tries = tries + 1
    local ok, code, message = finish(dbQuery(reader, "SELECT count(*) AS n FROM scratch"))
    if ok == false then return show("ended", code, message) end
    if tries < 150 then setTimer(again, 100, 1) else show("ended", "never") end
end
setTimer(again, 100, 1)
)LUA";

TEST(SqliteBoundsProcess, AReadTransactionWithTemporaryWritesEndsAtTheReadTimeout) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "temp", kTempWriter);
    folder.write_config("[resources]\nautostart = temp\n");
    const std::string out = run_until(folder, "[lua][temp][info] ended ");
    expect_lines(out, {"[lua][temp][info] read 0\n", "[lua][temp][info] tempwrite true\n",
                       "[database] sqlite read transaction rolled back: open past the read time-out resource=temp "
                       "database=temp.db timeoutMs=1000\n",
                       "[lua][temp][info] ended 4 the read transaction was rolled back: it stayed open past the "
                       "read time-out\n"});
}

// 10,000 members in each object (110 kB, under the 128,000-byte value limit of a 2 s time-out).
constexpr const char* kPatches = R"LUA(
-- Each patch of two 20,000-member objects is estimated at about 15 s: past the 10 s read
-- time-out however long building the objects took on a slow machine.
local db = dbConnect("sqlite", "patch.db", "", "", "read_timeout_ms=10000")
local objects = "WITH RECURSIVE c(i) AS (SELECT 10000 UNION ALL SELECT i + 1 FROM c WHERE i < 29999), " ..
    "o(t, p) AS (SELECT '{' || group_concat('\"a' || i || '\":0', ',') || '}', " ..
    "'{' || group_concat('\"b' || i || '\":0', ',') || '}' FROM c) "
local cases = {
    {"big", objects .. "SELECT length(json_patch(t, p)) AS v FROM o"},
    {"nested", objects .. "SELECT length(json_patch(json_patch(json_patch(t, '{}'), p), p)) AS v FROM o"},
    {"small", [[SELECT json_patch('{"a":1,"b":{"c":2}}', '{"b":{"c":null,"d":[1]},"e":"x"}') AS v]]},
    {"subtype", [[SELECT json_object('x', json_patch('{}', '{"a":1}')) AS v]]},
    {"notobject", [[SELECT json_patch('{"a":1}', '[2]') || typeof(json_patch(NULL, '{}')) AS v]]},
    {"malformed", [[SELECT json_patch('{', '{}') AS v]]},
}
for _, case in ipairs(cases) do
    local rows, code, message = finish(dbQuery(db, case[2]))
    show(case[1], rows == false and (code .. " " .. message) or rows[1].v)
end
print("patches done")
)LUA";

TEST(SqliteBoundsProcess, AJsonPatchThatWouldOutrunTheTimeoutIsRefusedAtOnce) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "patch", kPatches);
    folder.write_config("[resources]\nautostart = patch\n");
    const std::string out = run_until(folder, "[lua][patch][info] patches done");
    expect_lines(out, {
                          "[lua][patch][info] big 9 json_patch would run past the read time-out\n",
                          "[lua][patch][info] nested 9 json_patch would run past the read time-out\n",
                          R"([lua][patch][info] small {"a":1,"b":{"d":[1]},"e":"x"})"
                          "\n",
                          R"([lua][patch][info] subtype {"x":{"a":1}})"
                          "\n",
                          "[lua][patch][info] notobject [2]null\n",
                          "[lua][patch][info] malformed 1 malformed JSON\n",
                      });
}

// `count` materialized CTEs, each read once by a column of its own.
constexpr const char* kScratch = R"LUA(
local db = dbConnect("sqlite", "scratch.db")
local function ctes(count)
    local names, columns = {}, {}
    for i = 1, count do
        names[i] = "c" .. i .. " AS MATERIALIZED (SELECT " .. i .. " AS x)"
        columns[i] = "(SELECT x FROM c" .. i .. ")"
    end
    return "WITH " .. table.concat(names, ", ") .. " SELECT " .. table.concat(columns, ", ")
end
for _, count in ipairs({10, 60, 400}) do
    local rows, code, message = finish(dbQuery(db, ctes(count)))
    show("ctes" .. count, rows == false and (code .. " " .. message) or #rows)
end
print("scratch done")
)LUA";

TEST(SqliteBoundsProcess, AStatementOpensABoundedNumberOfTemporaryTables) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "scratch", kScratch);
    folder.write_config("[resources]\nautostart = scratch\n");
    const std::string out = run_until(folder, "[lua][scratch][info] scratch done");
    expect_lines(out, {"[lua][scratch][info] ctes10 1\n", "[lua][scratch][info] ctes60 1\n",
                       "[lua][scratch][info] ctes400 1 sqlite refuses a statement that opens more than 64 temporary "
                       "tables or sorts\n"});
}

// 16 files opened before any grows, then each filled in turn, each with a temporary table too.
constexpr const char* kSixteenFiles = R"LUA(
local connections = {}
for i = 1, 16 do
    connections[i] = dbConnect("sqlite", "part" .. i .. ".db")
    finish(dbQuery(connections[i], "CREATE TABLE t (b BLOB)"))
    finish(dbQuery(connections[i], "CREATE TEMP TABLE s (b BLOB)"))
end
local rows, refused = 0, 0
for i = 1, 16 do
    for _, target in ipairs({"t", "s"}) do
        for _ = 1, 200 do
            local ok, code = finish(dbQuery(connections[i], "INSERT INTO " .. target .. " VALUES (randomblob(32000))"))
            if ok == false then
                if code == 13 then refused = refused + 1 end
                break
            end
            rows = rows + 1
        end
    end
end
show("filled", rows > 20, refused)
)LUA";

TEST(SqliteBoundsProcess, TheCapHoldsOverSixteenFilesOfOneResource) {
    namespace fs = std::filesystem;
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "parts", kSixteenFiles);
    constexpr std::uintmax_t kCap = 4194304;
    folder.write_config("[resources]\nautostart = parts\n[database]\nsqliteMaxBytes = 4194304\n");
    QELMP::Test::ServerChild child(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    ASSERT_TRUE(child.wait_for_output("[lua][parts][info] filled ", std::chrono::seconds(60))) << child.output();
    // Every file is still open: the databases and their logs (their shared-memory indexes are
    // not counted).
    std::uintmax_t bytes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(sqlite_file(folder, "parts", ""))) {
        if (!entry.path().string().ends_with("-shm")) bytes += entry.file_size();
    }
    EXPECT_LE(bytes, kCap);
    child.console("quit");
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), 0) << child.output();
    expect_lines(child.output(), {"[lua][parts][info] filled true 32\n"});
}

}  // namespace
}  // namespace QELMP::Server::Testing
