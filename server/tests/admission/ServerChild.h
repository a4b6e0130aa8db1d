#pragma once
// The built server binary as a child process that runs while the test talks to it: its output
// is collected as it comes, lines can be written to its console, and it is waited for at the end.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QELMP::Test {

class ServerChild {
public:
    ServerChild(const std::string& binary, const std::vector<std::string>& args, const std::string& directory) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            if (chdir(directory.c_str()) != 0) _exit(127);
            std::vector<char*> argv{const_cast<char*>(binary.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        signal(SIGPIPE, SIG_IGN);
        reader_ = std::thread([this, fd = out[0]] { read_all(fd); });
    }
    ~ServerChild() {
        if (pid_ > 0 && exit_code_ == kRunning) {
            kill(pid_, SIGKILL);
            wait(std::chrono::seconds(5));
        }
        if (reader_.joinable()) reader_.join();
        if (stdin_ >= 0) close(stdin_);
    }
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    void console(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = write(stdin_, text.data(), text.size());
    }

    pid_t pid() const { return pid_; }
    // Sends `signal` to the process (a real one, as a supervisor or a terminal would).
    void send_signal(int signal) const { kill(pid_, signal); }
    // The signal that ended the process, once `wait` saw it end by one; 0 otherwise.
    int end_signal() const { return end_signal_; }

    // Standard output and error together, as collected so far.
    std::string output() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The exit code, or -1 when the process did not end in time (it is then killed).
    int wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (exit_code_ == kRunning) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                exit_code_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (reader_.joinable()) reader_.join();
        return exit_code_;
    }

private:
    static constexpr int kRunning = -2;

    void read_all(int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int exit_code_ = kRunning;
    int end_signal_ = 0;
    mutable std::mutex mutex_;
    std::string output_;
    std::thread reader_;
};

}  // namespace QELMP::Test
