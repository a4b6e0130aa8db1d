#pragma once
// The hand-over of operator commands from the console reader and the remote console's request
// threads to the main thread, which alone carries them out.
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admission/commands/AdminCommandResult.h"

namespace QELMP::Server {

// One queued command; moved, never copied, into and out of the queue.
struct AdminCommand {
    std::string source;                                         // "console", or "rcon:" followed by the remote address
    std::string line;                                           // exactly as received, not yet tokenized
    std::shared_ptr<std::promise<AdminCommandResult>> promise;  // set when the sender waits
    // Who runs it, as the permissions name them ("console", "rcon:<key name>", "player:<serial>",
    // "resource:<name>"); empty stands for the console.
    std::string principal;
    // What the audit line adds about the sender ("address=127.0.0.1", "name=Bob"); may be empty.
    std::string detail;
    // Called on the main thread with the result, for a sender inside the server (a script).
    std::function<void(const AdminCommandResult&)> done;

    AdminCommand() = default;
    AdminCommand(AdminCommand&&) = default;
    AdminCommand& operator=(AdminCommand&&) = default;
    AdminCommand(const AdminCommand&) = delete;
    AdminCommand& operator=(const AdminCommand&) = delete;
};

// First in, first out, without a capacity bound. Every operation holds the one mutex for its
// whole body and nothing else is locked meanwhile.
class AdminCommandQueue {
public:
    // Queues a command whose sender does not wait (the console).
    void push(std::string source, std::string line);
    // Queues a command whose result the sender waits for; the main loop fulfils the promise.
    std::future<AdminCommandResult> submit(std::string source, std::string line);
    // Queues a command with its principal and detail filled in; waited for as above.
    std::future<AdminCommandResult> submit(AdminCommand command);
    // Queues a command whose sender does not wait (its `done`, when set, hears the result).
    void push(AdminCommand command);
    // Up to `maximum` commands from the front, in arrival order; empty when none is queued.
    std::vector<AdminCommand> take(std::size_t maximum);

private:
    void append(AdminCommand command);

    std::mutex mutex_;
    std::deque<AdminCommand> commands_;
};

}  // namespace QELMP::Server
