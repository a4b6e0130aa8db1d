#pragma once
// A resource HTTP server on a free loopback port over a scratch resource, and the clients that
// talk to it: cpp-httplib's own, and a raw one that can send from another loopback address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "catalog/CatalogTestFiles.h"
#include "resources/ResourceHttpServer.h"

namespace QELMP::Test {

inline Server::HttpServerConfig loopback_http_config() {
    Server::HttpServerConfig config;
    config.mode = "internal";
    config.bind = "127.0.0.1";
    config.port = 0;
    config.workerThreads = 2;
    config.maxQueuedRequests = 8;
    config.requestsPerMinutePerIp = 1000;
    config.maxTrackedAddresses = 16;
    config.readTimeoutMs = 2000;
    config.writeTimeoutMs = 2000;
    return config;
}

// Files of a scratch resource get an old modification time, so that a rewrite in the same
// clock tick as the catalog build still counts as a change.
inline void age_file(const std::filesystem::path& path) {
    const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline std::unique_ptr<Server::ResourceHttpServer> start_http_server(const Server::HttpServerConfig& config,
                                                                     Server::ResourceCatalogSnapshot catalog) {
    auto server =
        Server::make_resource_http_server(config, std::move(catalog), std::string(64, 'e'), 4242, 32, true, nullptr);
    if (!server->start()) return nullptr;
    return server;
}

inline httplib::Headers if_none_match(const std::string& etag) { return {{"If-None-Match", etag}}; }

// One GET over a socket bound to `source` (another loopback address); the whole answer text.
inline std::string raw_get(const char* source, std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    std::string answer;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace QELMP::Test
