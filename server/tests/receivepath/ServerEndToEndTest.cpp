// A real ENet client on 127.0.0.1 against the running server: the rejects for a version
// mismatch and for a gameplay packet before the hello, and the server's lines for both sessions.
#include <gtest/gtest.h>

#include <string>

#include "servercore/ServerTestFiles.h"
#include "support/EnetLoopback.h"

namespace {

using QELMP::TestSupport::ServerFolder;
using QELMP::TestSupport::ServerRun;
using QELMP::TestSupport::ServerSession;

// Holds what the client saw, copied out because each client lives only for one connection attempt.
// The defaults describe an attempt that never connected.
struct Rejected {
    bool connected = false;
    bool disconnected = false;
    std::uint32_t disconnect_data = 0;
    std::vector<QELMP::TestNet::ReceivedPacket> packets;
};

// Connects (retrying while the server starts), sends `bytes` and waits for the disconnection.
Rejected send_and_wait_for_reject(std::uint16_t port, const std::vector<std::uint8_t>& bytes, std::uint8_t channel) {
    Rejected result;
    // Tries up to ten times with a new client each time. The loop stops after the first
    // connection, so the bytes are sent once and the server counts one provisional session per
    // call, which the numbers in the log checks depend on.
    for (int attempt = 0; attempt < 10 && !result.connected; ++attempt) {
        QELMP::TestNet::RawClient client(port);
        auto step = [&] { client.service(5); };
        if (!QELMP::TestNet::pump_until(
                step, [&] { return client.connected || client.disconnected; }, 3000))
            continue;
        // The wait also ends on a refused connection, so success has to be checked separately.
        if (!client.connected) continue;
        result.connected = true;
        client.send(bytes, channel);
        // If this runs out of time, disconnected stays false and expect_reject reports it.
        QELMP::TestNet::pump_until(
            step, [&] { return client.disconnected; }, 5000);
        result.disconnected = client.disconnected;
        result.disconnect_data = client.disconnect_data;
        result.packets = client.packets;
    }
    return result;
}

// The reason must arrive twice, as ENet's disconnect data and in byte 7 of the single packet that
// precedes it.
void expect_reject(const Rejected& got, std::uint8_t reason, const std::string& message) {
    ASSERT_TRUE(got.connected);
    ASSERT_TRUE(got.disconnected);
    EXPECT_EQ(got.disconnect_data, reason);
    ASSERT_EQ(got.packets.size(), 1u);
    const QELMP::TestNet::ReceivedPacket& packet = got.packets[0];
    EXPECT_EQ(packet.channel, 1);
    // Has to be an ASSERT, since the checks below read up to byte 168.
    ASSERT_EQ(packet.bytes.size(), 169u);
    EXPECT_EQ(std::string(packet.bytes.begin(), packet.bytes.begin() + 4), "QLMP");
    EXPECT_EQ(packet.bytes[4], 42);
    EXPECT_EQ(packet.bytes[6], 37);
    EXPECT_EQ(packet.bytes[7], reason);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.bytes.data() + 8)), message);
    EXPECT_EQ(packet.bytes[168], 0);
}

TEST(ServerEndToEnd, RejectsVersionMismatchAndGameplayBeforeTheHello) {
    ServerFolder folder;
    folder.write_config();
    ServerSession server = folder.start({"--config", folder.config_path()});
    ASSERT_TRUE(server.wait_until_ready()) << server.output();

    // The third argument is the protocol version, one below the 42 the server speaks. The next
    // packet differs only in having the right version, so it passes that check and is refused for
    // the missing hello.
    const Rejected version = send_and_wait_for_reject(folder.gamePort, QELMP::TestNet::game_packet(3, 67, 41), 0);
    expect_reject(version, 1, "Client and server protocol versions do not match.");
    const Rejected early = send_and_wait_for_reject(folder.gamePort, QELMP::TestNet::game_packet(3, 67), 0);
    expect_reject(early, 2, "Client hello is required before gameplay packets.");

    // The server's own line for the second session closes what the test reads.
    EXPECT_NE(server.wait_for("DISCONNECT_PENDING provisional=2 ", std::chrono::seconds(60)), std::string::npos)
        << server.output();
    const ServerRun run = server.quit();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string& out = run.out;
    const std::size_t first = out.find("CONNECT_PENDING provisional=1 address=127.0.0.1 peer=");
    const std::size_t second = out.find("CONNECT_PENDING provisional=2 address=127.0.0.1 peer=");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    // Both sessions must end at stage=connected, so neither rejected client got any further.
    EXPECT_NE(out.find("DISCONNECT_PENDING provisional=1 address=127.0.0.1 stage=connected peer="), std::string::npos)
        << out;
    EXPECT_NE(out.find("DISCONNECT_PENDING provisional=2 address=127.0.0.1 stage=connected peer="), std::string::npos)
        << out;
}

}  // namespace
