// The server binary: what a resource's SQLite statements may not reach. The FTS3 tokenizer
// sequence that plants a code pointer, every other refused function and virtual table module
// beside the allowed ones still working; temporary tables, ATTACH and a log held back by another
// connection's open read transaction all within the size cap; values bounded so one call cannot
// outrun the read time-out.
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

// A cap of 1 MiB for the resource; the connection's read time-out is 1 s, so the longest value
// is 1 MiB.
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
    {"INSERT INTO kept VALUES (randomblob(200000))", "ok none"},
    {"SELECT count(*) FROM kept", "ok 1"},
    // Values: the limit error at once, however long the call would have run.
    {"SELECT length(replace(hex(zeroblob(2e8)), '0', '00'))", "refused 18 string or blob too big"},
    {"SELECT length(hex(zeroblob(600000)))", "refused 18 string or blob too big"},
    {"SELECT length(printf('%.*c', 2000000, 'x'))", "ok nil"},  // printf gives NULL past the limit
    {"SELECT length(zeroblob(1000000))", "ok 1000000"},
    {"SELECT count(*) FROM kept", "ok 1"},
};

// Searches over long values stop at the read time-out (here 200 ms) with the interrupt, and the
// connection goes on.
const std::vector<Case> kSearchCases = {
    {"SELECT length(trim(replace(hex(zeroblob(200000)), '0', 'a'), replace(hex(zeroblob(200000)), '0', 'b') || 'a'))",
     "refused 9 statement interrupted: it ran past the read time-out"},
    {"SELECT instr(replace(hex(zeroblob(400000)), '0', 'a'), replace(hex(zeroblob(200000)), '0', 'a') || 'b')",
     "refused 9 statement interrupted: it ran past the read time-out"},
    {"SELECT length(replace(replace(hex(zeroblob(400000)), '0', 'a'), replace(hex(zeroblob(200000)), '0', 'a') || "
     "'b', ''))",
     "refused 9 statement interrupted: it ran past the read time-out"},
    {"SELECT replace(hex(zeroblob(400000)), '0', 'a') LIKE '%' || replace(hex(zeroblob(250)), '0', 'a') || 'b%'",
     "refused 9 statement interrupted: it ran past the read time-out"},
    {"SELECT replace(hex(zeroblob(400000)), '0', 'a') GLOB '*' || replace(hex(zeroblob(250)), '0', 'a') || 'b*'",
     "refused 9 statement interrupted: it ran past the read time-out"},
    {"SELECT count(*) FROM kept", "ok 1"},
};

TEST(SqliteGuardProcess, TemporaryStorageAttachAndValuesStayWithinTheLimits) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "capped",
                          lua_cases("case", kCapCases) + lua_cases("search", kSearchCases) + kRunCases +
                              "run(dbConnect('sqlite', 'guard.db', '', '', 'read_timeout_ms=1000'), case)\n"
                              "run(dbConnect('sqlite', 'guard.db', '', '', 'read_timeout_ms=200'), search)\n"
                              "print('cases done')\n");
    folder.write_config("[resources]\nautostart = capped\n[database]\nsqliteMaxBytes = 1048576\n");
    const std::string out = run_until(folder, "[lua][capped][info] cases done");
    expect_cases(out, "capped", "case", kCapCases);
    expect_cases(out, "capped", "search", kSearchCases);
}

// One connection holds a read transaction open; the other writes until the log can grow no more.
// The holder's transaction ends once its read time-out has passed, and the writer goes on.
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
        "[lua][pinned][info] readerended false 1 cannot commit - no transaction is active",
    });
}

}  // namespace
}  // namespace QELMP::Server::Testing
