/*
 * Carries commands from the sending threads to the thread that runs them, through a deque guarded
 * by one mutex. Both forms of push and submit end in append, which stores the command and then
 * wakes the main loop. The submit forms also attach a promise and hand its future back to the
 * sender, while take removes a batch from the front.
 */
#include "admission/commands/AdminCommandQueue.h"

#include <algorithm>

#include "core/foundation/MainLoopWake.h"

namespace QELMP::Server {

void AdminCommandQueue::append(AdminCommand command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(std::move(command));
    }
    // Called once the lock's scope has ended, so the woken loop finds the command queued and need
    // not wait for this thread's lock.
    wake_main_loop();
}

void AdminCommandQueue::push(std::string source, std::string line) {
    AdminCommand command;
    command.source = std::move(source);
    command.line = std::move(line);
    append(std::move(command));
}

std::future<AdminCommandResult> AdminCommandQueue::submit(std::string source, std::string line) {
    AdminCommand command;
    command.source = std::move(source);
    command.line = std::move(line);
    command.promise = std::make_shared<std::promise<AdminCommandResult>>();
    // Taken before append, which moves the command and its promise away.
    std::future<AdminCommandResult> future = command.promise->get_future();
    append(std::move(command));
    return future;
}

std::future<AdminCommandResult> AdminCommandQueue::submit(AdminCommand command) {
    command.promise = std::make_shared<std::promise<AdminCommandResult>>();
    std::future<AdminCommandResult> future = command.promise->get_future();
    append(std::move(command));
    return future;
}

void AdminCommandQueue::push(AdminCommand command) { append(std::move(command)); }

std::vector<AdminCommand> AdminCommandQueue::take(std::size_t maximum) {
    std::vector<AdminCommand> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t count = std::min(maximum, commands_.size());
    taken.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        taken.push_back(std::move(commands_.front()));
        commands_.pop_front();
    }
    return taken;
}

}  // namespace QELMP::Server
