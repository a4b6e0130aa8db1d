// Admission in the real server process: real ENet test clients run the whole handshake against
// the built binary, which has a current global ban snapshot seeded in its cache file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "AdmissionTestSupport.h"
#include "ServerChild.h"
#include "servercore/ServerTestFiles.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;
using TestSupport::ServerFolder;

// A server folder with a known listing key, so that its global ban snapshot can be signed.
class RunningServer {
public:
    explicit RunningServer(const std::string& extra_config = "") {
        std::ofstream(folder.dir() / "server-listing.key") << kAdmissionListingKey << "\n";
        seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(), kAdmissionListingKey);
        folder.write_config(extra_config);
        child = std::make_unique<ServerChild>(QELMP_SERVER_BINARY,
                                              std::vector<std::string>{"--config", folder.config_path()},
                                              folder.dir().string());
        ready = child->wait_for_output("Administration console ready.", 15s);
    }
    ~RunningServer() {
        if (child) child->wait(1ms);
    }

    std::unique_ptr<TestClient> join(const std::string& name) {
        auto client = std::make_unique<TestClient>(folder.gamePort, name);
        client->run_handshake({}, {}, 5000);
        client->wait_until([&] { return client->count_type(64) > 0; }, 3000);
        return client;
    }

    // Ends the run through the console; the exit code.
    int quit() {
        child->console("quit");
        return child->wait(15s);
    }

    std::string output() const { return child->output(); }

    ServerFolder folder;
    std::unique_ptr<ServerChild> child;
    bool ready = false;
};

TEST(AdmissionProcess, NewPlayerReceivesItsStartPacketsInOrderAndOthersLearnItsName) {
    RunningServer server;
    ASSERT_TRUE(server.ready) << server.output();

    auto alice = server.join("Alice");
    ASSERT_FALSE(alice->first_reject()) << alice->first_reject()->message << server.output();
    const std::vector<ReceivedPacket> first = admission_packets(*alice);
    std::vector<PacketRow> expected = admission_sequence(1);  // its own voice state
    for (const PacketRow& row : admission_tail(1)) expected.push_back(row);
    EXPECT_EQ(rows_of(first), expected);
    ASSERT_EQ(first.size(), expected.size());

    const std::uint32_t alice_id = field<std::uint32_t>(first[0], 7);
    EXPECT_NE(alice_id, 0u);
    EXPECT_EQ(field<std::uint32_t>(first[0], 11), 500u);     // maximum players
    EXPECT_NE(field<std::uint64_t>(first[0], 23), 0u);       // custom item handshake sequence
    EXPECT_EQ(field<float>(first[6], 31), 100.0f);           // health in the life state
    EXPECT_EQ(field<std::uint32_t>(first[8], 7), alice_id);  // voice ticket
    const ReceivedPacket& own_name = first[10];
    EXPECT_EQ(field<std::uint32_t>(own_name, 7), alice_id);
    EXPECT_EQ(text_field(own_name, 11, 17), "Alice");
    const ReceivedPacket& catalog = first[11];
    EXPECT_EQ(field<std::uint32_t>(catalog, 7), 1u);
    EXPECT_EQ(field<std::uint16_t>(catalog, 11), server.folder.httpPort);
    EXPECT_EQ(text_field(catalog, 23, 65).size(), 64u);  // the catalog revision
    EXPECT_NE(field<std::uint64_t>(catalog, 15), 0u);    // document size

    auto bob = server.join("Bob");
    ASSERT_FALSE(bob->first_reject()) << bob->first_reject()->message << server.output();
    const std::vector<ReceivedPacket> second = admission_packets(*bob);
    expected = admission_sequence(2);  // both players' voice states
    for (const PacketRow& row : admission_tail(2)) expected.push_back(row);
    EXPECT_EQ(rows_of(second), expected);
    ASSERT_EQ(second.size(), expected.size());
    // The newcomer learns the first player's name, and its own, in session order.
    EXPECT_EQ(field<std::uint32_t>(second[11], 7), alice_id);
    EXPECT_EQ(text_field(second[11], 11, 17), "Alice");
    const std::uint32_t bob_id = field<std::uint32_t>(second[0], 7);
    EXPECT_EQ(field<std::uint32_t>(second[12], 7), bob_id);

    // The first player learns the newcomer's name once, and its voice state.
    ASSERT_TRUE(alice->wait_until([&] { return find_for_player(*alice, 32, bob_id) != nullptr; }));
    const ReceivedPacket* bob_name = find_for_player(*alice, 32, bob_id);
    EXPECT_EQ(text_field(*bob_name, 11, 17), "Bob");
    EXPECT_NE(find_for_player(*alice, 56, bob_id), nullptr);

    EXPECT_EQ(server.quit(), 0) << server.output();
    const std::string out = server.output();
    EXPECT_NE(out.find("AUTH player=" + std::to_string(alice_id) + " name=Alice serial=" + alice->device().serial() +
                       " address=127.0.0.1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("AUTH player=" + std::to_string(bob_id) + " name=Bob serial="), std::string::npos) << out;
}

TEST(AdmissionProcess, ClientDisconnectEndsTheSessionWithItsLine) {
    RunningServer server;
    ASSERT_TRUE(server.ready) << server.output();
    auto alice = server.join("Alice");
    auto bob = server.join("Bob");
    ASSERT_EQ(bob->count_type(kTypeJoinAccepted), 1u) << server.output();
    const std::uint32_t bob_id = field<std::uint32_t>(admission_packets(*bob)[0], 7);

    bob->disconnect();
    const std::string line = "DISCONNECT player=" + std::to_string(bob_id) + " peer=";
    ASSERT_TRUE(server.child->wait_for_output(line, 5s)) << server.output();
    const std::string out = server.output();
    const std::string rest = out.substr(out.find(line));
    EXPECT_NE(rest.find(" event=disconnect data=0\n"), std::string::npos) << rest;

    // Nobody had Bob streamed in, so nobody is told it left their view; the name can be taken again.
    alice->service(50);
    EXPECT_EQ(alice->count_type(5), 0u);
    auto again = server.join("Bob");
    EXPECT_EQ(again->count_type(kTypeJoinAccepted), 1u) << server.output();
    EXPECT_EQ(server.quit(), 0) << server.output();
}

TEST(AdmissionProcess, ConsoleKickRejectsThePlayerAndEndsItsSession) {
    RunningServer server;
    ASSERT_TRUE(server.ready) << server.output();
    auto alice = server.join("Alice");
    auto bob = server.join("Bob");
    const std::uint32_t alice_id = field<std::uint32_t>(admission_packets(*alice)[0], 7);

    server.child->console("kick alice spamming the chat");
    ASSERT_TRUE(alice->wait_for_disconnect(5000)) << server.output();
    ASSERT_TRUE(alice->first_reject().has_value());
    EXPECT_EQ(alice->first_reject()->reason, 4);
    EXPECT_EQ(alice->first_reject()->message, "spamming the chat");
    EXPECT_EQ(alice->disconnect_data, 4u);
    ASSERT_TRUE(server.child->wait_for_output("DISCONNECT player=" + std::to_string(alice_id) + " peer=", 5s))
        << server.output();
    EXPECT_NE(server.output().find("[admin:console] Kicked Alice.\n"), std::string::npos) << server.output();

    // A second kick finds no joined player of that name.
    server.child->console("kick alice");
    ASSERT_TRUE(server.child->wait_for_output("[admin:console] Player was not found.", 5s)) << server.output();
    bob->service(20);
    EXPECT_FALSE(bob->first_reject().has_value());
    EXPECT_EQ(server.quit(), 0) << server.output();
}

// Every refusal on the way in is logged with who was refused and why, where before only the
// session's disconnection ("DISCONNECT_PENDING ... stage=hello") showed.
TEST(AdmissionProcess, AFullServersRefusalIsLoggedWithItsReason) {
    RunningServer server("[server]\nmaxPlayers = 1\n");
    ASSERT_TRUE(server.ready) << server.output();
    auto alice = server.join("Alice");
    ASSERT_FALSE(alice->first_reject()) << server.output();
    auto bob = server.join("Bob");
    ASSERT_TRUE(bob->first_reject().has_value()) << server.output();
    EXPECT_EQ(bob->first_reject()->reason, 5);
    const std::string line =
        "ADMISSION_REFUSED address=127.0.0.1 name=Bob reason=5 (server full) message=\"The server is full.\"\n";
    ASSERT_TRUE(server.child->wait_for_output(line, 5s)) << server.output();
    EXPECT_EQ(server.quit(), 0) << server.output();
}

}  // namespace
}  // namespace QELMP::Test
