// A client event on a resource's channel travels from a real test client through the running
// server to that resource's script handler.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "AdmissionTestSupport.h"
#include "ServerChild.h"
#include "protocol/clientevents/ClientEvent.h"
#include "servercore/ServerTestFiles.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using TestSupport::ServerFolder;

// Everything the server reads at start-up is written to its folder first: the resource, the
// listing key, the ban snapshot and the configuration. The handler's printed line in the server's
// output is the proof that the event arrived.
TEST(ClientEventProcess, EventOnAResourceChannelReachesItsHandler) {
    ServerFolder folder;
    TestSupport::write_file(folder.dir() / "resources/demo/scripts.xml",
                            "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/demo/server.lua", R"(
        addEvent("checkpoint", true)
        addEventHandler("checkpoint", root, function(player, gate)
            print("checkpoint " .. gate .. " from " .. client)
        end)
    )");
    std::ofstream(folder.dir() / "server-listing.key") << kAdmissionListingKey << "\n";
    // The snapshot is signed with a key derived from the listing key, so both calls must use the
    // same one; otherwise the server could not verify the cache and would admit nobody.
    seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(), kAdmissionListingKey);
    folder.write_config();
    ServerChild child(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string());
    ASSERT_TRUE(child.wait_for_output("Administration console ready.", 15s)) << child.output();

    TestClient client(folder.gamePort, "Racer");
    client.run_handshake({}, {}, 5000);
    // Type 64 ends the admission sequence, so waiting for it ensures that the player is fully
    // admitted before its event is sent.
    ASSERT_TRUE(client.wait_until([&] { return client.count_type(64) > 0; }, 3000)) << child.output();

    Net::ClientEvent event;
    event.sequence = 1;
    event.channel = "demo";
    event.event_name = "checkpoint";
    event.arguments = {Server::ScriptValue::from_string("gate-3")};
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(Net::encode_event_arguments(event, bytes));
    client.send(bytes);
    // The expected text stops before the client value, which the test does not fix.
    EXPECT_TRUE(child.wait_for_output("checkpoint gate-3 from ", 5s)) << child.output();

    child.console("quit");
    EXPECT_EQ(child.wait(15s), 0);
}

}  // namespace
}  // namespace QELMP::Test
