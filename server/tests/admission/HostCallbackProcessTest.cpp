// Host operations called while a resource's scripts load (before start-up installs the host
// callbacks) get the unserved answer and its warning; the same call from "onResourceStart" is
// served.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ServerChild.h"
#include "servercore/ServerTestFiles.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using TestSupport::ServerFolder;

TEST(HostCallbackProcess, ChatIsUnservedWhileLoadingAndServedFromResourceStart) {
    ServerFolder folder;
    TestSupport::write_file(folder.dir() / "resources/demo/scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/demo/server.lua", R"(
        print("while loading: " .. tostring(outputChatBox("early")))
        addEventHandler("onResourceStart", root, function()
            print("at start: " .. tostring(outputChatBox("late")))
        end)
    )");
    folder.write_config();
    ServerChild child(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    ASSERT_TRUE(child.wait_for_output(TestSupport::kServerReadyLine, 60s)) << child.output();
    child.console("quit");
    EXPECT_EQ(child.wait(60s), 0) << child.output();
    const std::string output = child.output();
    EXPECT_NE(output.find("while loading: false"), std::string::npos) << output;
    EXPECT_NE(output.find("at start: true"), std::string::npos) << output;
    EXPECT_NE(output.find("[lua][chat][warning] triggerClientEvent ignored because the network sink is unavailable"),
              std::string::npos)
        << output;
}

}  // namespace
}  // namespace QELMP::Test
