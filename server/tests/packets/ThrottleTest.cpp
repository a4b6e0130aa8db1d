// ENet's unreliable packet throttle on a real loopback pair: once ENet has seen the peer's round
// trip grow, a plain peer loses a share of every unreliable burst, while a peer whose throttle
// the game host holds open (what it does at every connect) gets the whole burst and keeps its
// full reliable window.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "protocol/packets/PacketSend.h"
#include "support/EnetLoopback.h"

namespace QELMP::PacketsTest {
namespace {

constexpr std::uint32_t kBurst = 96;

class ThrottleTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        host_ = TestNet::create_loopback_host(2, 2);
        ASSERT_NE(host_, nullptr);
        client_ = std::make_unique<TestNet::RawClient>(host_->address.port, 2);
        ASSERT_TRUE(TestNet::pump_until([&] { step(); }, [&] { return client_->connected && peer_ != nullptr; }));
    }
    void TearDown() override {
        client_.reset();
        if (host_ != nullptr) enet_host_destroy(host_);
    }
    void step() {
        ENetEvent event;
        while (enet_host_service(host_, &event, 1) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                peer_ = event.peer;
                if (GetParam()) Net::keep_throttle_open(peer_);
            }
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        }
        client_->service(1);
    }
    // What ENet does at each acknowledgement whose round trip is far above the last epoch's.
    void acknowledgements_come_late(int count) {
        peer_->lastRoundTripTime = 5;
        peer_->lastRoundTripTimeVariance = 1;
        for (int i = 0; i < count; ++i) enet_peer_throttle(peer_, 400);
    }

    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    std::unique_ptr<TestNet::RawClient> client_;
};

TEST_P(ThrottleTest, AnUnreliableBurstAfterLateAcknowledgementsArrivesWholeOnlyWithTheThrottleHeldOpen) {
    const bool held_open = GetParam();
    acknowledgements_come_late(12);
    for (std::uint32_t n = 0; n < kBurst; ++n) {
        std::uint8_t bytes[67] = {};
        std::memcpy(bytes, &n, sizeof n);
        Net::send_packet(peer_, Net::kChannelUnreliable, 0, bytes, sizeof bytes);
    }
    enet_host_flush(host_);
    // A reliable marker after the burst: once it is in, everything of the burst that left is in.
    const std::uint8_t marker[8] = {0xFF};
    Net::send_packet(peer_, Net::kChannelReliable, ENET_PACKET_FLAG_RELIABLE, marker, sizeof marker);
    ASSERT_TRUE(TestNet::pump_until([&] { step(); },
                                    [&] {
                                        for (const auto& p : client_->packets) {
                                            if (p.channel == Net::kChannelReliable) return true;
                                        }
                                        return false;
                                    }));
    const std::size_t unreliable = client_->packets.size() - 1;
    if (held_open) {
        EXPECT_EQ(peer_->packetThrottle, static_cast<enet_uint32>(ENET_PEER_PACKET_THROTTLE_SCALE));
        EXPECT_EQ(unreliable, kBurst);
    } else {
        // The fault the server avoids: fresh movement shed at random because of a slow round trip.
        EXPECT_LT(peer_->packetThrottle, static_cast<enet_uint32>(ENET_PEER_PACKET_THROTTLE_SCALE));
        EXPECT_LT(unreliable, kBurst);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, ThrottleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HeldOpen" : "EnetDefault"; });

}  // namespace
}  // namespace QELMP::PacketsTest
