// Loads the configuration and reports it; the full start-up replaces this entry point.
#include <cstdio>
#include <exception>
#include <string>

#include "core/ServerConfigLoader.h"

int main(int argc, char** argv) {
    using namespace QELMP::Server;
    std::string explicitPath;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--config") explicitPath = argv[i + 1];
    try {
        const ServerConfig config =
            load_server_config(find_server_config(explicitPath, argc > 0 ? argv[0] : ""));
        std::printf("Server configuration loaded: %s\n", config.configPath.c_str());
        std::printf("Server '%s' on %s:%u maxPlayers=%llu tickrate=%u password=%s resources=%zu\n",
                    config.name.c_str(), config.bind.c_str(), static_cast<unsigned>(config.port),
                    static_cast<unsigned long long>(config.maxPlayers), config.tickrate,
                    config.password.empty() ? "none" : "set", config.autostart.size());
        std::printf("Resources: %s; HTTP %s on %s:%u; voice %s port %u; RCON %s %s:%u\n",
                    config.directory.c_str(), config.http.mode.c_str(), config.http.bind.c_str(),
                    static_cast<unsigned>(config.http.port), config.voice.enabled ? "on" : "off",
                    static_cast<unsigned>(config.voice.port), config.rcon.enabled ? "on" : "off",
                    config.rcon.bind.c_str(), static_cast<unsigned>(config.rcon.port));
        std::printf("Listing: %s (heartbeat %us)\n", config.listing.masterUrl.c_str(),
                    config.listing.heartbeatSeconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Server configuration failed: %s\n", e.what());
        return 1;
    }
}
