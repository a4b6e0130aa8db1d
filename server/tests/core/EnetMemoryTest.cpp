// ENet's memory in the server: per-thread free lists of small blocks, reused by size class,
// bounded, and the game traffic of a real loopback pair running through them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <enet/enet.h>

#include "core/foundation/EnetMemory.h"

namespace QELMP::Server {
namespace {

// malloc promises memory fit for any standard type, and pooled blocks have to keep that promise.
bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t) == 0; }

TEST(EnetMemory, BlocksAreReusedWithinTheirSizeClassAndLargeOnesAreNotKept) {
    std::thread([] {  // a fresh thread: its cache starts empty
        void* a = enet_pooled_malloc(96);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(aligned(a));
        std::memset(a, 0xAB, 96);
        enet_pooled_free(a);
        EXPECT_GT(enet_pool_cached_bytes(), 0u);
        // 90 bytes fall into the class of the freed 96-byte block, so the same address comes back.
        EXPECT_EQ(enet_pooled_malloc(90), a) << "same class, last freed first";
        void* other_class = enet_pooled_malloc(300);
        EXPECT_NE(other_class, a);
        enet_pooled_free(other_class);
        void* small = enet_pooled_malloc(40);
        EXPECT_NE(small, other_class) << "a freed 300-byte block is not handed out for 40 bytes";
        // The freed block was passed over for 40 bytes and is still waiting in its own class.
        EXPECT_EQ(enet_pooled_malloc(300), other_class);
        for (void* block : {a, small, other_class}) enet_pooled_free(block);
    })
        .join();
}

TEST(EnetMemory, ALargeBlockGoesStraightBackAndTheCacheStaysWithinItsBound) {
    std::thread([] {
        void* large = enet_pooled_malloc(kEnetPooledBlockLimit + 1);
        ASSERT_NE(large, nullptr);
        EXPECT_TRUE(aligned(large));
        enet_pooled_free(large);
        // The thread is new, so zero means that the block just over the limit was not kept at all.
        EXPECT_EQ(enet_pool_cached_bytes(), 0u);

        // A hundred blocks more than fit within the bound, so the last frees have to go past the
        // cache.
        const std::size_t count = kEnetPoolBytesPerThread / kEnetPooledBlockLimit + 100;
        std::vector<void*> blocks;
        // All blocks are taken before the first is freed; freeing each at once would reuse a
        // single block and never fill the cache.
        for (std::size_t i = 0; i < count; ++i) blocks.push_back(enet_pooled_malloc(kEnetPooledBlockLimit));
        for (void* block : blocks) enet_pooled_free(block);
        EXPECT_LE(enet_pool_cached_bytes(), kEnetPoolBytesPerThread);
        // The cache stops less than or exactly one block short of its bound, so it is really used
        // up to there.
        EXPECT_GE(enet_pool_cached_bytes(), kEnetPoolBytesPerThread - kEnetPooledBlockLimit);
        enet_pooled_free(nullptr);  // ignored, as free(nullptr)
    }).join();
}

// Idle and busy blocks lie in different size classes, so the give-back can be seen to judge each
// class by its own use. The cache holds 1000 * 64 + 100 * 320 = 96000 bytes at the start and
// should shrink to the 32000 busy ones.
TEST(EnetMemory, BlocksIdleForAWholeIntervalGoBackAShareAtATimeAndBlocksInUseStay) {
    std::thread([] {
        constexpr std::size_t kIdleCount = 1000, kBusyCount = 100;
        constexpr std::size_t kIdleSize = 64, kBusySize = 320;  // each the top of its size class
        std::vector<void*> idle(kIdleCount), busy(kBusyCount);
        for (void*& block : idle) block = enet_pooled_malloc(kIdleSize);
        for (void*& block : busy) block = enet_pooled_malloc(kBusySize);
        for (void* block : idle) enet_pooled_free(block);
        for (void* block : busy) enet_pooled_free(block);
        const std::size_t busyBytes = kBusyCount * kBusySize;
        ASSERT_EQ(enet_pool_cached_bytes(), kIdleCount * kIdleSize + busyBytes);
        EXPECT_EQ(enet_pool_give_back_idle(), 0u) << "every block was taken in the interval just ended";

        // Each interval the busy blocks are all taken and freed again; the idle ones are not touched.
        const auto use_the_busy_blocks = [&] {
            for (void*& block : busy) block = enet_pooled_malloc(kBusySize);
            for (void* block : busy) enet_pooled_free(block);
        };
        use_the_busy_blocks();
        // The first interval in which the 64000 idle bytes were left alone: one share of them goes
        // back, and the busy blocks add nothing to it.
        EXPECT_EQ(enet_pool_give_back_idle(), kIdleCount * kIdleSize / kEnetPoolIdleShareDivisor);
        std::size_t previous = enet_pool_cached_bytes();
        // The limit of 40 rounds ends the test with a failure if the cache stops shrinking,
        // instead of looping forever.
        for (int interval = 0; interval < 40 && enet_pool_cached_bytes() > busyBytes; ++interval) {
            use_the_busy_blocks();
            EXPECT_GT(enet_pool_give_back_idle(), 0u);
            EXPECT_LT(enet_pool_cached_bytes(), previous);
            previous = enet_pool_cached_bytes();
        }
        EXPECT_EQ(enet_pool_cached_bytes(), busyBytes) << "the last idle block goes too; the busy ones all stay";

        // What is left still serves, and a new burst fills the lists again.
        const std::vector<void*> before = busy;
        for (void*& block : busy) block = enet_pooled_malloc(kBusySize);
        EXPECT_EQ(std::vector<void*>(before.rbegin(), before.rend()), busy) << "the kept blocks, last freed first";
        for (void* block : busy) enet_pooled_free(block);
        for (void*& block : idle) block = enet_pooled_malloc(kIdleSize);
        for (void* block : idle) enet_pooled_free(block);
        EXPECT_EQ(enet_pool_cached_bytes(), kIdleCount * kIdleSize + busyBytes);
        EXPECT_EQ(enet_pool_give_back_idle(), 0u) << "the new burst's blocks were in use in this interval";
    }).join();
}

TEST(EnetMemory, ABlockFreedOnAnotherThreadIsKeptThere) {
    // Taken on the test's thread and freed on another: the block joins the list of the thread that
    // frees it, not of the one that took it.
    void* block = enet_pooled_malloc(64);
    std::thread([block] {
        const std::size_t before = enet_pool_cached_bytes();
        enet_pooled_free(block);
        EXPECT_GT(enet_pool_cached_bytes(), before);
        EXPECT_EQ(enet_pooled_malloc(64), block);
        enet_pooled_free(block);
    }).join();
}

TEST(EnetMemory, ALoopbackPairExchangesPacketsThroughThePool) {
    // Has to come before any other ENet call, since ENet takes its memory functions at
    // initialization.
    ASSERT_EQ(initialize_enet_with_pooled_memory(), 0);
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    // Port 0 lets the system pick a free port; the client needs the real one, read back from the
    // host below.
    address.port = 0;
    ENetHost* server = enet_host_create(&address, 4, 2, 0, 0);
    ASSERT_NE(server, nullptr);
    address.port = server->address.port;
    ENetHost* client = enet_host_create(nullptr, 1, 2, 0, 0);
    ASSERT_NE(client, nullptr);
    ENetPeer* to_server = enet_host_connect(client, &address, 2, 0);
    ASSERT_NE(to_server, nullptr);

    ENetPeer* to_client = nullptr;
    constexpr int kPackets = 2000;
    int received = 0;
    bool intact = true;
    ENetEvent event;
    // Ends once 2000 packets have arrived; the round limit stops it if the connection never comes
    // up or packets stay away.
    for (int round = 0; round < 2000 && received < kPackets; ++round) {
        while (enet_host_service(server, &event, 1) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) to_client = event.peer;
        }
        // Nothing can be sent before the connect event has given the server its peer. After that,
        // every tenth round sends 200 packets, so ten full batches make up the 2000.
        if (to_client != nullptr && round % 10 == 0) {
            for (int i = 0; i < 200; ++i) {
                std::uint32_t value = static_cast<std::uint32_t>(round * 1000 + i);
                ENetPacket* packet = enet_packet_create(&value, sizeof value, ENET_PACKET_FLAG_RELIABLE);
                // A successful send hands the packet to ENet; after a failed one it still belongs
                // to the caller and must be destroyed here.
                if (enet_peer_send(to_client, 1, packet) != 0) enet_packet_destroy(packet);
            }
            enet_host_flush(server);
        }
        while (enet_host_service(client, &event, 1) > 0) {
            // Only receive events carry a packet; the client's own connect event is passed over.
            if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
            intact = intact && event.packet->dataLength == sizeof(std::uint32_t);
            ++received;
            // A received packet belongs to the receiver, and destroying it gives its memory back.
            enet_packet_destroy(event.packet);
        }
    }
    // May exceed 2000, because the inner loop takes in whatever has arrived before the count is
    // looked at again.
    EXPECT_GE(received, kPackets);
    EXPECT_TRUE(intact);
    // Where ENet does not run on the pool, the exchange is still checked, but not the cache.
    if (enet_memory_pooled()) {
        EXPECT_GT(enet_pool_cached_bytes(), 0u) << "ENet's blocks came back to this thread's lists";
    }
    enet_host_destroy(client);
    enet_host_destroy(server);
    enet_deinitialize();
}

}  // namespace
}  // namespace QELMP::Server
