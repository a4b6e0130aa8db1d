// The server binary against the repository's local stand-in of the official server list: no ban
// cache is written by hand, yet the first heartbeat brings a signed snapshot that admits a real
// client, and the operator's file of global bans keeps a banned serial out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "support/LocalMasterList.h"
#include "support/TestClient.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(LocalMasterListProcess, FirstHeartbeatAdmitsPlayersAndTheBansFileRefusesItsSerial) {
    TestSupport::ServerFolder folder;
    TestDeviceKey bannedDevice;
    const std::filesystem::path bansFile = folder.dir() / "global-bans.json";
    TestSupport::write_file(bansFile, "{\"bans\": [{\"serial\": \"" + bannedDevice.serial() +
                                          "\", \"reason\": \"aimbot\"}]}\n");
    LocalMasterList master(bansFile.string());
    ASSERT_NE(master.port(), 0) << master.output();

    const std::filesystem::path cacheFile = folder.dir() / "global-player-bans.cache.json";
    ASSERT_FALSE(std::filesystem::exists(cacheFile));
    folder.write_config(master.server_config());
    ServerChild server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    ASSERT_TRUE(server.wait_for_output("[network] official service connected", 15s)) << server.output();
    EXPECT_TRUE(std::filesystem::exists(cacheFile));

    TestClient player(folder.gamePort, "Newcomer");
    const TestClient::Outcome joined = player.run_handshake({}, [&] { return player.count_type(kTypeJoinAccepted) > 0; }, 5000);
    EXPECT_FALSE(joined.reject.has_value()) << joined.reject->message << "\n" << server.output();
    EXPECT_EQ(player.count_type(kTypeJoinAccepted), 1u) << server.output();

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

}  // namespace
}  // namespace QELMP::Test
