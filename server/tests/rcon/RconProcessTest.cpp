// The real server with its remote console on: signed requests over loopback run on the main
// loop through the real executor, and a signed "quit" ends the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "rcon/RconTestKit.h"
#include "servercore/ServerTestFiles.h"
#include "support/ServerProcess.h"

namespace QELMP::Server::Testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// run_server blocks until the server process has ended, so it gets its own thread while this one
// plays the operator. The order matters: health answers first, then the key file is read, then
// commands are sent, and the server's output is looked at only after "quit".
TEST(RconProcess, SignedCommandsRunOnTheMainLoopAndQuitEndsTheServer) {
    TestSupport::ServerFolder folder;
    folder.write_config("[rcon]\nenabled = true\n");
    // launch::async forces a real thread; a deferred task would start no server until run.get(),
    // and the health loop would wait in vain. `folder` is captured by reference and declared
    // before `run`, so it outlives the task: the future's destructor waits for it.
    std::future<TestSupport::ServerRun> run = std::async(std::launch::async, [&folder] {
        return TestSupport::run_server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string(),
                                       std::chrono::seconds(60), "", /*keepStdinOpen=*/true);
    });
    httplib::Client client("127.0.0.1", folder.rconPort);
    client.set_read_timeout(std::chrono::seconds(10));
    bool up = false;
    // The process is still starting, so early requests fail with an empty Result, which `health
    // &&` catches before the status is read. 400 tries with 50 ms between them allow about 20
    // seconds.
    for (int i = 0; i < 400 && !up; ++i) {
        const httplib::Result health = client.Get("/health");
        up = health && health->status == 200;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The message is evaluated only on failure, which leaves the future's single get() for the end
    // of the test.
    ASSERT_TRUE(up) << run.get().err;

    // The server generated its key beside the configuration file.
    std::string key;
    // A file that cannot be opened leaves `key` empty, which the size check turns into a failure.
    std::getline(std::ifstream(folder.dir() / "rcon.key"), key);
    ASSERT_EQ(key.size(), 64u);

    const httplib::Result status =
        client.Post("/v1/command", signed_request("status", 0, key).dump(), "application/json");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    const Json statusReply = Json::parse(status->body);
    EXPECT_EQ(statusReply["ok"], true);
    // MatchesRegex has to match the whole text; only the uptime and the clock are left open.
    EXPECT_THAT(statusReply["output"].get<std::string>(),
                MatchesRegex("server=\"Test Server\" players=0/500 resources=1 pendingWorldItemDrops=0 "
                             "uptimeMs=[0-9]+ time=[0-9][0-9]:[0-9][0-9] day=0 weather=sunny"));

    // The request itself is in order, so this 400 reports the command's own failure, with the
    // command's output in the body.
    const httplib::Result unknown =
        client.Post("/v1/command", signed_request("nosuchcommand", 0, key).dump(), "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(unknown->body, "{\"ok\":false,\"output\":\"Unknown command. Type help.\"}\n");

    const httplib::Result quit = client.Post("/v1/command", signed_request("quit", 0, key).dump(), "application/json");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 200);
    EXPECT_EQ(quit->body, "{\"ok\":true,\"output\":\"Server shutdown requested.\"}\n");

    // Returns once the process is gone; `timedOut` then tells an end by "quit" from one forced by
    // the 60-second limit.
    const TestSupport::ServerRun result = run.get();
    ASSERT_FALSE(result.timedOut) << result.out << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("[rcon] listening address=127.0.0.1 port=" + std::to_string(folder.rconPort) +
                                      " key=" + (folder.dir() / "rcon.key").string() + "\n"));
    // The leading newline pins the prefix to the start of a line: each answer is also logged under
    // the peer it went to.
    EXPECT_THAT(result.out, HasSubstr("\n[admin:rcon:127.0.0.1] server=\"Test Server\" players=0/500 "));
    EXPECT_THAT(result.out, HasSubstr("\n[admin:rcon:127.0.0.1] Unknown command. Type help.\n"));
    EXPECT_THAT(result.out, HasSubstr("\n[admin:rcon:127.0.0.1] Server shutdown requested.\n"));
    // An empty key would be found in any text, so this check leans on the 64-character assertion
    // above.
    EXPECT_THAT(result.out + result.err, Not(HasSubstr(key)));
}

// A remote operator sees why a resource did not start: the first script error, with its file
// and line, comes back in the answer (the server's own output is not theirs to read).
TEST(RconProcess, AStartThatFailsAnswersWithTheScriptsFileAndLine) {
    TestSupport::ServerFolder folder;
    TestSupport::write_file(folder.dir() / "resources/broken/scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    // The second line opens a function without finishing it, hence the ":2:" expected in the
    // answer.
    TestSupport::write_file(folder.dir() / "resources/broken/server.lua", "local ready = true\nfunction (\n");
    folder.write_config("[rcon]\nenabled = true\n");
    TestSupport::ServerSession server = folder.start({"--config", folder.config_path()});
    ASSERT_TRUE(server.wait_until_ready()) << server.output();
    std::string key;
    std::getline(std::ifstream(folder.dir() / "rcon.key"), key);

    httplib::Client client("127.0.0.1", folder.rconPort);
    client.set_read_timeout(std::chrono::seconds(10));
    const httplib::Result start =
        client.Post("/v1/command", signed_request("start broken", 0, key).dump(), "application/json");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 400);
    const Json reply = Json::parse(start->body);
    EXPECT_EQ(reply["ok"], false);
    const std::string script = (folder.dir() / "resources/broken/server.lua").string();
    // The wording after the line number is the script parser's own, so the pattern asks only that
    // there be some.
    EXPECT_THAT(reply["output"].get<std::string>(),
                MatchesRegex("Resource error: resource startup failed: server\\.lua: " + script + ":2: .+"));

    // A resource that fails to start leaves the server running and able to end normally.
    const TestSupport::ServerRun end = server.quit();
    EXPECT_EQ(end.exitCode, 0) << end.out << end.err;
}

}  // namespace
}  // namespace QELMP::Server::Testing
