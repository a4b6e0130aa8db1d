// qelmp_crowd_load: drives the built server binary with N real clients on loopback and reports
// how the main loop holds up. Every client is admitted through the whole handshake (the test
// client library's device key and proofs), then all of them move at 60 Hz, in one crowd or spread
// over a town, starting together (--burst) or one after another. With --bare the same clients
// load a bare ENet fan-out of the same packets instead, the baseline for the cost per packet.
//
// Measured from outside the server: its CPU time (/proc), the relay passes seen by the clients
// (the distinct server times of the movement packets they receive), the longest gap between two
// passes, the movement packets received, the clients dropped and, once a second, how long the
// console takes to answer "status". With --loss and --delay the clients reach the server through
// the test rig's lossy link (support/LossyLink.h). See docs/benchmarks.md ("Load benchmark") for how to run it.
#include <enet/enet.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../ProcessProbes.h"
#include "PanelLoad.h"
#include "admission/AdmissionTestSupport.h"
#include "admission/ServerChild.h"
#include "protocol/packets/PacketSend.h"
#include "servercore/ServerTestFiles.h"
#include "support/LossyLink.h"
#include "support/TestClient.h"

namespace {

using QELMP::Bench::cpu_ms_of;
using QELMP::Bench::thread_cpu_ms;
using QELMP::Bench::parse_cpus;
using QELMP::Bench::pin_to;

using Clock = std::chrono::steady_clock;

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

constexpr double kSyncDistance = 15000.0;  // the server's default
constexpr double kMovePeriodMs = 1000.0 / 60.0;
constexpr std::uint16_t kProtocolVersion = QELMP::Test::kClientProtocolVersion;

struct Options {
    std::string server = QELMP_SERVER_BINARY;  // the binary built beside this tool
    std::size_t clients = 100;
    bool town = false;
    bool burst = false;
    bool bare = false;
    bool bare_batched = false;
    int seconds = 10;
    int threads = 3;
    int server_cpu = -1;
    std::vector<int> client_cpus;
    int leave_half_at = -1;       // seconds after the start of movement; -1: nobody leaves
    double loss = 0.0;            // each way, 0..1
    std::uint32_t delay_ms = 0;   // added to the round trip, half each way
    std::uint32_t jitter_ms = 0;  // each way
    bool through_link() const { return loss > 0.0 || delay_ms > 0 || jitter_ms > 0; }
    bool metrics_off = false;
    bool scrape = false;         // scrape the metrics endpoint once a second
    std::size_t resources = 0;   // resources with a little Lua work each
    std::size_t dashboards = 0;  // open web admin dashboards (the panel is on when > 0)
    std::string send_threads;    // server.sendThreads; empty: the server's own choice
    std::string send_cpus;       // server.sendThreadCpus
};
void usage() {
    std::fprintf(stderr,
                 "usage: qelmp_crowd_load [--server PATH] [--clients N] [--town] [--burst] [--bare] [--bare-batched]\n"
                 "                        [--seconds S] [--threads T] [--server-cpu C] [--client-cpus LIST]\n"
                 "                        [--leave-half-at S] [--loss PERCENT] [--delay RTT_MS] [--jitter MS]\n"
                 "                        [--metrics-off] [--scrape] [--resources N] [--dashboards N]\n"
                 "                        [--send-threads N] [--send-cpus LIST]\n");
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--server") o.server = value();
        else if (arg == "--clients") o.clients = std::stoul(value());
        else if (arg == "--town") o.town = true;
        else if (arg == "--burst") o.burst = true;
        else if (arg == "--bare") o.bare = true;
        else if (arg == "--bare-batched") o.bare = o.bare_batched = true;
        else if (arg == "--seconds") o.seconds = std::stoi(value());
        else if (arg == "--threads") o.threads = std::max(1, std::stoi(value()));
        else if (arg == "--server-cpu") o.server_cpu = std::stoi(value());
        else if (arg == "--client-cpus") o.client_cpus = parse_cpus(value());
        else if (arg == "--leave-half-at") o.leave_half_at = std::stoi(value());
        else if (arg == "--loss") o.loss = std::stod(value()) / 100.0;
        else if (arg == "--delay") o.delay_ms = static_cast<std::uint32_t>(std::stoul(value()));
        else if (arg == "--jitter") o.jitter_ms = static_cast<std::uint32_t>(std::stoul(value()));
        else if (arg == "--metrics-off") o.metrics_off = true;
        else if (arg == "--scrape") o.scrape = true;
        else if (arg == "--resources") o.resources = std::stoul(value());
        else if (arg == "--dashboards") o.dashboards = std::stoul(value());
        else if (arg == "--send-threads") o.send_threads = value();
        else if (arg == "--send-cpus") o.send_cpus = value();
        else return std::nullopt;
    }
    return o;
}
// Time the process's main thread spent waiting for a core (ns), from /proc: on a shared machine
// this tells a server that is slow from one that is kept from running.
double runqueue_wait_ns_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    double on_cpu = 0, waiting = 0;
    in >> on_cpu >> waiting;
    return waiting;
}

// The server's main thread and its game socket sender threads ("qelmp-send<i>"), CPU ms each.
struct ThreadCpu {
    double main = 0;
    double senders = 0;
};
ThreadCpu thread_cpu_of(pid_t pid) {
    ThreadCpu cpu;
    cpu.main = thread_cpu_ms(pid, std::to_string(pid));
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("qelmp-send", 0) == 0) cpu.senders += thread_cpu_ms(pid, task.path().filename().string());
    }
    return cpu;
}

// Datagrams the kernel dropped at the server's socket (its receive buffer was full), from
// /proc/net/udp: what the server did not read in time, the clients' acknowledgements among it.
unsigned long long socket_drops_of(std::uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    unsigned long long drops = 0;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string slot, local, field, last;
        fields >> slot >> local;
        const auto colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        while (fields >> field) last = field;  // the drop count is the line's last field
        if (!last.empty()) drops += std::stoull(last);
    }
    return drops;
}

// The process's resident memory in KiB (VmRSS), 0 when it cannot be read.
unsigned long long resident_kib_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// ------------------------------------------------------------------ the bare ENet fan-out

// Every 16 ms each peer's last movement packet goes to every other peer in range, one shared
// packet per sender: what the relay does on the wire, without anything else of the server.
// With `batched`, each service's datagrams leave in one batch, as the server sends them.
[[noreturn]] void run_bare_fan_out(std::uint16_t port, std::size_t peers, bool town, bool batched) {
    enet_initialize();
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    ENetHost* host = enet_host_create(&address, peers + 16, QELMP::Test::kClientChannelCount, 0, 0);
    if (host == nullptr) _exit(2);
    host->duplicatePeers = ENET_PROTOCOL_MAXIMUM_PEER_ID;
    std::vector<std::vector<std::uint8_t>> latest(host->peerCount);
    std::uint64_t last_relay = now_ms();
    const double range2 = kSyncDistance * kSyncDistance;
    const auto position = [](const std::vector<std::uint8_t>& p, int axis) {
        float v;
        std::memcpy(&v, p.data() + 23 + 4 * axis, 4);
        return static_cast<double>(v);
    };
    for (;;) {
        ENetEvent event;
        const auto service = [&] {
            return batched ? QELMP::Net::service_host(host, &event, 1) : enet_host_service(host, &event, 1);
        };
        for (int handled = 0; handled < 256 && service() > 0; ++handled) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                if (event.packet->dataLength == 67 && event.packet->data[6] == 3) {
                    latest[event.peer - host->peers].assign(event.packet->data, event.packet->data + 67);
                }
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                latest[event.peer - host->peers].clear();
            }
        }
        const std::uint64_t now = now_ms();
        if (now < last_relay + 16) continue;
        last_relay = now;
        for (std::size_t s = 0; s < latest.size(); ++s) {
            if (latest[s].empty()) continue;
            std::vector<std::uint8_t>& image = latest[s];
            const auto id = static_cast<std::uint32_t>(s + 1);
            std::memcpy(image.data() + 7, &id, 4);
            std::memcpy(image.data() + 15, &now, 8);
            ENetPacket* packet = enet_packet_create(image.data(), image.size(), 0);
            for (std::size_t r = 0; r < latest.size(); ++r) {
                if (r == s || latest[r].empty() || host->peers[r].state != ENET_PEER_STATE_CONNECTED) continue;
                if (town) {
                    double d2 = 0;
                    for (int a = 0; a < 3; ++a) d2 += std::pow(position(image, a) - position(latest[r], a), 2);
                    if (d2 > range2) continue;
                }
                enet_peer_send(&host->peers[r], 0, packet);
            }
            if (packet->referenceCount == 0) enet_packet_destroy(packet);
        }
    }
}

// ------------------------------------------------------------------ the clients

struct Bot {
    std::unique_ptr<QELMP::Test::TestClient> admitted;  // the real server: the handshake's client
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    float home_x = 0, home_y = 0, phase = 0;
    std::uint32_t sequence = 0;
    std::uint64_t start_ms = 0;
    double next_send_ms = 0;
    bool leaves = false;
    bool left = false;
    bool dropped = false;
    bool joined = false;
    double join_s = 0;  // how long its join took
};

// What the clients saw, shared by their threads.
struct Observations {
    explicit Observations(std::size_t span_ms) : pass_seen(span_ms) {}
    std::uint64_t t0 = now_ms();
    std::vector<std::atomic<std::uint8_t>> pass_seen;  // per ms since t0: a relay pass at that time
    std::atomic<std::uint64_t> moves{0};
    std::atomic<std::uint64_t> reliable{0};
    std::atomic<std::uint32_t> dropped{0};

    void saw_pass(std::uint64_t server_ms) {
        if (server_ms >= t0 && server_ms - t0 < pass_seen.size()) {
            pass_seen[server_ms - t0].store(1, std::memory_order_relaxed);
        }
    }
};

void drain(Bot& bot, Observations* seen) {
    ENetEvent event;
    while (enet_host_service(bot.host, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            const ENetPacket* p = event.packet;
            if (seen != nullptr && p->dataLength == 67 && p->data[6] == 3 && event.channelID == 0) {
                std::uint64_t server_ms = 0;
                std::memcpy(&server_ms, p->data + 15, 8);
                seen->moves.fetch_add(1, std::memory_order_relaxed);
                seen->saw_pass(server_ms);
            } else if (seen != nullptr) {
                seen->reliable.fetch_add(1, std::memory_order_relaxed);
            }
            enet_packet_destroy(event.packet);
        } else if (event.type == ENET_EVENT_TYPE_DISCONNECT && !bot.left) {
            bot.dropped = true;
            if (seen != nullptr) seen->dropped.fetch_add(1);
        }
    }
}

void send_movement(Bot& bot, double t_s) {
    std::vector<std::uint8_t> bytes = QELMP::Test::build_packet(3, 67, kProtocolVersion);
    ++bot.sequence;
    std::memcpy(bytes.data() + 11, &bot.sequence, 4);
    const double angle = bot.phase + t_s;  // 1 rad/s on a circle of 200 units: 200 units/s
    const float position[3] = {bot.home_x + 200.0f * static_cast<float>(std::cos(angle)),
                               bot.home_y + 200.0f * static_cast<float>(std::sin(angle)), 0.0f};
    const float velocity[4] = {-200.0f * static_cast<float>(std::sin(angle)),
                               200.0f * static_cast<float>(std::cos(angle)), 0.0f, 200.0f};
    std::memcpy(bytes.data() + 23, position, sizeof position);
    std::memcpy(bytes.data() + 47, velocity, sizeof velocity);
    bytes[63] = 1;  // walking
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), 0);
    if (enet_peer_send(bot.peer, 0, packet) != 0) enet_packet_destroy(packet);
}

void run_clients(std::vector<Bot*> bots, Observations& seen, std::uint64_t end_ms, std::uint64_t leave_ms,
                 std::vector<int> cpus) {
    pin_to(cpus);
    while (now_ms() < end_ms) {
        const std::uint64_t now = now_ms();
        for (Bot* bot : bots) {
            if (bot->dropped) continue;
            if (bot->left) {  // serviced on until the server has taken the disconnection
                drain(*bot, nullptr);
                continue;
            }
            if (bot->leaves && now >= leave_ms) {
                bot->left = true;
                enet_peer_disconnect(bot->peer, 0);
                enet_host_flush(bot->host);
                continue;
            }
            if (now >= bot->start_ms && static_cast<double>(now) >= bot->next_send_ms) {
                send_movement(*bot, static_cast<double>(now - seen.t0) / 1000.0);
                bot->next_send_ms = std::max(bot->next_send_ms + kMovePeriodMs, static_cast<double>(now));
            }
            drain(*bot, &seen);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// ------------------------------------------------------------------ the run

struct Target {
    std::unique_ptr<QELMP::TestSupport::ServerFolder> folder;
    std::unique_ptr<QELMP::Test::ServerChild> child;
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::unique_ptr<QELMP::Test::LossyLink> link;  // between the clients and the server, when asked for
    std::uint16_t panelPort = 0;
    std::unique_ptr<QELMP::Bench::PanelStreams> panel;  // the open dashboards, with --dashboards

    std::uint16_t client_port() const { return link ? link->port() : port; }
};

void start_link(const Options& o, Target& target) {
    if (!o.through_link()) return;
    target.link = std::make_unique<QELMP::Test::LossyLink>(
        target.port, QELMP::Test::LinkShape::symmetric(o.loss, o.delay_ms, o.jitter_ms, 96));
}

bool start_target(const Options& o, Target& target) {
    target.folder = std::make_unique<QELMP::TestSupport::ServerFolder>();
    target.port = target.folder->gamePort;
    if (o.bare) {
        target.pid = fork();
        if (target.pid == 0) {
            if (o.server_cpu >= 0) pin_to({o.server_cpu});
            run_bare_fan_out(target.port, o.clients, o.town, o.bare_batched);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        start_link(o, target);
        return target.pid > 0;
    }
    const auto& dir = target.folder->dir();
    QELMP::Bench::write_bench_resources(dir, o.resources);
    if (o.dashboards > 0) {
        target.panelPort = QELMP::TestSupport::free_port(SOCK_STREAM);
        QELMP::Bench::write_bench_panel_permissions(dir);
    }
    std::ofstream(dir / "server-listing.key") << QELMP::Test::kAdmissionListingKey << "\n";
    QELMP::Test::seed_current_global_bans((dir / "global-player-bans.cache.json").string(),
                                          QELMP::Test::kAdmissionListingKey);
    target.folder->write_config("[server]\nmaxPlayers = " + std::to_string(o.clients + 8) +
                                "\n[security]\nmaxConnectionsPerIp = 1000\nconnectionAttemptsPerMinute = 100000\n"
                                "preAuthPacketsPerSecond = 1000\n" +
                                (o.metrics_off ? "[metrics]\nenabled = false\n" : "") +
                                (o.dashboards > 0 ? "[webadmin]\nenabled = true\nloginAttemptsPerMinute = 60\nport = " +
                                                        std::to_string(target.panelPort) + "\n"
                                                  : "") +
                                (o.send_threads.empty() ? "" : "[server]\nsendThreads = " + o.send_threads + "\n") +
                                (o.send_cpus.empty() ? "" : "[server]\nsendThreadCpus = " + o.send_cpus + "\n"));
    std::vector<std::string> args{"--config", target.folder->config_path()};
    std::string binary = o.server;
    if (o.server_cpu >= 0) {
        args.insert(args.begin(), {"-c", std::to_string(o.server_cpu), binary});
        binary = "/usr/bin/taskset";
    }
    target.child = std::make_unique<QELMP::Test::ServerChild>(binary, args, dir.string());
    if (!target.child->wait_for_output("Administration console ready.", std::chrono::seconds(20))) return false;
    // taskset execs the server, so the child's pid is the server's.
    target.pid = target.child->pid();
    if (o.dashboards > 0) {
        target.child->console(std::string("webadmin add ") + QELMP::Bench::kBenchPanelAccount + " " +
                              QELMP::Bench::kBenchPanelPassword);
        if (!target.child->wait_for_output("[webadmin] account bench added", std::chrono::seconds(20))) return false;
        target.panel = std::make_unique<QELMP::Bench::PanelStreams>();
        if (!target.panel->open(target.panelPort, o.dashboards)) return false;
    }
    start_link(o, target);
    return true;
}

// Connects (the bare fan-out) or admits one bot, running `keep_others_alive` while it waits.
bool admit_one(const Options& o, std::uint16_t port, Bot& bot, std::size_t i,
               const std::function<void()>& keep_others_alive) {
    // A lossy link needs the resends of a join (ENet starts them at half a second), and so does a
    // loopback join while the crowd already moving fills the server's socket.
    const int wait_ms = 30000;
    if (o.bare) {
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = port;
        bot.host = enet_host_create(nullptr, 1, QELMP::Test::kClientChannelCount, 0, 0);
        bot.peer = bot.host ? enet_host_connect(bot.host, &address, QELMP::Test::kClientChannelCount, 0) : nullptr;
        if (bot.peer == nullptr) return false;
        const std::uint64_t until = now_ms() + static_cast<std::uint64_t>(wait_ms);
        while (bot.peer->state != ENET_PEER_STATE_CONNECTED && now_ms() < until) {
            drain(bot, nullptr);
            keep_others_alive();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return bot.peer->state == ENET_PEER_STATE_CONNECTED;
    }
    bot.admitted = std::make_unique<QELMP::Test::TestClient>(port, "Load" + std::to_string(i));
    bot.admitted->set_pump(keep_others_alive);
    const auto joined = [&] { return bot.admitted->count_type(QELMP::Test::kTypeJoinAccepted) > 0; };
    const auto outcome = bot.admitted->run_handshake({}, joined, wait_ms);
    bot.admitted->set_pump({});
    bot.peer = bot.admitted->peer();
    bot.host = bot.peer->host;
    if (outcome.reject || !joined()) {
        std::fprintf(stderr, "client %zu was not admitted%s%s\n", i, outcome.reject ? ": " : "",
                     outcome.reject ? outcome.reject->message.c_str() : "");
        return false;
    }
    bot.admitted->packets.clear();
    return true;
}

// Joins in flight at once. A lossy link's join waits for resends; on loopback the joins wait for
// the server's passes, which grow with the crowd already moving, and each lane also serves its
// joined bots, so one lane would carry the whole crowd's traffic on one thread.
constexpr std::size_t kLinkLanes = 50;
constexpr std::size_t kLoopbackLanes = 16;

// Admits the bots, on lanes of their own so that a slow or failed join holds nobody else up, on
// the client CPUs. Through a lossy link a bot moves from its join on (unless the run starts
// everyone together): a joined client that waited idle for the others would meet the server's
// idle time-out. On loopback the joined wait idle: a crowd already moving fills the server's
// socket, and the joins' packets lost there held the last joins of a town of 1000 past the
// server's handshake time-out (a steady run moves them once all are in; see settle). Every bot is
// placed before the lanes start, and lane l admits bots l, l + lanes, ... in that order, so a run
// places the crowd the same way; only the player ids the server hands out follow the joins' finish.
std::size_t admit(const Options& o, Target& target, std::vector<Bot>& bots, std::uint64_t t0) {
    const bool moves_while_joining = !o.burst && o.through_link();
    std::mt19937 random(70);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float extent = o.town ? static_cast<float>(5.0 * kSyncDistance) : 2000.0f;
    for (Bot& bot : bots) {
        bot.home_x = extent * unit(random);
        bot.home_y = extent * unit(random);
        bot.phase = 6.2832f * unit(random);
    }
    const std::size_t lanes =
        std::max<std::size_t>(1, std::min(bots.size(), o.through_link() ? kLinkLanes : kLoopbackLanes));
    std::vector<std::thread> threads;
    std::atomic<std::size_t> admitting{lanes};
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        threads.emplace_back([&, lane] {
            pin_to(o.client_cpus);
            for (std::size_t i = lane;; i += lanes) {
                const auto keep_others_alive = [&, lane, i] {
                    const std::uint64_t now = now_ms();
                    for (std::size_t k = lane; k < i; k += lanes) {
                        Bot& other = bots[k];
                        if (!other.joined || other.dropped) continue;
                        if (moves_while_joining && static_cast<double>(now) >= other.next_send_ms) {
                            send_movement(other, static_cast<double>(now - t0) / 1000.0);
                            other.next_send_ms = std::max(other.next_send_ms + kMovePeriodMs, static_cast<double>(now));
                        }
                        drain(other, nullptr);
                    }
                };
                if (i >= bots.size()) {
                    // The lane is done: its bots stay served until every lane is.
                    admitting.fetch_sub(1);
                    while (admitting.load() > 0) {
                        keep_others_alive();
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    break;
                }
                const auto began = Clock::now();
                Bot& bot = bots[i];
                bot.joined = admit_one(o, target.client_port(), bot, i, keep_others_alive);
                bot.join_s = std::chrono::duration<double>(Clock::now() - began).count();
                bot.dropped = !bot.joined;
                bot.start_ms = now_ms();
                bot.next_send_ms = static_cast<double>(bot.start_ms);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return static_cast<std::size_t>(std::count_if(bots.begin(), bots.end(), [](const Bot& b) { return b.joined; }));
}

// Sends "status" to the console and waits for its answer; -1 when none came within 5 s.
double console_answer_ms(Target& target) {
    if (!target.child) return -1.0;
    const std::string before = target.child->output();
    const auto count = [](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = text.find("[admin:"); at != std::string::npos; at = text.find("[admin:", at + 1)) ++n;
        return n;
    };
    const std::size_t answers = count(before);
    const auto sent = Clock::now();
    target.child->console("status");
    while (Clock::now() - sent < std::chrono::seconds(5)) {
        if (count(target.child->output()) > answers) {
            return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1.0;
}

// One scrape of the metrics endpoint, its round trip in ms; -1 when it failed.
double scrape_ms(const Target& target) {
    if (!target.folder) return -1.0;
    httplib::Client client("127.0.0.1", target.folder->metricsPort);
    client.set_read_timeout(std::chrono::seconds(5));
    const auto sent = Clock::now();
    const httplib::Result result = client.Get("/metrics");
    if (!result || result->status != 200) return -1.0;
    return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
}

// The movement packets one relay pass delivers when nothing is shed: one for every ordered pair of
// clients whose homes lie within the sync distance (each circles its home at 200 units, so a pair
// near the edge counts as the relay sees it most of the time).
std::uint64_t full_pass_of(const std::vector<Bot>& bots) {
    std::uint64_t pairs = 0;
    const double range2 = kSyncDistance * kSyncDistance;
    for (std::size_t a = 0; a < bots.size(); ++a) {
        for (std::size_t b = a + 1; b < bots.size(); ++b) {
            const double dx = bots[a].home_x - bots[b].home_x, dy = bots[a].home_y - bots[b].home_y;
            if (dx * dx + dy * dy <= range2) pairs += 2;
        }
    }
    return std::max<std::uint64_t>(1, pairs);
}

struct Second {
    int passes = 0;
    std::uint64_t longest_gap_ms = 0;
};

// Relay passes seen in [from, to) ms since t0 and the longest gap between two of them.
Second passes_between(const Observations& seen, std::uint64_t from, std::uint64_t to) {
    Second s;
    std::optional<std::uint64_t> last;
    for (std::uint64_t t = from; t < to && t < seen.pass_seen.size(); ++t) {
        if (seen.pass_seen[t].load(std::memory_order_relaxed) == 0) continue;
        ++s.passes;
        if (last) s.longest_gap_ms = std::max(s.longest_gap_ms, t - *last);
        last = t;
    }
    return s;
}

// A steady run on loopback starts once the crowd is streamed in: after the admission the clients
// start moving one after another, kSettleStartSpacingMs apart in their order (as they did when
// they joined one by one), and move on until a second in which the passes delivered
// kSettledShare of a full pass (a receiver gets a sender's movement once it is streamed in), or
// for kSettleLimitS. The seconds it took, or -1. The reliable traffic does not tell: in a town,
// pairs near the edge of the sync distance are streamed in and out all the time.
constexpr int kSettleLimitS = 120;
constexpr std::uint64_t kSettleStartSpacingMs = 20;
constexpr double kSettledShare = 0.95;

double settle(const Options& o, std::vector<Bot>& bots, std::uint64_t t0) {
    Observations counted(static_cast<std::size_t>(kSettleLimitS + 2) * 1000);
    const double full_pass = static_cast<double>(full_pass_of(bots));
    std::atomic<bool> settled{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < bots.size(); ++i) {
        bots[i].next_send_ms = static_cast<double>(counted.t0 + kSettleStartSpacingMs * i);
    }
    for (int t = 0; t < o.threads; ++t) {
        threads.emplace_back([&, t] {
            pin_to(o.client_cpus);
            while (!settled.load()) {
                const std::uint64_t now = now_ms();
                for (std::size_t i = static_cast<std::size_t>(t); i < bots.size();
                     i += static_cast<std::size_t>(o.threads)) {
                    Bot& bot = bots[i];
                    if (bot.dropped) continue;
                    if (static_cast<double>(now) >= bot.next_send_ms) {
                        send_movement(bot, static_cast<double>(now - t0) / 1000.0);
                        bot.next_send_ms = std::max(bot.next_send_ms + kMovePeriodMs, static_cast<double>(now));
                    }
                    drain(bot, &counted);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // Judged a second late, when every client has taken what a pass sent it.
    const std::uint64_t started_all_s = kSettleStartSpacingMs * bots.size() / 1000 + 1;
    std::vector<std::uint64_t> moves_at{counted.moves.load()};
    double took = -1.0;
    for (std::uint64_t second = 1; second <= static_cast<std::uint64_t>(kSettleLimitS); ++second) {
        std::this_thread::sleep_until(Clock::time_point(std::chrono::milliseconds(counted.t0 + 1000 * second)));
        moves_at.push_back(counted.moves.load());
        if (second < 2 || second - 1 <= started_all_s) continue;
        const Second judged = passes_between(counted, 1000 * (second - 2), 1000 * (second - 1));
        const double share =
            static_cast<double>(moves_at[second - 1] - moves_at[second - 2]) / (std::max(1, judged.passes) * full_pass);
        if (share >= kSettledShare) {
            took = static_cast<double>(second);
            break;
        }
    }
    settled.store(true);
    for (std::thread& thread : threads) thread.join();
    return took;
}

int run(const Options& o) {
    enet_initialize();
    signal(SIGPIPE, SIG_IGN);
    Target target;
    if (!start_target(o, target)) {
        std::fprintf(stderr, "the server did not start\n%s\n", target.child ? target.child->output().c_str() : "");
        return 1;
    }
    pin_to(o.client_cpus);  // the tool's own threads stay off the server's core
    std::vector<Bot> bots(o.clients);
    const auto admit_start = Clock::now();
    const std::uint64_t admit_t0 = now_ms();
    const std::size_t joins = admit(o, target, bots, admit_t0);
    if (joins == 0 || (!o.through_link() && joins < bots.size())) {
        if (target.child) std::fprintf(stderr, "%s\n", target.child->output().c_str());
        if (o.bare) kill(target.pid, SIGKILL);
        return 1;
    }
    const double admit_s = std::chrono::duration<double>(Clock::now() - admit_start).count();
    const double settle_s = o.burst || o.through_link() ? 0.0 : settle(o, bots, admit_t0);
    double slowest_join_s = 0;
    for (const Bot& bot : bots) slowest_join_s = bot.joined ? std::max(slowest_join_s, bot.join_s) : slowest_join_s;

    const std::uint64_t lead_ms = 300;
    Observations seen(static_cast<std::size_t>(o.seconds) * 1000 + 10000);
    const std::uint64_t start = seen.t0 + lead_ms;
    const std::uint64_t ramp_ms = o.burst ? 0 : 2000;
    for (std::size_t i = 0; i < bots.size(); ++i) {
        // Through a link every bot has moved since its join; on loopback the start is the run's.
        if (o.burst || !o.through_link()) {
            bots[i].start_ms = start + ramp_ms * i / std::max<std::size_t>(1, bots.size());
            bots[i].next_send_ms = static_cast<double>(bots[i].start_ms);
        }
        bots[i].leaves = o.leave_half_at >= 0 && i % 2 == 1;
    }
    const std::uint64_t end = start + static_cast<std::uint64_t>(o.seconds) * 1000;
    const std::uint64_t leave = o.leave_half_at >= 0 ? start + static_cast<std::uint64_t>(o.leave_half_at) * 1000
                                                     : UINT64_MAX;
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        std::vector<Bot*> mine;
        for (std::size_t i = static_cast<std::size_t>(t); i < bots.size(); i += static_cast<std::size_t>(o.threads)) {
            mine.push_back(&bots[i]);
        }
        threads.emplace_back(run_clients, mine, std::ref(seen), end, leave, o.client_cpus);
    }

    std::printf("# %s, %zu clients, %s, %s, admitted in %.1f s (slowest join %.1f s), streamed in %.1f s later, "
                "server cpu %d, client cpus %zu\n",
                o.bare_batched ? "batched bare ENet fan-out"
                : o.bare       ? "bare ENet fan-out"
                               : "server",
                o.clients, o.town ? "town" : "crowd",
                o.burst            ? "burst start"
                : o.through_link() ? "each from its join"
                                   : "2 s ramp",
                admit_s, slowest_join_s, settle_s, o.server_cpu, o.client_cpus.size());
    if (o.through_link()) {
        std::printf("# link: %.1f %% loss each way, %u ms added to the round trip, jitter %u ms; joined %zu of %zu, "
                    "slowest join %.1f s\n",
                    o.loss * 100.0, o.delay_ms, o.jitter_ms, joins, bots.size(), slowest_join_s);
    }
    const std::uint64_t full_pass = full_pass_of(bots);
    std::printf("# a full pass delivers %llu movement packets\n", static_cast<unsigned long long>(full_pass));
    std::printf("%4s %7s %8s %10s %9s %8s %7s %7s %8s %8s %10s %10s %10s %8s\n", "sec", "passes", "gap_ms", "moves",
                "reliable", "cpu_%", "main_%", "send_%", "wait_%", "dropped", "console_ms", "sock_drops", "moves/pass",
                "of_full");
    std::this_thread::sleep_until(Clock::time_point(std::chrono::milliseconds(start)));
    double cpu_before = cpu_ms_of(target.pid);
    ThreadCpu threads_before = thread_cpu_of(target.pid);
    const ThreadCpu threads_start = threads_before;
    ThreadCpu threads_steady;
    double wait_before = runqueue_wait_ns_of(target.pid);
    unsigned long long socket_drops_before = socket_drops_of(target.port);
    const unsigned long long socket_drops_start = socket_drops_before;
    const double cpu_start = cpu_before;
    std::uint64_t moves_before = seen.moves.load();
    std::uint64_t reliable_before = seen.reliable.load();
    const std::uint64_t moves_start = moves_before;
    int recovered_at = -1;
    int recovered_after_leave = -1;  // the first second after the leave with 55+ passes
    // The steady window: the second half of the run, after the stream-ins of the start.
    const int steady_from = o.seconds / 2;
    double cpu_steady = 0;
    std::uint64_t moves_steady = 0;
    std::vector<double> scrapes;
    std::uint64_t passes_steady = 0;
    for (int second = 1; second <= o.seconds; ++second) {
        std::this_thread::sleep_until(Clock::time_point(std::chrono::milliseconds(start + 1000ull * second)));
        const double cpu = cpu_ms_of(target.pid);
        const ThreadCpu threads_now = thread_cpu_of(target.pid);
        const double wait = runqueue_wait_ns_of(target.pid);
        const std::uint64_t moves = seen.moves.load();
        const std::uint64_t reliable = seen.reliable.load();
        // Passes are read one second late, so that every client has delivered what it received.
        const Second s =
            passes_between(seen, start - seen.t0 + 1000ull * (second - 1), start - seen.t0 + 1000ull * second);
        const double console = console_answer_ms(target);
        if (o.scrape) scrapes.push_back(scrape_ms(target));
        const unsigned long long socket_drops = socket_drops_of(target.port);
        // Delivered movement per pass, and as a share of a full pass: what the passes/s hide when
        // packets are shed on the way.
        const double per_pass = static_cast<double>(moves - moves_before) / std::max(1, s.passes);
        std::printf("%4d %7d %8llu %10llu %9llu %8.1f %7.1f %7.1f %8.1f %8u %10.1f %10llu %10.0f %8.2f\n", second,
                    s.passes, static_cast<unsigned long long>(s.longest_gap_ms),
                    static_cast<unsigned long long>(moves - moves_before),
                    static_cast<unsigned long long>(reliable - reliable_before), (cpu - cpu_before) / 10.0,
                    (threads_now.main - threads_before.main) / 10.0,
                    (threads_now.senders - threads_before.senders) / 10.0, (wait - wait_before) / 1e7,
                    seen.dropped.load(), console, socket_drops - socket_drops_before, per_pass,
                    per_pass / static_cast<double>(full_pass));
        socket_drops_before = socket_drops;
        std::fflush(stdout);
        if (recovered_at < 0 && s.passes >= 55) recovered_at = second;
        if (o.leave_half_at >= 0 && second > o.leave_half_at && recovered_after_leave < 0 && s.passes >= 55) {
            recovered_after_leave = second;
        }
        if (second > steady_from) {
            cpu_steady += cpu - cpu_before;
            threads_steady.main += threads_now.main - threads_before.main;
            threads_steady.senders += threads_now.senders - threads_before.senders;
            moves_steady += moves - moves_before;
            passes_steady += s.passes;
        }
        cpu_before = cpu;
        threads_before = threads_now;
        wait_before = wait;
        moves_before = moves;
        reliable_before = reliable;
    }
    for (std::thread& t : threads) t.join();
    const Second whole = passes_between(seen, start - seen.t0, start - seen.t0 + 1000ull * o.seconds);
    std::printf("# passes/s %.1f, longest gap %llu ms, first second with 55+ passes: %d, dropped %u, "
                "datagrams dropped at the server's socket %llu\n",
                whole.passes / static_cast<double>(o.seconds), static_cast<unsigned long long>(whole.longest_gap_ms),
                recovered_at, seen.dropped.load(), socket_drops_before - socket_drops_start);
    if (o.leave_half_at >= 0) {
        if (recovered_after_leave < 0) {
            std::printf("# after half left at second %d: no second with 55+ passes\n", o.leave_half_at);
        } else {
            std::printf("# after half left at second %d: 55+ passes again in second %d (%d s later)\n", o.leave_half_at,
                        recovered_after_leave, recovered_after_leave - o.leave_half_at);
        }
    }
    std::printf("# delivered movement over the steady second half: %.0f packets/s, %.0f a pass, %.2f of a full pass\n",
                static_cast<double>(moves_steady) / std::max(1, o.seconds - steady_from),
                static_cast<double>(moves_steady) / static_cast<double>(std::max<std::uint64_t>(1, passes_steady)),
                static_cast<double>(moves_steady) /
                    static_cast<double>(std::max<std::uint64_t>(1, passes_steady) * full_pass));
    std::printf("# cpu per relayed packet: whole run %.3f us, steady second half %.3f us (%llu packets)\n",
                (cpu_before - cpu_start) * 1000.0 /
                    static_cast<double>(std::max<std::uint64_t>(1, moves_before - moves_start)),
                cpu_steady * 1000.0 / static_cast<double>(std::max<std::uint64_t>(1, moves_steady)),
                static_cast<unsigned long long>(moves_steady));
    const double steady_moves = static_cast<double>(std::max<std::uint64_t>(1, moves_steady));
    std::printf("# cpu per relayed packet, steady second half: main thread %.3f us, sender threads %.3f us; "
                "whole run: main %.3f us, senders %.3f us\n",
                threads_steady.main * 1000.0 / steady_moves, threads_steady.senders * 1000.0 / steady_moves,
                (threads_before.main - threads_start.main) * 1000.0 /
                    static_cast<double>(std::max<std::uint64_t>(1, moves_before - moves_start)),
                (threads_before.senders - threads_start.senders) * 1000.0 /
                    static_cast<double>(std::max<std::uint64_t>(1, moves_before - moves_start)));
    if (!scrapes.empty()) {
        std::sort(scrapes.begin(), scrapes.end());
        std::printf("# metrics scrapes: %zu, median %.2f ms, longest %.2f ms (-1: failed)\n", scrapes.size(),
                    scrapes[scrapes.size() / 2], scrapes.back());
    }
    std::printf("# server resident memory at the end: %llu KiB\n", resident_kib_of(target.pid));
    if (target.panel) {
        std::printf("# web admin: %zu dashboards read %llu bytes of events\n", o.dashboards,
                    static_cast<unsigned long long>(target.panel->bytes()));
    }
    if (target.child) {
        // How the server saw its players go: by time-out, or by a disconnection (a leaver's or a kick).
        const std::string log = target.child->output();
        const auto occurrences = [&log](const std::string& text) {
            std::size_t n = 0;
            for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
            return n;
        };
        std::printf("# server log: %zu players timed out, %zu disconnected, %zu kicked\n", occurrences("event=timeout"),
                    occurrences("event=disconnect"), occurrences("KICK"));
        // What the server said of its memory: the ENet free lists' give-backs after a burst.
        for (std::size_t at = log.find("[memory]"); at != std::string::npos; at = log.find("[memory]", at + 1)) {
            std::printf("# server: %s\n", log.substr(at, log.find('\n', at) - at).c_str());
        }
        target.child->console("quit");
        target.child->wait(std::chrono::seconds(20));
    } else {
        kill(target.pid, SIGKILL);
        waitpid(target.pid, nullptr, 0);
    }
    bots.clear();
    return seen.dropped.load() == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        usage();
        return 2;
    }
    return run(*options);
}
