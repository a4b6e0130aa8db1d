/*
 * Turns the shared figures into the text of one scrape, section by section, through a single
 * ExpositionWriter. Each section writes a family's heading once and then the samples that belong
 * to it, which is why several loops run over the same servers or resources again for the next
 * family. Most values are atomics read one at a time, so a scrape is not a snapshot of a single
 * instant. Process and kernel values are fetched during the scrape itself. Rendering also changes
 * one figure: the longest main loop pass starts again from zero.
 */
#include "core/metrics/MetricsRender.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/foundation/Metrics.h"
#include "core/metrics/MetricsExposition.h"

namespace QELMP::Server::Metrics {

namespace {

// The time figures are kept in whole microseconds and written in seconds: 2500 becomes 0.0025.
constexpr double kMicro = 1e-6;

// For a family with a single sample and no labels. Families with several labelled samples call
// family() once themselves, since this helper would repeat the heading for each sample.
void counter(ExpositionWriter& out, const char* name, const char* help, std::uint64_t value) {
    out.family(name, "counter", help);
    out.sample(name, {}, value);
}

void gauge(ExpositionWriter& out, const char* name, const char* help, std::int64_t value) {
    out.family(name, "gauge", help);
    out.sample(name, {}, value);
}

// Takes the figures as non-const because the longest pass is reset while it is read.
void render_main_loop(ExpositionWriter& out, MainLoopFigures& loop) {
    counter(out, "qelmp_main_loop_passes_total", "Main loop passes.", read(loop.passes));
    out.family("qelmp_main_loop_pass_duration_seconds", "histogram", "Time of one main loop pass.");
    out.histogram("qelmp_main_loop_pass_duration_seconds", {}, loop.passDuration, kMicro);
    out.family("qelmp_main_loop_longest_pass_seconds", "gauge", "Longest main loop pass since the previous scrape.");
    // The exchange reads and clears in one atomic step, so a longer pass stored at that moment is
    // not wiped unread. The value belongs to whoever scrapes first: if one scraper takes 40000 us
    // (0.04), a second one right after it sees only the passes since then. Relaxed order is
    // enough, as no other data depends on this number.
    out.sample("qelmp_main_loop_longest_pass_seconds", {},
               static_cast<double>(loop.longestPassUs.exchange(0, std::memory_order_relaxed)) * kMicro);
    // Names and figures are matched by position: kTimers[i] labels timerLateness[i], and kSteps[i]
    // below labels worldStep[i]. A change of order on one side must be made on the other, or the
    // series swap their meaning without any error.
    static constexpr const char* kTimers[] = {"movement_relay", "npc_step", "monster_step"};
    out.family("qelmp_main_loop_timer_lateness_seconds", "histogram",
               "How late a main loop timer ran after it was due.");
    for (std::size_t i = 0; i < std::size(kTimers); ++i) {
        out.histogram("qelmp_main_loop_timer_lateness_seconds", label("timer", kTimers[i]), loop.timerLateness[i],
                      kMicro);
    }
    static constexpr const char* kSteps[] = {"npcs", "monsters", "projectiles"};
    out.family("qelmp_world_step_duration_seconds", "histogram", "Time of one world step.");
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        out.histogram("qelmp_world_step_duration_seconds", label("step", kSteps[i]), loop.worldStep[i], kMicro);
    }
}

void render_players(ExpositionWriter& out, const PlayerFigures& players) {
    gauge(out, "qelmp_players_joined", "Players joined.", read(players.joined));
    gauge(out, "qelmp_players_admitting", "Sessions in admission, not joined yet.", read(players.admitting));
    gauge(out, "qelmp_players_cap", "Most players the server admits.", read(players.cap));
    gauge(out, "qelmp_enet_peers", "Connected ENet peers of the game host.", read(players.peers));
    out.family("qelmp_players_refused_total", "counter", "Joins refused, by the handshake's reject reason.");
    // Starts at 1, so slot 0 of the refusals is not written; the disconnect reasons below start at
    // 0.
    for (std::size_t i = 1; i < kRejectReasons; ++i) {
        out.sample("qelmp_players_refused_total", label("reason", reject_reason_label(i)), read(players.refused[i]));
    }
    out.family("qelmp_players_disconnects_total", "counter", "Joined players' disconnects, by reason.");
    for (std::size_t i = 0; i < kDisconnectReasons; ++i) {
        out.sample("qelmp_players_disconnects_total", label("reason", disconnect_reason_label(i)),
                   read(players.disconnects[i]));
    }
    // The samples were added at each publish, so a peer that stays connected longer weighs more in
    // this histogram.
    out.family("qelmp_players_round_trip_seconds", "histogram",
               "ENet round-trip time of the connected peers, one sample per peer per publish.");
    out.histogram("qelmp_players_round_trip_seconds", {}, players.rtt, kMicro);
}

// The UDP receive drops the kernel counts for the sockets bound to `port` (the last column of
// /proc/net/udp and udp6).
std::uint64_t kernel_udp_drops(std::uint16_t port) {
    // The kernel writes a port as four upper-case hexadecimal digits, so 8080 is looked for as
    // ":1F90". The five characters and the terminator fit for any 16-bit port.
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    std::uint64_t drops = 0;
    // A file that cannot be opened, such as udp6 on a system without IPv6, yields no lines and
    // adds nothing.
    for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, field;
            fields >> slot >> local;
            // Comparing only the end of the field works for the short IPv4 and the long IPv6
            // address alike: "0100007F:1F90" matches port 8080 on any local address. The length is
            // tested first because size() - 5 would wrap around on a shorter field and make
            // compare() throw.
            if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
            // Reading on to the last word finds the drop count without relying on the number of
            // columns before it. If nothing follows the address, the text stays empty and counts
            // as 0.
            std::string last;
            while (fields >> field) last = field;
            // Added up, because more than one socket can be bound to the port, for instance one in
            // each file.
            drops += std::strtoull(last.c_str(), nullptr, 10);
        }
    }
    return drops;
}

void render_network(ExpositionWriter& out, const NetworkFigures& net, std::uint16_t gamePort) {
    counter(out, "qelmp_network_datagrams_sent_total", "Datagrams the game host sent.", read(net.datagramsSent));
    counter(out, "qelmp_network_sent_bytes_total", "Bytes the game host sent.", read(net.bytesSent));
    counter(out, "qelmp_network_datagrams_received_total", "Datagrams the game host received.",
            read(net.datagramsReceived));
    counter(out, "qelmp_network_received_bytes_total", "Bytes the game host received.", read(net.bytesReceived));
    counter(out, "qelmp_network_batched_sends_total", "Socket sends that carried more than one datagram.",
            read(net.batchedSends));
    out.family("qelmp_network_batch_datagrams", "histogram", "Datagrams per batched socket send.");
    // The scale is 1.0 because this histogram counts datagrams, not microseconds.
    out.histogram("qelmp_network_batch_datagrams", {}, net.batchSize, 1.0);
    gauge(out, "qelmp_network_reliable_commands_waiting", "Reliable commands queued for the peers, not yet sent.",
          read(net.reliableWaiting));
    // Port 0 stands for no known game port here: the family is still written, with the value 0,
    // and the kernel's files are not read.
    counter(out, "qelmp_network_receive_drops_total", "Datagrams the kernel dropped on the game socket.",
            gamePort != 0 ? kernel_udp_drops(gamePort) : 0);
}

// These are the counts of the last publish, not of the moment of the scrape.
void render_world(ExpositionWriter& out, const WorldFigures& world) {
    gauge(out, "qelmp_world_monsters", "Monsters present.", read(world.monsters));
    gauge(out, "qelmp_world_npcs", "NPCs.", read(world.npcs));
    gauge(out, "qelmp_world_projectiles", "Spell and ranged projectiles in flight.", read(world.projectiles));
    gauge(out, "qelmp_world_items", "Items lying in the world.", read(world.worldItems));
    gauge(out, "qelmp_world_doors", "Placed world doors.", read(world.doors));
}

// The samples of a family must stand together under its heading, so the registry is walked once
// for each family instead of once for each resource. A new figure with one sample per resource
// needs only another row in the table.
void render_scripts(ExpositionWriter& out) {
    struct Family {
        const char* name;
        const char* type;
        const char* help;
        // A plain function pointer suffices because the lambdas capture nothing, and it lets the
        // table be constexpr. Returning double lets one column carry bytes, counts and seconds;
        // such values are printed with 12 significant digits, so whole numbers are exact up to
        // 999999999999.
        double (*value)(const ScriptResourceFigures&);
    };
    static constexpr Family kFamilies[] = {
        {"qelmp_script_heap_bytes", "gauge", "Bytes of the resource's Lua heap and host-held entries.",
         [](const ScriptResourceFigures& r) { return static_cast<double>(read(r.heapBytes)); }},
        {"qelmp_script_heap_limit_bytes", "gauge", "The resource's memory limit.",
         [](const ScriptResourceFigures& r) { return static_cast<double>(read(r.heapLimitBytes)); }},
        {"qelmp_script_timers", "gauge", "The resource's timers.",
         [](const ScriptResourceFigures& r) { return static_cast<double>(read(r.timers)); }},
        {"qelmp_script_lua_seconds_total", "counter", "Time spent running the resource's Lua code.",
         [](const ScriptResourceFigures& r) { return static_cast<double>(read(r.luaMicros)) * kMicro; }},
        {"qelmp_script_events_total", "counter", "Events dispatched into the resource.",
         [](const ScriptResourceFigures& r) { return static_cast<double>(read(r.events)); }},
        {"qelmp_script_errors_total", "counter", "Errors the resource's calls reported.",
         [](const ScriptResourceFigures& r) { return static_cast<double>(read(r.errors)); }},
    };
    for (const Family& family : kFamilies) {
        out.family(family.name, family.type, family.help);
        for_each_script_resource([&](const ScriptResourceFigures& r) {
            out.sample(family.name, label("resource", r.resource), family.value(r));
        });
    }
    out.family("qelmp_script_limit_stops_total", "counter",
               "Calls stopped by the instruction or time limit, and allocations refused at the memory limit.");
    // One walk is enough here: the three samples of a resource differ only in the "limit" label
    // and belong to the same family.
    for_each_script_resource([&](const ScriptResourceFigures& r) {
        const std::string resource = label("resource", r.resource);
        out.sample("qelmp_script_limit_stops_total", labels(resource, label("limit", "instructions")),
                   read(r.instructionStops));
        out.sample("qelmp_script_limit_stops_total", labels(resource, label("limit", "time")), read(r.timeStops));
        out.sample("qelmp_script_limit_stops_total", labels(resource, label("limit", "memory")), read(r.memoryStops));
    });
}

void render_services(ExpositionWriter& out, const ServiceFigures& s) {
    out.family("qelmp_database_statements_total", "counter", "Database statements run, by driver and outcome.");
    for (std::size_t d = 0; d < kDatabaseDrivers; ++d) {
        // The driver label is built once and joined with each outcome. In the figure's second
        // index, 0 holds the successes and 1 the errors.
        const std::string driver = label("driver", database_driver_label(d));
        out.sample("qelmp_database_statements_total", labels(driver, label("outcome", "ok")), read(s.statements[d][0]));
        out.sample("qelmp_database_statements_total", labels(driver, label("outcome", "error")),
                   read(s.statements[d][1]));
    }
    // Finished is read before submitted on purpose: statements that go through between the two
    // reads can then only make the queue look longer. In the opposite order, finished could
    // overtake submitted.
    const std::uint64_t finished = read(s.statementsFinished);
    const std::uint64_t submitted = read(s.statementsSubmitted);
    // With 120 submitted and 117 finished the depth is 3. The comparison comes first because the
    // subtraction is unsigned: one finished statement too many would wrap to a huge number instead
    // of giving 0.
    gauge(out, "qelmp_database_queue_depth", "Database statements queued or running.",
          submitted > finished ? static_cast<std::int64_t>(submitted - finished) : 0);
    out.family("qelmp_database_statement_duration_seconds", "histogram", "Time of one database statement.");
    out.histogram("qelmp_database_statement_duration_seconds", {}, s.statementTime, kMicro);
    gauge(out, "qelmp_database_connections", "Open database links.", read(s.databaseConnections));
    out.family("qelmp_remote_requests_total", "counter", "Remote HTTP requests of the scripts, by outcome.");
    out.sample("qelmp_remote_requests_total", label("outcome", "ok"), read(s.remoteRequests[0]));
    out.sample("qelmp_remote_requests_total", label("outcome", "error"), read(s.remoteRequests[1]));
    counter(out, "qelmp_password_jobs_total", "Password hash and verify jobs run.", read(s.passwordJobs));
    out.family("qelmp_speech_jobs_total", "counter", "Speech jobs, by state.");
    // The position of each name is its index in speechJobs. These are running totals per state,
    // written as counters, so "queued" does not fall when a job is done.
    static constexpr const char* kStates[] = {"queued", "done", "failed"};
    for (std::size_t i = 0; i < std::size(kStates); ++i) {
        out.sample("qelmp_speech_jobs_total", label("state", kStates[i]), read(s.speechJobs[i]));
    }
    counter(out, "qelmp_speech_cache_hits_total", "Speech requests answered from the cache.", read(s.speechCacheHits));
    out.family("qelmp_speech_generation_seconds", "histogram", "Time of one speech generation.");
    out.histogram("qelmp_speech_generation_seconds", {}, s.speechGeneration, kMicro);
}

// Each pair of source and outcome is written even at 0, so a series exists before its first
// command and a rate can be taken from the start.
void render_admin(ExpositionWriter& out, const AdminFigures& admin) {
    // The array sizes come from the figures' constants: a name too many does not compile, but a
    // missing one leaves a null pointer that label() would receive. A new source or outcome
    // therefore needs its name here, at the same index as in the figures.
    static constexpr const char* kSources[kAdminCommandSources] = {"console", "rcon", "player", "resource", "web"};
    static constexpr const char* kOutcomes[kAdminCommandOutcomes] = {"ok", "failed", "denied"};
    out.family("qelmp_admin_commands_total", "counter", "Operator commands run, by source and outcome.");
    for (std::size_t s = 0; s < kAdminCommandSources; ++s) {
        for (std::size_t o = 0; o < kAdminCommandOutcomes; ++o) {
            out.sample("qelmp_admin_commands_total",
                       labels(label("source", kSources[s]), label("outcome", kOutcomes[o])),
                       read(admin.commands[s][o]));
        }
    }
    // The loop runs to the size of webLogins, not of this list, so the list must be as long as the
    // figure's array and in the same order. The same holds for kRequests and webRequests below.
    static constexpr const char* kLogins[] = {"ok", "refused", "limited"};
    out.family("qelmp_webadmin_logins_total", "counter", "Web admin sign-ins, by outcome.");
    for (std::size_t o = 0; o < admin.webLogins.size(); ++o) {
        out.sample("qelmp_webadmin_logins_total", label("outcome", kLogins[o]), read(admin.webLogins[o]));
    }
    static constexpr const char* kRequests[] = {"ok", "unauthenticated", "forbidden", "csrf", "failed"};
    out.family("qelmp_webadmin_requests_total", "counter", "Web admin panel requests, by outcome.");
    for (std::size_t o = 0; o < admin.webRequests.size(); ++o) {
        out.sample("qelmp_webadmin_requests_total", label("outcome", kRequests[o]), read(admin.webRequests[o]));
    }
}

void render_http(ExpositionWriter& out, ServerFigures& all) {
    // Runs one writer over all the servers and hands it the ready "server" label. It is called
    // anew for each family, which keeps a family's samples together under its heading.
    const auto each = [&](auto&& write) {
        for (std::size_t i = 0; i < all.http.size(); ++i) {
            // The index is cast to the enum to get the name, so the enum's values have to be the
            // positions in all.http.
            write(label("server", http_server_label(static_cast<HttpServerName>(i))), all.http[i]);
        }
    };
    out.family("qelmp_http_requests_total", "counter", "HTTP answers, by server and status code.");
    each([&](const std::string& server, const HttpServerFigures& h) {
        for (std::size_t c = 0; c < kHttpStatusSlots; ++c) {
            const std::uint64_t value = read(h.requests[c]);
            // Unlike the operator commands, codes that have not been answered yet are left out,
            // which keeps a scrape short: a server that has sent only 200 and 404 has two lines
            // here.
            if (value == 0) continue;
            // Slots beyond the table of known codes have no number of their own and are labelled
            // "other".
            const std::string code = c < std::size(kHttpStatusCodes) ? std::to_string(kHttpStatusCodes[c]) : "other";
            out.sample("qelmp_http_requests_total", labels(server, label("code", code)), value);
        }
    });
    out.family("qelmp_http_sent_bytes_total", "counter", "Bytes of HTTP answers sent.");
    each([&](const std::string& server, const HttpServerFigures& h) {
        out.sample("qelmp_http_sent_bytes_total", server, read(h.bytesSent));
    });
    out.family("qelmp_http_connections_open", "gauge", "HTTP connections open.");
    each([&](const std::string& server, const HttpServerFigures& h) {
        out.sample("qelmp_http_connections_open", server, read(h.connectionsOpen));
    });
    out.family("qelmp_http_refused_total", "counter", "HTTP connections refused by the total or per-address cap.");
    each([&](const std::string& server, const HttpServerFigures& h) {
        out.sample("qelmp_http_refused_total", labels(server, label("cap", "total")), read(h.refusedTotalCap));
        out.sample("qelmp_http_refused_total", labels(server, label("cap", "address")), read(h.refusedAddressCap));
    });
    out.family("qelmp_http_slow_cut_total", "counter",
               "HTTP connections cut for not sending a request, or not taking an answer, in time.");
    each([&](const std::string& server, const HttpServerFigures& h) {
        out.sample("qelmp_http_slow_cut_total", server, read(h.slowCut));
    });
}

// Counts the entries of the process's own descriptor directory. Listing the directory takes a
// descriptor itself, and that one is in the count.
std::uint64_t open_descriptors() {
    std::error_code error;
    std::uint64_t count = 0;
    std::filesystem::directory_iterator it("/proc/self/fd", error);
    // The error_code overloads keep a failure from throwing into the scrape. If the directory
    // cannot be opened the count is 0; if a step fails, the loop ends with the entries counted so
    // far.
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

void render_process(ExpositionWriter& out, double startSeconds) {
    // Zeroed first, so a failing call reports 0 instead of stray memory; `files` below is zeroed
    // for the same reason.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are added up separately and need no carry: 1.7 s of user and 0.6 s
    // of system time give 1 + 1300000 * 1e-6 = 2.3.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * kMicro;
    out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", {}, cpu);
    std::uint64_t pages = 0, resident = 0;
    // The first two numbers of statm are the total and the resident size, counted in pages. If the
    // file cannot be read, both stay 0.
    std::ifstream("/proc/self/statm") >> pages >> resident;
    // The page size is asked of the system because it differs between machines: with pages of 4096
    // bytes, 25600 pages are 104857600 bytes.
    const auto pageBytes = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
          static_cast<std::int64_t>(resident * pageBytes));
    gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
          static_cast<std::int64_t>(pages * pageBytes));
    gauge(out, "process_open_fds", "Number of open file descriptors.", static_cast<std::int64_t>(open_descriptors()));
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // This is the soft limit, the one at which opening another file or socket fails; the hard
    // limit is not reported.
    gauge(out, "process_max_fds", "Maximum number of open file descriptors.",
          static_cast<std::int64_t>(files.rlim_cur));
    out.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    out.sample("process_start_time_seconds", {}, startSeconds);
}

}  // namespace

// The sections write into the same writer one after another, and their order is the order of the
// text. A new section has to write whole families and use names that no other section uses,
// because a family may appear only once in a scrape.
std::string render_metrics(const RenderSources& sources) {
    ServerFigures& all = figures();
    ExpositionWriter out;
    render_main_loop(out, all.loop);
    render_players(out, all.players);
    render_network(out, all.network, sources.gamePort);
    render_world(out, all.world);
    render_scripts(out);
    render_services(out, all.services);
    render_http(out, all);
    render_admin(out, all.admin);
    render_process(out, sources.processStartSeconds);
    return out.take();
}

}  // namespace QELMP::Server::Metrics
