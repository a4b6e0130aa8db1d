// A resource at the smallest memory limit that fills its heap and keeps it full, in the real
// server binary: every way the host calls into it (a timer holding thousands of values, a
// joining player's "onPlayerJoin", a console command, stop, start, restart and quit) fails in
// that resource alone, reported under the call's name, and the server goes on; a stop cleans the
// resource up whatever its "onResourceStop" did. A second resource answers throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admission/AdmissionTestSupport.h"
#include "admission/ClientGroup.h"
#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "support/TestClient.h"
#include "worldapi/ResourceServer.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using TestSupport::ServerFolder;

// Small live tables until the allocator refuses, again every 10 ms: the heap stays full, with
// no more room left than one such table. Everything a handler or the host then asks of the
// state (a 3000-value table, a long string, an argument, a global) finds no room.
constexpr const char* kFullScript = R"(
local hoard
local function fill() while true do hoard = {hoard} end end
local many = {}
for i = 1, 3000 do many[i] = i end
local room = 100000
setTimer(function(...) local got = {...} print("full timer arguments " .. #got) end, 10, 0, unpack(many))
setTimer(function() pcall(fill) end, 10, 0)
addEventHandler("onPlayerJoin", root, function(player) print("full saw join " .. player .. (" "):rep(room)) end)
addEventHandler("onResourceStop", root, function() print("full stop handler ran" .. (" "):rep(room)) end)
addCommandHandler("ping", function() print("full pong" .. (" "):rep(room)) end)
print("full started")
)";

constexpr const char* kSteadyScript = R"(
local pongs, ticks = 0, 0
addCommandHandler("ping", function() pongs = pongs + 1 print("steady pong " .. pongs) end)
addEventHandler("onPlayerJoin", root, function(player) print("steady saw join " .. player) end)
addEventHandler("onResourceStop", root, function() print("steady stop handler ran") end)
setTimer(function() ticks = ticks + 1 print("steady tick " .. ticks) end, 50, 0)
)";

constexpr const char* kHeapFull = "[lua][full][error] timer 1: not enough memory";

class FullHeap : public ::testing::Test {
protected:
    void SetUp() override {
        write_script_resource(folder, "steady", kSteadyScript);
        write_script_resource(folder, "full", kFullScript);
        std::ofstream(folder.dir() / "server-listing.key") << kAdmissionListingKey << "\n";
        seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(), kAdmissionListingKey);
        // 4 MiB is the smallest limit the key takes; the wide time-out keeps a loaded machine
        // from stopping the filling loop first.
        folder.write_config("[resources]\nautostart = steady\n[lua]\nmemoryLimitMB = 4\ntimeoutMs = 60000\n");
        child = std::make_unique<ServerChild>(QELMP_SERVER_BINARY,
                                              std::vector<std::string>{"--config", folder.config_path()},
                                              folder.dir().string());
        ASSERT_TRUE(child->wait_for_output("Administration console ready.", 15s)) << child->output();
    }

    // Waits (serving the clients) until `text` shows after offset `from`; the offset just past
    // it, or npos.
    std::size_t await(const std::string& text, std::size_t from) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            const std::size_t at = child->output().find(text, from);
            if (at != std::string::npos) return at + text.size();
            if (std::chrono::steady_clock::now() > deadline) return std::string::npos;
            if (group.clients.empty()) std::this_thread::sleep_for(2ms);
            for (auto& client : group.clients) client->service(1);
        }
    }
    // Types a console line and waits for `answer` after everything printed before it.
    std::size_t run(const std::string& line, const std::string& answer) {
        const std::size_t from = child->output().size();
        child->console(line);
        return await(answer, from);
    }
    // The other resource answers a console command of its own.
    void expect_steady_answers() {
        ++pings_;
        EXPECT_NE(run("ping", "steady pong " + std::to_string(pings_) + "\n"), std::string::npos) << child->output();
    }
    // Starts (or restarts) the full resource and waits until its heap is full: its first timer
    // ran once with all its values, then failed for want of room.
    std::size_t fill(const std::string& command, const std::string& answer) {
        const std::size_t answered = run(command, answer);
        EXPECT_NE(answered, std::string::npos) << child->output();
        const std::size_t ran = await("[lua][full][info] full timer arguments 3000\n", answered);
        EXPECT_NE(ran, std::string::npos) << child->output();
        const std::size_t full = await(kHeapFull, ran);
        EXPECT_NE(full, std::string::npos) << child->output();
        return full;
    }
    std::size_t count(const std::string& text, std::size_t from) const {
        const std::string out = child->output();
        std::size_t found = 0;
        for (std::size_t at = out.find(text, from); at != std::string::npos; at = out.find(text, at + 1)) ++found;
        return found;
    }
    // Quits and checks that every resource was stopped and the process ended well.
    void quit_cleanly() {
        const std::size_t from = child->output().size();
        child->console("quit");
        EXPECT_EQ(child->wait(20s), 0) << child->output();
        const std::string out = child->output().substr(from);
        EXPECT_NE(out.find("[lua][full][error] event onResourceStop: not enough memory"), std::string::npos) << out;
        EXPECT_NE(out.find("[lua][steady][info] steady stop handler ran"), std::string::npos) << out;
        EXPECT_NE(out.find("Server shutdown complete"), std::string::npos) << out;
        child.reset();
    }

    ServerFolder folder;
    std::unique_ptr<ServerChild> child;
    ClientGroup group{folder.gamePort};

private:
    int pings_ = 0;
};

TEST_F(FullHeap, JoinCommandAndTimerFailInTheFullResourceAlone) {
    std::size_t at = fill("start full", "Resource full started.");
    ASSERT_NE(at, std::string::npos);
    expect_steady_answers();

    // The join goes through, and the handlers of both resources are called.
    TestClient& player = group.add("Joiner");
    ASSERT_TRUE(group.join(player)) << child->output();
    EXPECT_NE(await("[lua][full][error] event onPlayerJoin: not enough memory", at), std::string::npos)
        << child->output();
    EXPECT_NE(await("[lua][steady][info] steady saw join 1", at), std::string::npos) << child->output();

    at = child->output().size();
    expect_steady_answers();
    EXPECT_NE(await("[lua][full][error] command ping: not enough memory", at), std::string::npos) << child->output();
    EXPECT_NE(run("status", "players=1/"), std::string::npos) << child->output();

    quit_cleanly();
}

TEST_F(FullHeap, StopStartAndRestartAtTheLimitCleanUp) {
    ASSERT_NE(fill("start full", "Resource full started."), std::string::npos);

    // The stop's "onResourceStop" is tried once and fails; the resource is gone all the same.
    const std::size_t stopping = child->output().size();
    const std::size_t stopped = run("stop full", "Resource full stopped.");
    ASSERT_NE(stopped, std::string::npos) << child->output();
    EXPECT_EQ(count("[lua][full][error] event onResourceStop: not enough memory", stopping), 1u) << child->output();
    EXPECT_NE(run("status", "resources=1 "), std::string::npos) << child->output();
    // Two of the other resource's 50 ms ticks later, none of the stopped resource's 10 ms
    // timers has run.
    const std::size_t tick = await("[lua][steady][info] steady tick ", stopped);
    ASSERT_NE(await("[lua][steady][info] steady tick ", tick), std::string::npos) << child->output();
    EXPECT_EQ(count("[lua][full]", stopped), 0u) << child->output().substr(stopped);
    expect_steady_answers();

    // It starts again as new, and a restart at the limit makes a fresh state once more.
    ASSERT_NE(fill("start full", "Resource full started."), std::string::npos);
    expect_steady_answers();
    const std::size_t restarting = child->output().size();
    ASSERT_NE(fill("restart full", "Resource full restarted."), std::string::npos);
    EXPECT_EQ(count("[lua][full][info] full started", restarting), 1u) << child->output();
    EXPECT_EQ(count("[lua][full][error] event onResourceStop: not enough memory", restarting), 1u) << child->output();
    expect_steady_answers();

    quit_cleanly();
}

}  // namespace
}  // namespace QELMP::Test
