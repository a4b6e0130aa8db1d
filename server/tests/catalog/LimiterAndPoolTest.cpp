#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "resources/BoundedWorkerPool.h"
#include "resources/RequestRateLimiter.h"

namespace {

using namespace QELMP::Server;

TEST(RequestRateLimiter, WindowsAreFixedAndOpenWithTheFirstRequestAfterTheLastRanOut) {
    RequestRateLimiter limiter(3, 8);
    const std::uint64_t t = 1000000;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("a", t + i));
    EXPECT_FALSE(limiter.allow("a", t + 10));
    EXPECT_FALSE(limiter.allow("a", t + 59999));  // refusals are not counted, nor do they move the window
    EXPECT_TRUE(limiter.allow("b", t + 59999));
    EXPECT_TRUE(limiter.allow("a", t + 60000));
    EXPECT_TRUE(limiter.allow("a", t + 100000));
    EXPECT_TRUE(limiter.allow("a", t + 119999));
    EXPECT_FALSE(limiter.allow("a", t + 119999));
}

TEST(RequestRateLimiter, AFullTableRefusesNewcomersUntilPruningFreesAPlace) {
    RequestRateLimiter limiter(100, 2);
    const std::uint64_t t = 1000000;
    EXPECT_TRUE(limiter.allow("a", t));  // first prune here
    EXPECT_TRUE(limiter.allow("b", t + 1));
    EXPECT_FALSE(limiter.allow("c", t + 2));
    EXPECT_TRUE(limiter.allow("b", t + 100000));  // prunes again; nothing idle yet
    // "a" has been idle for more than 120000 ms, but a prune is due only 30000 ms after the last.
    EXPECT_FALSE(limiter.allow("c", t + 120001));
    EXPECT_EQ(limiter.tracked_addresses(), 2u);
    EXPECT_TRUE(limiter.allow("c", t + 130000));  // the prune removes "a" only
    EXPECT_TRUE(limiter.allow("b", t + 130001));
    EXPECT_FALSE(limiter.allow("d", t + 130002));
}

TEST(BoundedWorkerPool, AFullQueueHoldsTheProducerUntilAWorkerIsFree) {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::atomic<int> done{0};
    const auto blocking = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return open; });
        ++done;
    };
    BoundedWorkerPool pool(1, 1);
    pool.enqueue(blocking);  // taken by the worker
    while (pool.queued() != 0) std::this_thread::yield();
    pool.enqueue(blocking);  // waits in the one place
    std::atomic<bool> thirdAccepted{false};
    std::thread producer([&] {
        pool.enqueue([&] { ++done; });
        thirdAccepted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(thirdAccepted.load());
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    released.notify_all();
    producer.join();
    EXPECT_TRUE(thirdAccepted.load());
    pool.shutdown();  // runs what is still queued before the workers end
    EXPECT_EQ(done.load(), 3);

    pool.enqueue([&] { ++done; });  // after shutdown: on the caller's thread, not lost
    EXPECT_EQ(done.load(), 4);
}

}  // namespace
