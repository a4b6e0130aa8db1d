#pragma once
// The scripts' outbound HTTP(S) request service. Each resource's runtime registers as an
// owner; the owner's requests and results are kept apart under its id.
#include <cstdint>
#include <memory>
#include <string>

namespace QELMP::Server {

// Construction parameters; no configuration keys exist for them.
struct RemoteRequestServiceConfig {
    bool allowNonPublicDestinations = false;
    std::uint32_t workerThreads = 8;        // clamped to 1..16
    std::uint32_t queueCapacity = 256;      // clamped to 1..256
    std::uint32_t maxPendingPerOwner = 32;  // clamped to 1..32
};

class RemoteRequestService {
public:
    explicit RemoteRequestService(RemoteRequestServiceConfig config);
    ~RemoteRequestService();
    RemoteRequestService(const RemoteRequestService&) = delete;
    RemoteRequestService& operator=(const RemoteRequestService&) = delete;

    // Starts the service; owners are accepted from then on. The workers arrive with the request
    // handling; until then there is nothing to start that could fail.
    bool start();
    // Stops accepting owners and forgets them; a stopped service accepts another stop.
    void stop();

    // A new owner id (from 1), or 0 when the service is not running or is stopping.
    std::uint64_t register_owner(const std::string& resource_name);
    // Marks the owner inactive and forgets it.
    void release_owner(std::uint64_t owner_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
