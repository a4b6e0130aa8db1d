#include "core/process/LogWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "core/config/ServerConfig.h"

namespace QELMP::Server {

namespace {

constexpr int kStdoutPipe = 3;
constexpr int kStderrPipe = 4;
// A line longer than this leaves in pieces, so a program that never ends its line cannot make the
// writer hold unbounded memory.
constexpr std::size_t kMaxLineBytes = 65536;

volatile sig_atomic_t reopenRequested = 0;

void on_hangup(int) { reopenRequested = 1; }

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed reader loses the rest, not the writer
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

int open_log_file(const std::string& path) {
    if (path.empty()) return -1;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) std::fprintf(stderr, "[log] cannot open log file %s: %s\n", path.c_str(), std::strerror(errno));
    return fd;
}

struct Stream {
    int in;
    int out;
    std::string pending;  // the start of a line not yet ended
    bool open = true;
};

struct Writer {
    bool stampStreams;
    std::string path;
    int file;

    void emit(Stream& stream, const std::string& line) {
        const std::string stamp = log_timestamp();
        if (stampStreams) {
            write_all(stream.out, (stamp + line).data(), stamp.size() + line.size());
        } else {
            write_all(stream.out, line.data(), line.size());
        }
        if (file >= 0) write_all(file, (stamp + line).data(), stamp.size() + line.size());
    }

    void take(Stream& stream, const char* data, std::size_t size) {
        stream.pending.append(data, size);
        std::size_t start = 0;
        for (std::size_t end; (end = stream.pending.find('\n', start)) != std::string::npos; start = end + 1) {
            emit(stream, stream.pending.substr(start, end + 1 - start));
        }
        stream.pending.erase(0, start);
        if (stream.pending.size() >= kMaxLineBytes) {
            emit(stream, stream.pending + "\n");
            stream.pending.clear();
        }
    }

    void finish(Stream& stream) {
        if (!stream.pending.empty()) emit(stream, stream.pending + "\n");
        stream.pending.clear();
        stream.open = false;
    }

    // Said on standard output and in the new file, so whoever rotated it sees the writer follow.
    void reopen(Stream& out) {
        reopenRequested = 0;
        if (path.empty()) return;
        if (file >= 0) ::close(file);
        file = open_log_file(path);
        emit(out, "[log] log file reopened\n");
    }
};

void ignore_stop_signals() {
    // The server stops itself; the writer ends when the pipes close, after the last line.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction hangup {};
    hangup.sa_handler = on_hangup;
    sigemptyset(&hangup.sa_mask);
    sigaction(SIGHUP, &hangup, nullptr);  // no SA_RESTART: poll returns and the file is reopened
}

}  // namespace

std::string log_timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[96];  // room for any year a broken-down time holds
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
    return text;
}

int run_log_writer(int argc, char** argv) {
    ignore_stop_signals();
    Writer writer{argc > 2 && std::string(argv[2]) == "1", argc > 3 ? argv[3] : "", -1};
    writer.file = open_log_file(writer.path);
    Stream streams[2] = {{kStdoutPipe, STDOUT_FILENO, {}}, {kStderrPipe, STDERR_FILENO, {}}};
    char buffer[16384];
    while (streams[0].open || streams[1].open) {
        pollfd fds[2] = {{streams[0].open ? kStdoutPipe : -1, POLLIN, 0},
                         {streams[1].open ? kStderrPipe : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (reopenRequested) writer.reopen(streams[0]);
            continue;
        }
        if (reopenRequested) writer.reopen(streams[0]);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                writer.take(streams[i], buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                writer.finish(streams[i]);
            }
        }
    }
    if (writer.file >= 0) ::close(writer.file);
    return 0;
}

pid_t start_log_writer(const LogConfig& config) {
    if (!config.timestamps && config.file.empty()) return 0;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot create the log pipes");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("cannot create the log pipes");
    }
    // Everything the child needs is ready before the fork: a child of a threaded process may not
    // allocate before exec.
    const char* stamp = config.timestamps ? "1" : "0";
    char* argv[] = {const_cast<char*>("qelmp-log-writer"), const_cast<char*>(kLogWriterArgument),
                    const_cast<char*>(stamp), const_cast<char*>(config.file.c_str()), nullptr};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start the log writer");
    if (pid == 0) {
        // dup2 leaves the new descriptors open across exec; everything else closes. A pipe end that
        // already is its descriptor (3, when only the standard streams were open) is not copied
        // by dup2 and keeps its close-on-exec flag, so the flag is cleared on both.
        ::dup2(outPipe[0], kStdoutPipe);
        ::dup2(errPipe[0], kStderrPipe);
        ::fcntl(kStdoutPipe, F_SETFD, 0);
        ::fcntl(kStderrPipe, F_SETFD, 0);
        const int nothing = ::open("/dev/null", O_RDONLY);  // the console's input is the server's
        if (nothing >= 0) ::dup2(nothing, STDIN_FILENO);
        ::execv("/proc/self/exe", argv);
        _exit(127);
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    return pid;
}

}  // namespace QELMP::Server
