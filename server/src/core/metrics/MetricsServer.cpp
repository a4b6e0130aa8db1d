#include "core/metrics/MetricsServer.h"

#include <cstdio>
#include <stdexcept>

#include <httplib.h>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/GuardedHttpServer.h"
#include "core/foundation/HttpServerThread.h"
#include "core/foundation/Metrics.h"
#include "core/foundation/Sha256.h"
#include "core/metrics/MetricsExposition.h"

namespace QELMP::Server {

namespace {

// A scrape is one small GET: two workers answer a scraper and an operator at once. The time-out
// bounds the reading of a whole request (see GuardedHttpServer). Every local client shares the
// loopback address, so one address may hold many connections, and a new one takes the place of
// one of its own that does nothing (a slow reader, a connection that never sent a request) before
// it is refused: slow clients on the scraper's address cannot keep the scrape out.
constexpr ServiceHttpLimits kHttpLimits{.workers = 2,
                                        .connectionsPerAddress = 32,
                                        .maxConnections = 1024,
                                        .timeoutSeconds = 5,
                                        .maxBodyBytes = 1024,
                                        .ownPlacesFirst = true};
constexpr std::size_t kMaxTokenBytes = 4096;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(std::string text) {
    while (!text.empty() && is_blank(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && is_blank(text[start])) ++start;
    return text.substr(start);
}

void plain_answer(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

std::string load_metrics_token(const std::string& path) {
    std::string text;
    const BoundedRead read = read_bounded_file(path, kTokenFileMaxBytes, text);
    if (read == BoundedRead::Missing || read == BoundedRead::Unreadable)
        throw std::runtime_error("cannot read metrics token file " + path);
    if (read != BoundedRead::Ok)
        throw std::runtime_error("metrics token file " + path + " " + bounded_read_problem(read, kTokenFileMaxBytes));
    const std::string token = trimmed(text.substr(0, text.find('\n')));
    if (token.empty()) throw std::runtime_error("metrics token file is empty: " + path);
    if (token.size() > kMaxTokenBytes) throw std::runtime_error("metrics token is longer than 4096 bytes");
    return token;
}

struct MetricsServer::Impl {
    MetricsConfig config;
    Metrics::RenderSources sources;
    GuardedHttpServer http;
    HttpServerThread thread;
    std::string expectedAuthorization;  // "Bearer <token>", empty when none is asked; never printed

    bool authorized(const httplib::Request& request) const {
        if (expectedAuthorization.empty()) return true;
        const std::string given = request.get_header_value("Authorization");
        // Hashed first, so the comparison takes the same time whatever the lengths.
        return constant_time_equals(sha256_hex(given), sha256_hex(expectedAuthorization));
    }

    void configure_http() {
        http.set_service_limits(kHttpLimits);
        http.set_figures(Metrics::figures().http_server(Metrics::HttpServerName::metrics));
        http.Get("/health",
                 [](const httplib::Request&, httplib::Response& response) { plain_answer(response, 200, "ok\n"); });
        http.Get("/metrics", [this](const httplib::Request& request, httplib::Response& response) {
            if (!authorized(request)) {
                response.set_header("WWW-Authenticate", "Bearer");
                return plain_answer(response, 401, "unauthorized\n");
            }
            response.status = 200;
            response.set_header("Cache-Control", "no-store");
            response.set_content(Metrics::render_metrics(sources), std::string(Metrics::kExpositionContentType));
        });
    }
};

MetricsServer::MetricsServer(MetricsConfig config, Metrics::RenderSources sources) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->sources = sources;
}

MetricsServer::~MetricsServer() { stop(); }

bool MetricsServer::start() {
    Impl& s = *impl_;
    if (!s.config.enabled) {
        std::printf("[metrics] disabled\n");
        std::fflush(stdout);
        return true;
    }
    if (!s.config.tokenFile.empty()) {
        try {
            s.expectedAuthorization = "Bearer " + load_metrics_token(s.config.tokenFile);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "[metrics] token error: %s\n", error.what());
            return false;
        }
    }
    s.configure_http();
    if (!s.thread.bind_and_start(s.http, "metrics", s.config.bind, s.config.port)) return false;
    std::printf("[metrics] listening address=%s port=%u token=%s\n", s.config.bind.c_str(),
                static_cast<unsigned>(s.config.port), s.expectedAuthorization.empty() ? "none" : "required");
    std::fflush(stdout);
    return true;
}

void MetricsServer::stop() { impl_->thread.stop(); }

}  // namespace QELMP::Server
