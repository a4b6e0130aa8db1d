// The server binary: resources keep their data in SQLite files through the database functions.
// Rows, counts and insert ids; texts stored as they are; the driver's own quoting in
// dbPrepareString; every way out of the resource's own file refused with nothing created
// outside; two resources with separate files; the rows still there after a restart; a file full
// at its cap; a back-up by the sqlite3 shell while the server runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "SqliteProcessSupport.h"

namespace QELMP::Server::Testing {
namespace {

namespace fs = std::filesystem;

// Drives the built server binary with Lua scripts and judges it by the log lines they print and
// the files they leave on disk. Each test writes its scripts as resources into its own folder,
// names them in autostart and waits for a line that comes late in the run. In the scripts, finish
// yields a statement's rows, count and insert id, or false with an error code and message, and
// show prints such values behind a label. The tests match label and values as text, so a label
// changed in a script must change in its test too.
constexpr const char* kScores = R"LUA(
local db = dbConnect("SQLite", "scores.db")
show("connect", tostring(db), dbGetConnectionState(db).state, dbIsConnected(db))
show("create", finish(dbQuery(db, "CREATE TABLE scores (id INTEGER PRIMARY KEY, name TEXT, points INTEGER, " ..
                                  "ratio REAL, note BLOB)")))
local text = "it's -- \"q\" \\ /* ? */"
local rows, count, id = finish(dbQuery(db, "INSERT INTO scores (name, points, ratio) VALUES (?, ?, ?)", text, 10, 0.5))
show("insert", #rows, count, id)
show("insert2", select(2, finish(dbQuery(db, "INSERT INTO scores (name, points) VALUES (?, ?), (?, ?)",
                                         "b", 20, "c", 30))))
local r = finish(dbQuery(db, "SELECT id, name, points, ratio, note FROM scores WHERE id = ?", 1))
show("select", #r, r[1].id, r[1].name == text, type(r[1].points), r[1].points, r[1].ratio, r[1].note == nil)
show("count", select(2, finish(dbQuery(db, "SELECT id FROM scores"))))
show("update", select(2, finish(dbQuery(db, "UPDATE scores SET points = points + ? WHERE points >= ?", 5, 20))))
show("bytes", finish(dbQuery(db, "SELECT ? AS b", "a\0b"))[1].b == "a\0b")

local hostile = "x'); DROP TABLE scores; --"
local prepared = dbPrepareString(db, "INSERT INTO scores (name, points) VALUES (?, ?) -- ?", hostile, 7)
show("prepared", prepared)
show("preparedrun", select(2, finish(dbQuery(db, prepared))))
show("preparedback", finish(dbQuery(db, "SELECT name FROM scores WHERE points = 7"))[1].name == hostile)
show("ident", dbPrepareString(db, "SELECT ?? FROM scores WHERE name = '\\' AND points = ? # ?", "points", 1, 2))
show("zero", dbPrepareString(db, "SELECT ?", "a\0b"))

show("syntax", finish(dbQuery(db, "SELEC 1")))
show("two", finish(dbQuery(db, "SELECT 1; DROP TABLE scores")))
show("unique", finish(dbQuery(db, "INSERT INTO scores (id, name) VALUES (1, 'dup')")))
show("vacuum", finish(dbQuery(db, "VACUUM")))
show("journal", finish(dbQuery(db, "PRAGMA journal_mode"))[1].journal_mode)
show("foreignkeys", finish(dbQuery(db, "PRAGMA foreign_keys = ON")))

local escapes = {
    "ATTACH DATABASE '@OUTSIDE@/attached.db' AS other",
    "ATTACH DATABASE 'file:@OUTSIDE@/uri.db?mode=rwc' AS other",
    "ATTACH DATABASE 'scores-copy.db' AS other",
    "VACUUM INTO '@OUTSIDE@/copy.db'",
    "VACUUM INTO 'copy.db'",
    "SELECT load_extension('@OUTSIDE@/extension')",
    "PRAGMA journal_mode = DELETE",
    "PRAGMA max_page_count = 1000000000",
    "PRAGMA writable_schema = ON",
    "PRAGMA temp_store_directory = '@OUTSIDE@'",
    "PRAGMA synchronous = OFF",
}
for i, sql in ipairs(escapes) do show("escape" .. i, finish(dbQuery(db, sql))) end
show("escapebound", finish(dbQuery(db, "ATTACH ? AS other", "@OUTSIDE@/bound.db")))

local names = {"", "/tmp/x.db", "../x.db", "a/../../x.db", "sub/x.db", "file:x.db", string.rep("a", 65),
               "x.db-wal", ".hidden", "bad name.db"}
for i, name in ipairs(names) do show("name" .. i, dbConnect("sqlite", name)) end
show("linked", dbConnect("sqlite", "linked.db"))
show("driver", dbConnect("pgsql", "scores.db"))
show("option", dbConnect("sqlite", "scores.db", "", "", "journal=off"))
show("longtimeout", dbConnect("sqlite", "scores.db", "", "", "read_timeout_ms=999999999"))

local slow = dbConnect("sqlite", "scores.db", "", "", "read_timeout_ms=200")
show("timeout", finish(dbQuery(slow, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) " ..
                                     "SELECT count(*) FROM c")))
show("afterTimeout", finish(dbQuery(slow, "SELECT count(*) AS n FROM scores"))[1].n)
show("closed", dbClose(slow))
print("scores done")
)LUA";

// Uses the same file name as the scores resource on purpose. If both reached one file, CREATE
// TABLE would fail on the existing table and the SELECT would not give exactly one row holding
// 'other'.
constexpr const char* kOther = R"LUA(
local db = dbConnect("sqlite", "scores.db")
finish(dbQuery(db, "CREATE TABLE scores (name TEXT)"))
finish(dbQuery(db, "INSERT INTO scores VALUES ('other')"))
local rows = finish(dbQuery(db, "SELECT name FROM scores"))
show("other", #rows, rows[1].name)
)LUA";

// Creates no table, so it can only print its line if the earlier run's file is still there. Rows
// come back by id: row 2 is "b", whose 20 points became 25 in the update, and row 4 is the hostile
// name inserted through dbPrepareString.
constexpr const char* kReopen = R"LUA(
local db = dbConnect("sqlite", "scores.db")
local rows = finish(dbQuery(db, "SELECT id, name, points FROM scores ORDER BY id"))
show("reopened", #rows, rows[1].name, rows[2].points, rows[4].name)
)LUA";

// Edits the text in place. Each search resumes behind the text just put in, so a replacement that
// itself contains the pattern is not replaced again. The pattern must not be empty: an empty one
// matches everywhere and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Runs the server twice over one folder: first with three resources that try to leave their own
// storage, then with a new script for "scores" that reads what the first run stored. The links
// must be in place before the first run starts.
TEST(SqliteLuaProcess, ResourcesKeepRowsInTheirOwnFilesAndReachNothingElse) {
    TestSupport::ServerFolder folder;
    // A sibling of the resources folder, so whatever appears in it was made by a script that got
    // out of its own storage.
    const fs::path outside = folder.dir() / "outside";
    fs::create_directories(outside);
    std::string scores = kScores;
    // The script needs the real path, which is known only at run time, so the placeholder is
    // filled in before the script is written to disk.
    replace_all(scores, "@OUTSIDE@", outside.string());
    write_sqlite_resource(folder, "scores", scores);
    write_sqlite_resource(folder, "other", kOther);
    // A resource whose storage folder is a link out of it.
    write_sqlite_resource(folder, "linkeddir", "show('linkeddir', dbConnect('sqlite', 'x.db'))\n");
    // The link's target has to exist. With a dangling link the open could fail merely because the
    // folder is missing, and the refusal would prove nothing.
    fs::create_directories(outside / "storage");
    fs::create_symlink(outside / "storage", folder.dir() / "resources/linkeddir/.storage");
    // A link planted where a database would be, pointing out of the folder.
    fs::create_directories(sqlite_file(folder, "scores", "").parent_path());
    // The target is left uncreated. An open that followed the link and created the database would
    // make target.db in the outside folder, where the emptiness check below finds it.
    fs::create_symlink(outside / "target.db", sqlite_file(folder, "scores", "linked.db"));
    folder.write_config("[resources]\nautostart = scores, linkeddir, other\n[lua]\ntimeoutMs = 30000\n");

    // The awaited line belongs to the resource named last in autostart.
    const std::string out = run_until(folder, "[lua][other][info] other ");
    const std::string full = "false 13 database or disk is full";
    const std::string S = "[lua][scores][info] ";
    // Shared start of the messages for a bad database name; the rest of the message tells which
    // rule the name broke. Ten names give nine different endings, because "../x.db" and
    // "a/../../x.db" break the same rule.
    const std::string E = "[lua][scores][error] dbConnect rejected its configuration: sqlite database name ";
    const std::string refused = "sqlite refuses ATTACH and VACUUM INTO: a script reaches only its own database file";
    // The values follow one table through the script. Ids 1 to 3 are inserted, the update lifts 20
    // and 30 points to 25 and 35 and so reports 2 rows, and the prepared insert gets id 4. The
    // final count of 4 shows that the duplicate id added no row and that neither DROP TABLE ran.
    // In "ident" a backslash taken as an escape would leave the string open and the next ?
    // unfilled; instead both later marks become 1 and 2.
    expect_lines(
        out,
        {
            "[lua][scores][info] SQLite database opened: scores.db",
            S + "connect DatabaseConnection(1) connected true",
            S + "create table: ",  // an empty rows table
            S + "insert 0 1 1",
            S + "insert2 2 3",
            S + "select 1 1 true number 10 0.5 true",
            S + "count 3",
            S + "update 2 0",
            S + "bytes true",
            // SQLite's quoting: quotes doubled, a backslash is no escape and "#" no comment.
            S + "prepared INSERT INTO scores (name, points) VALUES ('x''); DROP TABLE scores; --', 7) -- ?",
            S + "preparedrun 1 4",
            S + "preparedback true",
            S + "ident SELECT `points` FROM scores WHERE name = '\\' AND points = 1 # 2",
            S + "zero SELECT CAST(X'610062' AS TEXT)",
            S + "syntax false 1 near \"SELEC\": syntax error",
            S + "two false 90002 only one SQL statement may run per call",
            S + "unique false 1555 UNIQUE constraint failed: scores.id",
            S + "vacuum table: ",
            S + "journal wal",
            S + "foreignkeys table: ",
            S + "escape1 false 23 " + refused,
            S + "escape2 false 23 " + refused,
            S + "escape3 false 23 " + refused,
            S + "escape4 false 23 " + refused,
            S + "escape5 false 23 " + refused,
            S + "escape6 false 23 sqlite refuses this function: load_extension",
            S + "escape7 false 23 sqlite refuses this pragma: journal_mode",
            S + "escape8 false 23 sqlite refuses this pragma: max_page_count",
            S + "escape9 false 23 sqlite refuses this pragma: writable_schema",
            S + "escape10 false 23 sqlite refuses this pragma: temp_store_directory",
            S + "escape11 false 23 sqlite refuses this pragma: synchronous",
            S + "escapebound false 23 " + refused,
            E + "is empty",
            E + "must not be an absolute path",
            E + "must not contain ..",
            E + "must be a file name without folders",
            E + "must not be a URI",
            E + "is longer than 64 bytes",
            E + "ends like SQLite's own files: x.db-wal",
            E + "must not start with '.'",
            E + "may hold only letters, digits, '.', '_' and '-'",
            "[lua][scores][error] dbConnect failed: sqlite database file is a link or not a regular file: linked.db",
            S + "linked false",
            "[lua][scores][error] dbConnect supports only the mysql and sqlite drivers",
            S + "driver false",
            "[lua][scores][error] dbConnect rejected its configuration: unsupported sqlite option: journal",
            "[lua][scores][error] dbConnect rejected its configuration: invalid or excessive database timeout: "
            "read_timeout_ms",
            S + "timeout false 9 statement interrupted: it ran past the read time-out",
            S + "afterTimeout 4",
            S + "closed true",
            "[lua][other][info] other 1 other",
            "[lua][linkeddir][error] dbConnect failed: the resource's databases folder cannot be opened",
            "[lua][linkeddir][info] linkeddir false",
        });
    // Two of the names share one message, so each refusal is also checked by its own number. The
    // space before "false" keeps "name1" from matching the line of "name10".
    for (int i = 1; i <= 10; ++i)
        EXPECT_NE(out.find(S + "name" + std::to_string(i) + " false"), std::string::npos) << i;
    // No cap is set in this configuration and the data is tiny, so a full-database error here
    // would mean the limit is applied wrongly.
    EXPECT_EQ(out.find(full), std::string::npos);
    // Nothing was made outside the resources' own database folders.
    EXPECT_TRUE(fs::is_empty(outside / "storage"));
    // The storage folder was made by the test itself. It has to go, after its own check, before
    // the folder around it can be tested for being empty.
    fs::remove(outside / "storage");
    // The streamed part is evaluated only when the check fails, that is when there is at least one
    // entry, so the iterator then has a path to name.
    EXPECT_TRUE(fs::is_empty(outside)) << fs::directory_iterator(outside)->path();
    // "VACUUM INTO 'copy.db'" and the ATTACH of 'scores-copy.db' use names without a path. They
    // would not show up in the outside folder, so the resource's own folder is checked for them as
    // well.
    EXPECT_FALSE(fs::exists(sqlite_file(folder, "scores", "copy.db")));
    EXPECT_FALSE(fs::exists(sqlite_file(folder, "scores", "scores-copy.db")));
    // One name, two paths: each resource has its own scores.db.
    EXPECT_TRUE(fs::is_regular_file(sqlite_file(folder, "scores", "scores.db")));
    EXPECT_TRUE(fs::is_regular_file(sqlite_file(folder, "other", "scores.db")));

    // A second run of the server finds the rows where the first left them.
    write_sqlite_resource(folder, "scores", kReopen);
    // Only "scores" starts this time. Its script was replaced, while the database file in its
    // storage stays as the first run left it.
    folder.write_config("[resources]\nautostart = scores\n");
    const std::string again = run_until(folder, "[lua][scores][info] reopened ");
    expect_lines(again, {"[lua][scores][info] reopened 4 it's -- \"q\" \\ /* ? */ 25 x'); DROP TABLE scores; --"});
}

// Inserts until the first failure and keeps its code and message. Success gives a rows table, even
// an empty one, so only a comparison with false tells failure apart. Deleting the even rows frees
// pages inside the file, which SQLite can use again, so the last insert fits without the file
// growing.
constexpr const char* kFill = R"LUA(
local db = dbConnect("sqlite", "big.db")
finish(dbQuery(db, "CREATE TABLE blobs (b BLOB)"))
local stored, code, message = 0
for i = 1, 100 do
    local ok, c, m = finish(dbQuery(db, "INSERT INTO blobs VALUES (zeroblob(4000))"))
    if ok == false then code, message = c, m break end
    stored = stored + 1
end
show("full", stored, code, message)
show("stillreads", select(2, finish(dbQuery(db, "SELECT 1 FROM blobs"))))
show("deletes", select(2, finish(dbQuery(db, "DELETE FROM blobs WHERE rowid % 2 = 0"))) > 0)
show("growsagain", finish(dbQuery(db, "INSERT INTO blobs VALUES (zeroblob(4000))")) ~= false)
)LUA";

// Fills a database up to the configured cap, then checks that reading, deleting and inserting
// again still work on the same connection.
TEST(SqliteLuaProcess, AFullDatabaseAnswersTheStatementsErrorAndStaysUsable) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "filler", kFill);
    // Another file of the same resource takes its share of the cap.
    TestSupport::write_file(sqlite_file(folder, "filler", "other.db"), std::string(65536, 'x'));
    // The cap covers the resource's files together: 196608 minus the 65536 bytes of other.db
    // leaves 131072 for big.db. At SQLite's default page size of 4096 bytes that is 32 pages, and
    // each 4000-byte row takes about one, hence the upper bound of 33 below.
    folder.write_config("[resources]\nautostart = filler\n[database]\nsqliteMaxBytes = 196608\n");
    const std::string out = run_until(folder, "[lua][filler][info] growsagain ");
    const std::string F = "[lua][filler][info] ";
    // The number of stored rows stands between "full " and the error and is not fixed in advance,
    // so the line is matched in two pieces.
    expect_lines(out, {F + "full ", " 13 database or disk is full", F + "deletes true", F + "growsagain true"});
    const std::size_t at = out.find(F + "full ");
    // Must stop the test here: without the line, the position used below would be meaningless.
    ASSERT_NE(at, std::string::npos) << out;
    // The 5 is the length of "full ". The conversion stops at the space behind the number.
    const int stored = std::stoi(out.substr(at + F.size() + 5));
    // 128 KiB left for this file: about 30 rows of 4000 bytes, never the 100 asked for.
    EXPECT_GT(stored, 10);
    EXPECT_LT(stored, 33);
    // The count read back equals the inserts that succeeded, so the refused one left no row and a
    // full database can still be read.
    EXPECT_NE(out.find(F + "stillreads " + std::to_string(stored)), std::string::npos) << out;
    // Checks the cap on disk too, not just by the error the script was given.
    EXPECT_LE(fs::file_size(sqlite_file(folder, "filler", "big.db")), 131072u);
}

// A callback gets its statement's result once: its dbPoll answers the rows (or the error) and
// frees the statement, so a second dbPoll or a dbFree of it finds nothing; a callback that never
// polls leaves nothing behind; the callback's extra arguments follow the handle.
constexpr const char* kCallbacks = R"LUA(
local db = dbConnect("sqlite", "calls.db")
finish(dbQuery(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"))
finish(dbQuery(db, "INSERT INTO t VALUES (1, 'one'), (2, 'two')"))
local kept
dbQuery(function(q, extra)
    local rows, count = dbPoll(q)
    show("first", rows[1].v, count, extra)
    show("again", dbPoll(q))
    show("free", dbFree(q))
end, {"x"}, db, "SELECT v FROM t WHERE k = ?", 2)
dbQuery(function(q)
    show("failed", dbPoll(q))
    show("failedagain", dbPoll(q))
end, db, "SELEC 1")
dbQuery(function(q)
    show("freedfirst", dbFree(q), dbPoll(q))
end, db, "SELECT 1")
dbQuery(function(q) kept = q end, db, "SELECT v FROM t WHERE k = 1")
setTimer(function()
    show("unpolled", dbPoll(kept))
    print("callbacks done")
end, 200, 1)
)LUA";

// Four callbacks use their handle in different ways: polled twice and then freed, polled twice
// after an error, freed before the poll, and only stored. The stored handle is polled by a timer
// 200 ms later, after its callback has returned, and must be unknown by then.
TEST(SqliteLuaProcess, ACallbackGetsItsResultOnceAndTheStatementGoesWithIt) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "calls", kCallbacks);
    folder.write_config("[resources]\nautostart = calls\n");
    const std::string out = run_until(folder, "[lua][calls][info] callbacks done");
    const std::string C = "[lua][calls][info] ";
    // "first two 1 x" is the row value, the row count and the extra argument. The line break in
    // some entries pins the end of the line, so further values would fail the match. The "failed"
    // entry stops after code 1, SQLite's general error, and leaves the message open.
    expect_lines(out,
                 {C + "first two 1 x\n", C + "again false -1 unknown query handle", C + "free false\n",
                  C + "failed false 1 ", C + "failedagain false -1 unknown query handle",
                  C + "freedfirst true false -1 unknown query handle", C + "unpolled false -1 unknown query handle"});
}

// Statement records and callback entries are used again: a statement after a freed one, after
// one with a long text and many values, after a callback, or after one freed while it waited
// in the queue gives its own result, and a handle kept past its free stays refused.
constexpr const char* kReuse = R"LUA(
local db = dbConnect("sqlite", "reuse.db")
local function id(q) return tonumber(tostring(q):match("%d+")) end
local first = dbQuery(db, "SELECT ? AS v", "first")
show("first", finish(first)[1].v)
local second = dbQuery(db, "SELECT ? AS v, length(?) AS n", "second", string.rep("x", 5000))
show("oldfirst", dbPoll(first))
show("oldfree", dbFree(first))
local rows = finish(second)
show("second", rows[1].v, rows[1].n)
local values = {}
for i = 1, 70 do values[i] = i end
show("wide", finish(dbQuery(db, "SELECT (" .. string.rep("? + ", 69) .. "?) AS total", unpack(values)))[1].total)
show("short", finish(dbQuery(db, "SELECT ? AS v", "short"))[1].v)
local held, later
dbQuery(function(q)
    held = q
    show("callback", dbPoll(q)[1].v)
    setTimer(later, 50, 1)  -- runs once this callback has ended
end, db, "SELECT ? AS v", "callback")
local delivered, wrong = 0, 0
local function batch(round)
    for i = 1, 50 do
        dbQuery(function(q, expected)
            delivered = delivered + 1
            if dbPoll(q)[1].v ~= expected then wrong = wrong + 1 end
            -- The second round is sent from `later`, which has printed all it shows by then.
            if delivered == 100 then
                show("batches", delivered, wrong)
                print("reuse done")
            end
        end, {round * 100 + i}, db, "SELECT ? AS v", round * 100 + i)
    end
end
batch(1)
later = function()
    batch(2)
    show("heldpoll", dbPoll(held))
    show("heldfree", dbFree(held))
    local after = dbQuery(db, "SELECT ? AS v", "after")
    show("after", finish(after)[1].v, id(after) > id(held))
    local slow = dbQuery(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) " ..
                             "SELECT count(*) AS n FROM c")
    local dropped = dbQuery(db, "SELECT ? AS v", "dropped")
    show("droppedfree", dbFree(dropped))
    local following = dbQuery(db, "SELECT ? AS v", "following")
    show("slow", finish(slow)[1].n)
    show("following", finish(following)[1].v, dbPoll(dropped))
end
)LUA";

// Every statement selects a value of its own, so a result left over from an earlier statement
// shows up as a wrong value. The script runs in two stages: the main body with the first batch,
// then a timer function that works with a handle whose callback has already ended.
TEST(SqliteLuaProcess, ReusedStatementsGiveTheirOwnResultsAndFreedHandlesStayRefused) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "reuse", kReuse);
    folder.write_config("[resources]\nautostart = reuse\n");
    const std::string out = run_until(folder, "[lua][reuse][info] reuse done");
    const std::string R = "[lua][reuse][info] ";
    // Ends with a line break, so the refusal must be the last thing on its line, with no stale row
    // values after it.
    const std::string unknown = "false -1 unknown query handle or handle belongs to another resource\n";
    // "wide" is the sum of 1 to 70, 70 * 71 / 2 = 2485, and is wrong if one bound value is lost or
    // swapped. "after ... true" says a new handle's number is higher than the held one's, so an
    // old handle cannot name a new statement. "dropped" is freed behind a slow query, and
    // "following" must still get its own value. The batches bind 101 to 150 and 201 to 250, so
    // values mixed up between rounds count as wrong; 100 results with 0 wrong are expected.
    expect_lines(out,
                 {R + "first first\n", R + "oldfirst " + unknown, R + "oldfree false\n", R + "second second 5000\n",
                  R + "wide 2485\n", R + "short short\n", R + "callback callback\n", R + "heldpoll " + unknown,
                  R + "heldfree false\n", R + "after after true\n", R + "droppedfree true\n", R + "slow 200000\n",
                  R + "following following " + unknown, R + "batches 100 0\n"});
}

// The script waits for the results of BEGIN and COMMIT but not for the hundred inserts between
// them. The "kept" line is printed only after COMMIT has answered, so a reader that waits for it
// can expect the rows to be committed.
constexpr const char* kKeep = R"LUA(
local db = dbConnect("sqlite", "kept.db")
finish(dbQuery(db, "CREATE TABLE t (v INTEGER)"))
finish(dbQuery(db, "BEGIN"))
for i = 1, 100 do dbExec(db, "INSERT INTO t VALUES (?)", i) end
show("kept", select(2, finish(dbQuery(db, "COMMIT"))))
)LUA";

// Returns what the command writes to standard output; callers add 2>&1 to get error texts as well.
// The exit status is dropped, and a pipe that cannot be opened gives an empty string, so callers
// must judge by the text. pclose waits for the command to end, so files it writes are complete on
// return.
std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// The sqlite3 shell copies a file that the running server holds open.
TEST(SqliteLuaProcess, TheShellBacksUpAFileWhileTheServerRuns) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "keeper", kKeep);
    folder.write_config("[resources]\nautostart = keeper\n");
    // Holds the process itself, because the server has to stay alive while the shell works on the
    // file.
    QELMP::Test::ServerChild child(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    // Waiting for this line puts the backup after the commit. An earlier copy could lack the table
    // or its rows.
    ASSERT_TRUE(child.wait_for_output("[lua][keeper][info] kept ", std::chrono::seconds(30))) << child.output();
    const fs::path copy = folder.dir() / "backup.db";
    const std::string file = sqlite_file(folder, "keeper", "kept.db").string();
    // Needs the sqlite3 program on the path. The file names stand in single quotes, so they must
    // not contain one. The output is ignored here; a failed backup shows in the next check.
    shell_output("sqlite3 '" + file + "' \".backup '" + copy.string() + "'\" 2>&1");
    // Reads the copy, not the live file. The shell separates columns with "|", and 1 to 100 add up
    // to 5050, so a missing or repeated row changes the text. Had the backup failed, the error
    // text would stand here instead.
    EXPECT_EQ(shell_output("sqlite3 '" + copy.string() + "' 'SELECT count(*), sum(v) FROM t' 2>&1"), "100|5050\n");
    child.console("quit");
    // The server must also end normally after another process has read its open database.
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), 0) << child.output();
}

}  // namespace
}  // namespace QELMP::Server::Testing
