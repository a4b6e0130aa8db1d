#pragma once
// The console page's live log: while the panel is on, the server's standard output goes through a
// pipe of its own, and a thread passes every byte on to where standard output went before (the
// terminal, the supervisor, the log writer) and each line to the panel. Stopping puts standard
// output back and passes on what is still in the pipe.
#include <functional>
#include <string>
#include <thread>

namespace QELMP::Server {

class WebAdminLogTap {
public:
    WebAdminLogTap() = default;
    ~WebAdminLogTap();  // stops first
    WebAdminLogTap(const WebAdminLogTap&) = delete;
    WebAdminLogTap& operator=(const WebAdminLogTap&) = delete;

    // `line` is called on the tap's thread, for each line without its end. False (standard output
    // unchanged) when no pipe can be made.
    bool start(std::function<void(std::string)> line);
    void stop();

private:
    void run();

    std::function<void(std::string)> line_;
    int original_ = -1;  // where standard output went before
    int read_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace QELMP::Server
