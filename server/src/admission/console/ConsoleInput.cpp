#include "admission/console/ConsoleInput.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

namespace QELMP::Server {

namespace {

constexpr std::size_t kReadChunkBytes = 4096;

// Queues one line unless the console was closed meanwhile. Blank lines are skipped.
void offer_line(const ConsoleInput::State& state, AdminCommandQueue& queue, std::string& line) {
    if (state.running.load() && !line.empty()) queue.push("console", std::move(line));
    line.clear();
}

}  // namespace

ConsoleInput::ConsoleInput(std::shared_ptr<AdminCommandQueue> queue, int fd)
    : queue_(std::move(queue)), state_(std::make_shared<State>()), fd_(fd) {}

ConsoleInput::~ConsoleInput() { state_->running.store(false); }

void ConsoleInput::start() {
    try {
        std::thread reader(&ConsoleInput::read_loop, state_, queue_, fd_);
        reader.detach();
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
}

// Reads the descriptor itself rather than through a stdio stream: a thread blocked inside a
// stream read holds the stream's lock, which the process exit may want.
void ConsoleInput::read_loop(std::shared_ptr<State> state, std::shared_ptr<AdminCommandQueue> queue, int fd) {
    std::string line;
    char buffer[kReadChunkBytes];
    while (state->running.load()) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;  // end of input or a read error: the console just goes quiet
        for (ssize_t i = 0; i < count; ++i) {
            if (buffer[i] == '\n') {
                offer_line(*state, *queue, line);
            } else {
                line.push_back(buffer[i]);
            }
        }
    }
    // A last line without its line feed still counts, as a line-oriented reader would take it.
    offer_line(*state, *queue, line);
}

}  // namespace QELMP::Server
