/*
 * Puts a pipe in place of standard output; a thread copies what arrives to the original output and
 * hands it line by line to a callback. start() prepares the descriptors and the callback before
 * the thread exists, and stop() closes them only after the join, so they need no lock. The
 * callback runs on that thread: it must not print to standard output, which would feed the pipe
 * again, nor call stop(), which joins the thread.
 */
#include "admission/webadmin/WebAdminLogTap.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace QELMP::Server {

namespace {

// A longer line reaches the panel cut at this length (standard output gets it whole).
constexpr std::size_t kTapLineBytes = 4096;

// write() may take only part of the data, hence the loop; on a lasting error the rest of this
// chunk is given up, and the caller goes on emptying the pipe.
void tap_write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
}

}  // namespace

WebAdminLogTap::~WebAdminLogTap() { stop(); }

bool WebAdminLogTap::start(std::function<void(std::string)> line) {
    if (thread_.joinable()) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::fflush(stdout);
    // The flush above sends text buffered so far to the original output; the copy is numbered 3 or
    // higher, clear of the standard descriptors.
    original_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (original_ < 0 || stopFd_ < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
        for (int fd : {fds[0], fds[1], original_, stopFd_}) {
            if (fd >= 0) ::close(fd);
        }
        original_ = stopFd_ = -1;
        return false;
    }
    ::close(fds[1]);
    read_ = fds[0];
    line_ = std::move(line);
    thread_ = std::thread([this] { run(); });
    return true;
}

void WebAdminLogTap::stop() {
    if (!thread_.joinable()) return;
    // The order matters: buffered text still goes through the pipe, then standard output is
    // restored, and only then is the thread told to finish.
    std::fflush(stdout);
    ::dup2(original_, STDOUT_FILENO);
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    for (int fd : {read_, original_, stopFd_}) ::close(fd);
    read_ = original_ = stopFd_ = -1;
}

// A child process may hold the pipe's write end too, so the end is the stop's signal, after which
// what is in the pipe is read without waiting.
void WebAdminLogTap::run() {
    char buffer[16384];
    std::string pending;
    bool stopping = false;
    for (;;) {
        if (!stopping) {
            pollfd fds[2] = {{read_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) {
                stopping = true;
                ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
            }
        }
        const ssize_t got = ::read(read_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Once stopping, the pipe is non-blocking, so this means it is drained.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stopping) break;
            continue;
        }
        if (got <= 0) break;
        tap_write_all(original_, buffer, static_cast<std::size_t>(got));
        // Lines may span reads: "ab\ncd" hands over "ab" and keeps "cd" for the next chunk.
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                line_(std::move(pending));
                pending.clear();
            } else if (pending.size() < kTapLineBytes) {
                pending.push_back(buffer[i]);
            }
        }
    }
    // A last line without a line end is still handed over.
    if (!pending.empty()) line_(std::move(pending));
}

}  // namespace QELMP::Server
