// scripts/rcon, the operator's remote console client, against the server binary: it reads the
// port and key file from the configuration, signs as the server checks, prints the output and
// the HTTP status, and tells success, a failed command and a refused request apart by its exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "support/ServerProcess.h"

namespace QELMP::Server::Testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// lexically_normal folds the ".." parts as text, without touching the disk: /src/server/tests
// would give /src/scripts/rcon. The script is later run with "/" as its working directory, so this
// path must not depend on the current one.
const std::string kRconScript =
    (std::filesystem::path(QELMP_TEST_SOURCE_DIR) / ".." / ".." / "scripts" / "rcon").lexically_normal().string();

TEST(RconScript, RunsCommandsWithTheConfiguredKeyAndReportsEachOutcome) {
    TestSupport::ServerFolder folder;
    folder.write_config("[rcon]\nenabled = true\n");
    // The server stays up as a child process while each call of the script runs to its end beside
    // it.
    QELMP::Test::ServerChild server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    ASSERT_TRUE(server.wait_for_output("Administration console ready.", 15s)) << server.output();
    const auto rcon = [&](std::vector<std::string> args) {
        // `args` is a copy, so the two options can be put in front without changing the caller's
        // list.
        args.insert(args.begin(), {"--config", folder.config_path()});
        // Run from elsewhere: the key file is found beside the configuration file.
        return TestSupport::run_server(kRconScript, args, "/", 20s);
    };

    const TestSupport::ServerRun status = rcon({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_THAT(status.out, MatchesRegex("server=\"Test Server\" players=0/500 resources=1 .*\n"));
    // The status goes to the error stream, which leaves standard output to the command's own text.
    EXPECT_EQ(status.err, "rcon: HTTP 200\n");

    // Arguments with spaces and quotes reach the server's tokenizer as one argument each.
    const std::string serial = "0123456789abcdef0123456789abcdef";
    // The reason holds both spaces and quotes. Exit 0 alone would not show that it arrived whole,
    // so the ban list is read back below.
    EXPECT_EQ(rcon({"ban", serial, "10", "uses \"aim\" bot"}).exitCode, 0);
    const TestSupport::ServerRun banlist = rcon({"banlist"});
    EXPECT_THAT(banlist.out, HasSubstr(serial));
    EXPECT_THAT(banlist.out, HasSubstr("uses \"aim\" bot"));

    const TestSupport::ServerRun unknown = rcon({"nosuchcommand"});
    // Exit 1 means the server ran the command and it failed; its output is still printed.
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.out, "Unknown command. Type help.\n");
    EXPECT_EQ(unknown.err, "rcon: HTTP 400\n");

    const std::filesystem::path otherKey = folder.dir() / "other.key";
    // Well formed but not the server's key, so the script signs and sends the request and the
    // refusal comes from the server.
    TestSupport::write_file(otherKey, std::string(64, 'a') + "\n");
    const TestSupport::ServerRun refused = rcon({"--key-file", otherKey.string(), "status"});
    // Exit 2 means there is no command result at all; the reason is on the error stream and
    // standard output stays empty.
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "rcon: HTTP 401: authentication failed\n");

    const TestSupport::ServerRun quit = rcon({"quit"});
    EXPECT_EQ(quit.exitCode, 0) << quit.err;
    EXPECT_EQ(quit.out, "Server shutdown requested.\n");
    // Waits until the process has gone, so that the next call finds nobody on the port.
    EXPECT_EQ(server.wait(20s), 0) << server.output();

    const TestSupport::ServerRun down = rcon({"status"});
    EXPECT_EQ(down.exitCode, 2);
    EXPECT_THAT(down.err, HasSubstr("rcon: cannot reach 127.0.0.1:" + std::to_string(folder.rconPort)));
}

// Something that is not the remote console, on a loopback port: it answers each connection with
// `reply`, then, when `endless`, with filler until the client hangs up.
class CannedAnswer {
public:
    // The kernel picks the port, since the zeroed address asks for port 0, and getsockname reads
    // it back. If a step fails, `port_` stays 0 and no thread starts; the test checks for that.
    // The socket listens before the thread exists, so a client may connect at once.
    CannedAnswer(std::string reply, bool endless) : reply_(std::move(reply)), endless_(endless) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve_one(); });
    }
    // The shutdown wakes a thread still waiting in accept when no client ever came. The descriptor
    // is closed only after the join, so the thread never uses a number that may already belong to
    // something else.
    ~CannedAnswer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    // Takes a single connection and returns, so each case needs an object of its own.
    void serve_one() {
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        char request[65536];
        (void)::recv(peer, request, sizeof request, 0);
        // MSG_NOSIGNAL turns writing to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole test program.
        bool sent = ::send(peer, reply_.data(), reply_.size(), MSG_NOSIGNAL) >= 0;
        const std::string filler(1 << 20, 'x');
        while (endless_ && sent) sent = ::send(peer, filler.data(), filler.size(), MSG_NOSIGNAL) > 0;
        // Close only once the client has: closing with its request unread would reset the
        // connection, and the client might see the reset before the answer.
        ::shutdown(peer, SHUT_WR);
        // Bounds each wait below to 10 seconds, so a client that neither sends nor closes cannot
        // hold up the join in the destructor.
        timeval wait{10, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // Ends when the client closes (0), or on an error or the timeout (negative).
        while (::recv(peer, request, sizeof request, 0) > 0) {
        }
        ::close(peer);
    }

    std::string reply_;
    bool endless_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(RconScript, RepliesItCannotReadAndBadPortsExitTwoWithOneLine) {
    TestSupport::ServerFolder folder;
    const std::filesystem::path key = folder.dir() / "rcon.key";
    // The script needs a well-formed key before it can send anything; the canned peer never checks
    // it.
    TestSupport::write_file(key, std::string(64, 'a') + "\n");
    // The length is taken from the body, so what is wrong in these replies is the content and not
    // the framing.
    const auto http = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string reply;
        bool endless;
        // Only the beginning of the error line, because the port in the first case changes from
        // run to run.
        const char* line;
    };
    // The nested case closes every bracket: it is valid in form, and its depth of 100000 is what
    // the script has to survive. The last case announces 300000000 bytes, far above the limit of
    // 16777216, and keeps sending until the script hangs up.
    const Case cases[] = {
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, "rcon: not an HTTP reply from 127.0.0.1:"},
        {"a JSON array", http("[]"), false, "rcon: HTTP 200: not a remote console reply\n"},
        {"nested JSON", http(std::string(100000, '[') + std::string(100000, ']')), false,
         "rcon: HTTP 200: not a remote console reply\n"},
        {"output of the wrong type", http("{\"ok\":true,\"output\":[1]}"), false,
         "rcon: HTTP 200: not a remote console reply\n"},
        {"300 MB reply", "HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n", true,
         "rcon: HTTP 200: reply larger than 16777216 bytes, not read\n"},
    };
    for (const Case& c : cases) {
        CannedAnswer peer(c.reply, c.endless);
        ASSERT_NE(peer.port(), 0);
        const TestSupport::ServerRun run =
            TestSupport::run_server(kRconScript,
                                    {"--config", folder.config_path(), "--port", std::to_string(peer.port()),
                                     "--key-file", key.string(), "status"},
                                    "/", 20s);
        EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.err;
        // rfind with position 0 can match only at the start, so this asks whether the error text
        // begins with the line.
        EXPECT_EQ(run.err.rfind(c.line, 0), 0u) << c.name << ": " << run.err;
        // One newline means one line: no stack trace follows the message.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
    }
    // 0 and 65536 lie just outside the range on either side. The script rejects them itself, and
    // here the whole error text is known.
    for (const char* port : {"0", "65536", "-1"}) {
        const TestSupport::ServerRun run = TestSupport::run_server(
            kRconScript, {"--config", folder.config_path(), "--port", port, "--key-file", key.string(), "status"}, "/",
            20s);
        EXPECT_EQ(run.exitCode, 2) << port;
        EXPECT_EQ(run.err, std::string("rcon: port ") + port + " is outside 1-65535\n") << port;
    }
}

}  // namespace
}  // namespace QELMP::Server::Testing
