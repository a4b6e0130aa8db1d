// The HTTP attack benchmark: starts the built server (resource HTTP server and remote console)
// and, when it is installed, nginx serving the same 4 KiB and 1 MiB files, both on one core. It
// measures
// 1. without an attack, the requests per second of the 4 KiB and the 1 MiB file at 16 keep-alive
//    connections from as many addresses (or as many as asked, --rounds times, the server and nginx
//    turn by turn), with the p99 latency and every answer that was not 200 by its status;
// 2. under slow connections from many loopback addresses (kept at their number by opening a new
//    one for each the server closes), the latency of "/health" on both ports, of a signed remote
//    "status", of the 4 KiB file and of a 1 MiB download from another address, with the server's
//    memory growth. The attack is either slow head, slow body and slow read in turn ("mixed"), or
//    only readers of the 1 MiB file that take a byte a second ("read"). nginx gets the same
//    attack (it answers a body sent to a static location at once, so its slow bodies cost it
//    nothing). "flood" keeps slow readers and slow senders from 127.0.0.x addresses on the
//    resource HTTP port and the metrics port and probes "/health", a scrape and a 48 MiB download
//    by a client that reads it; "scrape" keeps slow readers of the scrape on the metrics port
//    beside clients that scrape as fast as they are answered, and probes a scrape.
// A tool to run by hand, never part of ctest; see docs/benchmarks.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../ProcessProbes.h"
#include "admission/ServerChild.h"
#include "core/foundation/Sha256.h"
#include "servercore/ServerTestFiles.h"
#include "support/RawHttp.h"

namespace {

using QELMP::Bench::cpu_ms_of;
using QELMP::Bench::parse_cpus;
using QELMP::Bench::pin_to;
using QELMP::Test::send_text;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kFileBytes = 4096;
constexpr std::size_t kLargeFileBytes = 1048576;
constexpr const char* kServerFilePath = "/v1/resources/demo/file4k.txt";
constexpr const char* kNginxFilePath = "/file4k.txt";
constexpr const char* kServerLargePath = "/v1/resources/demo/file1m.txt";
constexpr const char* kNginxLargePath = "/file1m.txt";
constexpr std::size_t kDownloadBytes = 48 * 1048576;
constexpr const char* kServerDownloadPath = "/v1/resources/demo/download48m.txt";
// A slow reader's segment size: a network's, not loopback's 64 KiB, for which the kernel would give
// the server's end a send buffer of megabytes and so take in a whole file at once.
constexpr int kReaderSegmentBytes = 1400;

enum class AttackKind { Mixed, Read, Flood, Scrape };

struct Options {
    std::size_t connections = 1000;  // slow connections on each attacked port
    std::size_t addresses = 250;
    int seconds = 20;
    int throughputSeconds = 10;
    std::vector<std::size_t> throughputConnections{16};
    int rounds = 1;
    bool throughputOnly = false;  // no attack after the throughput
    AttackKind attack = AttackKind::Mixed;
    std::size_t scrapers = 16;   // with --attack scrape
    std::string scraperAddress;  // theirs; empty: two from each address of their own
    int serverCpu = -1;
    int nginxCpu = -2;  // -2: the server's
    std::vector<int> clientCpus;
    std::string nginx = "/usr/sbin/nginx";
    std::string server = QELMP_SERVER_BINARY;
};

void usage() {
    std::fprintf(stderr,
                 "usage: qelmp_http_attack [--connections N] [--addresses A] [--seconds S] [--throughput-seconds T]\n"
                 "                         [--throughput-connections N[,N...]] [--rounds R] [--throughput-only]\n"
                 "                         [--attack mixed|read|flood|scrape] [--scrapers N] [--scraper-address A]\n"
                 "                         [--server-cpu C] [--nginx-cpu C] [--client-cpus LIST]\n"
                 "                         [--nginx PATH|none] [--server PATH]\n");
}
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--connections") o.connections = std::stoul(value());
        else if (arg == "--addresses") o.addresses = std::max<std::size_t>(1, std::stoul(value()));
        else if (arg == "--seconds") o.seconds = std::stoi(value());
        else if (arg == "--throughput-seconds") o.throughputSeconds = std::stoi(value());
        else if (arg == "--throughput-connections") {
            o.throughputConnections.clear();
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');) o.throughputConnections.push_back(std::stoul(item));
        } else if (arg == "--rounds") o.rounds = std::max(1, std::stoi(value()));
        else if (arg == "--throughput-only") o.throughputOnly = true;
        else if (arg == "--server-cpu") o.serverCpu = std::stoi(value());
        else if (arg == "--nginx-cpu") o.nginxCpu = std::stoi(value());
        else if (arg == "--client-cpus") o.clientCpus = parse_cpus(value());
        else if (arg == "--nginx") o.nginx = value();
        else if (arg == "--server") o.server = value();
        else if (arg == "--scrapers") o.scrapers = std::stoul(value());
        else if (arg == "--scraper-address") o.scraperAddress = value();
        else if (arg == "--attack") {
            const std::string kind = value();
            if (kind == "mixed") o.attack = AttackKind::Mixed;
            else if (kind == "read") o.attack = AttackKind::Read;
            else if (kind == "flood") o.attack = AttackKind::Flood;
            else if (kind == "scrape") o.attack = AttackKind::Scrape;
            else return std::nullopt;
        } else return std::nullopt;
    }
    return o;
}
std::uint64_t resident_kib(pid_t pid) { return QELMP::Test::resident_kib(std::to_string(pid)); }
// Voluntary context switches of the process's main thread: the main loop waits once a pass, so
// their rate is its pass rate while no player keeps it busy.
std::uint64_t main_thread_waits(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
    }
    return 0;
}

double passes_per_second(pid_t pid, std::chrono::milliseconds window) {
    const std::uint64_t before = main_thread_waits(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(main_thread_waits(pid) - before) / seconds;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ------------------------------------------------------------------ sockets

std::string source_address(std::size_t index, int second) {
    return "127." + std::to_string(second) + "." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
}

// A connection from `source` to 127.0.0.1:port; non-blocking when asked (then it may still be
// connecting). -1 on failure.
int open_connection(const std::string& source, std::uint16_t port, bool nonBlocking, int receiveWindow = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    if (receiveWindow > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof receiveWindow);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &kReaderSegmentBytes, sizeof kReaderSegmentBytes);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one answer (framed by Content-Length) off a blocking socket; its status, 0 on failure.
// The body is counted, not kept. `buffered` keeps what arrived past the answer; `closing` tells
// whether the server closes after it.
int read_answer(int fd, std::string& buffered, bool& closing) {
    static thread_local char chunk[262144];
    for (;;) {
        const std::size_t end = buffered.find("\r\n\r\n");
        if (end == std::string::npos) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) return 0;
            buffered.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        std::string head = buffered.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = head.find("content-length:");
        std::size_t left = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
        closing = head.find("connection: close") != std::string::npos;
        const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        const std::size_t inBuffer = std::min(left, buffered.size() - end - 4);
        buffered.erase(0, end + 4 + inBuffer);
        left -= inBuffer;
        while (left > 0) {
            const ssize_t got = ::recv(fd, chunk, std::min(left, sizeof chunk), 0);
            if (got <= 0) return 0;
            left -= static_cast<std::size_t>(got);
        }
        return status;
    }
}

std::string get_request(const std::string& path, bool close) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// ------------------------------------------------------------------ the targets

struct Nginx {
    pid_t pid = -1;
    std::uint16_t port = 0;
    ~Nginx() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

bool start_nginx(const Options& o, const fs::path& root, Nginx& nginx) {
    if (o.nginx == "none" || !fs::exists(o.nginx)) return false;
    nginx.port = QELMP::TestSupport::free_port(SOCK_STREAM);
    const fs::path prefix = root / "nginx";
    fs::create_directories(prefix / "logs");
    std::ofstream(prefix / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 16384;\n"
           "error_log "
        << (prefix / "logs/error.log").string() << " crit;\npid " << (prefix / "nginx.pid").string()
        << ";\nevents { worker_connections 8192; }\nhttp {\n  access_log off;\n"
           "  client_body_temp_path "
        << (prefix / "body").string() << ";\n  proxy_temp_path " << (prefix / "proxy").string()
        << ";\n  sendfile on;\n  tcp_nopush on;\n  fastcgi_temp_path " << (prefix / "fcgi").string()
        << ";\n  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n  scgi_temp_path "
        << (prefix / "scgi").string()
        << ";\n"
           "  server {\n    listen 127.0.0.1:"
        << nginx.port << ";\n    root " << (root / "resources/demo").string()
        << ";\n    location = /health { return 200 \"ok\\n\"; }\n  }\n}\n";
    nginx.pid = fork();
    if (nginx.pid == 0) {
        const int cpu = o.nginxCpu == -2 ? o.serverCpu : o.nginxCpu;
        if (cpu >= 0) pin_to({cpu});
        const std::string conf = (prefix / "nginx.conf").string();
        const std::string pre = prefix.string() + "/";
        ::execl(o.nginx.c_str(), o.nginx.c_str(), "-p", pre.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    for (int i = 0; i < 200; ++i) {
        const int fd = open_connection("127.0.0.1", nginx.port, false);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

struct Server {
    std::unique_ptr<QELMP::TestSupport::ServerFolder> folder;
    std::unique_ptr<QELMP::Test::ServerChild> child;
    pid_t pid = -1;
    std::string key;
};

bool start_server(const Options& o, Server& server) {
    server.folder = std::make_unique<QELMP::TestSupport::ServerFolder>();
    const fs::path& dir = server.folder->dir();
    std::ofstream(dir / "resources/demo/scripts.xml")
        << "<resource>\n  <script src=\"client.lua\" type=\"client\"/>\n  <file src=\"file4k.txt\"/>\n"
           "  <file src=\"file1m.txt\"/>\n  <file src=\"download48m.txt\"/>\n</resource>\n";
    std::ofstream(dir / "resources/demo/file4k.txt") << std::string(kFileBytes, 'f');
    std::ofstream(dir / "resources/demo/file1m.txt") << std::string(kLargeFileBytes, 'm');
    std::ofstream(dir / "resources/demo/download48m.txt") << std::string(kDownloadBytes, 'd');
    server.folder->write_config(
        "[rcon]\nenabled = true\nrequestsPerMinute = 600\n[http]\nrequestsPerMinutePerIp = 100000\n");
    std::vector<std::string> args{"--config", server.folder->config_path()};
    std::string binary = o.server;
    if (o.serverCpu >= 0) {
        args.insert(args.begin(), {"-c", std::to_string(o.serverCpu), binary});
        binary = "/usr/bin/taskset";
    }
    server.child = std::make_unique<QELMP::Test::ServerChild>(binary, args, dir.string());
    if (!server.child->wait_for_output("Administration console ready.", std::chrono::seconds(30))) return false;
    server.pid = server.child->pid();
    std::ifstream(dir / "rcon.key") >> server.key;
    return !server.key.empty();
}

std::string signed_status_body(const std::string& key) {
    static std::mt19937_64 random(std::random_device{}());
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    const auto timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string signature =
        QELMP::Server::hmac_sha256_hex(key, std::to_string(timestamp) + "\n" + nonce + "\nstatus");
    return "{\"timestamp\":" + std::to_string(timestamp) + ",\"nonce\":\"" + nonce +
           "\",\"command\":\"status\",\"signature\":\"" + signature + "\"}";
}

// ------------------------------------------------------------------ throughput

struct Throughput {
    double perSecond = 0;
    std::size_t failures = 0;
    double p99Ms = 0;  // of the answered requests, from the request's send to its answer's last byte
    // CPU time the serving process spent per answered request: on a shared machine, where the
    // rate follows the share of the core each process gets, the cost that does not.
    double cpuUsPerRequest = 0;
    // Answers other than 200 by status; 0: no answer (the connection closed or failed).
    std::map<int, std::size_t> notOk;
};

// `connections` keep-alive clients, each from its own address, each asking again as soon as it is
// answered (and opening a new connection when the server closes one).
Throughput measure_throughput(std::uint16_t port, const std::string& path, const Options& o, std::size_t connections,
                              int sourceSecond, pid_t serving) {
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> failures{0};
    std::atomic<bool> done{false};
    std::mutex merged;
    std::vector<double> latencies;
    std::map<int, std::size_t> notOk;
    std::vector<std::thread> threads;
    const std::string request = get_request(path, false);
    for (std::size_t t = 0; t < connections; ++t) {
        threads.emplace_back([&, t] {
            pin_to(o.clientCpus);
            const std::string source = source_address(t, sourceSecond);
            std::vector<double> mine;
            std::map<int, std::size_t> mineNotOk;
            int fd = -1;
            std::string buffered;
            while (!done.load()) {
                if (fd < 0) {
                    fd = open_connection(source, port, false);
                    buffered.clear();
                    if (fd < 0) {
                        ++failures;
                        ++mineNotOk[0];
                        std::this_thread::sleep_for(milliseconds(10));
                        continue;
                    }
                }
                bool closing = false;
                const auto sent = Clock::now();
                const int status = send_text(fd, request) ? read_answer(fd, buffered, closing) : 0;
                if (status == 200) {
                    ++answered;
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                } else {
                    ++failures;
                    ++mineNotOk[status];
                }
                if (status != 200 || closing) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) ::close(fd);
            const std::lock_guard<std::mutex> lock(merged);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
            for (const auto& [status, count] : mineNotOk) notOk[status] += count;
        });
    }
    const auto start = Clock::now();
    const double cpuBefore = cpu_ms_of(serving);
    std::this_thread::sleep_for(std::chrono::seconds(o.throughputSeconds));
    done.store(true);
    for (std::thread& thread : threads) thread.join();
    const double cpuMs = cpu_ms_of(serving) - cpuBefore;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Throughput result{static_cast<double>(answered.load()) / seconds, failures.load(), 0, 0, std::move(notOk)};
    if (answered.load() > 0) result.cpuUsPerRequest = cpuMs * 1000 / static_cast<double>(answered.load());
    if (!latencies.empty()) {
        const std::size_t at = std::min(latencies.size() - 1, latencies.size() * 99 / 100);
        std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(at), latencies.end());
        result.p99Ms = latencies[at];
    }
    return result;
}

std::string not_ok_text(const Throughput& t) {
    if (t.notOk.empty()) return "none";
    std::string text;
    for (const auto& [status, count] : t.notOk) {
        if (!text.empty()) text += ", ";
        text += std::to_string(count) + (status == 0 ? " without answer" : " of " + std::to_string(status));
    }
    return text;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ------------------------------------------------------------------ the attack

enum class Mode { SlowHead, SlowBody, SlowRead };

struct SlowConnection {
    int fd = -1;
    Mode mode = Mode::SlowHead;
    std::size_t sent = 0;
};

struct AttackTarget {
    const char* name;
    std::uint16_t port;
    std::string head;       // slow head: trickled a byte at a time, never finished
    std::string bodyHead;   // slow body: sent whole, then the body a byte at a time
    std::string readAhead;  // slow read: pipelined requests whose answers are read a byte at a time
};

class Attack {
public:
    Attack(std::vector<AttackTarget> targets, const Options& o)
        : targets_(std::move(targets)), o_(o), reopened_(targets_.size(), 0) {
        // A flood is as many slow senders as slow readers.
        const std::size_t perTarget = o.attack == AttackKind::Flood ? 2 * o.connections : o.connections;
        for (std::size_t t = 0; t < targets_.size(); ++t) {
            for (std::size_t i = 0; i < perTarget; ++i) {
                Mode mode = static_cast<Mode>(i % 3);
                if (o.attack == AttackKind::Read || o.attack == AttackKind::Scrape) mode = Mode::SlowRead;
                if (o.attack == AttackKind::Flood) mode = i % 2 == 0 ? Mode::SlowRead : Mode::SlowHead;
                slots_.push_back({t, i, SlowConnection{-1, mode, 0}});
            }
        }
    }
    ~Attack() {
        for (Slot& slot : slots_) {
            if (slot.connection.fd >= 0) ::close(slot.connection.fd);
        }
    }

    // One pass: every connection the server closed is opened again; every one sends or reads one byte.
    void tick() {
        for (Slot& slot : slots_) {
            SlowConnection& c = slot.connection;
            const AttackTarget& target = targets_[slot.target];
            if (c.fd >= 0 && server_closed(c)) {
                ::close(c.fd);
                c.fd = -1;
                ++reopened_[slot.target];
            }
            if (c.fd < 0) {
                c.fd = open_connection(source(slot.index), target.port, true, c.mode == Mode::SlowRead ? 1024 : 0);
                c.sent = 0;
                if (c.fd < 0) continue;
                if (c.mode == Mode::SlowBody) pending_.push_back({c.fd, target.bodyHead});
                if (c.mode == Mode::SlowRead) pending_.push_back({c.fd, target.readAhead});
                continue;
            }
            if (c.mode == Mode::SlowHead && c.sent < target.head.size()) {
                if (::send(c.fd, target.head.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
            } else if (c.mode == Mode::SlowBody) {
                if (::send(c.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
            }
        }
        // The first bytes go once the connections are up.
        std::vector<std::pair<int, std::string>> still;
        for (auto& [fd, text] : pending_) {
            if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EAGAIN) {
                still.emplace_back(fd, text);
            }
        }
        pending_.swap(still);
    }

    std::size_t open() const {
        std::size_t count = 0;
        for (const Slot& slot : slots_) count += slot.connection.fd >= 0 ? 1 : 0;
        return count;
    }
    // Connections the target closed, by target.
    std::size_t reopened(std::size_t target) const { return reopened_[target]; }
    const char* name(std::size_t target) const { return targets_[target].name; }
    std::size_t targets() const { return targets_.size(); }

private:
    struct Slot {
        std::size_t target;
        std::size_t index;
        SlowConnection connection;
    };

    // The flood and the scrape attack come from 127.0.0.2 on (the probes from 127.0.0.1).
    std::string source(std::size_t index) const {
        const std::size_t address = index % o_.addresses;
        if (o_.attack != AttackKind::Flood && o_.attack != AttackKind::Scrape) return source_address(address, 20);
        return "127.0.0." + std::to_string(address % 250 + 2);
    }

    // Reads at most one byte (the slow reader's share), or looks whether the server has closed.
    static bool server_closed(SlowConnection& c) {
        char byte;
        const ssize_t got = ::recv(c.fd, &byte, 1, c.mode == Mode::SlowRead ? MSG_DONTWAIT : MSG_DONTWAIT | MSG_PEEK);
        if (got == 0) return true;
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN && errno != EINPROGRESS;
        // An answer to a slow head or body (a time-out or a refusal) means the server is done with it.
        return c.mode != Mode::SlowRead;
    }

    std::vector<AttackTarget> targets_;
    const Options& o_;
    std::vector<Slot> slots_;
    std::vector<std::pair<int, std::string>> pending_;
    std::vector<std::size_t> reopened_;
};

struct Probe {
    const char* name;
    std::function<int()> ask;  // the status, 0 when none came
    double worstMs = 0;
    std::vector<double> latencies;
    std::size_t failures = 0;
};

int probe_get(std::uint16_t port, const std::string& path) {
    const int fd = open_connection("127.0.0.1", port, false);
    if (fd < 0) return 0;
    std::string buffered;
    bool closing = false;
    const int status = send_text(fd, get_request(path, true)) ? read_answer(fd, buffered, closing) : 0;
    ::close(fd);
    return status;
}

int probe_status(std::uint16_t port, const std::string& key) {
    const int fd = open_connection("127.0.0.1", port, false);
    if (fd < 0) return 0;
    const std::string body = signed_status_body(key);
    const std::string request = "POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string buffered;
    bool closing = false;
    const int status = send_text(fd, request) ? read_answer(fd, buffered, closing) : 0;
    ::close(fd);
    return status;
}

void report_probe(Probe& probe) {
    std::sort(probe.latencies.begin(), probe.latencies.end());
    const auto at = [&](double share) {
        return probe.latencies.empty()
                   ? 0.0
                   : probe.latencies[static_cast<std::size_t>(share * (probe.latencies.size() - 1))];
    };
    std::printf("  %-26s probes %4zu  failed %3zu  median %7.1f ms  p99 %7.1f ms  worst %7.1f ms\n", probe.name,
                probe.latencies.size(), probe.failures, at(0.5), at(0.99), probe.worstMs);
}

int run(const Options& o) {
    std::printf("load average at start: %s (the machine is shared)\n", load_average().c_str());
    Server server;
    if (!start_server(o, server)) {
        std::fprintf(stderr, "the server did not start\n");
        return 2;
    }
    Nginx nginx;
    const bool withNginx = start_nginx(o, server.folder->dir(), nginx);
    if (!withNginx) std::printf("nginx: not run (%s)\n", o.nginx.c_str());
    const std::uint16_t httpPort = server.folder->httpPort;
    const std::uint16_t rconPort = server.folder->rconPort;
    pin_to(o.clientCpus);

    // Each run's clients come from addresses of their own (127.<sourceSecond>.x.y), so no address
    // makes more requests in a minute than the rate limit the server is given.
    int sourceSecond = 9;
    const bool flood = o.attack == AttackKind::Flood;
    const bool scrape = o.attack == AttackKind::Scrape;
    struct Case {
        const char* label;
        const char* ourPath;
        const char* theirPath;
        std::size_t connections;
        std::vector<Throughput> ours, theirs;
    };
    std::vector<Case> cases;
    for (const auto& [label, ourPath, theirPath] : {std::tuple{"4 KiB", kServerFilePath, kNginxFilePath},
                                                    std::tuple{"1 MiB", kServerLargePath, kNginxLargePath}}) {
        for (const std::size_t connections : o.throughputConnections)
            cases.push_back({label, ourPath, theirPath, connections, {}, {}});
    }
    for (int round = 1; round <= o.rounds && !flood && !scrape; ++round) {
        for (Case& c : cases) {
            std::printf("round %d, %s file, %zu keep-alive connections from as many addresses, %d s each (load %s):\n",
                        round, c.label, c.connections, o.throughputSeconds, load_average().c_str());
            const Throughput ours =
                measure_throughput(httpPort, c.ourPath, o, c.connections, sourceSecond++, server.pid);
            std::printf("  server  %9.0f requests/s  p99 %7.2f ms  CPU %6.1f us a request  not 200: %s\n",
                        ours.perSecond, ours.p99Ms, ours.cpuUsPerRequest, not_ok_text(ours).c_str());
            c.ours.push_back(ours);
            if (!withNginx) continue;
            const Throughput theirs =
                measure_throughput(nginx.port, c.theirPath, o, c.connections, sourceSecond++, nginx.pid);
            std::printf("  nginx   %9.0f requests/s  p99 %7.2f ms  CPU %6.1f us a request  not 200: %s\n",
                        theirs.perSecond, theirs.p99Ms, theirs.cpuUsPerRequest, not_ok_text(theirs).c_str());
            std::printf("  ratio   %9.2f (nginx / server)\n",
                        ours.perSecond > 0 ? theirs.perSecond / ours.perSecond : 0.0);
            c.theirs.push_back(theirs);
        }
    }
    if (o.rounds > 1 && !flood && !scrape) {
        std::printf("summary of %d rounds: median (range)\n", o.rounds);
        for (const Case& c : cases) {
            for (const auto& [name, runs] : {std::pair{"server", &c.ours}, std::pair{"nginx", &c.theirs}}) {
                if (runs->empty()) continue;
                std::vector<double> rates, p99s, cpus;
                std::size_t bad = 0;
                for (const Throughput& t : *runs) {
                    rates.push_back(t.perSecond);
                    p99s.push_back(t.p99Ms);
                    cpus.push_back(t.cpuUsPerRequest);
                    bad += t.failures;
                }
                const auto range = [](const std::vector<double>& v) {
                    char text[64];
                    std::snprintf(text, sizeof text, "%.1f (%.1f-%.1f)", median_of(v),
                                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
                    return std::string(text);
                };
                std::printf(
                    "  %s, %4zu connections, %-6s %s requests/s  p99 %s ms  CPU %s us a request  not 200: %zu\n",
                    c.label, c.connections, name, range(rates).c_str(), range(p99s).c_str(), range(cpus).c_str(), bad);
            }
        }
    }
    if (o.throughputOnly) return 0;

    const auto pipelined = [](const char* path, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += get_request(path, false);
        return text;
    };
    const bool readers = o.attack == AttackKind::Read;
    const std::string slowHead = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4096, 'a');
    const std::string slowBody = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    const std::uint16_t metricsPort = server.folder->metricsPort;
    const AttackTarget metricsTarget{"metrics", metricsPort,
                                     "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4096, 'a'), slowBody,
                                     get_request("/metrics", false)};
    std::vector<AttackTarget> targets;
    if (scrape) {
        targets.push_back(metricsTarget);
    } else if (flood) {
        targets.push_back({"resource HTTP", httpPort, slowHead, slowBody, get_request(kServerLargePath, false)});
        targets.push_back(metricsTarget);
    } else {
        targets.push_back({"resource HTTP", httpPort, slowHead, slowBody,
                           readers ? get_request(kServerLargePath, false) : pipelined(kServerFilePath, 8)});
        // The remote console serves no file: its slow readers read "/health" answers.
        if (!readers) {
            targets.push_back({"remote console", rconPort,
                               "POST /v1/command HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4096, 'a'),
                               "POST /v1/command HTTP/1.1\r\nHost: x\r\nContent-Length: 16000\r\n\r\n",
                               pipelined("/health", 8)});
        }
        if (withNginx) {
            targets.push_back({"nginx", nginx.port, slowHead, slowBody,
                               readers ? get_request(kNginxLargePath, false) : pipelined(kNginxFilePath, 8)});
        }
    }
    std::vector<Probe> probes;
    if (scrape) {
        probes.push_back({"server scrape", [&] { return probe_get(metricsPort, "/metrics"); }});
    } else if (flood) {
        probes.push_back({"server /health (HTTP)", [&] { return probe_get(httpPort, "/health"); }});
        probes.push_back({"server scrape", [&] { return probe_get(metricsPort, "/metrics"); }});
        probes.push_back({"server /health (metrics)", [&] { return probe_get(metricsPort, "/health"); }});
        probes.push_back({"server 48 MiB download", [&] { return probe_get(httpPort, kServerDownloadPath); }});
    } else {
        probes = {
            {"server /health (HTTP)", [&] { return probe_get(httpPort, "/health"); }},
            {"server 4 KiB file", [&] { return probe_get(httpPort, kServerFilePath); }},
            {"server 1 MiB file", [&] { return probe_get(httpPort, kServerLargePath); }},
            {"server /health (console)", [&] { return probe_get(rconPort, "/health"); }},
            {"server signed status", [&] { return probe_status(rconPort, server.key); }},
        };
        if (withNginx) {
            probes.push_back({"nginx 4 KiB file", [&] { return probe_get(nginx.port, kNginxFilePath); }});
            probes.push_back({"nginx 1 MiB file", [&] { return probe_get(nginx.port, kNginxLargePath); }});
        }
    }
    // Beside the scrape attack: clients that scrape again as soon as they are answered, two from
    // each of their own addresses, or all from one (the probes' own 127.0.0.1, as a local
    // scraper's would be).
    std::atomic<bool> scraping{scrape};
    std::atomic<std::size_t> hammered{0};
    std::vector<std::thread> scrapers;
    for (std::size_t t = 0; scrape && t < o.scrapers; ++t) {
        scrapers.emplace_back([&, t] {
            pin_to(o.clientCpus);
            const std::string source = o.scraperAddress.empty() ? source_address(t / 2, 30) : o.scraperAddress;
            const std::string request = get_request("/metrics", false);
            int fd = -1;
            std::string buffered;
            while (scraping.load()) {
                if (fd < 0) fd = open_connection(source, metricsPort, false);
                buffered.clear();
                bool closing = false;
                const int status = fd >= 0 && send_text(fd, request) ? read_answer(fd, buffered, closing) : 0;
                if (status == 200) ++hammered;
                if (status != 200 || closing) {
                    if (fd >= 0) ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) ::close(fd);
        });
    }

    const double passesBefore = passes_per_second(server.pid, milliseconds(3000));
    const std::uint64_t rssBefore = resident_kib(server.pid);
    const std::uint64_t nginxBefore = withNginx ? resident_kib(nginx.pid) : 0;
    const double cpuBefore = cpu_ms_of(server.pid);
    std::uint64_t rssPeak = rssBefore;
    std::uint64_t nginxPeak = nginxBefore;
    const char* kind = readers  ? "readers of the 1 MiB file"
                       : flood  ? "as many readers as slow heads (readers of the 1 MiB file and of the scrape)"
                       : scrape ? "readers of the scrape"
                                : "slow head, slow body, slow read in turn";
    std::printf("attack: %zu slow connections on each of %zu ports from %zu addresses (%s, one byte a second "
                "each), %d s%s\n",
                flood ? 2 * o.connections : o.connections, targets.size(), o.addresses, kind, o.seconds,
                scrape ? (", beside " + std::to_string(o.scrapers) + " scrapers that never pause").c_str() : "");
    Attack attack(targets, o);
    std::atomic<bool> done{false};
    std::thread attacker([&] {
        pin_to(o.clientCpus);
        while (!done.load()) {
            attack.tick();
            rssPeak = std::max(rssPeak, resident_kib(server.pid));
            if (withNginx) nginxPeak = std::max(nginxPeak, resident_kib(nginx.pid));
            std::this_thread::sleep_for(milliseconds(1000));
        }
    });
    // The first passes open the connections; probing starts when they are all up.
    std::this_thread::sleep_for(milliseconds(3000));
    std::printf("  open attack connections: %zu\n", attack.open());
    const auto until = Clock::now() + std::chrono::seconds(o.seconds);
    const std::uint64_t waitsAtStart = main_thread_waits(server.pid);
    const auto probingStart = Clock::now();
    while (Clock::now() < until) {
        for (Probe& probe : probes) {
            const auto start = Clock::now();
            const int status = probe.ask();
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (status != 200) ++probe.failures;
            probe.latencies.push_back(ms);
            probe.worstMs = std::max(probe.worstMs, ms);
        }
        std::this_thread::sleep_for(milliseconds(250));
    }
    const std::size_t openAtEnd = attack.open();
    scraping.store(false);
    for (std::thread& thread : scrapers) thread.join();
    if (scrape) std::printf("  scrapes answered to the scrapers that never pause: %zu\n", hammered.load());
    const double passesDuring = static_cast<double>(main_thread_waits(server.pid) - waitsAtStart) /
                                std::chrono::duration<double>(Clock::now() - probingStart).count();
    done.store(true);
    attacker.join();
    const double cpuMs = cpu_ms_of(server.pid) - cpuBefore;
    std::printf("  open attack connections at the end: %zu; opened again after the target closed them:", openAtEnd);
    for (std::size_t t = 0; t < attack.targets(); ++t) std::printf(" %s %zu", attack.name(t), attack.reopened(t));
    std::printf("\n");
    for (Probe& probe : probes) report_probe(probe);
    std::printf("  server main loop: %.0f passes/s before the attack, %.0f during it\n", passesBefore, passesDuring);
    std::printf("  server memory: %llu KiB before, %llu KiB at most (+%lld KiB); CPU %.0f ms\n",
                static_cast<unsigned long long>(rssBefore), static_cast<unsigned long long>(rssPeak),
                static_cast<long long>(rssPeak) - static_cast<long long>(rssBefore), cpuMs);
    if (withNginx) {
        std::printf("  nginx memory: %llu KiB before, %llu KiB at most\n", static_cast<unsigned long long>(nginxBefore),
                    static_cast<unsigned long long>(nginxPeak));
    }
    std::printf("load average at the end: %s\n", load_average().c_str());
    server.child->console("quit");
    server.child->wait_for_output("Server shutdown", std::chrono::seconds(10));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        usage();
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return run(*options);
}
