// Position acknowledgements in the real server process: real ENet test clients join the built
// binary, which has a current global ban snapshot seeded in its cache file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "admission/AdmissionTestSupport.h"
#include "admission/ServerChild.h"
#include "servercore/ServerTestFiles.h"
#include "support/TestClient.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;

// Runs the built server as a child process in its own folder and lets real clients connect to that
// folder's game port. The constructor writes the key, the ban cache and the config before it
// starts the child, then waits for the console's ready line; tests check ready before they
// connect. One test sends acknowledgements that must be refused, the other connects and stays
// silent. Both then enter quit and expect exit code 0, and a failed check prints the child's
// output.
class RunningServer {
public:
    explicit RunningServer(const std::string& extra_config = "") {
        std::ofstream(folder.dir() / "server-listing.key") << kAdmissionListingKey << "\n";
        // Seeded with the same key as the key file above, so the two agree when the server starts.
        seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(), kAdmissionListingKey);
        folder.write_config(extra_config);
        child = std::make_unique<ServerChild>(QELMP_SERVER_BINARY,
                                              std::vector<std::string>{"--config", folder.config_path()},
                                              folder.dir().string());
        // A start that takes over 15 s does not throw: ready stays false, and the test stops on it
        // with the server's output.
        ready = child->wait_for_output("Administration console ready.", 15s);
    }
    ~RunningServer() {
        if (child) child->wait(1ms);
    }

    // Nothing here fails the test: the client is returned even when no packet of type 64 comes
    // within 3000 ms, so the caller has to check that it was admitted.
    std::unique_ptr<TestClient> join(const std::string& name) {
        auto client = std::make_unique<TestClient>(folder.gamePort, name);
        client->run_handshake({}, {}, 5000);
        client->wait_until([&] { return client->count_type(64) > 0; }, 3000);
        return client;
    }

    TestSupport::ServerFolder folder;
    // Declared after folder, so it is destroyed first, while its folder still exists.
    std::unique_ptr<ServerChild> child;
    bool ready = false;
};

// The command id starts at byte 7 and is the only field written here; with the sequence and four
// floats after it, that makes 7 + 24 = 31 bytes.
std::vector<std::uint8_t> position_ack(std::uint32_t command) {
    auto bytes = build_packet(62, 31);
    Net::store_le<std::uint32_t>(bytes.data() + 7, command);
    return bytes;
}

struct AckRefusal {
    const char* name;
    std::uint8_t channel;
    const char* detail;
};

TEST(MovementProcess, RefusedAcknowledgementEndsTheSession) {
    RunningServer server;
    ASSERT_TRUE(server.ready) << server.child->output();
    // On channel 0 the channel alone refuses it; on channel 1 there is no command to acknowledge.
    for (const AckRefusal& c : {AckRefusal{"Alice", 0, "wrong ENet channel"},
                                AckRefusal{"Bob", 1, "no command is awaiting acknowledgement"}}) {
        SCOPED_TRACE(c.name);
        // A refusal ends the connection, so each case joins as a new player while the same server
        // keeps running.
        auto client = server.join(c.name);
        ASSERT_EQ(client->count_type(kTypeJoinAccepted), 1u) << server.child->output();
        // The server gives out the id, and the log lines below are matched by it.
        const std::uint32_t id = field<std::uint32_t>(admission_packets(*client)[0], 7);

        client->send(position_ack(9), c.channel);
        ASSERT_TRUE(client->wait_for_disconnect(5000)) << server.child->output();
        ASSERT_TRUE(client->first_reject().has_value());
        EXPECT_EQ(client->first_reject()->reason, 4);
        EXPECT_EQ(client->first_reject()->message, "Invalid player position acknowledgement.");
        // The reason arrives twice: in the reject packet and as the data of the ENet disconnect.
        EXPECT_EQ(client->disconnect_data, 4u);
        // The child's output is read apart from the network, so the line may show up after the
        // client has seen its disconnect.
        EXPECT_TRUE(server.child->wait_for_output("[authority] invalid position control acknowledgement player=" +
                                                      std::to_string(id) + " command=9 detail=" + c.detail + "\n",
                                                  5s))
            << server.child->output();
        EXPECT_TRUE(server.child->wait_for_output("DISCONNECT player=" + std::to_string(id) + " peer=", 5s))
            << server.child->output();
    }
    server.child->console("quit");
    EXPECT_EQ(server.child->wait(15s), 0) << server.child->output();
}

// The main loop's per-session pass ends a connection that never finishes its handshake.
TEST(MovementProcess, UnfinishedHandshakeIsRejectedOnce) {
    // A time-out of 1000 ms leaves ample room within the 5000 ms wait below.
    RunningServer server("[security]\nhandshakeTimeoutMs = 1000\n");
    ASSERT_TRUE(server.ready) << server.child->output();
    TestClient client(server.folder.gamePort, "Quiet");
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.wait_for_disconnect(5000)) << server.child->output();
    ASSERT_TRUE(client.first_reject().has_value());
    EXPECT_EQ(client.first_reject()->reason, 2);
    EXPECT_EQ(client.first_reject()->message, "Client authentication timed out.");
    // Later passes must not reject the connection again while its disconnect is on the way.
    EXPECT_EQ(client.count_type(kTypeReject), 1u);
    server.child->console("quit");
    EXPECT_EQ(server.child->wait(15s), 0) << server.child->output();
}

}  // namespace
}  // namespace QELMP::Test
