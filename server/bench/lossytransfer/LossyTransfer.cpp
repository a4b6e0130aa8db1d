// qelmp_lossy_transfer: reliable transfers to and from one player through the test rig's lossy
// link (support/LossyLink.h), against the built server binary and against bare ENet on the same
// link. Three figures:
//   to-player  N resource events sent at once to the player (triggerClientEvent in a loop): the
//              time from the first event's arrival to the last's, plus the link's one-way delay
//              (what the first one took); bare: N reliable packets of the same bytes sent at once
//              by a bare ENet host, timed the same way.
//   from-player N numbered client events at a steady rate: how many the script got, in order.
//   both, once each, with --repeat R times.
// See docs/benchmarks.md ("Lossy links") for how to run it and what it measured.
#include <enet/enet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission/AdmissionTestSupport.h"
#include "admission/ServerChild.h"
#include "protocol/clientevents/ClientEvent.h"
#include "servercore/ServerTestFiles.h"
#include "support/LossyLink.h"
#include "support/TestClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using QELMP::Test::LinkShape;
using QELMP::Test::LossyLink;
using QELMP::Test::TestClient;

struct Options {
    std::string server = QELMP_SERVER_BINARY;  // the binary built beside this tool
    double loss = 0.0;
    std::uint32_t delay_ms = 86;
    std::uint32_t jitter_ms = 0;
    std::uint32_t events = 1000;
    double rate = 25.0;  // client events a second
    int repeat = 1;
    bool skip_from_player = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : "0"; };
        if (arg == "--server") o.server = value();
        else if (arg == "--loss") o.loss = std::stod(value()) / 100.0;
        else if (arg == "--delay") o.delay_ms = static_cast<std::uint32_t>(std::stoul(value()));
        else if (arg == "--jitter") o.jitter_ms = static_cast<std::uint32_t>(std::stoul(value()));
        else if (arg == "--events") o.events = static_cast<std::uint32_t>(std::stoul(value()));
        else if (arg == "--rate") o.rate = std::stod(value());
        else if (arg == "--repeat") o.repeat = std::stoi(value());
        else if (arg == "--to-player-only") o.skip_from_player = true;
        else return std::nullopt;
    }
    return o;
}

constexpr const char* kTallyScript = R"(
local expected, received, faults = 1, 0, 0
addEvent("numbered", true)
addEventHandler("numbered", root, function(player, n)
    received = received + 1
    if n ~= expected then faults = faults + 1 end
    expected = n + 1
end)
addCommandHandler("tally", function() print("tally received " .. received .. " faults " .. faults) end)
addCommandHandler("reset", function() expected, received, faults = 1, 0, 0 print("reset done") end)
addCommandHandler("burst", function(_, _, count)
    local player = getPlayers()[1]
    for i = 1, tonumber(count) do triggerClientEvent(player, "numbered", root, i) end
end)
)";

std::vector<std::uint8_t> event_bytes(const char* channel, std::uint32_t n, std::uint16_t flags) {
    QELMP::Net::ClientEvent event;
    event.sequence = n;
    event.flags = flags;
    event.channel = channel;
    event.event_name = "numbered";
    event.arguments = {QELMP::Server::ScriptValue::from_integer(n)};
    std::vector<std::uint8_t> bytes;
    QELMP::Net::encode_event_arguments(event, bytes);
    return bytes;
}

std::size_t numbered_since(const TestClient& client, std::size_t from) {
    std::size_t count = 0;
    for (std::size_t i = from; i < client.packets.size(); ++i) count += client.packets[i].type() == 18 ? 1 : 0;
    return count;
}

// Waits for `o.events` numbered events after packet `from`: from the first's arrival to the
// last's, plus the one-way delay; -1 when they did not all come.
double transfer_s(TestClient& client, std::size_t from, const Options& o) {
    if (!client.wait_until([&] { return numbered_since(client, from) >= 1; }, 60000)) return -1;
    const auto first = Clock::now();
    if (!client.wait_until([&] { return numbered_since(client, from) >= o.events; }, 120000)) return -1;
    return std::chrono::duration<double>(Clock::now() - first).count() + o.delay_ms / 2000.0;
}

// ------------------------------------------------------------------ bare ENet on the same link

// A bare host that sends `count` reliable packets of the server's event bytes on channel 1 to a
// peer 1.5 s after it connected (once ENet has measured the round trip, as it has for a joined
// player), and then serves acknowledgements until killed.
[[noreturn]] void run_bare_sender(std::uint16_t port, std::uint32_t count) {
    enet_initialize();
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    ENetHost* host = enet_host_create(&address, 4, QELMP::Test::kClientChannelCount, 0, 0);
    if (host == nullptr) _exit(2);
    ENetPeer* peer = nullptr;
    std::optional<Clock::time_point> send_at;
    for (;;) {
        ENetEvent event;
        while (enet_host_service(host, &event, 1) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                peer = event.peer;
                send_at = Clock::now() + std::chrono::milliseconds(1500);
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(event.packet);
            }
        }
        if (send_at && Clock::now() >= *send_at) {
            send_at.reset();
            for (std::uint32_t n = 1; n <= count; ++n) {
                const auto bytes = event_bytes("tally", n, 1);
                ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
                enet_peer_send(peer, 1, packet);
            }
        }
    }
}

// Connects through the link to a fresh bare sender and times the whole transfer from the connect.
double bare_to_player_s(const Options& o, int run) {
    const std::uint16_t port = QELMP::TestSupport::free_port(SOCK_DGRAM);
    const pid_t pid = fork();
    if (pid == 0) run_bare_sender(port, o.events);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double seconds = -1;
    {
        LossyLink link(port, LinkShape::symmetric(o.loss, o.delay_ms, o.jitter_ms, 96 + run));
        TestClient client(link.port(), "Bare");
        if (client.connect(30000)) seconds = transfer_s(client, 0, o);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return seconds;
}

// ------------------------------------------------------------------ the server

struct Server {
    QELMP::TestSupport::ServerFolder folder;
    std::unique_ptr<QELMP::Test::ServerChild> child;

    bool start(const std::string& binary) {
        using namespace std::chrono_literals;
        std::ofstream(folder.dir() / "server-listing.key") << QELMP::Test::kAdmissionListingKey << "\n";
        QELMP::Test::seed_current_global_bans((folder.dir() / "global-player-bans.cache.json").string(),
                                              QELMP::Test::kAdmissionListingKey);
        QELMP::TestSupport::write_file(folder.dir() / "resources" / "tally" / "scripts.xml",
                                       "<resource>\n  <script src=\"server.lua\" type=\"server\"/>\n</resource>\n");
        QELMP::TestSupport::write_file(folder.dir() / "resources" / "tally" / "server.lua", kTallyScript);
        folder.write_config("[resources]\nautostart = tally\n");
        child = std::make_unique<QELMP::Test::ServerChild>(binary,
                                                           std::vector<std::string>{"--config", folder.config_path()},
                                                           folder.dir().string());
        return child->wait_for_output("Administration console ready.", 15s);
    }

    // Sends `command` and waits (servicing `client`) for a line starting with `answer`.
    std::string ask(TestClient& client, const std::string& command, const std::string& answer) {
        const std::size_t from = child->output().size();
        child->console(command);
        client.wait_until([&] { return child->output().find(answer, from) != std::string::npos; }, 10000);
        const std::string out = child->output();
        const std::size_t at = out.find(answer, from);
        return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    }
};

double server_to_player_s(Server& server, TestClient& client, const Options& o) {
    const std::size_t from = client.packets.size();
    server.child->console("burst " + std::to_string(o.events));
    return transfer_s(client, from, o);
}

std::string server_from_player(Server& server, TestClient& client, const Options& o, std::uint32_t& sequence) {
    server.ask(client, "reset", "reset done");
    const auto start = Clock::now();
    for (std::uint32_t n = 1; n <= o.events; ++n) {
        const auto due =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((n - 1) / o.rate));
        while (Clock::now() < due) client.service(1);
        auto bytes = event_bytes("tally", n, 0);
        std::memcpy(bytes.data() + 11, &++sequence, 4);  // the sequence only grows over the runs
        client.send(bytes);
    }
    // Whatever ENet still holds lands within its resends.
    const auto settle = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < settle) client.service(5);
    return server.ask(client, "tally", "tally ");
}

int run(const Options& o) {
    enet_initialize();
    signal(SIGPIPE, SIG_IGN);
    std::printf("# link: %.1f %% loss each way, %u ms round trip, jitter %u ms; %u events\n", o.loss * 100.0,
                o.delay_ms, o.jitter_ms, o.events);
    Server server;
    if (!server.start(o.server)) {
        std::fprintf(stderr, "the server did not start\n%s\n", server.child->output().c_str());
        return 1;
    }
    LossyLink link(server.folder.gamePort, LinkShape::symmetric(o.loss, o.delay_ms, o.jitter_ms, 96));
    TestClient client(link.port(), "Far");
    const auto began = Clock::now();
    client.run_handshake(
        {}, [&] { return client.count_type(QELMP::Test::kTypeJoinAccepted) > 0; }, 30000);
    if (client.count_type(QELMP::Test::kTypeJoinAccepted) == 0) {
        std::fprintf(stderr, "the client did not join\n");
        return 1;
    }
    std::printf("# joined in %.2f s\n", std::chrono::duration<double>(Clock::now() - began).count());
    client.wait_until([&] { return client.count_type(64) > 0; }, 10000);
    client.wait_until([] { return false; }, 1000);  // the join's own traffic settles
    std::uint32_t sequence = 0;
    for (int r = 0; r < o.repeat; ++r) {
        const double server_s = server_to_player_s(server, client, o);
        const double bare_s = bare_to_player_s(o, r);
        std::printf("to-player run %d: server %.3f s, bare ENet %.3f s (%.2fx)\n", r + 1, server_s, bare_s,
                    bare_s > 0 ? server_s / bare_s : 0.0);
        std::fflush(stdout);
        if (!o.skip_from_player) {
            std::printf("from-player run %d at %.0f/s: %s\n", r + 1, o.rate,
                        server_from_player(server, client, o, sequence).c_str());
            std::fflush(stdout);
        }
    }
    server.child->console("quit");
    server.child->wait(std::chrono::seconds(15));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(
            stderr,
            "usage: qelmp_lossy_transfer [--server PATH] [--loss PERCENT] [--delay RTT_MS] [--jitter MS] [--events N]\n"
            "                            [--rate PER_S] [--repeat R] [--to-player-only]\n");
        return 2;
    }
    return run(*options);
}
