#pragma once
// The hand-over of operator commands from the console reader and the remote console's request
// threads to the main thread, which alone carries them out.
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QELMP::Server {

struct AdminCommandResult {
    bool ok = false;
    std::string output;
};

// One queued command; moved, never copied, into and out of the queue.
struct AdminCommand {
    std::string source;  // "console", or "rcon:" followed by the remote address
    std::string line;    // exactly as received, not yet tokenized
    std::shared_ptr<std::promise<AdminCommandResult>> promise;  // set when the sender waits

    AdminCommand() = default;
    AdminCommand(AdminCommand&&) = default;
    AdminCommand& operator=(AdminCommand&&) = default;
    AdminCommand(const AdminCommand&) = delete;
    AdminCommand& operator=(const AdminCommand&) = delete;
};

class AdminCommandQueue {
public:
    void push(std::string source, std::string line);
    std::future<AdminCommandResult> submit(std::string source, std::string line);
    // Up to `maximum` commands from the front, in arrival order.
    std::vector<AdminCommand> take(std::size_t maximum);

private:
    std::mutex mutex_;
    std::deque<AdminCommand> commands_;
};

}  // namespace QELMP::Server
