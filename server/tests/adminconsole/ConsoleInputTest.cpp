#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admission/console/ConsoleInput.h"

namespace QELMP::Server {
namespace {

using namespace std::chrono_literals;

// A pipe standing in for standard input.
class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
    ~Pipe() {
        close_write();
        ::close(fds_[0]);
    }
    int read_end() const { return fds_[0]; }
    void write(const std::string& text) {
        ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

template <typename Predicate>
bool eventually(Predicate done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Collects what the reader queued until `count` lines arrived or time ran out.
std::vector<AdminCommand> collect(AdminCommandQueue& queue, std::size_t count) {
    std::vector<AdminCommand> lines;
    eventually([&] {
        for (AdminCommand& c : queue.take(64)) lines.push_back(std::move(c));
        return lines.size() >= count;
    });
    return lines;
}

TEST(ConsoleInput, QueuesEveryNonEmptyLineAsTypedAndEndsQuietlyAtEndOfInput) {
    Pipe input;
    auto queue = std::make_shared<AdminCommandQueue>();
    std::weak_ptr<AdminCommandQueue> watch = queue;
    ConsoleInput console(queue, input.read_end());
    console.start();

    input.write("help\n\n   \nstatus\r\nst");
    input.write("atus me\nlast without line feed");
    input.close_write();

    std::vector<AdminCommand> lines = collect(*queue, 5);
    ASSERT_EQ(lines.size(), 5u);
    const std::vector<std::string> expected{"help", "   ", "status\r", "status me", "last without line feed"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].line, expected[i]);
        EXPECT_EQ(lines[i].source, "console");
        EXPECT_FALSE(lines[i].promise);
    }
    // The reader ended on its own and let go of the queue: only the test and the console hold it.
    EXPECT_TRUE(eventually([&] { return watch.use_count() == 2; }));
}

// Shutdown destroys the console (and the entry point's queue) while the reader is blocked in a
// read; the line that then arrives must neither be queued nor reach freed memory.
TEST(ConsoleInput, LineReadAfterDestructionIsNotQueuedAndTouchesNoFreedQueue) {
    Pipe input;
    auto queue = std::make_shared<AdminCommandQueue>();
    std::weak_ptr<AdminCommandQueue> watch = queue;
    auto console = std::make_unique<ConsoleInput>(queue, input.read_end());
    console->start();
    input.write("first\n");
    ASSERT_EQ(collect(*queue, 1).size(), 1u);

    console.reset();
    AdminCommandQueue* raw = queue.get();
    std::shared_ptr<AdminCommandQueue> keptForCheck = std::move(queue);
    input.write("quit\n");
    // The reader wakes, drops the line, sees that the console is closed and ends.
    EXPECT_TRUE(eventually([&] { return watch.use_count() == 1; }));
    EXPECT_TRUE(raw->take(64).empty());

    // With the last owner gone as well, a late line has no queue to reach at all.
    keptForCheck.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(ConsoleInput, StartsNothingUntilAsked) {
    Pipe input;
    auto queue = std::make_shared<AdminCommandQueue>();
    {
        ConsoleInput console(queue, input.read_end());
        input.write("help\n");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(queue->take(64).empty());
    EXPECT_EQ(queue.use_count(), 1);
}

}  // namespace
}  // namespace QELMP::Server
