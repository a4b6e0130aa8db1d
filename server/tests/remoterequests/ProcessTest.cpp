// The server binary: a resource's requestRemote reaches a loopback peer only with the test
// build's switch on (and start-up says so); without it the callback reports the non-public
// destination and the peer sees nothing. Credentials never reach the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "LoopbackPeer.h"
#include "servercore/ServerTestFiles.h"

namespace QELMP::Server::Testing {
namespace {

using namespace std::chrono_literals;
using TestSupport::ServerFolder;

// The server runs this after a line that sets PEER_URL. The first call carries three secrets: a
// query value, a password and a bearer token. The second asks for a timeout of 5, which is
// expected to be refused with a warning and a false result. The third gives the password as a
// number, which is expected to log an error.
constexpr const char* kScript = R"(
local url = PEER_URL .. "/hello?key=q-hidden"
local id = requestRemote(url, {username = "alice", password = "p4ss-hidden",
                               headers = {Authorization = "Bearer tok-hidden"}},
    function(body, result, tag)
        print("callback " .. tag .. " status=" .. result.statusCode .. " body=" .. body .. " error=[" ..
              tostring(result.error) .. "] attempts=" .. result.attempts .. " url=" .. result.effectiveUrl)
    end, {"one"})
print("requested " .. tostring(id) .. " " .. tostring(getRemoteRequestInfo(id).url))
print("refused " .. tostring(requestRemote(url, {timeout = 5, password = "p4ss-hidden"}, function() end)))
print("wrong " .. tostring(requestRemote(url, {password = 5}, function() end)))
)";

// Joins the text of each lua-errors.log at any depth below the folder; with no such file the
// result is an empty string.
std::string read_logs(const std::filesystem::path& folder) {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // Other files must be skipped: server.lua lies in the same folder and holds the secrets
        // itself, so reading it would fail the secret check.
        if (entry.path().filename() != "lua-errors.log") continue;
        std::ifstream in(entry.path());
        text += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return text;
}

// What one server run leaves behind, held as plain text because the folder it came from is local
// to run_server_with.
struct ServerOutput {
    std::string output;
    std::string logs;
};

// Runs the script once in a fresh server folder. The peer must be listening already, since the
// autostarted resource sends its request during start-up.
ServerOutput run_server_with(const LoopbackPeer& peer, const std::string& extra_config) {
    ServerFolder folder;
    TestSupport::write_file(folder.dir() / "resources/web/scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    // The PEER_URL line has to precede the script, whose first statement reads it.
    TestSupport::write_file(folder.dir() / "resources/web/server.lua",
                            "PEER_URL = \"" + peer.origin() + "\"\n" + kScript);
    // The extra text lands after the resources section, so it must open a section of its own; an
    // empty string leaves the test switch unset.
    folder.write_config("[resources]\nautostart = web\n" + extra_config);
    TestSupport::ServerSession server = folder.start({"--config", folder.config_path()});
    // The callback's line, whatever it reports, is the last thing the script prints.
    EXPECT_NE(server.wait_for("[lua][web][info] callback one ", 60s), std::string::npos) << server.output();
    // The server has to quit before the logs are read, so that nothing is still being written to
    // them.
    const TestSupport::ServerRun run = server.quit();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    return ServerOutput{run.out + run.err, read_logs(folder.dir())};
}

// Looks for the password, the header token and the query value in both the console output and the
// script log.
void expect_no_secrets(const ServerOutput& run) {
    for (const char* secret : {"p4ss-hidden", "tok-hidden", "q-hidden"}) {
        EXPECT_EQ(run.output.find(secret), std::string::npos) << secret << " in\n" << run.output;
        EXPECT_EQ(run.logs.find(secret), std::string::npos) << secret << " in the script log";
    }
}

// Two runs of the same script against one peer: the request counter carries over, so the second
// run must leave it at 1.
TEST(RemoteRequestProcess, LoopbackPeerAnswersOnlyWithTheTestSwitch) {
    LoopbackPeer peer;
    peer.routes().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("served", "text/plain");
    });
    peer.start();

    const ServerOutput on = run_server_with(peer, "[testing]\nallowLoopbackRequests = true\n");
    EXPECT_NE(on.output.find("[security] test setting testing.allowLoopbackRequests is on"), std::string::npos)
        << on.output;
    // The match ends at the path, so a query printed after it would pass here; expect_no_secrets
    // catches that case through q-hidden.
    EXPECT_NE(on.output.find("[lua][web][info] requested 1 " + peer.url("/hello")), std::string::npos) << on.output;
    EXPECT_NE(on.output.find("[lua][web][info] callback one status=200 body=served error=[nil] attempts=1 url=" +
                             peer.url("/hello")),
              std::string::npos)
        << on.output;
    // Answer to the script's second call, which is turned down before a request exists.
    EXPECT_NE(on.output.find("[lua][web][warning] requestRemote rejected: HTTP request options are outside the "
                             "allowed limits"),
              std::string::npos)
        << on.output;
    EXPECT_NE(on.output.find("[lua][web][error] requestRemote contains an invalid option value"), std::string::npos)
        << on.output;
    EXPECT_NE(on.output.find("[lua][web][info] refused false"), std::string::npos);
    // One request in all: the refused and the malformed call never reached the peer, and the good
    // one was not repeated.
    EXPECT_EQ(peer.requests.load(), 1);
    expect_no_secrets(on);

    const ServerOutput off = run_server_with(peer, "");
    EXPECT_EQ(off.output.find("[security] test setting"), std::string::npos) << off.output;
    // Status 0 means that no HTTP response arrived, yet the screening still counts as one attempt.
    EXPECT_NE(off.output.find("[lua][web][info] callback one status=0 body= error=[destination resolves to a "
                              "non-public address] attempts=1 url="),
              std::string::npos)
        << off.output;
    EXPECT_EQ(peer.requests.load(), 1) << "the peer saw nothing more";
    expect_no_secrets(off);
}

}  // namespace
}  // namespace QELMP::Server::Testing
