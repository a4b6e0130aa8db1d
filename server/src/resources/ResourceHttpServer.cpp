#include "resources/ResourceHttpServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "services/TtsService.h"

namespace QELMP::Server {

namespace {

constexpr std::size_t kMaxRequestsPerConnection = 8;
constexpr time_t kKeepAliveSeconds = 5;
constexpr std::size_t kMaxBodyBytes = 1024;
constexpr int kProtocolVersion = 42;

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

struct ResourceHttpServer::Impl {
    HttpServerConfig config;
    std::string mode;  // lower-cased
    ResourceCatalogSnapshot catalog;
    httplib::Server http;
    std::thread listenThread;
    std::atomic<bool> listening{false};
    std::string publicBaseUrl;
    std::string serverId;
    std::uint32_t processId = 0;
    std::atomic<std::uint32_t> playerCount{0};
    std::uint32_t maxPlayers = 0;
    bool passworded = false;
    bool internal = false;
    TtsService* tts = nullptr;
    mutable std::mutex catalogMutex;

    std::string revision() const {
        std::lock_guard<std::mutex> lock(catalogMutex);
        return catalog.revision;
    }

    void install_routes() {
        http.set_pre_routing_handler([](const httplib::Request&, httplib::Response& response) {
            response.set_header("X-Content-Type-Options", "nosniff");
            return httplib::Server::HandlerResponse::Unhandled;
        });
        http.Get("/health", [this](const httplib::Request&, httplib::Response& response) { serve_health(response); });
        http.Get("/v1/catalog.json",
                 [this](const httplib::Request& request, httplib::Response& response) { serve_catalog(request, response); });
        // "/v1/resources/..." (the listed files), the per-address rate limit and the bounded worker
        // queue are installed here by the resource HTTP server's own change; until then a file
        // request gets the 404 below.
        http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
            if (response.status != 404) return;
            response.set_header("Cache-Control", "no-store");
            response.set_content("Not found\n", "text/plain; charset=utf-8");
        });
    }

    void serve_health(httplib::Response& response) const {
        const std::string body = "{\"status\":\"ok\",\"revision\":\"" + revision() + "\",\"serverId\":\"" + serverId +
                                 "\",\"protocol\":" + std::to_string(kProtocolVersion) +
                                 ",\"processId\":" + std::to_string(processId) +
                                 ",\"players\":" + std::to_string(playerCount.load()) +
                                 ",\"maxPlayers\":" + std::to_string(maxPlayers) +
                                 ",\"passworded\":" + (passworded ? "true" : "false") + "}\n";
        response.set_header("Cache-Control", "no-store");
        response.set_content(body, "application/json; charset=utf-8");
    }

    void serve_catalog(const httplib::Request& request, httplib::Response& response) const {
        std::string currentRevision;
        std::string document;
        {
            std::lock_guard<std::mutex> lock(catalogMutex);
            currentRevision = catalog.revision;
            document = catalog.document;
        }
        const std::string etag = "\"" + currentRevision + "\"";
        if (request.get_header_value("If-None-Match") == etag) {
            response.status = 304;
            return;
        }
        response.set_header("ETag", etag);
        response.set_header("Cache-Control", "no-cache");
        response.set_content(document, "application/json; charset=utf-8");
    }
};

ResourceHttpServer::ResourceHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ResourceHttpServer::~ResourceHttpServer() { stop(); }

std::unique_ptr<ResourceHttpServer> make_resource_http_server(HttpServerConfig config, ResourceCatalogSnapshot catalog,
                                                              std::string serverId, std::uint32_t processId,
                                                              std::uint32_t maxPlayers, bool passworded,
                                                              TtsService* tts) {
    auto impl = std::make_unique<ResourceHttpServer::Impl>();
    impl->mode = ascii_lower(config.mode);
    impl->internal = impl->mode == "internal" || (impl->mode == "auto" && config.publicBaseUrl.empty());
    impl->publicBaseUrl = trim_trailing_slashes(config.publicBaseUrl);
    impl->config = std::move(config);
    impl->catalog = std::move(catalog);
    impl->serverId = std::move(serverId);
    impl->processId = processId;
    impl->maxPlayers = maxPlayers;
    impl->passworded = passworded;
    impl->tts = tts;

    httplib::Server& http = impl->http;
    http.set_keep_alive_max_count(kMaxRequestsPerConnection);
    http.set_keep_alive_timeout(kKeepAliveSeconds);
    http.set_read_timeout(impl->config.readTimeoutMs / 1000, (impl->config.readTimeoutMs % 1000) * 1000);
    http.set_write_timeout(impl->config.writeTimeoutMs / 1000, (impl->config.writeTimeoutMs % 1000) * 1000);
    http.set_payload_max_length(kMaxBodyBytes);
    return std::make_unique<ResourceHttpServer>(std::move(impl));
}

bool ResourceHttpServer::start() {
    Impl& s = *impl_;
    if (s.tts != nullptr && !s.internal) {
        std::fprintf(stderr,
                     "[tts] live audio requires internal HTTP mode (reverse proxy is supported); external static "
                     "catalogs are insufficient\n");
        return false;
    }
    if (s.mode == "disabled" || s.mode == "off") {
        std::printf("[http] disabled catalog=%s\n", s.revision().c_str());
        std::fflush(stdout);
        return true;
    }
    if (!s.internal) {
        if (s.publicBaseUrl.empty()) {
            std::fprintf(stderr, "[http] external mode requires publicBaseUrl\n");
            return false;
        }
        std::printf("[http] external base=%s catalog=%s\n", s.publicBaseUrl.c_str(), s.revision().c_str());
        std::fflush(stdout);
        return true;
    }
    s.install_routes();
    if (!s.http.bind_to_port(s.config.bind.c_str(), s.config.port)) {
        std::fprintf(stderr, "[http] bind failed address=%s port=%u\n", s.config.bind.c_str(),
                     static_cast<unsigned>(s.config.port));
        return false;
    }
    s.listening.store(true);
    s.listenThread = std::thread([&s] {
        const bool clean = s.http.listen_after_bind();
        s.listening.store(false);
        if (!clean) {
            std::fprintf(stderr, "[http] listen loop stopped with an error\n");
            std::fflush(stderr);
        }
    });
    // A stop before the accept loop has begun would be lost, so wait until it runs.
    while (s.listening.load() && !s.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::size_t fileCount = 0;
    {
        std::lock_guard<std::mutex> lock(s.catalogMutex);
        fileCount = s.catalog.files.size();
    }
    std::printf("[http] listening address=%s port=%u catalog=%s files=%zu\n", s.config.bind.c_str(),
                static_cast<unsigned>(s.config.port), s.revision().c_str(), fileCount);
    std::fflush(stdout);
    return true;
}

bool ResourceHttpServer::stop() {
    Impl& s = *impl_;
    const bool wasListening = s.listening.load();
    if (s.listenThread.joinable()) {
        s.http.stop();
        s.listenThread.join();
    }
    s.listening.store(false);
    return wasListening;
}

void ResourceHttpServer::update_catalog(ResourceCatalogSnapshot snapshot) {
    std::lock_guard<std::mutex> lock(impl_->catalogMutex);
    impl_->catalog = std::move(snapshot);
}

void ResourceHttpServer::set_player_count(std::uint32_t count) { impl_->playerCount.store(count); }

std::pair<std::string, std::uint64_t> ResourceHttpServer::catalog_summary() const {
    std::lock_guard<std::mutex> lock(impl_->catalogMutex);
    return {impl_->catalog.revision, impl_->catalog.document.size()};
}

std::string ResourceHttpServer::public_base_url() const { return impl_->publicBaseUrl; }

}  // namespace QELMP::Server
