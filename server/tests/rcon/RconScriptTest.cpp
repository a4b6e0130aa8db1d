// scripts/rcon, the operator's remote console client, against the server binary: it reads the
// port and key file from the configuration, signs as the server checks, prints the output and
// the HTTP status, and tells success, a failed command and a refused request apart by its exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "support/ServerProcess.h"

namespace QELMP::Server::Testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kRconScript =
    (std::filesystem::path(QELMP_TEST_SOURCE_DIR) / ".." / ".." / "scripts" / "rcon").lexically_normal().string();

TEST(RconScript, RunsCommandsWithTheConfiguredKeyAndReportsEachOutcome) {
    TestSupport::ServerFolder folder;
    folder.write_config("[rcon]\nenabled = true\n");
    QELMP::Test::ServerChild server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    ASSERT_TRUE(server.wait_for_output("Administration console ready.", 15s)) << server.output();
    const auto rcon = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--config", folder.config_path()});
        // Run from elsewhere: the key file is found beside the configuration file.
        return TestSupport::run_server(kRconScript, args, "/", 20s);
    };

    const TestSupport::ServerRun status = rcon({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_THAT(status.out, MatchesRegex("server=\"Test Server\" players=0/500 resources=1 .*\n"));
    EXPECT_EQ(status.err, "rcon: HTTP 200\n");

    // Arguments with spaces and quotes reach the server's tokenizer as one argument each.
    const std::string serial = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(rcon({"ban", serial, "10", "uses \"aim\" bot"}).exitCode, 0);
    const TestSupport::ServerRun banlist = rcon({"banlist"});
    EXPECT_THAT(banlist.out, HasSubstr(serial));
    EXPECT_THAT(banlist.out, HasSubstr("uses \"aim\" bot"));

    const TestSupport::ServerRun unknown = rcon({"nosuchcommand"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.out, "Unknown command. Type help.\n");
    EXPECT_EQ(unknown.err, "rcon: HTTP 400\n");

    const std::filesystem::path otherKey = folder.dir() / "other.key";
    TestSupport::write_file(otherKey, std::string(64, 'a') + "\n");
    const TestSupport::ServerRun refused = rcon({"--key-file", otherKey.string(), "status"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "rcon: HTTP 401: authentication failed\n");

    const TestSupport::ServerRun quit = rcon({"quit"});
    EXPECT_EQ(quit.exitCode, 0) << quit.err;
    EXPECT_EQ(quit.out, "Server shutdown requested.\n");
    EXPECT_EQ(server.wait(20s), 0) << server.output();

    const TestSupport::ServerRun down = rcon({"status"});
    EXPECT_EQ(down.exitCode, 2);
    EXPECT_THAT(down.err, HasSubstr("rcon: cannot reach 127.0.0.1:" + std::to_string(folder.rconPort)));
}

}  // namespace
}  // namespace QELMP::Server::Testing
