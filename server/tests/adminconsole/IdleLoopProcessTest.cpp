// An empty server waits between passes until its next timer is due or work arrives. The test
// stretches the wait's limit to an hour (testing.idleWaitLimitMs) and the world environment's
// interval to a minute, so that nothing periodic ends a wait early: resource timers still run
// every time in their order, a timer set during a wait runs, and a console command, a database
// result, an HTTP result and a connecting client are each served, which only the wake each of them
// gives can do within the test's time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "admission/RunningServer.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;

// A 10 ms timer (the shortest) runs 20 times and its last run sets a chained one; a 50 ms timer
// runs 3 times beside it. The commands set a timer, send a database query and an HTTP request to
// the server's own HTTP port.
constexpr const char* kIdleLoopScript = R"(
    local fast, slow = 0, 0
    setTimer(function()
        fast = fast + 1
        if fast == 20 then
            print("fast done " .. fast)
            setTimer(function() print("chained after fast " .. fast) end, 10, 1)
        end
    end, 10, 20)
    setTimer(function() slow = slow + 1; print("slow " .. slow) end, 50, 3)
    addCommandHandler("arm", function(_, _, interval)
        setTimer(function() print("armed timer ran after " .. interval) end, tonumber(interval), 1)
        print("armed " .. interval)
    end)
    local db = dbConnect("sqlite", "idle.db")
    addCommandHandler("query", function()
        dbQuery(function(query)
            local rows = dbPoll(query, 0)
            print("query answered " .. tostring(rows and rows[1] and rows[1].answer))
        end, {}, db, "SELECT 41 + 1 AS answer")
        print("query sent")
    end)
    addCommandHandler("fetch", function()
        requestRemote("http://127.0.0.1:" .. HTTP_PORT .. "/health", {}, function(_, result)
            print("fetch answered " .. tostring(result.statusCode))
        end)
        print("fetch sent")
    end)
    addEventHandler("onPlayerJoin", root, function(player) print("joined " .. getPlayerName(player)) end)
)";

TEST(IdleLoopProcess, TimersRunInOrderAndCommandsResultsAndClientsEndTheWait) {
    RunningServer server(
        [](TestSupport::ServerFolder& folder) {
            TestSupport::write_file(folder.dir() / "resources/idle/scripts.xml",
                                    "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
            TestSupport::write_file(folder.dir() / "resources/idle/server.lua",
                                    "HTTP_PORT = " + std::to_string(folder.httpPort) + "\n" + kIdleLoopScript);
        },
        "[resources]\nautostart = idle\n[world]\nsyncIntervalMs = 60000\n"
        "[testing]\nidleWaitLimitMs = 3600000\nallowLoopbackRequests = true\n");
    ServerChild& child = *server.child;
    ASSERT_TRUE(server.ready) << child.output();
    ASSERT_TRUE(child.wait_for_output("[lua][idle][info] chained after fast 20\n", 10s)) << child.output();
    ASSERT_TRUE(child.wait_for_output("[lua][idle][info] slow 3\n", 10s)) << child.output();

    // Set from a command while the loop is waiting with no timer due.
    for (const std::string interval : {"10", "40", "300"}) {
        child.console("arm " + interval);
        EXPECT_TRUE(child.wait_for_output("[lua][idle][info] armed timer ran after " + interval + "\n", 10s))
            << child.output();
    }
    child.console("time 12:30");
    EXPECT_TRUE(child.wait_for_output("[admin:console] World time updated.\n", 10s)) << child.output();
    // Finished on a worker thread while the loop waits.
    child.console("query");
    EXPECT_TRUE(child.wait_for_output("[lua][idle][info] query answered 42\n", 10s)) << child.output();
    child.console("fetch");
    EXPECT_TRUE(child.wait_for_output("[lua][idle][info] fetch answered 200\n", 10s)) << child.output();

    // A datagram ends the wait: the client is admitted.
    {
        TestClient client(server.folder.gamePort, "Idler");
        const TestClient::Outcome outcome = client.run_handshake({}, {}, 10000);
        EXPECT_FALSE(outcome.reject.has_value()) << outcome.reject->message;
        EXPECT_TRUE(child.wait_for_output("[lua][idle][info] joined Idler\n", 10s)) << child.output();
        client.disconnect();
    }
    child.console("quit");
    EXPECT_EQ(child.wait(15s), 0) << child.output();

    const std::string output = child.output();
    const auto at = [&output](const std::string& text) { return output.find("[lua][idle][info] " + text + "\n"); };
    for (const char* line : {"fast done 20", "slow 1", "slow 2", "slow 3", "armed 10", "armed 40", "armed 300",
                             "query sent", "fetch sent"}) {
        EXPECT_NE(at(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_EQ(at("slow 4"), std::string::npos) << output;
    EXPECT_LT(at("fast done 20"), at("chained after fast 20")) << output;
    EXPECT_LT(at("slow 1"), at("slow 2")) << output;
    EXPECT_LT(at("slow 2"), at("slow 3")) << output;
    for (const char* interval : {"10", "40", "300"}) {
        EXPECT_LT(at(std::string("armed ") + interval), at(std::string("armed timer ran after ") + interval)) << output;
    }
    EXPECT_LT(at("query sent"), at("query answered 42")) << output;
    EXPECT_LT(at("fetch sent"), at("fetch answered 200")) << output;
}

}  // namespace
}  // namespace QELMP::Test
