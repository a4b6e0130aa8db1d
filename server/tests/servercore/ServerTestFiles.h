#pragma once
// A throw-away server folder for process tests: serverconf.cfg on free loopback ports, one small
// resource, navigation off unless a test turns it on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/ServerProcess.h"

namespace QELMP::TestSupport {

// A loopback socket bound to a free port; while it is open, nobody else gets that port.
class BoundPort {
public:
    explicit BoundPort(int type) : fd_(socket(AF_INET, type, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            socklen_t length = sizeof address;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
            port_ = ntohs(address.sin_port);
            if (type == SOCK_STREAM) listen(fd_, 4);
        }
    }
    ~BoundPort() { release(); }
    BoundPort(const BoundPort&) = delete;
    BoundPort& operator=(const BoundPort&) = delete;
    std::uint16_t port() const { return port_; }
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Whether nothing on loopback holds `port`, over TCP or UDP (a port left in TIME_WAIT counts as
// held: the probe sets no SO_REUSEADDR).
inline bool port_is_free(std::uint16_t port) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int fd = socket(AF_INET, type, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (!bound) return false;
    }
    return true;
}

// A port for a server the test starts (and binds later). A port that bind-and-close hands out
// comes from the kernel's ephemeral range, where the client sockets of tests running beside this
// one get theirs, and any of them may take it before the server binds. These ports come from
// below that range (it starts at 32768) instead, and each is claimed with a lock file that this
// process holds until it ends, so no other test process on the machine (of this checkout or
// another) is given the same one, and no call in this process gets one twice.
inline constexpr std::uint16_t kClaimedPortsFirst = 20000;
inline constexpr std::uint16_t kClaimedPortsCount = 12000;

inline std::uint16_t free_port(int /*type: every claimed port is free for both*/) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qelmp-test-ports";
    // Shared by every user's tests on the machine, like the ports themselves.
    if (std::filesystem::create_directories(dir, ec)) {
        std::filesystem::permissions(dir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
    }
    // Processes start their search at different places, so that they seldom meet.
    const unsigned start = static_cast<unsigned>(getpid()) * 7919u;
    for (unsigned i = 0; i < kClaimedPortsCount; ++i) {
        const auto port = static_cast<std::uint16_t>(kClaimedPortsFirst + (start + i) % kClaimedPortsCount);
        const int fd = open((dir / std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && port_is_free(port)) return port;  // fd stays open: the claim
        close(fd);
    }
    return 0;
}

// The first line on standard error that is the start-up's own: the official listing's heartbeat
// thread runs from its step on and reports the unreachable test endpoint on its own schedule.
inline std::string first_startup_error_line(const ServerRun& run) {
    for (const std::string& line : run.err_lines()) {
        if (line.rfind("[network] official service", 0) != 0) return line;
    }
    return "";
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ServerFolder {
public:
    ServerFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelmp-servercore-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        std::set<std::uint16_t> used;
        gamePort = distinct(SOCK_DGRAM, used);
        voicePort = distinct(SOCK_DGRAM, used);
        httpPort = distinct(SOCK_STREAM, used);
        rconPort = distinct(SOCK_STREAM, used);
        metricsPort = distinct(SOCK_STREAM, used);
        write_file(dir_ / "resources/demo/scripts.xml",
                   "<resource>\n  <script src=\"client.lua\" type=\"client\"/>\n</resource>\n");
        write_file(dir_ / "resources/demo/client.lua", "-- demo\n");
    }
    ~ServerFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The base configuration followed by `extra` lines; later entries replace earlier ones.
    std::string write_config(const std::string& extra = "") const {
        const std::string text =
            "[server]\nname = Test Server\nbind = 127.0.0.1\nport = " + std::to_string(gamePort) +
            "\n[resources]\nautostart = demo\n[http]\nbind = 127.0.0.1\nport = " + std::to_string(httpPort) +
            "\n[voice]\nbind = 127.0.0.1\nport = " + std::to_string(voicePort) +
            "\n[rcon]\nenabled = false\nport = " + std::to_string(rconPort) +
            "\n[metrics]\nport = " + std::to_string(metricsPort) + "\n[navigation]\nenabled = false\n" +
            send_threads_entry() + extra;
        write_file(config_path(), text);
        return config_path();
    }
    // QELMP_TEST_SEND_THREADS, when set, is the servers' server.sendThreads: ctest runs the relay,
    // movement, voice and crowd tests once with the built-in choice and once with it set.
    static std::string send_threads_entry() {
        const char* threads = std::getenv("QELMP_TEST_SEND_THREADS");
        if (threads == nullptr || *threads == '\0') return "";
        return std::string("[server]\nsendThreads = ") + threads + "\n";
    }
    std::string config_path() const { return (dir_ / "serverconf.cfg").string(); }
    const std::filesystem::path& dir() const { return dir_; }

    ServerRun run(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                  const std::string& input = "") const {
        return run_server(QELMP_SERVER_BINARY, args, dir_.string(), timeout, input);
    }

    // The server running in this folder while the test talks to it, until it types "quit".
    ServerSession start(const std::vector<std::string>& args) const {
        return ServerSession(QELMP_SERVER_BINARY, args, dir_.string());
    }

    std::uint16_t gamePort = 0;
    std::uint16_t voicePort = 0;
    std::uint16_t httpPort = 0;
    std::uint16_t rconPort = 0;
    std::uint16_t metricsPort = 0;

private:
    static std::uint16_t distinct(int type, std::set<std::uint16_t>& used) {
        for (;;) {
            const std::uint16_t port = free_port(type);
            if (port != 0 && used.insert(port).second) return port;
        }
    }
    std::filesystem::path dir_;
};

}  // namespace QELMP::TestSupport
