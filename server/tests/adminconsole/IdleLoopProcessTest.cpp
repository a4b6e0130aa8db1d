// An empty server waits longer in each pass (until its next timer, at most 16 ms): its resource
// timers still run every time in their order, a timer set during a wait runs, and console
// commands are still answered.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using TestSupport::ServerFolder;

// A 10 ms timer (the shortest, below the idle wait) runs 20 times and its last run sets a
// chained one; a 50 ms timer runs 3 times beside it.
constexpr const char* kIdleTimersScript = R"(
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
)";

TEST(IdleLoopProcess, TimersRunInOrderAndCommandsAreAnsweredWithNoPeer) {
    ServerFolder folder;
    TestSupport::write_file(folder.dir() / "resources/idle/scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/idle/server.lua", kIdleTimersScript);
    folder.write_config("[resources]\nautostart = idle\n");
    ServerChild child(QELMP_SERVER_BINARY, std::vector<std::string>{"--config", folder.config_path()},
                      folder.dir().string());
    ASSERT_TRUE(child.wait_for_output("Administration console ready.", 15s)) << child.output();
    ASSERT_TRUE(child.wait_for_output("[lua][idle][info] chained after fast 20\n", 10s)) << child.output();
    ASSERT_TRUE(child.wait_for_output("[lua][idle][info] slow 3\n", 10s)) << child.output();

    // Set from a command while the loop is waiting: one shorter and one longer than the wait.
    for (const std::string interval : {"10", "40"}) {
        child.console("arm " + interval);
        EXPECT_TRUE(child.wait_for_output("[lua][idle][info] armed timer ran after " + interval + "\n", 10s))
            << child.output();
    }
    child.console("time 12:30");
    EXPECT_TRUE(child.wait_for_output("[admin:console] World time updated.\n", 10s)) << child.output();
    child.console("quit");
    EXPECT_EQ(child.wait(15s), 0) << child.output();

    const std::string output = child.output();
    const auto at = [&output](const std::string& text) { return output.find("[lua][idle][info] " + text + "\n"); };
    for (const char* line : {"fast done 20", "slow 1", "slow 2", "slow 3", "armed 10", "armed 40"}) {
        EXPECT_NE(at(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_EQ(at("slow 4"), std::string::npos) << output;
    EXPECT_LT(at("fast done 20"), at("chained after fast 20")) << output;
    EXPECT_LT(at("slow 1"), at("slow 2")) << output;
    EXPECT_LT(at("slow 2"), at("slow 3")) << output;
    EXPECT_LT(at("armed 10"), at("armed timer ran after 10")) << output;
    EXPECT_LT(at("armed 40"), at("armed timer ran after 40")) << output;
}

}  // namespace
}  // namespace QELMP::Test
