/*
 * Builds the text of a scrape in one growing string: a caller opens a family with its heading,
 * adds the samples under it, and at the end moves the text out with take(). The name and label
 * part of a sample goes through series(), which stops before the value, and the calling method
 * appends the number and the line feed. Label lists are copied as they come, so label() is the
 * place where values are escaped. The order of heading and samples is not checked here; callers
 * have to keep it.
 */
#include "core/metrics/MetricsExposition.h"

#include <cmath>
#include <cstdio>

#include "core/foundation/Utf8.h"

namespace QELMP::Server::Metrics {

namespace {

// NaN and the infinities are spelled out because printf would write "nan" and "inf". Otherwise %g
// drops trailing zeros, so 0.250 becomes "0.25".
std::string number_text(double value, int digits = 12) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

}  // namespace

std::string label(std::string_view key, std::string_view value) {
    std::string text(key);
    text += "=\"";
    // A label value must be UTF-8 (a resource folder's name need not be): each byte that does not
    // begin a well-formed sequence becomes U+FFFD.
    for (std::size_t at = 0; at < value.size();) {
        // The start is kept because the decoder moves `at`. After a bad byte the scan resumes at
        // start + 1, so the loop moves on and "a\xFFb" keeps its "a" and "b" around one U+FFFD.
        const std::size_t start = at;
        if (!next_utf8_code_point(value, at)) {
            text += "\xEF\xBF\xBD";
            at = start + 1;
            continue;
        }
        // Looking at the first byte is enough: in UTF-8 the bytes of a longer sequence are all
        // above 0x7F and cannot be mistaken for a quote, backslash or line feed.
        const char c = value[start];
        if (c == '\\') text += "\\\\";
        else if (c == '"') text += "\\\"";
        else if (c == '\n') text += "\\n";
        else text.append(value.substr(start, at - start));
    }
    text += '"';
    return text;
}

// The comma is written only between two non-empty lists, so either side may be empty.
std::string labels(std::string_view first, std::string_view second) {
    std::string text(first);
    if (!first.empty() && !second.empty()) text += ',';
    text += second;
    return text;
}

void ExpositionWriter::family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Writes up to the space before the value and leaves the line open. Labels server="a" with extra
// le="1" give {server="a",le="1"}; with both empty the braces are left out too.
void ExpositionWriter::series(std::string_view name, std::string_view labels, std::string_view extra) {
    text_.append(name);
    if (!labels.empty() || !extra.empty()) {
        text_ += '{';
        text_.append(labels);
        if (!labels.empty() && !extra.empty()) text_ += ',';
        text_.append(extra);
        text_ += '}';
    }
    text_ += ' ';
}

void ExpositionWriter::sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    series(name, labels, {});
    text_.append(std::to_string(value)).append("\n");
}

void ExpositionWriter::sample(std::string_view name, std::string_view labels, std::int64_t value) {
    series(name, labels, {});
    text_.append(std::to_string(value)).append("\n");
}

void ExpositionWriter::sample(std::string_view name, std::string_view labels, double value) {
    series(name, labels, {});
    text_.append(number_text(value)).append("\n");
}

void ExpositionWriter::histogram(std::string_view name, std::string_view labels, const Histogram& histogram,
                                 double scale) {
    // The buckets are read one by one while writers go on: the count is their sum, so the
    // series stay consistent with one another.
    const std::string bucketName = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    const auto bounds = histogram.bounds();
    // Runs one past the bounds: the last bucket has no upper bound and is written as "+Inf".
    // Buckets holding 2, 3 and 1 come out as 2, 5 and 6, and _count repeats the 6.
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += histogram.bucket(i);
        // Six digits hide the rounding noise of the scaling, so a bound of 2500 at scale 1e-6
        // reads "0.0025". The text is part of the series' identity and has to stay the same from
        // scrape to scrape.
        const std::string le = i < bounds.size() ? number_text(static_cast<double>(bounds[i]) * scale, 6) : "+Inf";
        series(bucketName, labels, label("le", le));
        text_.append(std::to_string(cumulative)).append("\n");
    }
    series(std::string(name) + "_sum", labels, {});
    text_.append(number_text(static_cast<double>(histogram.sum()) * scale)).append("\n");
    series(std::string(name) + "_count", labels, {});
    text_.append(std::to_string(cumulative)).append("\n");
}

}  // namespace QELMP::Server::Metrics
