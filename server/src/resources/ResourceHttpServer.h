#pragma once
// The plain-HTTP server from which game clients fetch the client resource catalog and the
// resources' client files. It can also run without listening (external or disabled mode).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/config/ServerConfig.h"
#include "resources/ClientResourceCatalog.h"

namespace QELMP::Server {

class TtsService;

// What GET /info.json tells anybody who asks (server lists, panels, query tools): never a serial,
// an address or an id, and the players' names only when the operator chose to show them.
struct PublicServerInfo {
    std::string name;
    std::string version;
    std::string gameMode;
    std::uint32_t players = 0;
    std::uint32_t maxPlayers = 0;
    bool passworded = false;
    std::uint64_t uptimeSeconds = 0;
    std::uint32_t resources = 0;
    std::vector<std::string> playerNames;  // empty unless http.publicPlayerNames
};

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
    // Main thread, about once a second; what /info.json answers until the next.
    void set_public_info(const PublicServerInfo& info);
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
