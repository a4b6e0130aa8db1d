// The server binary: what a resource's SQLite statements may not reach. The FTS3 tokenizer
// sequence that plants a code pointer, every other refused function and virtual table module
// beside the allowed ones still working; temporary tables, ATTACH and a log held back by another
// connection's open read transaction all within the size cap; values bounded so one call cannot
// outrun the read time-out, and SQLite's other limits set low; the private files of two
// connections to one database counted together.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "SqliteProcessSupport.h"

namespace QELMP::Server::Testing {
namespace {

namespace fs = std::filesystem;

// Each case runs as one statement on the connection; the line shows its first result (rows) or
// its failure.
constexpr const char* kRunCases = R"LUA(
local function first(rows)
    if type(rows) ~= "table" or rows[1] == nil then return "none" end
    local _, value = next(rows[1])
    return tostring(value)
end
local function run(db, cases)
    for _, case in ipairs(cases) do
        local ok, code, message = finish(dbQuery(db, case[2]))
        if ok == false then show(case[1], "refused", code, message) else show(case[1], "ok", first(ok)) end
    end
end
)LUA";

struct Case {
    std::string sql;
    std::string shown;  // what the line says after the case's label
};

const std::string kFunctionRefused = "refused 23 sqlite refuses this function: ";
const std::string kModuleRefused = "refused 23 sqlite refuses this virtual table module: ";

const std::vector<Case> kGuardCases = {
    // The tokenizer sequence: read a library address, plant a pointer, call through it.
    {"SELECT hex(fts3_tokenizer('simple'))", kFunctionRefused + "fts3_tokenizer"},
    {"SELECT fts3_tokenizer('evil', x'4141414141414141')", kFunctionRefused + "fts3_tokenizer"},
    {"CREATE VIRTUAL TABLE t3 USING fts3(c, tokenize=evil)", kModuleRefused + "fts3"},
    {"CREATE VIRTUAL TABLE t4 USING fts4(c, tokenize=simple)", kModuleRefused + "fts4"},
    {"CREATE VIRTUAL TABLE tt USING fts3tokenize(simple)", kModuleRefused + "fts3tokenize"},
    {"CREATE VIRTUAL TABLE ta USING fts4aux(t4)", kModuleRefused + "fts4aux"},
    {"CREATE VIRTUAL TABLE ts USING dbstat", kModuleRefused + "dbstat"},
    {"CREATE VIRTUAL TABLE tz USING zipfile('/tmp/x.zip')", kModuleRefused + "zipfile"},
    // Eponymous tables of the dropped modules are gone.
    {"SELECT count(*) FROM dbstat", "refused 1 no such table: dbstat"},
    {"SELECT count(*) FROM sqlite_stmt", "refused 1 no such table: sqlite_stmt"},
    // Pointer hand-outs, loaders, index inspectors, the log and the build queries.
    {"SELECT load_extension('libc.so.6')", kFunctionRefused + "load_extension"},
    {"SELECT fts5(NULL)", kFunctionRefused + "fts5"},
    {"SELECT fts5_source_id()", kFunctionRefused + "fts5_source_id"},
    {"SELECT matchinfo(1)", kFunctionRefused + "matchinfo"},
    {"SELECT offsets(1)", kFunctionRefused + "offsets"},
    {"SELECT optimize(1)", kFunctionRefused + "optimize"},
    {"SELECT rtreenode(2, x'0000')", kFunctionRefused + "rtreenode"},
    {"SELECT rtreedepth(x'0000')", kFunctionRefused + "rtreedepth"},
    {"SELECT rtreecheck('r')", kFunctionRefused + "rtreecheck"},
    {"SELECT sqlite_log(1, 'x')", kFunctionRefused + "sqlite_log"},
    {"SELECT subtype(1)", kFunctionRefused + "subtype"},
    {"SELECT sqlite_compileoption_used('ENABLE_FTS3')", kFunctionRefused + "sqlite_compileoption_used"},
    {"SELECT sqlite_source_id()", kFunctionRefused + "sqlite_source_id"},
    {"SELECT readfile('/etc/passwd')", "refused 1 no such function: readfile"},
    // Nor can a view carry it.
    {"CREATE VIEW v AS SELECT fts3_tokenizer('simple') AS p", "ok none"},
    {"SELECT p FROM v", "refused 1 unsafe use of fts3_tokenizer()"},
    // Another schema: ATTACH of the empty name (a private temporary database) as well.
    {"ATTACH '' AS scratch", "refused 23 sqlite refuses ATTACH and VACUUM INTO: a script reaches only its own "
                             "database file"},
    // What stays: FTS5 with its helpers, R*Tree, JSON tables, pragma tables, the core functions.
    {"CREATE VIRTUAL TABLE docs USING fts5(body)", "ok none"},
    {"INSERT INTO docs VALUES ('the quick brown fox')", "ok none"},
    {"SELECT highlight(docs, 0, '[', ']') FROM docs WHERE docs MATCH 'quick'", "ok the [quick] brown fox"},
    {"SELECT rowid FROM docs WHERE docs MATCH 'fox' ORDER BY bm25(docs)", "ok 1"},
    {"CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1)", "ok none"},
    {"INSERT INTO boxes VALUES (1, 0, 10)", "ok none"},
    {"SELECT id FROM boxes WHERE x0 <= 5 AND x1 >= 5", "ok 1"},
    {"SELECT sum(value) FROM json_each('[1, 2, 3]')", "ok 6"},
    {"SELECT count(*) FROM pragma_table_info('boxes')", "ok 3"},
    {"SELECT instr('héllo wörld', 'wö') || replace('a-b-c', '-', '+') || trim('xxhixx', 'x')", "ok 7a+b+chi"},
    {"SELECT ltrim('ééa', 'é') || rtrim('abcc', 'c') || instr(x'0102', x'02') || instr('abc', '')", "ok aab21"},
    // LIKE and GLOB answer as SQLite's own (the digits are the answers of the installed
    // library); the case pragma still works.
    {R"(SELECT ('abc' LIKE 'ABC') || ('abc' LIKE 'a_c') || ('a%c' LIKE 'a\%c' ESCAPE '\') || ('abc' LIKE 'a\%c' ESCAPE '\') || ('é' LIKE 'É') || ('Éa' LIKE 'É_') || ('abc' LIKE '%c') || ('abc' LIKE '%b') || ('a_c' LIKE 'a%_c' ESCAPE '%') || ('' LIKE '%') || ('x' LIKE '') || ((NULL LIKE 'a') IS NULL) || ('ab' GLOB 'a[a-c]') || ('a]' GLOB 'a[]]') || ('ab' GLOB 'a[^b]') || ('aB' GLOB 'ab') || ('abc' GLOB '*[c]') || ('a-' GLOB 'a[a-]') || ('héllo' GLOB 'h?llo') || ('héllo' LIKE '%LLO') || (x'61' LIKE 'a') || ('a' LIKE 'a' ESCAPE 'é') || ('aXb' LIKE 'a*b' ESCAPE '*') || ('a*b' LIKE 'a*b' ESCAPE '*') || ('abcabd' GLOB '*ab?') || ('xx' GLOB '*[') || ('a%' LIKE 'a%%' ESCAPE '%'))",
     "ok 111001101101110011110100101"},
    {"PRAGMA case_sensitive_like = ON", "ok none"},
    {"SELECT ('abc' LIKE 'ABC') || ('abc' LIKE 'abc')", "ok 01"},
    {"PRAGMA case_sensitive_like = 0", "ok none"},
    {"SELECT ('abc' LIKE 'ABC') || ('abc' LIKE 'abc')", "ok 11"},
    // ALTER TABLE runs SQLite's own helper functions inside.
    {"CREATE TABLE renamed (a, b)", "ok none"},
    {"ALTER TABLE renamed RENAME COLUMN a TO c", "ok none"},
    {"ALTER TABLE renamed DROP COLUMN b", "ok none"},
    {"ALTER TABLE renamed RENAME TO kept", "ok none"},
    {"SELECT group_concat(name) FROM pragma_table_info('kept')", "ok c"},
    {"SELECT sqlite_rename_table('main', 'table', 'x', 'CREATE TABLE x (a)', 'x', 'y', 0)",
     "refused 1 no such function: sqlite_rename_table"},
    {"VACUUM", "ok none"},
};

// The cases as a Lua table `name`, each labelled with the name and its number.
std::string lua_cases(const std::string& name, const std::vector<Case>& cases) {
    std::string out = name + " = {\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        out += "  {\"" + name + std::to_string(i + 1) + "\", [==[" + cases[i].sql + "]==]},\n";
    }
    return out + "}\n";
}

void expect_cases(const std::string& out, const std::string& resource, const std::string& name,
                  const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string line =
            "[lua][" + resource + "][info] " + name + std::to_string(i + 1) + " " + cases[i].shown + "\n";
        EXPECT_NE(out.find(line), std::string::npos) << cases[i].sql << "\nwanted: " << line << out;
    }
}

TEST(SqliteGuardProcess, RefusedFunctionsAndModulesFailTheStatementAndTheServerLives) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "guard",
                          lua_cases("case", kGuardCases) + kRunCases +
                              "run(dbConnect('sqlite', 'guard.db'), case)\nprint('cases done')\n");
    folder.write_config("[resources]\nautostart = guard\n");
    const std::string out = run_until(folder, "[lua][guard][info] cases done");
    expect_cases(out, "guard", "case", kGuardCases);
}

// `count` copies of `item` joined by `separator`.
std::string repeated(const std::string& item, const std::string& separator, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i > 0 ? separator : "") + item;
    return out;
}

// A cap of 1 MiB for the resource; the connection's read time-out is 1 s, so the longest value
// is 64,000 bytes.
const std::vector<Case> kCapCases = {
    {"CREATE TEMP TABLE big (b BLOB)", "ok none"},
    {"INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) "
     "SELECT randomblob(40000) FROM c",
     "refused 13 database or disk is full"},
    {"SELECT count(*) FROM big", "ok 0"},
    {"INSERT INTO big VALUES (randomblob(1000))", "ok none"},
    {"DROP TABLE big", "ok none"},
    // Scratch space of one statement counts as well: a sort of 4 MiB spills past the cap.
    {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) "
     "SELECT randomblob(40000) AS b FROM c ORDER BY b",
     "refused 13 database or disk is full"},
    {"ATTACH '' AS scratch", "refused 23 sqlite refuses ATTACH and VACUUM INTO: a script reaches only its own "
                             "database file"},
    {"CREATE TABLE kept (b BLOB)", "ok none"},
    {"INSERT INTO kept VALUES (randomblob(60000))", "ok none"},
    {"SELECT count(*) FROM kept", "ok 1"},
    // Values: the limit error at once, however long the call would have run.
    {"SELECT length(replace(hex(zeroblob(2e8)), '0', '00'))", "refused 18 string or blob too big"},
    {"SELECT length(hex(zeroblob(32001)))", "refused 18 string or blob too big"},
    {"SELECT length(printf('%.*c', 2000000, 'x'))", "ok nil"},  // printf gives NULL past the limit
    {"SELECT length(zeroblob(64000))", "ok 64000"},
    {"SELECT length(zeroblob(64001))", "refused 18 string or blob too big"},
    {"SELECT 'a' LIKE '" + std::string(50001, '%') + "'", "refused 1 LIKE or GLOB pattern too complex"},
    {"SELECT count(*) FROM kept", "ok 1"},
};

// The shortest read time-out, 100 ms: values and rows up to 6,400 bytes, calls over them in a
// loop stopped at the time-out, and every other limit refusing the statement with its error.
const std::string kEndless = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) ";
const std::string kInterrupted = "refused 9 statement interrupted: it ran past the read time-out";
const std::vector<Case> kLimitCases = {
    {"SELECT length(zeroblob(6400)) || ' ' || length(hex(zeroblob(3199)))", "ok 6400 6398"},
    {"SELECT length(zeroblob(6401))", "refused 18 string or blob too big"},
    {"SELECT length(hex(zeroblob(3200)))", "refused 18 string or blob too big"},
    {"SELECT length(printf('%.*c', 6401, 'x'))", "ok nil"},
    {"CREATE TABLE pairs (a BLOB, b BLOB)", "ok none"},
    {"INSERT INTO pairs VALUES (zeroblob(3000), zeroblob(3000))", "ok none"},
    {"INSERT INTO pairs VALUES (zeroblob(4000), zeroblob(4000))", "refused 18 string or blob too big"},
    {kEndless + "SELECT count(hex(zeroblob(3199))) FROM c", kInterrupted},
    {kEndless + "SELECT count(printf('%.*c', 6400, 'x')) FROM c", kInterrupted},
    {kEndless + "SELECT count(json(json_array(printf('%.*c', 6000, 'x')))) FROM c", kInterrupted},
    {kEndless + "SELECT count(upper(printf('%.*c', 6400, 'x'))) + count(quote(zeroblob(3000))) FROM c", kInterrupted},
    {"SELECT 1" + std::string(100000, ' '), "refused 18 statement too long"},
    {"SELECT " + repeated("1", ",", 1001), "refused 1 too many columns in result set"},
    {"SELECT " + repeated("1", "+", 250), "refused 1 Expression tree is too large (maximum depth 200)"},
    {repeated("SELECT 1", " UNION ALL ", 51), "refused 1 too many terms in compound SELECT"},
    {"WITH c(x) AS (SELECT 1) SELECT " + repeated(repeated("x", "+", 40), ",", 600) + " FROM c",
     "refused 7 out of memory, or the statement compiles to more than 25000 steps"},
    {"SELECT max(" + repeated("1", ",", 65) + ")", "refused 1 too many arguments on function max"},
    {"SELECT 1 WHERE 0 IN (" +
         [] {
             std::string names;
             for (int i = 0; i < 10001; ++i) names += (i > 0 ? ",@v" : "@v") + std::to_string(i);
             return names;
         }() +
         ")",
     "refused 1 too many SQL variables"},
    {"PRAGMA recursive_triggers = ON", "ok none"},
    {"CREATE TABLE chain (n)", "ok none"},
    {"CREATE TRIGGER next AFTER INSERT ON chain WHEN new.n < 100 BEGIN INSERT INTO chain VALUES (new.n + 1); END",
     "ok none"},
    {"INSERT INTO chain VALUES (1)", "refused 1 too many levels of trigger recursion"},
    {"SELECT count(*) FROM chain", "ok 0"},
};

// Searches whose one call would run past the read time-out stop at it with the interrupt, and
// the connection goes on. At 2 s the longest value is 128,000 bytes: a trim or pattern over it
// takes its length times the set's or pattern's; instr and replace (a byte comparison per
// place) stay short in one call and stop in a loop. Each case has a connection of its own, all
// running at once.
std::string letters(int count, char letter) {
    return "replace(hex(zeroblob(" + std::to_string(count / 2) + ")), '0', '" + letter + "')";
}
const std::vector<Case> kSearchCases = {
    {"SELECT length(trim(" + letters(127998, 'a') + ", " + letters(127996, 'b') + " || 'a'))", kInterrupted},
    {"SELECT " + letters(127998, 'a') + " LIKE '%' || " + letters(49996, 'a') + " || 'b%'", kInterrupted},
    {"SELECT " + letters(127998, 'a') + " GLOB '*' || " + letters(49996, 'a') + " || 'b*'", kInterrupted},
    {kEndless + "SELECT count(instr(" + letters(127998, 'a') + ", " + letters(64000, 'a') + " || 'b')) FROM c",
     kInterrupted},
    {kEndless + "SELECT count(replace(" + letters(127998, 'a') + ", " + letters(64000, 'a') + " || 'b', '')) FROM c",
     kInterrupted},
};

// Every case of `name` on its own connection, all sent before the first answer is awaited.
std::string run_at_once(const std::string& name, const std::string& options) {
    return "local pending = {}\nfor i, case in ipairs(" + name + ") do\n" +
           "    local db = dbConnect('sqlite', 'guard.db', '', '', '" + options + "')\n" +
           "    pending[i] = {case[1], dbQuery(db, case[2])}\nend\n" + "for _, p in ipairs(pending) do\n" +
           "    local ok, code, message = finish(p[2])\n" +
           "    if ok == false then show(p[1], 'refused', code, message) else show(p[1], 'ok', #ok) end\nend\n";
}

TEST(SqliteGuardProcess, TemporaryStorageAttachAndValuesStayWithinTheLimits) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "capped",
                          lua_cases("case", kCapCases) + lua_cases("limit", kLimitCases) +
                              lua_cases("search", kSearchCases) + kRunCases +
                              "run(dbConnect('sqlite', 'guard.db', '', '', 'read_timeout_ms=1000'), case)\n"
                              "run(dbConnect('sqlite', 'limits.db', '', '', 'read_timeout_ms=100'), limit)\n" +
                              run_at_once("search", "read_timeout_ms=2000") + "print('cases done')\n");
    folder.write_config("[resources]\nautostart = capped\n[database]\nsqliteMaxBytes = 1048576\nworkerThreads = 6\n");
    const std::string out = run_until(folder, "[lua][capped][info] cases done");
    expect_cases(out, "capped", "case", kCapCases);
    expect_cases(out, "capped", "limit", kLimitCases);
    expect_cases(out, "capped", "search", kSearchCases);
}

// One connection holds a read transaction open; the other writes until the log can grow no more.
// The holder's transaction ends once its read time-out has passed (one line in the log says so),
// the writer goes on, and the holder's next statement hears that its transaction is gone.
constexpr const char* kPinnedLog = R"LUA(
local reader = dbConnect("sqlite", "log.db", "", "", "read_timeout_ms=1000")
local writer = dbConnect("sqlite", "log.db")
finish(dbQuery(writer, "CREATE TABLE t (b BLOB)"))
finish(dbQuery(writer, "INSERT INTO t VALUES (randomblob(100))"))
finish(dbQuery(reader, "BEGIN"))
show("reading", finish(dbQuery(reader, "SELECT count(*) AS n FROM t"))[1].n)
local written, code = 0
for _ = 1, 200 do
    local ok, c = finish(dbQuery(writer, "INSERT INTO t VALUES (randomblob(32000))"))
    if ok == false then code = c break end
    written = written + 1
end
show("logfull", written > 5, code)
local tries = 0
local function again()
    tries = tries + 1
    local ok = finish(dbQuery(writer, "DELETE FROM t WHERE rowid > 1"))
    if ok ~= false then
        show("writesagain", tries <= 100)
        show("readerended", finish(dbQuery(reader, "COMMIT")))
        show("readeragain", finish(dbQuery(reader, "SELECT count(*) AS n FROM t"))[1].n)
    elseif tries < 100 then
        setTimer(again, 100, 1)
    else
        show("writesagain", false)
    end
end
setTimer(again, 100, 1)
)LUA";

TEST(SqliteGuardProcess, TheLogBehindAnOpenReadTransactionStaysWithinTheCap) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "pinned", kPinnedLog);
    constexpr std::uintmax_t kCap = 1048576;
    folder.write_config("[resources]\nautostart = pinned\n[database]\nsqliteMaxBytes = 1048576\n");
    QELMP::Test::ServerChild child(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    ASSERT_TRUE(child.wait_for_output("[lua][pinned][info] logfull ", std::chrono::seconds(60))) << child.output();
    const fs::path log = sqlite_file(folder, "pinned", "log.db-wal");
    const fs::path main = sqlite_file(folder, "pinned", "log.db");
    EXPECT_LE(fs::file_size(log) + fs::file_size(main), kCap);
    ASSERT_TRUE(child.wait_for_output("[lua][pinned][info] readerended ", std::chrono::seconds(60))) << child.output();
    EXPECT_LE(fs::file_size(main), kCap);
    child.console("quit");
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), 0) << child.output();
    expect_lines(child.output(), {
                                     "[lua][pinned][info] reading 1",
                                     "[lua][pinned][info] logfull true 13",
                                     "[lua][pinned][info] writesagain true",
                                     "[lua][pinned][info] readerended false 4 the read transaction was rolled back: it "
                                     "stayed open past the read "
                                     "time-out",
                                     "[database] sqlite read transaction rolled back: open past the read time-out "
                                     "resource=pinned database=log.db "
                                     "timeoutMs=1000\n",
                                     "[lua][pinned][info] readeragain 1",
                                 });
}

// Two connections of one resource to one file: the temporary table of the first leaves the second
// only the rest of the cap, until the first is closed. 10 MB each (of which the page cache keeps
// up to 2 MB off the disk) under a cap of 12 MiB: either fits alone, not both at once.
const std::string kTenMegabytes =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 250) SELECT randomblob(40000) FROM c";
const std::vector<Case> kFirstHolds = {
    {"CREATE TEMP TABLE held (b BLOB)", "ok none"},
    {"INSERT INTO held " + kTenMegabytes, "ok none"},
};
const std::vector<Case> kSecondWants = {
    {"CREATE TEMP TABLE wanted (b BLOB)", "ok none"},
    {"INSERT INTO wanted " + kTenMegabytes, "refused 13 database or disk is full"},
    {"SELECT count(*) FROM wanted", "ok 0"},
};

// Closing the first connection (a job of its own worker) frees its share; the second retries.
constexpr const char* kSecondRetries = R"LUA(
local tries = 0
local function again()
    tries = tries + 1
    local ok = finish(dbQuery(second, "INSERT INTO wanted " .. tenMegabytes))
    if ok == false and tries < 50 then return setTimer(again, 100, 1) end
    show("freed", ok ~= false, finish(dbQuery(second, "SELECT count(*) AS n FROM wanted"))[1].n)
    print("cases done")
end
setTimer(again, 100, 1)
)LUA";

TEST(SqliteGuardProcess, TwoConnectionsToOneFileShareTheCapForTheirTemporaryFiles) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "shared",
                          lua_cases("holds", kFirstHolds) + lua_cases("wants", kSecondWants) + kRunCases +
                              "local tenMegabytes = [==[" + kTenMegabytes +
                              "]==]\n"
                              "local first = dbConnect('sqlite', 'shared.db')\n"
                              "second = dbConnect('sqlite', 'shared.db')\n"
                              "run(first, holds)\nrun(second, wants)\ndbClose(first)\n" +
                              kSecondRetries);
    folder.write_config("[resources]\nautostart = shared\n[database]\nsqliteMaxBytes = 12582912\n");
    const std::string out = run_until(folder, "[lua][shared][info] cases done");
    expect_cases(out, "shared", "holds", kFirstHolds);
    expect_cases(out, "shared", "wants", kSecondWants);
    expect_lines(out, {"[lua][shared][info] freed true 250"});
}

}  // namespace
}  // namespace QELMP::Server::Testing
