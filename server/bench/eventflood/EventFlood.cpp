// qelmp_event_flood: N clients each send their whole event burst at once to a script handler of a
// set cost, while one more player sends a probe event every 100 ms that the script answers at
// once. Measured against the built server binary (or --server PATH):
//   passes a second  the main loop's passes (qelmp_main_loop_passes_total, scraped once a second)
//                    while the flood is handled: median and lowest second;
//   probe round trip from the probe's send to the answer's arrival: median, 95th percentile, most;
//   drain            from the flood's send to its last event handled.
// See docs/benchmarks.md ("Client event flood") for how to run it and what it measured.
#include <enet/enet.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admission/AdmissionTestSupport.h"
#include "admission/ServerChild.h"
#include "protocol/clientevents/ClientEvent.h"
#include "servercore/ServerTestFiles.h"
#include "support/RawHttp.h"
#include "support/TestClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using QELMP::Test::TestClient;

struct Options {
    std::string server = QELMP_SERVER_BINARY;  // the binary built beside this tool
    int clients = 50;
    int events = 900;         // each client's burst
    double handler_us = 400;  // what one flood event's handler costs
    int probe_interval_ms = 100;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : "0"; };
        if (arg == "--server") o.server = value();
        else if (arg == "--clients") o.clients = std::stoi(value());
        else if (arg == "--events") o.events = std::stoi(value());
        else if (arg == "--handler-us") o.handler_us = std::stod(value());
        else if (arg == "--probe-interval-ms") o.probe_interval_ms = std::stoi(value());
        else return std::nullopt;
    }
    return o;
}

// The handler's loop is calibrated at start against the steady clock (20 million steps), then
// each flood event runs the steps its cost asks for.
std::string flood_script(const Options& o, int total) {
    return R"(
local steps = 20000000
local started = getTickCount()
local x = 0
for i = 1, steps do x = x + i end
local per_us = steps / math.max(1, getTickCount() - started) / 1000
local each = math.floor(per_us * )" +
           std::to_string(o.handler_us) + R"()
print("calibrated " .. each .. " steps for )" +
           std::to_string(o.handler_us) + R"( us")
local handled, total = 0, )" +
           std::to_string(total) +
           R"(
addEvent("flood", true)
addEventHandler("flood", root, function(player, n)
    local y = 0
    for i = 1, each do y = y + i end
    handled = handled + 1
    if handled == total then print("flood done " .. handled) end
end)
addEvent("probe", true)
addEventHandler("probe", root, function(player, k)
    triggerClientEvent(player, "probeAnswer", root, k, handled)
end)
)";
}

std::vector<std::uint8_t> event_packet(std::uint32_t sequence, const char* name, std::int64_t value,
                                       const char* channel = "flood") {
    QELMP::Net::ClientEvent event;
    event.sequence = sequence;
    event.channel = channel;
    event.event_name = name;
    event.arguments = {QELMP::Server::ScriptValue::from_integer(value)};
    std::vector<std::uint8_t> bytes;
    QELMP::Net::encode_event_arguments(event, bytes);
    return bytes;
}

// qelmp_main_loop_passes_total from the metrics endpoint, or -1.
double scrape_passes(std::uint16_t port) {
    const int fd = QELMP::Test::connect_from("127.0.0.1", port);
    if (fd < 0) return -1;
    QELMP::Test::send_text(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const QELMP::Test::RawAnswer answer = QELMP::Test::read_answer(fd);
    ::close(fd);
    const std::string name = "\nqelmp_main_loop_passes_total ";
    const std::size_t at = answer.body.find(name);
    return at == std::string::npos ? -1 : std::stod(answer.body.substr(at + name.size()));
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * (values.size() - 1) + 0.5))];
}

int run(const Options& o) {
    using namespace std::chrono_literals;
    enet_initialize();
    signal(SIGPIPE, SIG_IGN);
    const int total = o.clients * o.events;
    QELMP::TestSupport::ServerFolder folder;
    std::ofstream(folder.dir() / "server-listing.key") << QELMP::Test::kAdmissionListingKey << "\n";
    QELMP::Test::seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(),
                                          QELMP::Test::kAdmissionListingKey);
    QELMP::TestSupport::write_file(folder.dir() / "resources" / "flood" / "scripts.xml",
                                   "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
    QELMP::TestSupport::write_file(folder.dir() / "resources" / "flood" / "server.lua", flood_script(o, total));
    // The clients all come from loopback and send their bursts at once: the address and packet
    // limits are opened, so that only the event budget and the handlers' cost are measured.
    folder.write_config("[resources]\nautostart = flood\n[security]\nmaxConnectionsPerIp = 1000\n"
                        "connectionAttemptsPerMinute = 100000\nauthenticatedPacketsPerSecond = 10000\n"
                        "authenticatedBytesPerSecond = 67108864\npreAuthPacketsPerSecond = "
                        "1000\n[lua]\ninstructionLimit = 1000000000\n");
    QELMP::Test::ServerChild child(o.server, {"--config", folder.config_path()}, folder.dir().string());
    if (!child.wait_for_output("Administration console ready.", 60s)) {
        std::fprintf(stderr, "the server did not start\n%s\n", child.output().c_str());
        return 1;
    }
    {
        const std::string out = child.output();
        const std::size_t at = out.find("calibrated ");
        if (at != std::string::npos) std::printf("# %s\n", out.substr(at, out.find('\n', at) - at).c_str());
    }

    std::vector<std::unique_ptr<TestClient>> clients;
    const auto service_all = [&] {
        for (auto& client : clients) client->service(0);
    };
    for (int i = 0; i <= o.clients; ++i) {
        clients.push_back(std::make_unique<TestClient>(folder.gamePort, "Flood" + std::to_string(i)));
        TestClient& client = *clients.back();
        client.set_pump([&, self = &client] {
            for (auto& other : clients) {
                if (other.get() != self) other->service(0);
            }
        });
        client.run_handshake({}, {}, 20000);
        if (!client.wait_until([&] { return client.count_type(64) > 0; }, 20000)) {
            std::fprintf(stderr, "client %d did not join\n", i);
            return 1;
        }
        client.set_pump({});  // a pump that services the others must not be reached from them
    }
    TestClient& prober = *clients.back();
    // The joins' own traffic settles.
    for (const auto until = Clock::now() + 1s; Clock::now() < until;) service_all();

    const double passes_before = scrape_passes(folder.metricsPort);
    const auto flood_start = Clock::now();
    for (int n = 1; n <= o.events; ++n) {
        for (int i = 0; i < o.clients; ++i) clients[i]->send(event_packet(n, "flood", n));
        if (n % 50 == 0) service_all();
    }

    std::vector<double> round_trips;
    std::vector<double> passes_per_second;
    double last_passes = passes_before;
    auto last_scrape = flood_start;
    auto next_probe = flood_start;
    std::uint32_t probe = 0;
    std::vector<Clock::time_point> probe_sent;
    std::size_t answers_seen = 0;
    std::int64_t handled = 0;
    auto handled_changed = flood_start;
    bool done = false;
    // After the flood, the probes still out are waited for (up to 30 s more), none sent.
    std::optional<Clock::time_point> flood_done_at;
    // A real client's movement keeps it from the server's 30 s client time-out while its events
    // wait; these send an event the server takes and drops (a dimension acknowledgement that
    // fits no transition) every 2 s instead.
    auto next_keep_alive = flood_start;
    double drain_passes = 0;
    while (Clock::now() - flood_start < 300s) {
        service_all();
        const auto now = Clock::now();
        if (done && (round_trips.size() == probe_sent.size() || now - *flood_done_at > 30s)) break;
        if (now >= next_keep_alive) {
            for (int i = 0; i < o.clients; ++i) clients[i]->send(event_packet(0, "ack", 0, "__qel_dimensions"));
            next_keep_alive = now + 2s;
        }
        if (!done && now >= next_probe) {
            ++probe;
            prober.send(event_packet(probe, "probe", probe));
            probe_sent.push_back(now);
            next_probe = now + std::chrono::milliseconds(o.probe_interval_ms);
        }
        for (std::size_t i = answers_seen; i < prober.packets.size(); ++i) {
            QELMP::Net::ClientEvent event;
            const auto& bytes = prober.packets[i].bytes;
            if (prober.packets[i].type() != QELMP::Net::kClientEventPacketType ||
                !QELMP::Net::decode_client_event_packet(bytes.data(), bytes.size(), event) ||
                event.event_name != "probeAnswer") {
                continue;
            }
            const std::int64_t k = *event.arguments.at(0).if_integer();
            if (const std::int64_t now_handled = *event.arguments.at(1).if_integer(); now_handled != handled) {
                handled = now_handled;
                handled_changed = now;
            }
            if (k >= 1 && static_cast<std::size_t>(k) <= probe_sent.size()) {
                round_trips.push_back(std::chrono::duration<double, std::milli>(now - probe_sent[k - 1]).count());
            }
        }
        answers_seen = prober.packets.size();
        if (!done && now - last_scrape >= 1s) {
            const double passes = scrape_passes(folder.metricsPort);
            const double seconds = std::chrono::duration<double>(now - last_scrape).count();
            passes_per_second.push_back((passes - last_passes) / seconds);
            std::printf("# second %zu: %.0f passes, %zu probes answered\n", passes_per_second.size(),
                        passes_per_second.back(), round_trips.size());
            std::fflush(stdout);
            last_passes = passes;
            last_scrape = now;
        }
        if (!done && child.output().find("flood done") != std::string::npos) {
            done = true;
            flood_done_at = now;
            drain_passes = scrape_passes(folder.metricsPort);
        }
        // Events lost on the way (refused) would leave the count short for good.
        if (!done && now - handled_changed > 10s) break;
    }
    const double drain_s =
        std::chrono::duration<double>((flood_done_at ? *flood_done_at : Clock::now()) - flood_start).count();
    const double passes_after = done ? drain_passes : scrape_passes(folder.metricsPort);
    std::printf("clients %d x %d events, handler %.0f us: drain %.2f s, %.0f passes a second overall "
                "(median second %.0f, lowest %.0f)\n",
                o.clients, o.events, o.handler_us, drain_s, (passes_after - passes_before) / drain_s,
                percentile(passes_per_second, 0.5), percentile(passes_per_second, 0.0));
    std::printf("probe round trip over %zu of %u probes: median %.1f ms, p95 %.1f ms, most %.1f ms\n",
                round_trips.size(), probe, percentile(round_trips, 0.5), percentile(round_trips, 0.95),
                percentile(round_trips, 1.0));
    if (!done) std::printf("the flood was not through: %lld of %d handled\n", static_cast<long long>(handled), total);
    if (const char* log = std::getenv("EVENT_FLOOD_SERVER_LOG")) std::ofstream(log) << child.output();
    const std::string out = child.output();
    for (const char* said : {"[client-events]", "[network]", "\nDISCONNECT"}) {
        for (std::size_t at = out.find(said); at != std::string::npos; at = out.find(said, at + 1)) {
            const std::size_t from = out[at] == '\n' ? at + 1 : at;
            std::printf("# server: %s\n", out.substr(from, out.find('\n', from) - from).c_str());
        }
    }
    child.console("quit");
    child.wait(30s);
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: qelmp_event_flood [--server PATH] [--clients N] [--events N] [--handler-us US]\n"
                             "                         [--probe-interval-ms MS]\n");
        return 2;
    }
    return run(*options);
}
