// The resource manager routes through its event router: a console command reaches a started
// resource's command handler, the resource sees its own start and stop, and the tick runs timers.
#include <gtest/gtest.h>

#include <string>

#include "core/foundation/SteadyClock.h"
#include "lifecycle/LifecycleFixture.h"
#include "resources/ResourceManager.h"

namespace QELMP::Test {
namespace {

using Server::ResourceManager;

TEST(ManagerRouting, ConsoleCommandStartStopAndTimersReachTheResource) {
    ResourceFolder folder;
    folder.add("shop", R"(
        addEventHandler("onResourceStart", root, function() outputDebugString("started by " .. source.name) end)
        addEventHandler("onResourceStop", root, function() outputDebugString("stopping") end)
        addCommandHandler("buy", function(p, name, item) outputDebugString("buy " .. p .. " " .. item) end)
        setTimer(function() outputDebugString("tick") end, 10, 1)
    )");
    ResourceManager manager(folder.config({"shop"}));
    std::string error;
    const Printed printed = capture([&] {
        ASSERT_TRUE(manager.start_resource("shop", error)) << error;
        EXPECT_TRUE(manager.execute_console_command("buy", {"apple"}).handled);
        EXPECT_FALSE(manager.execute_console_command("sell", {}).handled);
        manager.tick(Server::steady_now_ms() + 20);
        manager.tick(Server::steady_now_ms() + 40);
        ASSERT_TRUE(manager.stop_resource("shop", error)) << error;
    });
    EXPECT_EQ(lines_starting(printed.out, "[lua][shop]"),
              (std::vector<std::string>{"[lua][shop][info] started by shop", "[lua][shop][info] buy 0 apple",
                                        "[lua][shop][info] tick", "[lua][shop][info] stopping"}));
}

}  // namespace
}  // namespace QELMP::Test
