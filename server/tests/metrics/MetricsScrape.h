/*
 * Turns the endpoint's answer into values a test can compare, in steps that build on each other: a
 * raw HTTP result, its body, then one series' number. Failures become an empty text or an absent
 * value instead of an exception, so callers can poll until the server is ready. The external
 * checks run promtool through the shell and Prometheus as a child process, and both programs must
 * be on the PATH. The functions share no state; PrometheusRun owns its child for as long as the
 * object lives.
 */
#pragma once
// What the metrics tests do with the endpoint: scrape it, read one series' value, check the text
// with promtool, and run a real Prometheus against it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace QELMP::MetricsTest {

// With an empty `authorization` no such header is sent at all, which is the plain unauthenticated
// request. The result is false when the connection failed, so test it before reading the status.
inline httplib::Result scrape(std::uint16_t port, const std::string& authorization = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(10));
    httplib::Headers headers;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    return client.Get("/metrics", headers);
}

inline std::string scrape_text(std::uint16_t port) {
    const httplib::Result result = scrape(port);
    return result && result->status == 200 ? result->body : std::string();
}

// The value of the series written exactly as `series` (name and labels), if the text has it.
inline std::optional<double> figure(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The size comparison comes first because it keeps the index of the character after the
        // series inside the line.
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
            return std::strtod(line.c_str() + series.size() + 1, nullptr);
        }
    }
    return std::nullopt;
}

// For counters whose series may not be there yet. Use figure() where an absent series must not
// pass for a zero.
inline double figure_or_zero(const std::string& text, const std::string& series) {
    return figure(text, series).value_or(0.0);
}

// promtool's verdict on the text: empty when it accepts it, else what it said.
inline std::string promtool_problems(const std::string& text) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's files.
    const std::string input = (dir / ("qelmp-metrics-" + std::to_string(::getpid()) + ".prom")).string();
    const std::string output = input + ".out";
    // The stream is a temporary, closed at the end of this statement, so the text is fully on disk
    // before promtool reads it.
    std::ofstream(input, std::ios::binary) << text;
    // The order of the redirections matters: stderr follows stdout into the file, which is how
    // promtool's complaints, or the shell's when promtool is missing, reach the caller.
    const std::string command = "promtool check metrics < '" + input + "' > '" + output + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(input);
    std::filesystem::remove(output);
    if (status == 0) return {};
    // The status is the raw one of system(), in which an exit code of 1 shows as 256 on Linux.
    return said.empty() ? "promtool failed with status " + std::to_string(status) : said;
}

// A real Prometheus on loopback scraping one target every 100 ms, its data in `dir`; stopped
// (by its own process id) when this goes.
class PrometheusRun {
public:
    PrometheusRun(const std::filesystem::path& dir, std::uint16_t webPort, std::uint16_t targetPort) : port_(webPort) {
        std::filesystem::create_directories(dir / "data");
        const std::string config = (dir / "prometheus.yml").string();
        // Written and closed before the fork, so the child finds a complete configuration.
        // Prometheus refuses a scrape timeout longer than the interval, hence 100 ms for both.
        std::ofstream(config) << "global:\n  scrape_interval: 100ms\n  scrape_timeout: 100ms\n"
                              << "scrape_configs:\n  - job_name: qelmp\n    static_configs:\n"
                              << "      - targets: ['127.0.0.1:" << targetPort << "']\n";
        const std::string log = (dir / "prometheus.log").string();
        const std::vector<std::string> args{"prometheus", "--config.file=" + config,
                                            "--storage.tsdb.path=" + (dir / "data").string(),
                                            "--web.listen-address=127.0.0.1:" + std::to_string(webPort)};
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            std::vector<char*> argv;
            // The pointers refer to the strings in `args`, which stay alive until exec replaces
            // the process.
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp("prometheus", argv.data());
            ::_exit(127);
        }
    }
    ~PrometheusRun() {
        // After a failed fork the id is -1, and kill() with -1 would signal every process this
        // user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Waiting for the end reaps the child and ensures that it no longer uses its directory.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would stop and reap the same process a second time.
    PrometheusRun(const PrometheusRun&) = delete;
    PrometheusRun& operator=(const PrometheusRun&) = delete;

    // Tells only that the fork succeeded. If the program could not be run, the child exits with
    // 127 and the caller notices by queries that stay unanswered.
    bool started() const { return pid_ > 0; }

    // The value of an instant query's first sample, once Prometheus answers with one.
    std::optional<std::string> query(const std::string& expression) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(std::chrono::seconds(1));
        client.set_read_timeout(std::chrono::seconds(5));
        const httplib::Result result = client.Get("/api/v1/query?query=" + expression);
        if (!result || result->status != 200) return std::nullopt;
        // Parsing with exceptions off gives a discarded value for bad JSON, which the object check
        // below then turns away.
        const nlohmann::json body = nlohmann::json::parse(result->body, nullptr, false);
        if (!body.is_object() || body.value("status", "") != "success") return std::nullopt;
        const nlohmann::json& samples = body["data"]["result"];
        if (!samples.is_array() || samples.empty()) return std::nullopt;
        // A sample is a pair of a time and a value, and Prometheus writes the value as a string,
        // so 1 comes back as "1".
        return samples[0]["value"][1].get<std::string>();
    }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

}  // namespace QELMP::MetricsTest
