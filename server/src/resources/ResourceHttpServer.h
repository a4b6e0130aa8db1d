#pragma once
// The plain-HTTP server from which game clients fetch the client resource catalog and the
// resources' client files. It can also run without listening (external or disabled mode).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/config/ServerConfig.h"
#include "resources/ClientResourceCatalog.h"

namespace QELMP::Server {

class TtsService;

class ResourceHttpServer {
public:
    struct Impl;
    explicit ResourceHttpServer(std::unique_ptr<Impl> impl);
    ~ResourceHttpServer();  // stops the listener and waits for its thread
    ResourceHttpServer(const ResourceHttpServer&) = delete;
    ResourceHttpServer& operator=(const ResourceHttpServer&) = delete;

    // Chooses the operating mode and, in internal mode, binds and starts listening. False, after
    // a line on standard error, when the mode cannot work or binding fails.
    bool start();
    // Returns whether the server was listening. May be called when not started.
    bool stop();

    void update_catalog(ResourceCatalogSnapshot snapshot);
    void set_player_count(std::uint32_t count);
    // The catalog revision and the length of its document in bytes.
    std::pair<std::string, std::uint64_t> catalog_summary() const;
    // The configured public base URL without trailing "/"; empty when none is configured.
    std::string public_base_url() const;
    // The port the listener is bound to (the one the system chose when 0 was configured); 0 while
    // nothing listens.
    std::uint16_t bound_port() const;

private:
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<ResourceHttpServer> make_resource_http_server(HttpServerConfig config, ResourceCatalogSnapshot catalog,
                                                              std::string serverId, std::uint32_t processId,
                                                              std::uint32_t maxPlayers, bool passworded,
                                                              TtsService* tts);

}  // namespace QELMP::Server
