// The server binary against the repository's local stand-in of the official server list: no ban
// cache is written by hand, yet the first heartbeat brings a signed snapshot that admits a real
// client, and the operator's file of global bans keeps a banned serial out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "admission/ServerChild.h"
#include "core/foundation/Sha256.h"
#include "servercore/ServerTestFiles.h"
#include "support/LocalMasterList.h"
#include "support/RawHttp.h"
#include "support/TestClient.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(LocalMasterListProcess, FirstHeartbeatAdmitsPlayersAndTheBansFileRefusesItsSerial) {
    TestSupport::ServerFolder folder;
    TestDeviceKey bannedDevice;
    const std::filesystem::path bansFile = folder.dir() / "global-bans.json";
    TestSupport::write_file(bansFile,
                            "{\"bans\": [{\"serial\": \"" + bannedDevice.serial() + "\", \"reason\": \"aimbot\"}]}\n");
    LocalMasterList master(bansFile.string());
    ASSERT_NE(master.port(), 0) << master.output();

    const std::filesystem::path cacheFile = folder.dir() / "global-player-bans.cache.json";
    // With no cache file beforehand, the one found after the connection can only have been written
    // by this server run.
    ASSERT_FALSE(std::filesystem::exists(cacheFile));
    folder.write_config(master.server_config());
    ServerChild server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    // The checks below need the first snapshot to have arrived, so the players wait for this line
    // of output.
    ASSERT_TRUE(server.wait_for_output("[network] official service connected", 15s)) << server.output();
    EXPECT_TRUE(std::filesystem::exists(cacheFile));

    TestClient player(folder.gamePort, "Newcomer");
    const TestClient::Outcome joined = player.run_handshake(
        {}, [&] { return player.count_type(kTypeJoinAccepted) > 0; }, 5000);
    // The streamed text is evaluated only when the expectation fails, that is when `reject` holds
    // a value, so the dereference is valid.
    EXPECT_FALSE(joined.reject.has_value()) << joined.reject->message << "\n" << server.output();
    EXPECT_EQ(player.count_type(kTypeJoinAccepted), 1u) << server.output();

    // Moves the key into the client; bannedDevice must not be used after this line.
    TestClient banned(folder.gamePort, std::move(bannedDevice), "Cheater");
    const TestClient::Outcome refused = banned.run_handshake({}, {}, 5000);
    ASSERT_TRUE(refused.reject.has_value()) << server.output();
    EXPECT_EQ(refused.reject->reason, 3);
    EXPECT_EQ(refused.reject->message, "Globally banned: aimbot");
    EXPECT_EQ(banned.count_type(kTypeJoinAccepted), 0u);

    server.console("quit");
    EXPECT_EQ(server.wait(20s), 0) << server.output();
    EXPECT_THAT(master.output(), HasSubstr("registered "));
    EXPECT_THAT(master.output(), HasSubstr("unregistered "));
    EXPECT_THAT(master.output(), HasSubstr("global bans: 1 from " + bansFile.string()));
}

// Posts one heartbeat as a server would; the number of entries in the snapshot it brings back,
// or -1 when no signed snapshot came back.
int heartbeat_entries(int port) {
    const std::string key(64, 'b');
    // The id is derived from the key: the first 24 hex digits of its SHA-256.
    const nlohmann::json heartbeat = {{"schema", "qelmp-server-heartbeat"},
                                      {"serverKey", key},
                                      {"serverId", Server::sha256_hex(key).substr(0, 24)}};
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    const auto reply = client.Post("/lista/?action=heartbeat", heartbeat.dump(), "application/json");
    if (!reply || reply->status != 200) return -1;
    // The payload is a string that itself contains JSON, so it takes a second parse to reach the
    // entries.
    const nlohmann::json document = nlohmann::json::parse(reply->body);
    return static_cast<int>(
        nlohmann::json::parse(document["globalPlayerBans"]["payload"].get<std::string>())["entries"].size());
}

// Each write gets a later modification time, so the stand-in sees a change even at equal size.
void rewrite(const std::filesystem::path& file, const std::string& text, int step) {
    std::filesystem::remove(file);
    TestSupport::write_file(file, text);
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(step));
}

TEST(LocalMasterListProcess, BadBansFilesNeverStopItAndKeepTheLastGoodList) {
    TestSupport::ServerFolder folder;
    const std::filesystem::path bansFile = folder.dir() / "global-bans.json";
    const std::string nested = "{\"bans\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    TestSupport::write_file(bansFile, nested);
    LocalMasterList master(bansFile.string());
    ASSERT_NE(master.port(), 0) << master.output();
    // The very first file is already unusable, so there is no earlier list to fall back on: the
    // answer still comes, with 0 entries.
    EXPECT_EQ(heartbeat_entries(master.port()), 0) << master.output();
    EXPECT_TRUE(master.wait_for_output("not used: JSON nested too deeply", 10s)) << master.output();

    rewrite(bansFile, "{\"bans\": [{\"address\": \"203.0.113.7\", \"reason\": \"spam\"}]}", 1);
    // Sets the good list that all later files are measured against, hence the assertion.
    ASSERT_EQ(heartbeat_entries(master.port()), 1) << master.output();

    struct Case {
        const char* name;
        std::string text;  // empty: a FIFO in the file's place
        const char* logged;
    };
    // Some of these files also hold exactly one ban, so a count of 1 alone would not prove that
    // the file was refused. The expected log text settles it.
    const Case cases[] = {
        {"expiresAt no server can hold",
         "{\"bans\": [{\"address\": \"203.0.113.8\", \"expiresAt\": 1" + std::string(400, '0') + "}]}",
         "expiresAt must be a whole number"},
        {"expiresAt 2^64", "{\"bans\": [{\"address\": \"203.0.113.8\", \"expiresAt\": 18446744073709551616}]}",
         "expiresAt must be a whole number"},
        {"expiresAt 1e400", "{\"bans\": [{\"address\": \"203.0.113.8\", \"expiresAt\": 1e400}]}",
         "expiresAt must be a whole number"},
        {"nested too deeply", nested, "JSON nested too deeply"},
        {"not JSON", "{\"bans\": [", "not used: "},
        {"a FIFO", "", "not a regular file"},
    };
    // Starts at 2 because the good list was written with step 1, and grows so that each file looks
    // newer than the one before.
    int step = 2;
    for (const Case& c : cases) {
        if (c.text.empty()) {
            std::filesystem::remove(bansFile);
            ASSERT_EQ(::mkfifo(bansFile.c_str(), 0600), 0);
        } else {
            rewrite(bansFile, c.text, step++);
        }
        EXPECT_EQ(heartbeat_entries(master.port()), 1) << c.name << "\n" << master.output();
        EXPECT_TRUE(master.wait_for_output(c.logged, 10s)) << c.name << "\n" << master.output();
    }
    // The last case left a FIFO here, and opening that for writing would block without a reader,
    // so it is removed first.
    std::filesystem::remove(bansFile);
    TestSupport::write_file(bansFile, "{}");
    // 9u << 20 is 9437184 bytes, above the limit of 8388608 named in the log.
    std::filesystem::resize_file(bansFile, 9u << 20);  // sparse: the size alone refuses it
    EXPECT_EQ(heartbeat_entries(master.port()), 1) << master.output();
    EXPECT_TRUE(master.wait_for_output("larger than 8388608 bytes", 10s)) << master.output();
}

// The status of the one answer to `request` sent on a fresh connection, 0 when none came.
int raw_status(int port, const std::string& request) {
    const int fd = connect_from("127.0.0.1", static_cast<std::uint16_t>(port));
    if (fd < 0) return 0;
    // The sending side is closed right after this, so a server still waiting for promised bytes
    // sees the end of the input. In the short-body case only 9 of 100 bytes arrive.
    send_text(fd, request);
    ::shutdown(fd, SHUT_WR);
    std::string text;
    char buffer[4096];
    // Reads until the other side closes or an error occurs, because an answer may come in several
    // pieces.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    int status = 0;
    // The starred field is skipped and not counted, so a proper status line yields exactly 1.
    // Empty or other text yields something else and is reported as 0.
    return std::sscanf(text.c_str(), "HTTP/1.%*d %d", &status) == 1 ? status : 0;
}

TEST(LocalMasterListProcess, EveryBadRequestGetsAClientError) {
    LocalMasterList master;
    ASSERT_NE(master.port(), 0) << master.output();
    // The length is passed separately from the body so that the header can promise more than is
    // sent.
    const auto post = [](const std::string& body, std::size_t length) {
        return "POST /lista/?action=heartbeat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(length) + "\r\n\r\n" + body;
    };
    const std::string nested = std::string(20000, '[') + std::string(20000, ']');
    const std::pair<const char*, std::string> cases[] = {
        {"nested body", post(nested, nested.size())},
        {"body shorter than its length", post("{\"schema\"", 100)},
        {"body not UTF-8", post("\xff\xfe", 2)},
        {"GET", "GET /lista/ HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"not HTTP", "hello\r\n\r\n"},
    };
    for (const auto& [name, request] : cases) {
        const int status = raw_status(master.port(), request);
        // A connection closed without an answer gives status 0 and fails here, so silence does not
        // count as a refusal.
        EXPECT_GE(status, 400) << name << "\n" << master.output();
        EXPECT_LT(status, 500) << name << "\n" << master.output();
    }
    EXPECT_EQ(heartbeat_entries(master.port()), 0) << master.output();
    EXPECT_THAT(master.output(), Not(HasSubstr("Traceback")));
}

}  // namespace
}  // namespace QELMP::Test
