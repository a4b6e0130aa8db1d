// The server binary killed with SIGKILL while a resource streams inserts into SQLite: every
// insert whose result the script had seen is in the file when the server comes back, round
// after round.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "SqliteProcessSupport.h"

namespace QELMP::Server::Testing {
namespace {

// On start: reports how far the rows go, then keeps eight inserts in flight and prints the
// value of each one whose result arrives.
constexpr const char* kStream = R"LUA(
local db = dbConnect("sqlite", "stream.db")
finish(dbQuery(db, "CREATE TABLE IF NOT EXISTS stream (v INTEGER PRIMARY KEY)"))
local have = finish(dbQuery(db, "SELECT count(*) AS n, coalesce(max(v), 0) AS top FROM stream"))[1]
print("have " .. have.n .. " " .. have.top)
local next_value = have.top
local function insert()
    next_value = next_value + 1
    dbQuery(function(q, v)
        if dbPoll(q) then print("acked " .. v .. " ") end
        insert()
    end, {next_value}, db, "INSERT INTO stream (v) VALUES (?)", next_value)
end
for _ = 1, 8 do insert() end
)LUA";

constexpr int kRounds = 20;

int number_after(const std::string& out, const std::string& word, std::size_t from = 0) {
    const std::size_t at = out.find(word, from);
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + word.size()));
}

TEST(SqliteKillProcess, EveryAcknowledgedInsertSurvivesSigkill) {
    TestSupport::ServerFolder folder;
    write_sqlite_resource(folder, "stream", kStream);
    folder.write_config("[resources]\nautostart = stream\n");
    int acknowledged = 0;
    for (int round = 0; round <= kRounds; ++round) {
        QELMP::Test::ServerChild child(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
        ASSERT_TRUE(child.wait_for_output("[lua][stream][info] have ", std::chrono::seconds(30))) << child.output();
        const std::string start = child.output();
        const int count = number_after(start, "[lua][stream][info] have ");
        const int top = number_after(start, "[lua][stream][info] have " + std::to_string(count) + " ");
        // No gaps, nothing acknowledged missing.
        EXPECT_EQ(count, top) << "round " << round;
        EXPECT_GE(count, acknowledged) << "round " << round;
        if (round == kRounds) break;
        // Kill at a different depth of the stream each round.
        const int target = top + 5 + round * 7;
        const std::string line = "[lua][stream][info] acked " + std::to_string(target) + " ";
        ASSERT_TRUE(child.wait_for_output(line, std::chrono::seconds(60))) << child.output();
        kill(child.pid(), SIGKILL);
        child.wait(std::chrono::seconds(10));
        // The last value the script saw before the kill.
        const std::string out = child.output();
        const std::string word = "[lua][stream][info] acked ";
        for (std::size_t at = out.find(word); at != std::string::npos; at = out.find(word, at + 1)) {
            acknowledged = std::max(acknowledged, number_after(out, word, at));
        }
        ASSERT_GE(acknowledged, target);
    }
}

}  // namespace
}  // namespace QELMP::Server::Testing
