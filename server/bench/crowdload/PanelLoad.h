#pragma once
// The web admin panel's share of a crowd run: resources with a little Lua work on a timer (their
// Lua time is what the dashboard charts), and open dashboards: signed-in sessions whose events
// streams a thread of the tool reads as a browser would.
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "servercore/ServerTestFiles.h"

namespace QELMP::Bench {

// `count` resources, each adding up a few thousand numbers 20 times a second.
inline void write_bench_resources(const std::filesystem::path& dir, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::filesystem::path folder = dir / "resources" / ("bench" + std::to_string(i));
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "scripts.xml")
            << "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n";
        std::ofstream(folder / "server.lua")
            << "setTimer(function() local s = 0 for i = 1, 2000 do s = s + i end end, 50, 0)\n";
    }
}

inline constexpr const char* kBenchPanelAccount = "bench";
inline constexpr const char* kBenchPanelPassword = "bench-panel-password";

// The bench account holds every right, so its dashboards get every event a full panel gets.
inline void write_bench_panel_permissions(const std::filesystem::path& dir) {
    std::ofstream(dir / "permissions.json")
        << R"({"groups": {"admins": {"allow": ["*"], "deny": [], "members": ["web:bench"]}}, "version": 1})"
        << "\n";
}

// Open dashboards: each a session of its own with its events stream, read until `stop`.
class PanelStreams {
public:
    // False when a sign-in or a stream failed.
    bool open(std::uint16_t port, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            httplib::Client client("127.0.0.1", port);
            const auto login = client.Post("/api/login",
                                           std::string("{\"name\":\"") + kBenchPanelAccount + "\",\"password\":\"" +
                                               kBenchPanelPassword + "\"}",
                                           "application/json");
            if (!login || login->status != 200) return false;
            const std::string cookie = login->get_header_value("Set-Cookie");
            const std::string token = cookie.substr(0, cookie.find(';'));
            const int fd = connect_loopback(port);
            if (fd < 0) return false;
            const std::string head = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + token +
                                     "\r\nAccept: text/event-stream\r\n\r\n";
            if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return false;
            fds_.push_back(fd);
        }
        reader_ = std::thread([this] { read_all(); });
        return true;
    }

    ~PanelStreams() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        for (int fd : fds_) ::close(fd);
    }

    std::uint64_t bytes() const { return bytes_.load(); }

private:
    static int connect_loopback(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }

    void read_all() {
        std::vector<pollfd> polls;
        for (int fd : fds_) polls.push_back(pollfd{fd, POLLIN, 0});
        char buffer[16384];
        while (!stop_) {
            if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
            for (pollfd& p : polls) {
                if (p.revents == 0) continue;
                const ssize_t got = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) bytes_ += static_cast<std::uint64_t>(got);
                if (got == 0) p.events = 0;  // closed by the server
            }
        }
    }

    std::vector<int> fds_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace QELMP::Bench
