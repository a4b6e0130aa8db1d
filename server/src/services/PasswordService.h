#pragma once
// The scripts' password hashing service. Each resource's runtime registers as an owner; the
// owner's finished results are kept apart under its id.
#include <cstdint>
#include <memory>
#include <string>

#include "core/ServerConfig.h"

namespace QELMP::Server {

class PasswordService {
public:
    explicit PasswordService(SecurityConfig config);
    ~PasswordService();
    PasswordService(const PasswordService&) = delete;
    PasswordService& operator=(const PasswordService&) = delete;

    // Starts the service; owners are accepted from then on. The workers arrive with the request
    // handling; until then there is nothing to start that could fail.
    bool start();
    // Stops accepting owners; a stopped service accepts another stop.
    void stop();

    // A new owner id (from 1), or 0 when the service is not running or is stopping.
    std::uint64_t register_owner(const std::string& resource_name);
    // Forgets the owner and its finished results.
    void release_owner(std::uint64_t owner_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
