#pragma once
// Registers the server with the official server list by a heartbeat thread and keeps the
// signed global ban snapshot that every reply carries.
#include "admission/bans/GlobalBanCache.h"
#include "admission/listing/ServerIdentity.h"
#include "core/config/ServerConfig.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QELMP::Server {

class OfficialListingService {
public:
    // Throws std::runtime_error when the master-list endpoint cannot be parsed.
    static std::unique_ptr<OfficialListingService> create(const ServerConfig& config, const ServerIdentity& identity,
                                                          std::uint16_t gamePort, std::uint64_t maxPlayers,
                                                          std::string catalogRevision, std::string resourceUrl);
    OfficialListingService(const ServerConfig& config, const ServerIdentity& identity, std::uint16_t gamePort,
                           std::uint64_t maxPlayers, std::string catalogRevision, std::string resourceUrl);
    ~OfficialListingService();
    OfficialListingService(const OfficialListingService&) = delete;
    OfficialListingService& operator=(const OfficialListingService&) = delete;

    // Loads the cached snapshot and starts the heartbeat thread; false when no thread could start.
    bool start();
    // Ends the heartbeat thread after its "unregister" request.
    void stop();

    void set_player_count(std::uint64_t count);
    // Carried by the next regular heartbeat.
    void set_catalog(std::string catalogRevision, std::string resourceUrl);

    bool global_bans_current(std::uint64_t now) const;
    std::uint64_t global_ban_revision() const;
    GlobalBanCheck check_global_ban(const std::string& serial, const std::string& address, std::uint64_t now) const;

private:
    struct Impl;
    void thread_main();
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<OfficialListingService> make_official_listing_service(const ServerConfig& config,
                                                                      const ServerIdentity& identity,
                                                                      std::uint16_t gamePort, std::uint64_t maxPlayers,
                                                                      std::string catalogRevision,
                                                                      std::string resourceUrl);
// Stops the thread when it still runs, then destroys the service.
void delete_official_listing_service(std::unique_ptr<OfficialListingService>& service);

}  // namespace QELMP::Server
