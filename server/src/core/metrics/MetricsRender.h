#pragma once
// The text of one scrape: every figure of the server (core/foundation/Metrics.h) and the
// process's own, in the exposition format. Reads only atomics, the script registry under its
// lock and the kernel's files, so any thread may render; the endpoint's workers do.
#include <cstdint>
#include <string>

namespace QELMP::Server::Metrics {

struct RenderSources {
    std::uint16_t gamePort = 0;        // the game host's UDP port, for the kernel's drop count
    double processStartSeconds = 0.0;  // Unix time
};

std::string render_metrics(const RenderSources& sources);

}  // namespace QELMP::Server::Metrics
