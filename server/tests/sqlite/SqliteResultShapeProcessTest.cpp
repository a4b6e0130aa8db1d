// The server binary: a statement text run again after its table changed gives the columns the
// table has now; two columns of one name keep the row's shape and are logged once per text;
// -0.0 binds as a real; NaN and infinities are refused with a message naming them.
#include <gtest/gtest.h>

#include <string>

#include "SqliteProcessSupport.h"

namespace QELMP::Server::Testing {
namespace {

// Every schema change is waited out with finish before the next SELECT, so the repeated text
// "SELECT * FROM t" always runs against a settled table. columns() reads the field names from the
// first row, so its query must give at least one row; it sorts the pairs because pairs() has no
// fixed order. 1 / rows[1].v shows the sign of the zero that came back: -inf for -0.0, inf for 0.
// The three refused calls come last and show their first return value, false.
constexpr const char* kShapeScript = R"LUA(
local db = dbConnect("sqlite", "shape.db")
local function columns(label, sql)
    local rows = finish(dbQuery(db, sql))
    local fields = {}
    for name, value in pairs(rows[1]) do fields[#fields + 1] = name .. "=" .. tostring(value) end
    table.sort(fields)
    show(label, table.concat(fields, ","))
end
finish(dbQuery(db, "CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER)"))
finish(dbQuery(db, "INSERT INTO t VALUES (1, 2, 3)"))
columns("before", "SELECT * FROM t")
finish(dbQuery(db, "ALTER TABLE t ADD COLUMN d INTEGER DEFAULT 4"))
columns("added", "SELECT * FROM t")
finish(dbQuery(db, "ALTER TABLE t DROP COLUMN b"))
columns("dropped", "SELECT * FROM t")
finish(dbQuery(db, "ALTER TABLE t RENAME COLUMN c TO e"))
columns("renamed", "SELECT * FROM t")
finish(dbQuery(db, "DROP TABLE t"))
finish(dbQuery(db, "CREATE TABLE t (x TEXT)"))
finish(dbQuery(db, "INSERT INTO t VALUES ('new')"))
columns("recreated", "SELECT * FROM t")
finish(dbQuery(db, "CREATE VIEW v AS SELECT 1 AS p"))
columns("view", "SELECT * FROM v")
finish(dbQuery(db, "DROP VIEW v"))
finish(dbQuery(db, "CREATE VIEW v AS SELECT 2 AS q, 3 AS r"))
columns("viewagain", "SELECT * FROM v")

finish(dbQuery(db, "CREATE TABLE a (id INTEGER, n TEXT)"))
finish(dbQuery(db, "CREATE TABLE b (id INTEGER, m TEXT)"))
finish(dbQuery(db, "INSERT INTO a VALUES (1, 'left')"))
finish(dbQuery(db, "INSERT INTO b VALUES (1, 'right')"))
for round = 1, 2 do
    columns("twice" .. round, "SELECT 1 AS x, 2 AS x")
    columns("join" .. round, "SELECT * FROM a JOIN b ON a.id = b.id")
end
columns("aliased", "SELECT a.id AS a_id, b.id AS b_id FROM a JOIN b ON a.id = b.id")

local negativeZero = -1 / math.huge
local rows = finish(dbQuery(db, "SELECT typeof(?) AS t, ? AS v, typeof(?) AS z, typeof(?) AS w", negativeZero,
                            negativeZero, 0, 3.0))
show("negativezero", rows[1].t, 1 / rows[1].v, rows[1].z, rows[1].w)
show("nan", dbQuery(db, "SELECT ?", 0 / 0))
show("infinity", dbExec(db, "SELECT ?, ?", 1, math.huge))
show("negativeinfinity", dbPrepareString(db, "SELECT ?", -math.huge))
print("shape done")
)LUA";

// Counts matches that do not overlap, so "aa" is found twice in "aaaa". `part` must not be empty:
// the search position would then never advance and the loop would not end.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Runs the script once in a real server and judges it by the log alone.
TEST(SqliteResultShapeProcess, ResultsCarryTheCurrentColumnsAndRepeatedNamesAreLoggedOnce) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "shape", kShapeScript);
    folder.write_config("[resources]\nautostart = shape\n");
    // The awaited text is the script's last print, so a Lua error earlier in the script shows up
    // as this line missing. run_until returns after the server has exited, which lets the counts
    // below cover the whole log.
    const std::string out = run_until(folder, "[lua][shape][info] shape done");
    const std::string S = "[lua][shape][info] ";
    // Parameters are numbered from 1 in binding order: the infinity call binds 1 and then
    // math.huge, so its message names parameter 2.
    const std::string E = "[lua][shape][error] database parameters cannot be NaN or infinite: parameter ";
    // Each entry is searched for anywhere in the output, so their order is not checked. The
    // closing "\n" matters: without it "before a=1,b=2,c=3" would also match a row that carried a
    // further column.
    expect_lines(out, {
                          S + "before a=1,b=2,c=3\n",
                          S + "added a=1,b=2,c=3,d=4\n",
                          S + "dropped a=1,c=3,d=4\n",
                          S + "renamed a=1,d=4,e=3\n",
                          S + "recreated x=new\n",
                          S + "view p=1\n",
                          S + "viewagain q=2,r=3\n",
                          // The later column of a name stands; the row keeps its shape.
                          S + "twice1 x=2\n",
                          S + "twice2 x=2\n",
                          S + "join1 id=1,m=right,n=left\n",
                          S + "join2 id=1,m=right,n=left\n",
                          S + "aliased a_id=1,b_id=1\n",
                          S + "negativezero real -inf integer integer\n",
                          E + "1 is NaN",
                          S + "nan false\n",
                          E + "2 is an infinity",
                          S + "infinity false\n",
                          E + "1 is a negative infinity",
                          S + "negativeinfinity false\n",
                      });
    // One line per statement text, naming the resource, the column and the way out.
    const std::string named = "[database] resource=shape connection=1: the result has more than one column named ";
    // The script runs both the "twice" and the "join" statement in two rounds, so a count of 1
    // shows that the second run of the same text stayed silent.
    EXPECT_EQ(occurrences(out, named + "\"x\""), 1u) << out;
    EXPECT_EQ(occurrences(out, named + "\"id\""), 1u) << out;
    // Without a column name the prefix matches every such message, so 2 rules out one for any
    // other statement, such as the aliased join.
    EXPECT_EQ(occurrences(out, named), 2u) << out;
    expect_lines(out, {"give the columns their own names with AS (statement: SELECT 1 AS x, 2 AS x)\n"});
}

}  // namespace
}  // namespace QELMP::Server::Testing
