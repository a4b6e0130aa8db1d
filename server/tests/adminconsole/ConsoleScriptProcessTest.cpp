// The console commands and a real Lua resource in the running server: the world commands raise
// their script events with the command's source, the resource commands answer with the resource
// manager's own texts, and the resource's timers refuse intervals and run counts that would wrap.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using TestSupport::ServerFolder;

constexpr const char* kWatchScript = R"(
    local function show(name)
        return function(...)
            local values = {}
            for i = 1, select("#", ...) do values[#values + 1] = tostring((select(i, ...))) end
            print(name .. " " .. table.concat(values, ",") .. " source=" .. tostring(source.name) ..
                  " origin=" .. tostring(eventOrigin))
        end
    end
    addEventHandler("onTimeChange", root, show("onTimeChange"))
    addEventHandler("onWeatherChange", root, show("onWeatherChange"))
    addEventHandler("onMinuteDurationChange", root, show("onMinuteDurationChange"))
    local ran = function() print("timer ran") end
    print("wrapped timers " .. setTimer(ran, 4294967306, 1) .. " " .. setTimer(ran, -4294967286, 1) .. " " ..
          setTimer(ran, 10, 4294967296) .. " " .. setTimer(ran, 10, -1))
    print("first timer " .. setTimer(ran, 20, 1))
    addCommandHandler("settle", function() print("settled") end)
    addCommandHandler("boom", function()
        error("the handler broke")
    end)
)";

class ConsoleScriptProcess : public ::testing::Test {
protected:
    // Scripts and configuration have to be on disk before the child is created, because the server
    // starts the autostart resources by itself. The constructor writes only watch; demo is merely
    // named in the list.
    ConsoleScriptProcess() {
        TestSupport::write_file(folder.dir() / "resources/watch/scripts.xml",
                                "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
        TestSupport::write_file(folder.dir() / "resources/watch/server.lua", kWatchScript);
        folder.write_config("[resources]\nautostart = watch,demo\n");
        child = std::make_unique<ServerChild>(QELMP_SERVER_BINARY,
                                              std::vector<std::string>{"--config", folder.config_path()},
                                              folder.dir().string());
    }

    // Sends a console line and waits for `expected` in the output.
    ::testing::AssertionResult command(const std::string& line, const std::string& expected) {
        // On failure the result carries the whole output so far, so a missing answer can be
        // compared with what the server printed instead. Most callers end `expected` with a line
        // break, which also pins the end of the line.
        child->console(line);
        if (child->wait_for_output(expected, 5s)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << line << ": no \"" << expected << "\"\n" << child->output();
    }

    // Declared before child, so the server object is destroyed first and the folder outlives it.
    ServerFolder folder;
    std::unique_ptr<ServerChild> child;
};

TEST_F(ConsoleScriptProcess, WorldCommandsRaiseTheirEventsWithTheCommandSource) {
    ASSERT_TRUE(child->wait_for_output("Administration console ready.", 15s)) << child->output();
    // The values are hour, minute, day and command source. No day is given here, so the day stays
    // 0; the next command passes 3 and the minute 5 arrives as a plain number without padding.
    EXPECT_TRUE(command("time 12:30", "[watch][info] onTimeChange 12,30,0,console source=server origin=server\n"));
    EXPECT_TRUE(command("time 8:5 3", "[watch][info] onTimeChange 8,5,3,console source=server origin=server\n"));
    // The event carries the old weather, the new weather, the transition in milliseconds and the
    // source.
    EXPECT_TRUE(command("weather rain1 500",
                        "[watch][info] onWeatherChange sunny,rain1,500,console source=server origin=server\n"));
    EXPECT_TRUE(command("timescale 0", "[watch][info] onMinuteDurationChange 0,console source=server origin=server\n"));
    // A refused change raises nothing.
    EXPECT_TRUE(command("time 24:00", "[admin:console] Invalid time or day.\n"));
    child->console("quit");
    EXPECT_EQ(child->wait(15s), 0) << child->output();
    // Taken after the process has exited, so the search for an event that must be absent covers
    // everything the server printed.
    const std::string output = child->output();
    EXPECT_EQ(output.find("onTimeChange 24"), std::string::npos) << output;
    EXPECT_NE(output.find("[admin:console] World time updated.\n"), std::string::npos) << output;
}

TEST_F(ConsoleScriptProcess, ResourceCommandsAnswerWithTheManagersTexts) {
    ASSERT_TRUE(child->wait_for_output("Administration console ready.", 15s)) << child->output();
    // 129 characters fail the name check, while 128 pass it and fail only at the lookup, so the
    // longest accepted name has 128.
    EXPECT_TRUE(command("start " + std::string(129, 'a'), "[admin:console] Resource error: invalid resource name\n"));
    EXPECT_TRUE(command("start " + std::string(128, 'a'), "[admin:console] Resource error: resource was not found\n"));
    EXPECT_TRUE(command("start ../watch", "[admin:console] Resource error: resource was not found\n"));
    EXPECT_TRUE(command("stop nosuch", "[admin:console] Resource error: resource is not running\n"));
    // A folder without a manifest is no resource, and the answer says why.
    std::filesystem::create_directories(folder.dir() / "resources/draft");
    EXPECT_TRUE(command("start draft", "[admin:console] Resource error: resource was not found (the folder " +
                                           (folder.dir() / "resources/draft").string() + " has no scripts.xml)\n"));
    // A script command answers with its handler's error, file and line, not with a success.
    EXPECT_TRUE(command("settle", "[admin:console] Resource command executed.\n"));
    // The handler was found and called, so the answer still says executed, and the Lua error is
    // appended to the same line.
    EXPECT_TRUE(command("boom", "[admin:console] Resource command executed. Handler failed: command boom: " +
                                    (folder.dir() / "resources/watch/server.lua").string() +
                                    ":19: the handler broke\n"));
    // A running resource whose folder was deleted can still be stopped.
    std::filesystem::remove_all(folder.dir() / "resources/demo");
    EXPECT_TRUE(command("stop demo", "[admin:console] Resource demo stopped.\n"));
    // Neither demo, stopped and without a folder, nor draft, which has no manifest, is listed.
    EXPECT_TRUE(command("resources", "[admin:console] Resources (1):\n  [running] watch\n"));
    child->console("quit");
    EXPECT_EQ(child->wait(15s), 0) << child->output();
}

TEST_F(ConsoleScriptProcess, TimersThatWouldWrapAreRefusedAndUseNoId) {
    // Only a timer callback prints this text, and both summary lines are printed while the script
    // loads, so they are already in the output at this point.
    ASSERT_TRUE(child->wait_for_output("[watch][info] timer ran\n", 15s)) << child->output();
    const std::string output = child->output();
    EXPECT_NE(output.find("[watch][info] wrapped timers 0 0 0 0\n"), std::string::npos) << output;
    // Id 1 after four refused calls shows that a refusal returns 0 without consuming an id.
    EXPECT_NE(output.find("[watch][info] first timer 1\n"), std::string::npos) << output;
    child->console("quit");
    EXPECT_EQ(child->wait(15s), 0) << child->output();
}

}  // namespace
}  // namespace QELMP::Test
