// The server binary against a list that signs a snapshot holding a number no double can hold:
// the server stays up, says why it refused the snapshot, and keeps admitting and refusing
// players by the last good snapshot, the one in its cache file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "FakeMasterList.h"
#include "admission/AdmissionTestSupport.h"
#include "admission/ServerChild.h"
#include "core/foundation/Sha256.h"
#include "servercore/ServerTestFiles.h"
#include "support/TestClient.h"
#include "support/TestDeviceKey.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The ban is planted in the cache file before the server starts, and the list then offers only a
// signed snapshot that cannot be parsed. One player without a ban and one with it join after the
// refusal, so both outcomes depend on what the server kept.
TEST(SnapshotRefusalProcess, OutOfRangeNumbersKeepTheServerAndItsLastGoodSnapshot) {
    TestSupport::ServerFolder folder;
    TestDeviceKey bannedDevice;
    // The cache names the banned device by a digest of its serial, made with this key, which is
    // itself derived from the listing key.
    const std::string snapshotKey = Server::global_ban_snapshot_key(kAdmissionListingKey);
    std::ofstream(folder.dir() / "server-listing.key") << kAdmissionListingKey << "\n";
    // Seed this before the server starts and while bannedDevice still holds its serial, as the
    // device is moved into a client further down.
    seed_current_global_bans(
        (folder.dir() / "global-player-bans.cache.json").string(), kAdmissionListingKey,
        nlohmann::json::array(
            {{{"id", "0123456789abcdef01234567"},
              {"identityDigest", Server::global_ban_serial_digest(snapshotKey, bannedDevice.serial())},
              {"reason", "aimbot"}}}));

    FakeMasterList master;
    // Each reply takes the current time, so its 300-second validity window is open and cannot be
    // the ground for refusal.
    master.set_responder([](const MasterListRequest& request, httplib::Response& response) {
        const std::uint64_t now = FakeMasterList::unix_now();
        // The text is put together by hand because no double can carry these numbers: the largest
        // is about 1.8e308. The exponent form 1e400 and the plain digits of 10^400 in the revision
        // both overflow.
        const std::string payload =
            "{\"entries\":[{\"expiresAt\":1e400,\"id\":\"0123456789abcdef01234567\",\"ipDigest\":\"" +
            std::string(64, 'd') + "\"}],\"generatedAt\":" + std::to_string(now) + ",\"revision\":1" +
            std::string(400, '0') +
            ",\"schema\":\"qelmp-global-player-bans\",\"validUntil\":" + std::to_string(now + 300) + ",\"version\":2}";
        // The reply is signed for the server key named in the request, so the refusal comes from
        // the JSON and not from the signature.
        response.set_content(FakeMasterList::signed_reply(request.document.value("serverKey", ""), payload),
                             "application/json");
    });
    folder.write_config("[testing]\nmasterListUrl = " + master.url() + "\n");
    ServerChild server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    // Waiting here puts both joins after the refusal; without it they would prove nothing about
    // the fallback.
    ASSERT_TRUE(
        server.wait_for_output("[network] global player-ban snapshot refused: Invalid global player-ban JSON: ", 15s))
        << server.output();
    EXPECT_THAT(server.output(), HasSubstr("[network] official service synchronization failed"));

    TestClient player(folder.gamePort, "Newcomer");
    const TestClient::Outcome joined = player.run_handshake(
        {}, [&] { return player.count_type(kTypeJoinAccepted) > 0; }, 5000);
    // The message after the check is evaluated only on failure, when a reject exists to be read.
    EXPECT_FALSE(joined.reject.has_value()) << joined.reject->message << "\n" << server.output();

    // This is the device whose serial was digested above, under a name that appears nowhere in the
    // ban.
    TestClient banned(folder.gamePort, std::move(bannedDevice), "Cheater");
    const TestClient::Outcome refused = banned.run_handshake({}, {}, 5000);
    ASSERT_TRUE(refused.reject.has_value()) << server.output();
    // The reason stands only in the seeded cache, as the list's own entry has none, so this text
    // shows which snapshot was applied.
    EXPECT_EQ(refused.reject->message, "Globally banned: aimbot");

    // An exit code of 0 after an orderly quit shows that the process outlived the bad snapshot.
    server.console("quit");
    EXPECT_EQ(server.wait(20s), 0) << server.output();
}

}  // namespace
}  // namespace QELMP::Test
