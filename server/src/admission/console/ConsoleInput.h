#pragma once
// The administration console: a detached thread that queues every non-empty line of standard
// input with the source "console".
#include <atomic>
#include <memory>

#include "admission/commands/AdminCommandQueue.h"

namespace QELMP::Server {

class ConsoleInput {
public:
    struct State {
        std::atomic<bool> running{true};
    };

    // The reader shares ownership of the queue and of the state: it may still be blocked in a
    // read when shutdown has destroyed everything else, and the line it then reads must find a
    // live queue (it is not queued, but it must not touch freed memory). `fd` is the descriptor
    // read, standard input unless a test hands in a pipe.
    explicit ConsoleInput(std::shared_ptr<AdminCommandQueue> queue, int fd = 0);
    // Stops queueing; does not wait for a reader blocked in a read.
    ~ConsoleInput();
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // Starts the detached reader; throws std::system_error ("thread constructor failed") when the
    // thread cannot be created.
    void start();

private:
    static void read_loop(std::shared_ptr<State> state, std::shared_ptr<AdminCommandQueue> queue, int fd);

    std::shared_ptr<AdminCommandQueue> queue_;
    std::shared_ptr<State> state_;
    int fd_;
};

}  // namespace QELMP::Server
