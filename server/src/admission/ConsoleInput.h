#pragma once
// The administration console: a detached thread that queues every non-empty line of standard
// input with the source "console".
#include <atomic>
#include <memory>

#include "admission/AdminCommandQueue.h"

namespace QELMP::Server {

class ConsoleInput {
public:
    struct State {
        std::atomic<bool> running{true};
    };

    // The reader shares ownership of the queue, so a line read after shutdown has begun can never
    // reach a queue that no longer exists.
    explicit ConsoleInput(std::shared_ptr<AdminCommandQueue> queue);
    ~ConsoleInput();  // stops queueing; does not wait for a reader blocked in a read
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // Starts the detached reader; throws std::system_error when the thread cannot be created.
    void start();

private:
    static void read_loop(std::shared_ptr<State> state, std::shared_ptr<AdminCommandQueue> queue);

    std::shared_ptr<AdminCommandQueue> queue_;
    std::shared_ptr<State> state_;
};

}  // namespace QELMP::Server
