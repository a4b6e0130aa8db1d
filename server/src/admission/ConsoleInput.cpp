/*
 * Reads standard input line by line on a detached thread that holds its own shares of the flag and
 * the queue.
 */
#include "admission/ConsoleInput.h"

#include <iostream>
#include <string>
#include <thread>

namespace QELMP::Server {

ConsoleInput::ConsoleInput(std::shared_ptr<AdminCommandQueue> queue)
    : queue_(std::move(queue)), state_(std::make_shared<State>()) {}

ConsoleInput::~ConsoleInput() { state_->running.store(false); }

void ConsoleInput::start() {
    std::thread reader(&ConsoleInput::read_loop, state_, queue_);
    reader.detach();
}

void ConsoleInput::read_loop(std::shared_ptr<State> state, std::shared_ptr<AdminCommandQueue> queue) {
    std::string line;
    while (state->running.load()) {
        if (!std::getline(std::cin, line)) return;
        // The flag is read again because the destructor may have cleared it while getline was
        // blocked.
        if (state->running.load() && !line.empty()) queue->push("console", line);
        line.clear();
    }
}

}  // namespace QELMP::Server
