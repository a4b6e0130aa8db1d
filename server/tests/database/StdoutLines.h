#pragma once
// Standard output of the test process, line by line with the time each line arrived, while
// still echoed to the terminal. For asserting on the service's log lines and their spacing.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace QELMP::Server::Testing {

class StdoutLines {
public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        std::string text;
        Clock::time_point at;
    };

    StdoutLines() {
        std::fflush(stdout);
        int fds[2];
        if (pipe(fds) != 0) return;
        read_end_ = fds[0];
        saved_ = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        reader_ = std::thread([this] { read_all(); });
    }
    ~StdoutLines() {
        std::fflush(stdout);
        if (saved_ >= 0) dup2(saved_, STDOUT_FILENO);  // closes the last write end: the reader sees its end
        if (reader_.joinable()) reader_.join();
        if (saved_ >= 0) close(saved_);
        if (read_end_ >= 0) close(read_end_);
    }
    StdoutLines(const StdoutLines&) = delete;
    StdoutLines& operator=(const StdoutLines&) = delete;

    // The lines that contain `part`, oldest first.
    std::vector<Line> matching(const std::string& part) {
        std::lock_guard lock(mutex_);
        return matching_locked(part);
    }

    // Waits until `count` lines contain `part`; they are returned, or fewer when time ran out.
    std::vector<Line> wait_for(const std::string& part, std::size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(mutex_);
        for (;;) {
            std::vector<Line> found = matching_locked(part);
            if (found.size() >= count || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                return matching_locked(part);
            }
        }
    }

private:
    std::vector<Line> matching_locked(const std::string& part) const {
        std::vector<Line> found;
        for (const Line& line : lines_) {
            if (line.text.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    void read_all() {
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(read_end_, buffer, sizeof buffer);
            if (n <= 0) break;
            [[maybe_unused]] const ssize_t echoed = write(saved_, buffer, static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            partial.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
                lines_.push_back(Line{partial.substr(0, end), Clock::now()});
                partial.erase(0, end + 1);
            }
            changed_.notify_all();
        }
    }

    int read_end_ = -1;
    int saved_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
};

}  // namespace QELMP::Server::Testing
