#pragma once
// Runs the built server binary as a child process and collects its exit code and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace QELMP::TestSupport {

struct ServerRun {
    int exitCode = -1;  // -1 when the process did not exit by itself in time (it was killed)
    std::string out;
    std::string err;
    bool timedOut = false;

    std::vector<std::string> out_lines() const { return split(out); }
    std::vector<std::string> err_lines() const { return split(err); }
    std::string first_err_line() const {
        const auto lines = err_lines();
        return lines.empty() ? std::string() : lines.front();
    }
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// The pipe ends a started child leaves to its parent.
struct ChildPipes {
    pid_t pid = -1;
    int in = -1;   // the child's standard input
    int out = -1;  // its standard output
    int err = -1;  // its standard error
};

// Starts `binary` with `args` in `workingDirectory`, its three standard streams on pipes.
inline ChildPipes spawn_child(const std::string& binary, const std::vector<std::string>& args,
                              const std::string& workingDirectory) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    signal(SIGPIPE, SIG_IGN);
    return ChildPipes{pid, inPipe[1], outPipe[0], errPipe[0]};
}

// Starts `binary` with `args` in `workingDirectory`, writes `input` to its standard input (then
// closes it unless `keepStdinOpen`), and waits at most `timeout` for it to end.
inline ServerRun run_server(const std::string& binary, const std::vector<std::string>& args,
                            const std::string& workingDirectory, std::chrono::milliseconds timeout,
                            const std::string& input = "", bool keepStdinOpen = false) {
    const ChildPipes child = spawn_child(binary, args, workingDirectory);
    if (child.pid < 0) return {};
    const pid_t pid = child.pid;
    int inPipe[2] = {-1, child.in}, outPipe[2] = {child.out, -1}, errPipe[2] = {child.err, -1};
    if (!input.empty()) {
        [[maybe_unused]] const ssize_t written = write(inPipe[1], input.data(), input.size());
    }
    int stdinFd = inPipe[1];
    if (!keepStdinOpen) {
        close(stdinFd);
        stdinFd = -1;
    }

    ServerRun run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        if (!outOpen) fds[0].fd = -1;
        if (!errOpen) fds[1].fd = -1;
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
    }
    if (stdinFd >= 0) close(stdinFd);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!run.timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

// The last line of a successful start-up: from here on the server serves and reads its console.
inline constexpr const char* kServerReadyLine = "Administration console ready.";

// A server that runs while the test talks to it: console lines go to its standard input, and
// its output is read as it comes. A test waits for what the server prints, never for a clock,
// and ends the run by typing "quit". The process is killed if it still runs at the end.
class ServerSession {
public:
    ServerSession(const std::string& binary, const std::vector<std::string>& args, const std::string& workingDirectory)
        : child_(spawn_child(binary, args, workingDirectory)) {}
    ~ServerSession() {
        if (child_.in >= 0) close(child_.in);
        if (child_.pid > 0 && !exited_) {
            kill(child_.pid, SIGKILL);
            waitpid(child_.pid, nullptr, 0);
        }
        for (int fd : {child_.out, child_.err}) {
            if (fd >= 0) close(fd);
        }
    }
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // Types one console line.
    void send(const std::string& line) {
        if (child_.in < 0) return;
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t written = write(child_.in, text.data(), text.size());
    }

    // Waits until `text` shows in the output (standard output and error together) after the
    // offset `from`; returns the offset just past it, or npos when the time ran out or the
    // process ended without it.
    std::size_t wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t at = all_.find(text, from);
            if (at != std::string::npos) return at + text.size();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return std::string::npos;
        }
    }

    // Waits for the end of a successful start-up; false when the process ended before it or
    // the time ran out (a loaded or instrumented machine starts slowly, hence the long default).
    bool wait_until_ready(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return wait_for(kServerReadyLine, timeout) != std::string::npos;
    }

    // Ends the console's input, as a detached start does.
    void close_console() {
        if (child_.in >= 0) close(child_.in);
        child_.in = -1;
    }

    // Types "quit", closes the console and waits for the process to end. The run's exit code is
    // -1 (and timedOut set) when it had to be killed.
    ServerRun quit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        send("quit");
        close_console();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        ServerRun run;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                run.timedOut = true;
                break;
            }
            if (!read_some(static_cast<int>(left.count()))) break;
        }
        if (run.timedOut && !exited_) kill(child_.pid, SIGKILL);
        if (!exited_) {
            waitpid(child_.pid, &status_, 0);
            exited_ = true;
        }
        if (!run.timedOut && WIFEXITED(status_)) run.exitCode = WEXITSTATUS(status_);
        run.out = out_;
        run.err = err_;
        return run;
    }

    // Whether the process still runs (it has not exited or been killed by a signal).
    bool alive() {
        if (exited_) return false;
        int status = 0;
        if (waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
            exited_ = true;
            status_ = status;
        }
        return !exited_;
    }
    int wait_status() const { return status_; }

    // Everything read so far, standard output and error interleaved as they arrived.
    const std::string& output() const { return all_; }

private:
    // Reads what is ready within timeout_ms; false once both streams have ended.
    bool read_some(int timeout_ms) {
        pollfd fds[2] = {{child_.out, POLLIN, 0}, {child_.err, POLLIN, 0}};
        if (fds[0].fd < 0 && fds[1].fd < 0) return false;
        if (poll(fds, 2, timeout_ms) <= 0) return true;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                all_.append(buffer, static_cast<std::size_t>(n));
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                (i == 0 ? child_.out : child_.err) = -1;
            }
        }
        return true;
    }

    ChildPipes child_;
    std::string all_;
    std::string out_;
    std::string err_;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace QELMP::TestSupport
