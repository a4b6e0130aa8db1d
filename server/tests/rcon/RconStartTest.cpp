// Starting the remote console: the key file read or generated, the start-up lines, and the
// failures that stop start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rcon/RconTestKit.h"

namespace QELMP::Server::Testing {
namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as empty
// text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True for empty text as well, so the caller checks the length first.
bool lowercase_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(RconStart, AMissingKeyFileIsGeneratedPrivatelyOnceAndReusedOnTheNextStart) {
    QELMP::Test::TempDir dir;
    RconConfig config;
    config.keyFile = dir.file("keys/rcon/rcon.key");  // its folders do not exist yet
    std::string key;
    {
        // The harness must leave the key file absent when given "" as key text: an empty file
        // would be refused, as ABadKeyFileStopsStartUpWithItsMessage shows. The block ends this
        // server's life before the second one starts on the same key file.
        RconHarness rcon(config, "");
        ASSERT_TRUE(rcon.started());
        const std::string text = read_file(config.keyFile);
        ASSERT_EQ(text.size(), 65u);
        EXPECT_EQ(text.back(), '\n');
        key = text.substr(0, 64);
        EXPECT_TRUE(lowercase_hex(key)) << key;
        struct stat info {};
        ASSERT_EQ(::stat(config.keyFile.c_str(), &info), 0);
        // The mask drops the file type and keeps the permission, set-id and sticky bits, so 0600
        // means the owner may read and write and nothing else is set.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_FALSE(std::filesystem::exists(config.keyFile + ".tmp"));
        // Signing with the text from the file proves that the server uses the key it wrote.
        EXPECT_EQ(rcon.reply(signed_request("say first", 0, key)).status, 200);
    }
    RconHarness again(config, "");
    ASSERT_TRUE(again.started());
    // Byte for byte the same file: the second start neither replaced nor rewrote the key.
    EXPECT_EQ(read_file(config.keyFile), key + "\n");
    EXPECT_EQ(again.reply(signed_request("say second", 0, key)).status, 200);
}

// The key is the text of the first line, used as it stands: an upper-case key signs as upper case.
TEST(RconStart, AnUpperCaseKeyWithCrLfAndMoreLinesSignsAsItsOwnText) {
    const std::string key = upper(kTestKey);
    RconHarness rcon({}, key + "\r\nnot part of the key\n");
    ASSERT_TRUE(rcon.started());
    EXPECT_EQ(rcon.reply(signed_request("say upper", 0, key)).status, 200);
    // The same hexadecimal digits in lower case are refused, so the letters of the key go into the
    // signature and not the value they spell.
    EXPECT_EQ(rcon.reply(signed_request("say lower", 0, kTestKey)).body, error_body("authentication failed"));
}

TEST(RconStart, ABadKeyFileStopsStartUpWithItsMessage) {
    // One character short, one too many, a digit outside hexadecimal, an empty file, and a good
    // key on the second line, which does not count because the first is blank.
    for (const std::string& text : {std::string(63, 'a') + "\n", std::string(65, 'a') + "\n",
                                    std::string(63, 'a') + "g\n", std::string(), std::string("\n") + kTestKey}) {
        SCOPED_TRACE(text);
        QELMP::Test::TempDir dir;
        RconConfig config;
        config.keyFile = dir.file("rcon.key");
        // A free port leaves the key as the only reason for start() to fail.
        config.port = TestSupport::free_port(SOCK_STREAM);
        TestSupport::write_file(config.keyFile, text);
        RconServer server(config, std::make_shared<AdminCommandQueue>());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(server.start());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[rcon] key error: RCON key must contain exactly 64 hexadecimal characters\n");
        EXPECT_FALSE(server.running());
        EXPECT_EQ(read_file(config.keyFile), text);  // a bad key is never replaced
    }
}

TEST(RconStart, ABusyPortStopsStartUp) {
    QELMP::Test::TempDir dir;
    // Holds the port until the test ends, so the server's bind must fail.
    TestSupport::BoundPort busy(SOCK_STREAM);
    RconConfig config;
    config.keyFile = dir.file("rcon.key");
    config.port = busy.port();
    RconServer server(config, std::make_shared<AdminCommandQueue>());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.start());
    // Compared whole, so generating the missing key file beforehand must add nothing to the error
    // stream.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[rcon] bind failed address=127.0.0.1 port=" + std::to_string(busy.port()) + ": port " +
                  std::to_string(busy.port()) + " is already in use by another process\n");
    EXPECT_FALSE(server.running());
}

TEST(RconStart, ListeningLinesNameTheKeyFileButNeverTheKey) {
    for (const bool remote : {false, true}) {
        QELMP::Test::TempDir dir;
        RconConfig config;
        config.allowRemote = remote;
        config.keyFile = dir.file("rcon.key");
        TestSupport::write_file(config.keyFile, kTestKey + "\n");
        std::unique_ptr<RconServer> server;
        std::string out;
        // Another test may take the free port before the bind: try a few.
        for (int attempt = 0; attempt < 5 && !server; ++attempt) {
            config.port = TestSupport::free_port(SOCK_STREAM);
            server = std::make_unique<RconServer>(config, std::make_shared<AdminCommandQueue>());
            testing::internal::CaptureStdout();
            // Dropping the failed server makes the loop condition true again, and the next pass
            // picks another port. The capture is ended on each pass, since gtest allows one at a
            // time, and `out` keeps only the last attempt's text.
            if (!server->start()) server.reset();
            out = testing::internal::GetCapturedStdout();
        }
        ASSERT_TRUE(server);
        std::string expected =
            "[rcon] listening address=127.0.0.1 port=" + std::to_string(config.port) + " key=" + config.keyFile + "\n";
        if (remote) expected += "[rcon] WARNING remote access enabled; place RCON behind TLS or an SSH tunnel\n";
        // An exact match also rules out the key itself, which the test knows because it wrote the
        // file.
        EXPECT_EQ(out, expected);
        EXPECT_TRUE(server->running());
        server->stop();
        EXPECT_FALSE(server->running());
        server->stop();  // a second stop is harmless
    }
}

TEST(RconStart, DisabledOpensNothing) {
    QELMP::Test::TempDir dir;
    RconConfig config;
    config.enabled = false;
    config.keyFile = dir.file("rcon.key");
    config.port = TestSupport::free_port(SOCK_STREAM);
    std::unique_ptr<RconServer> server = std::make_unique<RconServer>(config, std::make_shared<AdminCommandQueue>());
    testing::internal::CaptureStdout();
    // Being disabled is no failure: start() returns true, and only running() tells that nothing
    // was opened.
    EXPECT_TRUE(server->start());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[rcon] disabled\n");
    EXPECT_FALSE(server->running());
    EXPECT_FALSE(std::filesystem::exists(config.keyFile));
    httplib::Client client("127.0.0.1", config.port);
    // No response at all, as nothing listens on the port that was free a moment ago.
    EXPECT_FALSE(client.Get("/health"));
    // Deletes the server and leaves the caller's pointer null, here for a server that never ran.
    delete_rcon_server(server);
    EXPECT_EQ(server, nullptr);
}

}  // namespace
}  // namespace QELMP::Server::Testing
