// The server binary gives the device proof as long as `security.handshakeTimeoutMs` when that is
// longer than 10 s: a client on a slow link that answers its challenge after 11 s is admitted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "admission/RunningServer.h"

namespace QELMP::Test {
namespace {

using namespace std::chrono_literals;

TEST(ProofDeadlineProcess, AProofElevenSecondsAfterTheChallengeIsAdmittedUnderALongerHandshakeTimeout) {
    ::QELMP::Test::RunningServer server({}, "[security]\nhandshakeTimeoutMs = 30000\n");
    ASSERT_TRUE(server.ready) << server.child->output();
    TestClient client(server.folder.gamePort, "Patient");
    ASSERT_TRUE(client.connect());
    client.send(build_hello(client.hello_fields()));
    const ReceivedPacket* packet = client.wait_for_type(kTypeDeviceChallenge, 5000);
    ASSERT_NE(packet, nullptr) << server.child->output();
    const ChallengeInfo challenge = *parse_challenge(*packet);

    // The answer is held past the old fixed 10 s (and well inside the 30 s of the setting).
    client.wait_until([] { return false; }, 11000);
    ASSERT_EQ(client.count_type(kTypeReject), 0u) << client.first_reject()->message;
    client.send(build_proof(client.proof_fields(challenge)));
    ASSERT_NE(client.wait_for_type(kTypeJoinAccepted, 5000), nullptr) << server.child->output();
    EXPECT_FALSE(client.first_reject().has_value());
    EXPECT_TRUE(server.child->wait_for_output("AUTH player=", 5s));
    EXPECT_EQ(server.quit(), 0) << server.child->output();
}

}  // namespace
}  // namespace QELMP::Test
