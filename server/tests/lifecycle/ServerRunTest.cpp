// The resources through the real server binary: autostart order at start-up, reverse order at
// shutdown, and exit code 5 with its reason when a resource cannot start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lifecycle/LifecycleFixture.h"
#include "servercore/ServerTestFiles.h"

namespace QELMP::Test {
namespace {

using TestSupport::ServerFolder;
using TestSupport::ServerRun;

// Writes a manifest that names one server script, and that script. A test that needs another
// manifest overwrites scripts.xml after this call.
void add_lua_resource(const ServerFolder& folder, const std::string& name, const std::string& code) {
    write_text(folder.dir() / "resources" / name / "scripts.xml",
               "<resource>\n  <script src=\"main.lua\" type=\"server\"/>\n</resource>\n");
    write_text(folder.dir() / "resources" / name / "main.lua", code);
}

// The "[resources]" lines of standard output, with the memory figure of START lines dropped.
std::vector<std::string> resource_lines(const ServerRun& run) {
    // The order of the lines is kept, because the tests compare the whole sequence of starts and
    // stops.
    std::vector<std::string> found;
    for (std::string line : lines_starting(run.out, "[resources] ")) {
        // For a line without " memory=" the search gives npos and substr keeps the line whole, so
        // STOP lines pass through unchanged.
        found.push_back(line.substr(0, line.find(" memory=")));
    }
    return found;
}

// The list is deliberately not alphabetical, so the expected order can come from the configuration
// alone and not from a sorted folder listing.
TEST(ServerResources, StartInListOrderAndStopInReverseAtShutdown) {
    ServerFolder folder;
    for (const char* name : {"alpha", "beta", "gamma"}) add_lua_resource(folder, name, "local ready = true\n");
    // The second alpha is a duplicate: it is expected to start once, at its first place, which
    // gives gamma, alpha, beta.
    folder.write_config("[resources]\nautostart = gamma, alpha, beta, alpha\n");
    // The "quit" line brings an orderly shutdown, so the STOP lines are printed and the exit code
    // is 0.
    const ServerRun run = folder.run({"--config", folder.config_path()}, std::chrono::seconds(60), "quit\n");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<std::string> expected{
        "[resources] START name=gamma", "[resources] START name=alpha", "[resources] START name=beta",
        "[resources] STOP name=beta",   "[resources] STOP name=alpha",  "[resources] STOP name=gamma",
    };
    EXPECT_EQ(resource_lines(run), expected) << run.out;
    // Three names for four list entries: the duplicate is not counted either.
    EXPECT_NE(run.out.find("resources=3"), std::string::npos);
    // If the shutdown line were missing, its search would give npos, the largest value, and the
    // comparison would fail. The STOP line is known to be present from the full comparison above.
    EXPECT_LT(run.out.find("Server shutdown: stopping Lua resources"), run.out.find("[resources] STOP name=beta"));
}

TEST(ServerResources, TheDatabaseServiceRunsFromBeforeTheFirstResourceToAfterTheLast) {
    ServerFolder folder;
    add_lua_resource(folder, "alpha", "local ready = true\n");
    folder.write_config("[resources]\nautostart = alpha\n");
    const ServerRun run = folder.run({"--config", folder.config_path()}, std::chrono::seconds(60), "quit\n");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The whole line is matched, figures included, so a change to the service's limits or worker
    // count must be repeated here.
    const std::size_t ready = run.out.find(
        "[database] MySQL service ready workers=8 maxConnectionsPerResource=16 maxPendingPerResource=1024\n");
    const std::size_t stopped = run.out.find("[database] MySQL service stopped\n");
    // Both positions are checked before they are compared, because a missing "stopped" line would
    // give npos and would pass the "greater than" check below.
    ASSERT_NE(ready, std::string::npos) << run.out;
    ASSERT_NE(stopped, std::string::npos) << run.out;
    EXPECT_LT(ready, run.out.find("[resources] START name=alpha"));
    EXPECT_GT(stopped, run.out.find("[resources] STOP name=alpha"));
}

// One way for a resource to fail at start-up. The reason is compared up to the end of its line, so
// it must be complete and not just a beginning.
struct FailureCase {
    const char* name;
    const char* manifest;  // of the resource "odd"; null for a good manifest
    const char* script;    // its main.lua
    const char* reason;    // after "[resources] START FAILED: "
};

class ServerResourceFailure : public ::testing::TestWithParam<FailureCase> {};

// A good resource starts before the broken one. The failure must then stop the good one again, and
// the broken one must leave neither a START nor a STOP line. No "quit" is passed, since the server
// is expected to end by itself.
TEST_P(ServerResourceFailure, ExitsWithCode5AndItsReason) {
    const FailureCase& c = GetParam();
    ServerFolder folder;
    add_lua_resource(folder, "first", "local ready = true\n");
    add_lua_resource(folder, "odd", c.script);
    // Has to come after add_lua_resource, which has just written a good manifest to the same path.
    if (c.manifest) write_text(folder.dir() / "resources" / "odd" / "scripts.xml", c.manifest);
    folder.write_config("[resources]\nautostart = first, odd\n");
    const ServerRun run = folder.run({"--config", folder.config_path()});
    ASSERT_EQ(run.exitCode, 5) << run.out << run.err;
    EXPECT_NE(run.err.find(std::string("[resources] START FAILED: ") + c.reason + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(resource_lines(run),
              (std::vector<std::string>{"[resources] START name=first", "[resources] STOP name=first"}));
}

// The rows fail at three stages: a manifest with an unknown script type, a manifest that lists no
// script, and a script that raises an error while it runs. In the last row the reason names the
// resource and not the Lua error, which goes to the script log instead.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerResourceFailure,
    ::testing::Values(
        FailureCase{"BrokenManifest", "<resource><script src=\"main.lua\" type=\"bogus\"/></resource>", "",
                    "Unknown script type: bogus"},
        FailureCase{"ManifestWithoutScripts", "<resource></resource>", "", "Resource has no scripts: odd"},
        FailureCase{"FailingScript", nullptr, "error('odd cannot start')\n", "Failed to start resource: odd"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The start is made to fail by the script itself, so the Lua error has to appear twice: on
// standard error in the console form and in the log file in the spaced form.
TEST(ServerResourceFailure, AFailingScriptIsLoggedBesideTheConfigurationFile) {
    ServerFolder folder;
    add_lua_resource(folder, "odd", "error('odd cannot start')\n");
    folder.write_config("[resources]\nautostart = odd\n");
    const ServerRun run = folder.run({"--config", folder.config_path()});
    ASSERT_EQ(run.exitCode, 5) << run.out << run.err;
    EXPECT_NE(run.err.find("[lua][odd][error] main.lua: "), std::string::npos) << run.err;
    const std::string logged = read_text(folder.dir() / "logs" / "lua-errors.log");
    // The leading space is the one that ends the time stamp, so the match also shows that
    // something stands before the tag.
    EXPECT_NE(logged.find(" [lua] [odd] [error] main.lua: "), std::string::npos) << logged;
    // The message is searched for on its own, which leaves open what stands between the script
    // name and the error text.
    EXPECT_NE(logged.find("odd cannot start"), std::string::npos) << logged;
}

}  // namespace
}  // namespace QELMP::Test
