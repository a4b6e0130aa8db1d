// The server binary: a resource's scripts use the test MariaDB through the database functions.
// They connect (the password as an "env:" reference), hear the connection events, query with
// dbPoll and with callbacks, run dbExec, expand statements with dbPrepareString, watch a link
// that an admin connection kills come back, and get plain refusals for wrong arguments. No
// password reaches the console or the script error log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "TestMariaDb.h"
#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"

namespace QELMP::Server::Testing {
namespace {

using namespace std::chrono_literals;

// Each step runs in its own timer call, so that no single call into Lua carries every
// blocking connect and poll of the run.
constexpr const char* kScript = R"LUA(
local CONN = "host=@HOST@;port=@PORT@;dbname=@DB@"
local USER, PASS = "@USER@", "env:QELMP_TEST_MYSQL_PASSWORD"
local ADMIN, ADMIN_PASS = "@ADMIN@", "env:QELMP_TEST_MYSQL_ADMIN_PASSWORD"

local function later(step) setTimer(step, 50, 1) end

-- Waits out a statement in the slices that the poll limit allows.
local function finish(q)
    for _ = 1, 40 do
        local a, b, c = dbPoll(q, 500)
        if a ~= nil then return a, b, c end
    end
    return "still pending"
end

local function id_of(handle) return tonumber(tostring(handle):match("%d+")) end

local c, admin, kept

local function wrong_kinds()
    local failures = {}
    local function expect(label, want, ...)
        local got = {}
        for i = 1, select("#", ...) do got[i] = tostring((select(i, ...))) end
        if table.concat(got, " ") ~= want then failures[#failures + 1] = label .. "=" .. table.concat(got, " ") end
    end
    local q = dbQuery(c, "SELECT 1")
    local unknown = "true false -1 unknown query handle or handle belongs to another resource"
    local wrong = {[1] = nil, [2] = 5, [3] = "DatabaseConnection(1)", [4] = {}, [5] = print, [6] = q}
    for i = 1, 6 do
        local v = wrong[i]
        expect("close" .. i, "true false", pcall(dbClose, v))
        expect("connected" .. i, "true false", pcall(dbIsConnected, v))
        expect("reconnect" .. i, "true false", pcall(dbReconnect, v))
        expect("state" .. i, "true false", pcall(dbGetConnectionState, v))
        expect("exec" .. i, "true false", pcall(dbExec, v, "SELECT 1"))
        expect("prepare" .. i, "true false", pcall(dbPrepareString, v, "SELECT 1"))
        expect("query" .. i, "true false", pcall(dbQuery, v, "SELECT 1"))
        local h = i == 6 and c or v
        expect("poll" .. i, unknown, pcall(dbPoll, h))
        expect("free" .. i, "true false", pcall(dbFree, h))
    end
    expect("short", "true false", pcall(dbQuery, c))
    expect("swapped", "true false", pcall(dbQuery, "SELECT 1", c))
    expect("callback alone", "true false", pcall(dbQuery, function() end, c))
    local before = dbQuery(c, "SELECT 1")
    expect("table", "true false", pcall(dbQuery, c, "SELECT ?", {}))
    expect("nan", "true false", pcall(dbQuery, c, "SELECT ?", 0 / 0))
    expect("infinity", "true false", pcall(dbExec, c, "SELECT ?", math.huge))
    expect("function", "true false", pcall(dbExec, c, "SELECT ?", 1, print))
    expect("prepared infinity", "true false", pcall(dbPrepareString, c, "SELECT ?", -math.huge))
    local after = dbQuery(c, "SELECT 1")
    expect("nothing submitted", "1", id_of(after) - id_of(before))
    print("wrongkinds [" .. table.concat(failures, ",") .. "]")
end

local function closing()
    print("reconnected", dbIsConnected(c), dbReconnect(c))
    wrong_kinds()
    -- The close waits behind the running statement, so the state stays "closing" meanwhile.
    dbQuery(c, "SELECT SLEEP(0.5)")
    local closed = dbClose(c)
    local state = dbGetConnectionState(c)
    print("close", closed, dbIsConnected(c), state and state.state, dbClose(c))
    dbClose(admin)
    print("done")
end

-- Once the server has let the killed link go, the next statement on it finds it gone.
local function when_gone(id)
    local left = finish(dbQuery(admin, "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ?", id))
    if left[1].n == 0 then dbQuery(c, "SELECT 1") else later(function() when_gone(id) end) end
end

local function kill_link()
    print("after", dbPoll(kept))
    local id = finish(dbQuery(c, "SELECT CONNECTION_ID() AS id"))[1].id
    admin = dbConnect("mysql", CONN, ADMIN, ADMIN_PASS)
    finish(dbQuery(admin, "KILL " .. string.format("%d", id)))
    when_gone(id)
end

local function callbacks()
    local args = {"tag", 7}
    kept = dbQuery(function(q, ...)
        print("callback", select("#", ...), q == kept, tostring(q) == tostring(kept), ...)
        print("inside", dbPoll(q)[1].v)
        later(kill_link)
    end, args, c, "SELECT 5 AS v")
    args[1] = "changed"
    dbQuery(function(...) print("alone", select("#", ...)) end, c, "SELECT 1")
    local never = dbQuery(function() print("never") end, c, "SELECT 1")
    print("freecb", dbFree(never), dbFree(never))
    dbQuery(function() error("callback failed") end, c, "SELECT 1")
    print("exec", dbExec(c, "SELEC 1"), dbExec(c, "SELECT ?", 1))
end

local function polls()
    local slow = dbConnect("mysql", CONN, USER, PASS)
    local s = dbQuery(slow, "SELECT SLEEP(2) AS z")
    print("nowait", dbPoll(s))
    print("negative", dbPoll(s, -1))
    print("clamped", dbPoll(s, 60000))
    print("fraction", dbPoll(s, 0.5))
    print("multiple", dbPoll(s, 0, true))
    print("slowfree", dbFree(s), dbClose(slow))
    later(callbacks)
end

local function values()
    local value = "it's \"q\" \\ -- /* \0 end"
    local rows = finish(dbQuery(c, "SELECT ? AS v", value))
    local prepared = dbPrepareString(c, "SELECT ? AS v", value)
    local again = finish(dbQuery(c, prepared))
    print("bytes", rows[1].v == value, again[1].v == value, #rows[1].v == #value)
    print("prepared", dbPrepareString(c, "SELECT ?? FROM t WHERE a = ? AND b = '?' /* ? */ -- ?", "col", "x"))
    print("unsafe", dbPrepareString(c, "SELECT ??", "a..b"))
    later(polls)
end

local function queries()
    local q = dbQuery(c, "SELECT CAST(? AS SIGNED) + 1 AS v", 41)
    print("query", tostring(q):match("^DatabaseQuery%(%d+%)$") ~= nil)
    local rows, count, insert = finish(q)
    print("result", #rows, rows[1].v, count, insert)
    print("again", dbPoll(q))
    local cells = finish(dbQuery(c, "SELECT 7 AS i, 2.5e0 AS d, 'x' AS s, NULL AS n, CAST(? AS SIGNED) AS edge, " ..
                                    "1 AS dup, 2 AS dup", 2 ^ 53))[1]
    print("cells", type(cells.i), cells.d, cells.s, cells.n == nil, cells.edge == 2 ^ 53, cells.dup)
    local big = dbQuery(c, "SELECT CAST(? AS SIGNED) + 1 AS v", 2 ^ 53)
    local ok, err
    for _ = 1, 40 do
        ok, err = pcall(dbPoll, big, 500)
        if not ok or err ~= nil then break end
    end
    print("big", ok, err, dbFree(big))
    later(values)
end

addEventHandler("onDatabaseConnectionStateChange", getThisResource(), function(conn, state, generation, code, message)
    if conn ~= c then return end
    print("event", tostring(conn), state, generation, code, "[" .. message .. "]")
    if state == "connected" and generation == 1 then later(queries) end
    if state == "connected" and generation == 2 then later(closing) end
end)

c = dbConnect("MySQL", CONN, USER, PASS, "autoreconnect=1")
print("connect", tostring(c), c == c)
local s = dbGetConnectionState(c)
print("state", s.state, s.generation, s.errorCode, "[" .. s.errorMessage .. "]", s.autoreconnect)
print("pgsql", dbConnect("pgsql", CONN, USER, PASS))
print("infile", dbConnect("mysql", CONN, USER, PASS, "local_infile=yes"))
print("refused", dbConnect("mysql", "host=@HOST@;port=@PORT@;dbname=no_such_db", USER, PASS))
)LUA";

// Fills one placeholder in the script, wherever it occurs. The text to find must not be empty,
// because an empty text matches at each position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the placeholder
    // is not replaced again without end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Reads the file as raw bytes. A file that cannot be opened gives an empty string and no error, so
// a caller that looks for the absence of something must first show that the content is there.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives these tests their own suite name; the address and accounts of the test database come from
// the base as server_.
class DatabaseLuaProcess : public MariaDbTest {};

// The run is driven by the script, not from here. The first "connected" event starts queries,
// which schedules values, then polls, then callbacks; the callback of the kept query schedules
// kill_link. That step kills the link from an admin connection and waits in when_gone until the
// server no longer lists it, so that the next statement finds it lost. The "connected" event of
// generation 2 starts closing, which prints "done". A break anywhere in the chain therefore shows
// up as a missing "done" line.
TEST_F(DatabaseLuaProcess, AResourceConnectsQueriesAndHearsItsConnection) {
    // A copy, because the script constant cannot be edited. Only addresses and user names are
    // filled in; the passwords stay "env:" references, so they are not written into the resource's
    // file.
    std::string script = kScript;
    replace_all(script, "@HOST@", server_.host);
    replace_all(script, "@PORT@", server_.plain_port);
    replace_all(script, "@DB@", server_.database);
    replace_all(script, "@USER@", server_.user);
    replace_all(script, "@ADMIN@", server_.admin_user);
    // Declared before the child process object and so destroyed after it: the folder outlives the
    // server that works in it.
    TestSupport::ServerFolder folder;
    // The resource's manifest. Its script entry must name the file written next, and the folder
    // name dbres must match the autostart entry and the log prefixes searched below.
    TestSupport::write_file(folder.dir() / "resources/dbres/scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/dbres/server.lua", script);
    // The two limits fit the script. Its finish function polls in slices of 500 ms, the most
    // allowed here, so it causes no clamp warning; forty slices make 20000 ms at worst, which
    // stays below the Lua limit of 30000. The poll asking for 60000 is cut to 500 and returns nil,
    // because its statement sleeps for two seconds.
    folder.write_config("[resources]\nautostart = dbres\n[database]\nmaxBlockingPollMs = 500\n"
                        "[lua]\ntimeoutMs = 30000\n");
    QELMP::Test::ServerChild child(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    // The result is kept and not asserted yet, so that a run which got stuck is still told to quit
    // and its output can be shown.
    const bool done = child.wait_for_output("[lua][dbres][info] done", 60s);
    child.console("quit");
    // Quitting after the script has closed its connections must end the process normally, within
    // the time given.
    EXPECT_EQ(child.wait(20s), 0);
    // Taken after the process has ended, so lines written during shutdown are included in the
    // searches for passwords.
    const std::string out = child.output();
    ASSERT_TRUE(done) << out;

    // The answer of dbPoll for a handle that is no longer known. It is expected twice: after a
    // result was already returned, and after a query's callback has run.
    const std::string unknown = "false -1 unknown query handle or handle belongs to another resource";
    // Some values need working out. "result 1 42 1 0" is one row, 41 + 1, the count 1 and insert
    // id 0. "big" fails because 2^53 + 1 does not fit a Lua number exactly. Of two columns named
    // dup the later one wins, giving 2. The callback still gets "tag" although the script changed
    // its table right after the call, so the arguments were taken at call time. "exec true true"
    // includes a misspelt statement: dbExec reports only that it was queued.
    const std::vector<std::string> expected = {
        // Connecting: the handle, its first event, its state; refusals are logged and false.
        "[lua][dbres][info] MySQL connection established (credentials redacted)",
        "[lua][dbres][info] connect DatabaseConnection(1) true",
        "[lua][dbres][info] state connected 1 0 [] true",
        "[lua][dbres][error] dbConnect supports only the mysql and sqlite drivers",
        "[lua][dbres][info] pgsql false",
        "[lua][dbres][error] dbConnect rejected its configuration: unsafe database option is not supported: "
        "local_infile",
        "[lua][dbres][info] infile false",
        "[lua][dbres][error] dbConnect failed: ",
        "[lua][dbres][info] refused false",
        "[lua][dbres][info] event DatabaseConnection(1) connected 1 0 []",
        // Results by dbPoll, freed once returned; cell types; an integer a number cannot hold.
        "[lua][dbres][info] query true",
        "[lua][dbres][info] result 1 42 1 0",
        "[lua][dbres][info] again " + unknown,
        "[lua][dbres][info] cells number 2.5 x true true 2",
        "[lua][dbres][info] big false integer value will be misrepresented in lua true",
        // Values travel byte-exact, bound and written as literals.
        "[lua][dbres][info] bytes true true true",
        "[lua][dbres][info] prepared SELECT `col` FROM t WHERE a = CONVERT(X'78' USING utf8mb4) AND b = '?' "
        "/* ? */ -- ?",
        "[lua][dbres][error] dbPrepareString failed: unsafe SQL identifier: a..b",
        "[lua][dbres][info] unsafe false",
        // The wait of dbPoll.
        "[lua][dbres][info] nowait nil",
        "[lua][dbres][warning] dbPoll does not allow an infinite wait; use a callback instead",
        "[lua][dbres][info] negative nil",
        "[lua][dbres][warning] dbPoll timeout was clamped to database.maxBlockingPollMs",
        "[lua][dbres][info] clamped nil",
        "[lua][dbres][info] fraction nil",
        "[lua][dbres][info] multiple false -1 multiple database result sets are disabled for security",
        "[lua][dbres][info] slowfree true true",
        // Callbacks, dbFree, dbExec.
        "[lua][dbres][info] freecb true false",
        "[lua][dbres][info] exec true true",
        "[lua][dbres][info] callback 2 true true tag 7",
        "[lua][dbres][info] inside 5",
        "[lua][dbres][info] alone 1",
        "[lua][dbres][error] dbExec query ",
        "[lua][dbres][info] after " + unknown,
        // The killed link comes back as generation 2.
        "[lua][dbres][info] event DatabaseConnection(1) reconnecting 1 20",
        "[lua][dbres][info] event DatabaseConnection(1) connected 2 0 []",
        "[lua][dbres][info] reconnected true false",
        "[lua][dbres][info] wrongkinds []",
        "[lua][dbres][info] close true false closing true",
    };
    // The lines are searched as parts of the output in no particular order, so the list proves
    // presence and not sequence. Entries that stop early, such as "dbConnect failed: ", leave out
    // text that varies. The empty "wrongkinds" brackets stand for a whole group of checks, among
    // them that two handles taken before and after the refused calls differ by exactly 1: bad
    // arguments are turned away before a query number is used.
    for (const std::string& line : expected) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // That query was freed right after it was made, so its callback must not run even if the
    // statement itself does.
    EXPECT_EQ(out.find("[lua][dbres][info] never"), std::string::npos);
    // 1064 is the database's syntax error code, caused by the misspelt "SELEC 1". It can appear
    // only in the log, since dbExec had already returned true.
    EXPECT_NE(out.find(" failed (1064): "), std::string::npos) << out;
    EXPECT_NE(out.find("[lua][dbres][error] database query "), std::string::npos) << out;
    // An error raised inside a callback is logged, and the script goes on: the run has reached
    // "done" by this point.
    EXPECT_NE(out.find("callback failed"), std::string::npos) << out;
    // The lost link reports the client's code for it.
    const std::string reconnecting = "[lua][dbres][info] event DatabaseConnection(1) reconnecting 1 ";
    const std::size_t lost = out.find(reconnecting);
    // Has to stop the test here, because the offset computed from a failed search would read an
    // unrelated piece of the output.
    ASSERT_NE(lost, std::string::npos);
    // The four characters after the generation number are the error code, which the event prints
    // next.
    const std::string code = out.substr(lost + reconnecting.size(), 4);
    // 2006 is the client library's code for a server that has gone away and 2013 for a connection
    // lost during a query. Which one appears depends on when the loss is noticed, so both are
    // accepted.
    EXPECT_TRUE(code == "2013" || code == "2006") << out.substr(lost, 120);

    const std::string error_log = read_file(folder.dir() / "logs/lua-errors.log");
    // Shows that the log exists and holds this script's errors. With an empty text the password
    // searches below would succeed without proving anything.
    EXPECT_NE(error_log.find("dbConnect failed: "), std::string::npos) << error_log;
    for (const char* variable : {"QELMP_TEST_MYSQL_PASSWORD", "QELMP_TEST_MYSQL_ADMIN_PASSWORD"}) {
        // Both variables must be set and not empty: a string cannot be built from a null pointer,
        // and an empty text would be found at once and fail the check.
        const std::string secret = std::getenv(variable);
        // The failure message names only the variable. Printing the output, as the checks above
        // do, would repeat the password in the test log.
        EXPECT_EQ(out.find(secret), std::string::npos) << variable << " in the console";
        EXPECT_EQ(error_log.find(secret), std::string::npos) << variable << " in lua-errors.log";
    }
}

}  // namespace
}  // namespace QELMP::Server::Testing
