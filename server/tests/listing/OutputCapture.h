/*
 * Swaps file descriptors 1 and 2 themselves, so text from other threads is caught whether it was
 * written through stdio or C++ streams. The wait methods poll by rereading the files until enough
 * line feeds have arrived, and restore() puts the saved descriptors back. Output from the test
 * framework is caught too, so an assertion that fails during a capture adds its text to the files.
 * The directory must already exist and must stay until the last read.
 */
#pragma once
// Redirects the process's standard output and error into files for the scope, so a test can
// wait for a line that a service thread prints.
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace QELMP::Test {

class OutputCapture {
public:
    explicit OutputCapture(const std::string& directory)
        : outPath_(directory + "/stdout.txt"), errPath_(directory + "/stderr.txt") {
        // Sends text buffered earlier to its original destination; otherwise it would turn up in
        // the capture.
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = redirect(1, outPath_);
        savedErr_ = redirect(2, errPath_);
    }
    ~OutputCapture() { restore(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string out() const { return read(outPath_); }
    std::string err() const { return read(errPath_); }

    // Waits until standard error (or output) holds `count` line feeds.
    bool wait_for_err_lines(std::size_t count, std::chrono::milliseconds timeout) const {
        return wait([&] { return lines(err()) >= count; }, timeout);
    }
    bool wait_for_out_lines(std::size_t count, std::chrono::milliseconds timeout) const {
        return wait([&] { return lines(out()) >= count; }, timeout);
    }
    bool wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) const {
        return wait([&] { return lines(out()) + lines(err()) >= count; }, timeout);
    }

    void restore() {
        // A negative value marks the capture as ended, so the destructor does nothing after an
        // explicit call.
        if (savedOut_ < 0) return;
        // Has to run before the descriptors change back, or buffered text would miss the files.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut_, 1);
        ::dup2(savedErr_, 2);
        ::close(savedOut_);
        ::close(savedErr_);
        savedOut_ = savedErr_ = -1;
    }

private:
    static int redirect(int fd, const std::string& path) {
        const int saved = ::dup(fd);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved < 0 || file < 0) throw std::runtime_error("output capture failed");
        ::dup2(file, fd);
        ::close(file);
        return saved;
    }
    // A file that is missing or empty reads as an empty string.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Counts finished lines: "a\nb" gives 1, as the second has no line feed yet.
    static std::size_t lines(const std::string& text) {
        std::size_t n = 0;
        for (const char c : text) n += c == '\n' ? 1 : 0;
        return n;
    }
    template <typename Predicate>
    static bool wait(Predicate done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The condition is tested before the deadline, so one that already holds succeeds even
        // with a zero timeout.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::string outPath_;
    std::string errPath_;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

}  // namespace QELMP::Test
