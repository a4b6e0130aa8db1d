// A device that joins again while its old session is still joined (a NAT rebinding, a new source
// port, a restarted client) takes that session over in the server binary: the old one ends at
// once with its quit raised once and a line that says why, the new one is admitted, on a full
// server too. Another device still cannot take the name.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "admission/RunningServer.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatchScript = R"(
addEventHandler("onPlayerJoin", root, function(player) print("joined " .. player .. " " .. getPlayerName(player)) end)
addEventHandler("onPlayerQuit", root, function(player) print("quit " .. player) end)
)";

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(DeviceRejoinProcess, TheSameDeviceFromANewPortTakesItsSilentSessionOverAndAnotherDeviceCannot) {
    ::QELMP::Test::RunningServer server(
        [](TestSupport::ServerFolder& folder) {
            TestSupport::write_file(folder.dir() / "resources" / "watch" / "scripts.xml",
                                    "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
            TestSupport::write_file(folder.dir() / "resources" / "watch" / "server.lua", kWatchScript);
        },
        // A full server: the session taken over does not count against the newcomer.
        "[resources]\nautostart = watch\n[server]\nmaxPlayers = 1\n");
    ASSERT_TRUE(server.ready) << server.child->output();

    auto first = server.join("Roamer");
    const std::uint32_t old_id = ::QELMP::Test::RunningServer::own_id(*first);
    ASSERT_NE(old_id, 0u) << server.child->output();
    ASSERT_TRUE(server.child->wait_for_output("joined " + std::to_string(old_id) + " Roamer", 5s));
    // From here the old connection is silent: its client is never serviced again.

    // Another device is refused the name while the old session holds it.
    TestClient impostor(server.folder.gamePort, "roamer");
    const TestClient::Outcome refused = impostor.run_handshake();
    ASSERT_TRUE(refused.reject.has_value()) << server.child->output();
    EXPECT_EQ(refused.reject->reason, 2);
    EXPECT_EQ(refused.reject->message, "This player name is already in use.");

    // The same device on a new client host: a new source port.
    TestClient again(server.folder.gamePort, first->device().same_device(), "Roamer");
    again.run_handshake();
    ASSERT_TRUE(again.wait_until([&] { return again.count_type(64) > 0; }, 5000)) << server.child->output();
    EXPECT_FALSE(again.first_reject().has_value()) << again.first_reject()->message;
    const std::uint32_t new_id = ::QELMP::Test::RunningServer::own_id(again);
    ASSERT_NE(new_id, 0u);
    EXPECT_NE(new_id, old_id);

    ASSERT_TRUE(server.child->wait_for_output("joined " + std::to_string(new_id) + " Roamer", 5s))
        << server.child->output();
    const std::string out = server.child->output();
    EXPECT_EQ(occurrences(out, "quit " + std::to_string(old_id) + "\n"), 1u) << out;
    EXPECT_LT(out.find("quit " + std::to_string(old_id)), out.find("joined " + std::to_string(new_id)))
        << "the old session ends before the new one is admitted";
    const std::string line = "SESSION_REPLACED player=" + std::to_string(old_id) +
                             " name=Roamer serial=" + first->device().serial() +
                             " address=127.0.0.1 by=" + std::to_string(new_id) +
                             " address=127.0.0.1 reason=\"the same device joined again\"\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;

    // The old connection, serviced again, is told why; the name stays with the new session.
    ASSERT_TRUE(first->wait_until([&] { return first->first_reject().has_value(); }, 5000));
    EXPECT_EQ(first->first_reject()->reason, 4);
    EXPECT_EQ(first->first_reject()->message, "This device joined again on another connection.");
    TestClient late_impostor(server.folder.gamePort, "ROAMER");
    const TestClient::Outcome late = late_impostor.run_handshake();
    ASSERT_TRUE(late.reject.has_value());
    EXPECT_EQ(late.reject->message, "This player name is already in use.");

    EXPECT_EQ(server.quit(), 0) << server.child->output();
    EXPECT_EQ(occurrences(server.child->output(), "quit " + std::to_string(old_id) + "\n"), 1u)
        << "the old peer's own disconnection raises no second quit";
}

}  // namespace
}  // namespace QELMP::Test
