#pragma once
// The remote console: a small HTTP server for signed operator commands, loopback-only by default.
#include <memory>

#include "admission/commands/AdminCommandQueue.h"
#include "core/config/ServerConfig.h"

namespace QELMP::Server {

class RconKeyStore;

class RconServer {
public:
    RconServer(RconConfig config, std::shared_ptr<AdminCommandQueue> queue);
    ~RconServer();  // stops first when still running
    RconServer(const RconServer&) = delete;
    RconServer& operator=(const RconServer&) = delete;

    // True when disabled or listening; false, after a line on standard error, on a key or bind error.
    bool start();
    // Closes the listening socket and joins the listen thread. May be called again.
    void stop();

    bool running() const;
    // The keys by name, loaded by start (the default key and the key folder beside it).
    RconKeyStore& keys();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

void delete_rcon_server(std::unique_ptr<RconServer>& server);

// The key text of the key file at `path`, created with a fresh random key when missing; throws
// std::runtime_error with the message the start-up reports.
std::string load_or_create_rcon_key(const std::string& path);

}  // namespace QELMP::Server
