#pragma once
// The Prometheus text exposition format (version 0.0.4): one HELP and TYPE line per family, then
// its samples. Base units: microsecond figures are written in seconds.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/Metrics.h"

namespace QELMP::Server::Metrics {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

class ExpositionWriter {
public:
    // type: "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    // `labels` is empty or a list made with label(), without braces.
    void sample(std::string_view name, std::string_view labels, std::uint64_t value);
    void sample(std::string_view name, std::string_view labels, std::int64_t value);
    void sample(std::string_view name, std::string_view labels, double value);
    // The _bucket, _sum and _count series; `scale` turns the kept unit into the written one.
    void histogram(std::string_view name, std::string_view labels, const Histogram& histogram, double scale);

    std::string take() { return std::move(text_); }

private:
    void series(std::string_view name, std::string_view labels, std::string_view extra);
    std::string text_;
};

// key="value", the value escaped as the format asks (backslash, quote, line feed).
std::string label(std::string_view key, std::string_view value);
// Two labels joined.
std::string labels(std::string_view first, std::string_view second);

}  // namespace QELMP::Server::Metrics
