#pragma once
// The metrics endpoint: "GET /metrics" in the Prometheus text format on a listener of its own,
// through the HTTP front end, so slow clients cannot starve it. The text is rendered on the
// endpoint's worker from the figures' atomics; the main thread does not take part in a scrape.
#include <memory>

#include "core/config/ServerConfig.h"
#include "core/metrics/MetricsRender.h"

namespace QELMP::Server {

class MetricsServer {
public:
    MetricsServer(MetricsConfig config, Metrics::RenderSources sources);
    ~MetricsServer();  // stops first when still running
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // True when disabled or listening; false, after a line on standard error, on a token or bind
    // error.
    bool start();
    // Closes the listening socket and joins the listen thread. May be called again.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The token of the token file at `path`: its first line without surrounding white space. Throws
// std::runtime_error with the message the start-up reports when it cannot be read or is empty.
std::string load_metrics_token(const std::string& path);

}  // namespace QELMP::Server
