/*
 * Commands enter a queue either by push, which returns nothing here, or by submit, which returns a
 * future for the result. The consumer takes them in batches of limited size and answers through
 * the promise that a submitted command carries. The tests play the consumer themselves, so no
 * command is run: they check order, batch sizes, the way back for a result and the end of a queue
 * that still holds a command.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "admission/commands/AdminCommandQueue.h"

namespace QELMP::Server {
namespace {

TEST(AdminCommandQueue, TakesInArrivalOrderUpToTheMaximum) {
    AdminCommandQueue queue;
    EXPECT_TRUE(queue.take(64).empty());
    for (int i = 0; i < 130; ++i) queue.push("console", "line " + std::to_string(i));

    std::vector<std::string> seen;
    std::vector<std::size_t> passSizes;
    // An empty batch ends the loop, so take has to return at once on an empty queue. With 130
    // commands and 64 a pass the batches are 64, 64 and 2.
    for (auto batch = queue.take(64); !batch.empty(); batch = queue.take(64)) {
        passSizes.push_back(batch.size());
        for (AdminCommand& command : batch) {
            EXPECT_EQ(command.source, "console");
            EXPECT_FALSE(command.promise);
            seen.push_back(std::move(command.line));
        }
    }
    EXPECT_EQ(passSizes, (std::vector<std::size_t>{64, 64, 2}));
    ASSERT_EQ(seen.size(), 130u);
    for (int i = 0; i < 130; ++i) EXPECT_EQ(seen[i], "line " + std::to_string(i));
}

TEST(AdminCommandQueue, SubmitHandsTheResultBackThroughItsFuture) {
    AdminCommandQueue queue;
    std::future<AdminCommandResult> future = queue.submit("rcon:127.0.0.1", "status");
    auto taken = queue.take(64);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].source, "rcon:127.0.0.1");
    EXPECT_EQ(taken[0].line, "status");
    ASSERT_TRUE(taken[0].promise);
    taken[0].promise->set_value(AdminCommandResult{.ok = true, .output = "done", .missingRight = {}});
    const AdminCommandResult result = future.get();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.output, "done");
}

// Commands still queued when the loop ends are never run: their waiting senders see a broken
// promise instead of blocking for ever.
TEST(AdminCommandQueue, DroppedCommandsBreakTheirPromises) {
    std::future<AdminCommandResult> future;
    {
        AdminCommandQueue queue;
        // The future is declared outside the block and so outlives the queue, whose destruction
        // drops the command with its promise before get is called.
        future = queue.submit("rcon:127.0.0.1", "quit");
    }
    EXPECT_THROW(future.get(), std::future_error);
}

TEST(AdminCommandQueue, ConcurrentProducersKeepTheirOwnOrder) {
    AdminCommandQueue queue;
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Producers 0 and 2 push while 1 and 3 submit, so both ways in are used at once.
                // Discarding the future doesn't block, as it belongs to a promise and not to
                // std::async.
                if (p % 2 == 0) {
                    queue.push(std::to_string(p), std::to_string(i));
                } else {
                    (void)queue.submit(std::to_string(p), std::to_string(i));
                }
            }
        });
    }
    std::vector<int> next(kProducers, 0);
    int total = 0;
    // Taking starts while producers may still be adding, so an empty batch is normal here and only
    // the count of 2000 ends the loop.
    while (total < kProducers * kPerProducer) {
        for (AdminCommand& command : queue.take(64)) {
            const int p = std::stoi(command.source);
            EXPECT_EQ(std::stoi(command.line), next[p]);
            // Going on from the line just seen keeps one misplaced command from failing all the
            // later checks of that producer.
            next[p] = std::stoi(command.line) + 1;
            ++total;
        }
    }
    for (std::thread& t : producers) t.join();
    EXPECT_TRUE(queue.take(64).empty());
}

}  // namespace
}  // namespace QELMP::Server
