// The exposition writer's text: escaped label values, cumulative buckets whose count is their
// sum, and the status codes kept apart from "other".
#include <gtest/gtest.h>

#include <string>

#include "core/foundation/Metrics.h"
#include "core/metrics/MetricsExposition.h"

namespace QELMP::Server::Metrics {
namespace {

// Quote, backslash and newline each become a backslash pair. The last value holds a real newline,
// while its expected form is a raw string and so holds a backslash followed by an n. Joining
// labels skips an empty part, which would otherwise leave a stray comma in front.
TEST(MetricsExposition, LabelValuesAreEscaped) {
    const struct {
        const char* value;
        const char* written;
    } cases[] = {{"plain", R"(resource="plain")"},
                 {R"(a"b)", R"(resource="a\"b")"},
                 {R"(back\slash)", R"(resource="back\\slash")"},
                 {"two\nlines", R"(resource="two\nlines")"}};
    for (const auto& c : cases) EXPECT_EQ(label("resource", c.value), c.written) << c.value;
    EXPECT_EQ(labels(label("a", "1"), label("b", "2")), R"(a="1",b="2")");
    EXPECT_EQ(labels("", label("b", "2")), R"(b="2")");
}

// The samples and bounds are in microseconds and the factor 1e-6 turns them into seconds on
// output. A bound belongs to its bucket, so 50 and 100 make 2, 101 raises the next one to 3 and
// 5000 appears in +Inf alone. The sum is 5251 microseconds, written as 0.005251.
TEST(MetricsExposition, HistogramBucketsAreCumulativeInSeconds) {
    static constexpr std::uint64_t kBounds[] = {100, 1000};
    Histogram histogram{kBounds};
    for (const std::uint64_t us : {50u, 100u, 101u, 5000u}) histogram.observe(us);
    ExpositionWriter out;
    out.family("x_seconds", "histogram", "X.");
    out.histogram("x_seconds", label("step", "a"), histogram, 1e-6);
    EXPECT_EQ(out.take(), "# HELP x_seconds X.\n# TYPE x_seconds histogram\n"
                          "x_seconds_bucket{step=\"a\",le=\"0.0001\"} 2\n"
                          "x_seconds_bucket{step=\"a\",le=\"0.001\"} 3\n"
                          "x_seconds_bucket{step=\"a\",le=\"+Inf\"} 4\n"
                          "x_seconds_sum{step=\"a\"} 0.005251\n"
                          "x_seconds_count{step=\"a\"} 4\n");
}

// The slot after the last one of the table collects the codes it does not list, here 418 and 599.
// The total of 5 shows that each request is counted exactly once, with 404 in a slot of its own.
TEST(MetricsExposition, StatusCodesOutsideTheTableCountAsOther) {
    HttpServerFigures figures;
    for (const int status : {200, 200, 404, 418, 599}) figures.record_status(status);
    EXPECT_EQ(read(figures.requests[0]), 2u);
    EXPECT_EQ(read(figures.requests[std::size(kHttpStatusCodes)]), 2u);
    std::uint64_t all = 0;
    for (const Counter& c : figures.requests) all += read(c);
    EXPECT_EQ(all, 5u);
}

}  // namespace
}  // namespace QELMP::Server::Metrics
