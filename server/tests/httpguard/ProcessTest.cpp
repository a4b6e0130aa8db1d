// The real server with both HTTP services on: 200 slow connections to each, from one address or
// spread over fifty, do not keep "/health" or a signed "status" from another address waiting,
// and a 256 MiB chunked body is refused at the limit without the process growing; readers of a
// resource file that never read hold no worker; connections up to the total cap keep no new
// client out: a download read as it comes outlasts slow readers churning at the cap, and a new
// address gets in while others hold answered connections above their fair share; a file with a
// second name is not served; a range is answered with its bytes, several ranges with the whole;
// the scrape is answered beside slow readers and clients that scrape without a pause; a small
// file answered from memory is the same bytes as the worker's answer.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rcon/RconTestKit.h"
#include "servercore/ServerTestFiles.h"
#include "support/RawHttp.h"
#include "support/ServerProcess.h"

namespace QELMP::Server::Testing {
namespace {

namespace net = ::QELMP::Test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMiB = 1024 * 1024;

// The process id of the server binary that this test process started (its child).
std::string server_pid() {
    const fs::path binary = fs::canonical(QELMP_SERVER_BINARY);
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream children(task.path() / "children");
        for (std::string pid; children >> pid;) {
            if (fs::read_symlink("/proc/" + pid + "/exe", error) == binary) return pid;
        }
    }
    return {};
}

bool wait_until_up(httplib::Client& client) {
    for (int i = 0; i < 600; ++i) {
        const httplib::Result health = client.Get("/health");
        if (health && health->status == 200) return true;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
}

milliseconds timed(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(HardenedServices, SlowAndChunkedClientsLeaveBothServersAnswering) {
    TestSupport::ServerFolder folder;
    folder.write_config("[rcon]\nenabled = true\n");
    std::future<TestSupport::ServerRun> run = std::async(std::launch::async, [&folder] {
        return TestSupport::run_server(QELMP_SERVER_BINARY, {"--config", folder.config_path()}, folder.dir().string(),
                                       std::chrono::seconds(120), "", /*keepStdinOpen=*/true);
    });
    httplib::Client http("127.0.0.1", folder.httpPort);
    httplib::Client rcon("127.0.0.1", folder.rconPort);
    for (httplib::Client* client : {&http, &rcon}) client->set_read_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(wait_until_up(rcon) && wait_until_up(http)) << run.get().err;
    std::string key;
    std::getline(std::ifstream(folder.dir() / "rcon.key"), key);
    const std::string pid = server_pid();
    ASSERT_FALSE(pid.empty());

    // From one address most are refused at once; spread over fifty, all of them are held open
    // while the others are answered.
    for (const std::vector<std::string>& sources : {std::vector<std::string>{"127.0.0.2"}, net::loopback_sources(50)}) {
        SCOPED_TRACE(sources.size());
        net::SlowClients slowHttp(sources, folder.httpPort, 200, "GET /health HTTP/1.1\r\nHost: x\r\n");
        net::SlowClients slowRcon(sources, folder.rconPort, 200, "POST /v1/command HTTP/1.1\r\nHost: x\r\n");
        ASSERT_EQ(slowHttp.opened(), 200u);
        ASSERT_EQ(slowRcon.opened(), 200u);
        for (int round = 0; round < 3; ++round) {
            std::this_thread::sleep_for(milliseconds(500));
            slowHttp.trickle();
            slowRcon.trickle();
            int healthStatus = 0;
            EXPECT_LT(timed([&] {
                          const httplib::Result health = http.Get("/health");
                          healthStatus = health ? health->status : 0;
                      }),
                      milliseconds(1000))
                << "round " << round;
            EXPECT_EQ(healthStatus, 200);
            Reply status;
            EXPECT_LT(timed([&] {
                          const httplib::Result r =
                              rcon.Post("/v1/command", signed_request("status", 0, key).dump(), "application/json");
                          if (r) status = Reply{r->status, r->body};
                      }),
                      milliseconds(1000))
                << "round " << round;
            EXPECT_EQ(status.status, 200) << status.body;
        }
    }

    const std::uint64_t before = net::resident_kib(pid);
    ASSERT_GT(before, 0u);
    const std::string chunked = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const auto& [port, head] : {std::pair{folder.httpPort, "POST /health HTTP/1.1\r\n" + chunked},
                                     std::pair{folder.rconPort, "POST /v1/command HTTP/1.1\r\n" + chunked}}) {
        const int fd = net::connect_from("127.0.0.3", port);
        ASSERT_GE(fd, 0);
        const net::ChunkedResult result = net::send_chunked(fd, head, "x", 256 * kMiB, 4096);
        ::close(fd);
        EXPECT_EQ(result.answer.status, 413) << port;
        // What sits in the socket buffers when the server stops reading, far below the offer.
        EXPECT_LT(result.sent, 16 * kMiB) << port;
    }
    EXPECT_LT(net::resident_kib(pid), before + 32 * 1024);

    const httplib::Result quit = rcon.Post("/v1/command", signed_request("quit", 0, key).dump(), "application/json");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status, 200);
    const TestSupport::ServerRun result = run.get();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// Room for a few thousand sockets in this process and the server it starts.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Connections that ask for `path` with a small receive window and never read: the answer fills
// the window and the server's send buffer and then waits for them.
class SlowReaders {
public:
    SlowReaders(const std::vector<std::string>& sources, std::uint16_t port, std::size_t count,
                const std::string& path) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = net::connect_from(sources[i % sources.size()], port, 4096);
            if (fd >= 0 && net::send_text(fd, request)) fds_.push_back(fd);
        }
    }
    ~SlowReaders() {
        for (const int fd : fds_) ::close(fd);
    }
    SlowReaders(const SlowReaders&) = delete;
    SlowReaders& operator=(const SlowReaders&) = delete;

    std::size_t opened() const { return fds_.size(); }
    // How many the server has closed by now.
    std::size_t closed() const {
        std::size_t count = 0;
        for (const int fd : fds_) count += net::closed_within(fd, milliseconds(1)) ? 1 : 0;
        return count;
    }
    // Whether the answer has begun on every connection within `wait` (none of it is read).
    bool answers_begun(milliseconds wait) const {
        const auto until = Clock::now() + wait;
        for (const int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) != 1) return false;
        }
        return true;
    }

private:
    std::vector<int> fds_;
};

constexpr std::size_t kResourceFileBytes = 1 * kMiB;

// A server with both HTTP services and a resource file far larger than a small receive window.
std::string write_big_file_config(const TestSupport::ServerFolder& folder) {
    TestSupport::write_file(folder.dir() / "resources/demo/scripts.xml",
                            "<resource>\n  <script src=\"client.lua\" type=\"client\"/>\n"
                            "  <file src=\"big.txt\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/demo/big.txt", std::string(kResourceFileBytes, 'b'));
    return folder.write_config("[rcon]\nenabled = true\n[http]\nrequestsPerMinutePerIp = 100000\n");
}

int health_status(httplib::Client& client) {
    const httplib::Result health = client.Get("/health");
    return health ? health->status : 0;
}

// That server running, with a client for each service. The clients' time-outs are bounds for a
// loaded machine only: no answer waits for the slow clients.
struct RunningServices {
    RunningServices()
        : server(folder.start({"--config", write_big_file_config(folder)})),
          http("127.0.0.1", folder.httpPort),
          rcon("127.0.0.1", folder.rconPort) {
        for (httplib::Client* client : {&http, &rcon}) client->set_read_timeout(std::chrono::seconds(10));
    }
    bool up() { return server.wait_until_ready() && wait_until_up(http) && wait_until_up(rcon); }

    TestSupport::ServerFolder folder;
    TestSupport::ServerSession server;
    httplib::Client http;
    httplib::Client rcon;
};

TEST(HardenedServices, SlowReadersOfAFileLeaveBothHealthChecksAnswering) {
    raise_descriptor_limit();
    RunningServices s;
    ASSERT_TRUE(s.up()) << s.server.output();

    // As many readers as there are workers, then a thousand from 250 addresses.
    for (const auto& [count, sources] : {std::pair{std::size_t{8}, net::loopback_sources(8, 3)},
                                         std::pair{std::size_t{1000}, net::loopback_sources(250, 4)}}) {
        SCOPED_TRACE(count);
        SlowReaders readers(sources, s.folder.httpPort, count, "/v1/resources/demo/big.txt");
        ASSERT_EQ(readers.opened(), count);
        ASSERT_TRUE(readers.answers_begun(milliseconds(20000)));
        // Answered while every reader is still held, unread (the write deadline is 30 s).
        EXPECT_EQ(health_status(s.http), 200);
        EXPECT_EQ(health_status(s.rcon), 200);
        const httplib::Result file = s.http.Get("/v1/resources/demo/big.txt");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->body.size(), kResourceFileBytes);
    }
    const TestSupport::ServerRun run = s.server.quit();
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST(HardenedServices, AFreshClientIsAnsweredWhileSlowClientsFillTheConnectionCap) {
    raise_descriptor_limit();
    RunningServices s;
    ASSERT_TRUE(s.up()) << s.server.output();

    // More than each port's cap (2048 and 1024), each address within its share: half send
    // nothing, half trickle a head that never ends.
    net::SlowClients idleHttp(net::loopback_sources(100, 5), s.folder.httpPort, 1100, "");
    net::SlowClients slowHttp(net::loopback_sources(100, 6), s.folder.httpPort, 1100, "GET /health HTTP/1.1\r\n");
    net::SlowClients idleRcon(net::loopback_sources(70, 7), s.folder.rconPort, 550, "");
    net::SlowClients slowRcon(net::loopback_sources(70, 8), s.folder.rconPort, 550, "POST /v1/command HTTP/1.1\r\n");
    for (const net::SlowClients* slow : {&idleHttp, &slowHttp}) ASSERT_EQ(slow->opened(), 1100u);
    for (const net::SlowClients* slow : {&idleRcon, &slowRcon}) ASSERT_EQ(slow->opened(), 550u);
    slowHttp.trickle();
    slowRcon.trickle();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(health_status(s.http), 200);
        EXPECT_EQ(health_status(s.rcon), 200);
    }
    const TestSupport::ServerRun run = s.server.quit();
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

// One answer off a kept-open connection, framed by its Content-Length; its status, 0 when none.
int read_one_answer(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const std::size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t at = text.find("Content-Length: ");
            const std::size_t length = at < end ? std::stoul(text.substr(at + 16)) : 0;
            if (text.size() >= end + 4 + length)
                return text.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(text.substr(9, 3)) : 0;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return 0;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The first answer on a new connection from `source`; 0 when it was closed unanswered.
int ask_once(const std::string& source, std::uint16_t port, const std::string& path = "/health") {
    const int fd = net::connect_from(source, port);
    if (fd < 0) return 0;
    net::send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const int status = net::read_answer(fd).status;
    ::close(fd);
    return status;
}

// Reads up to the end of an answer's head, a byte at a time; whether it is a 200.
bool read_head(int fd) {
    std::string text;
    char byte = 0;
    while (text.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &byte, 1, 0) != 1) return false;
        text += byte;
    }
    return text.rfind("HTTP/1.1 200", 0) == 0;
}

// Reads on until the server closes or `most` more bytes are in.
std::size_t read_up_to(int fd, std::size_t most) {
    std::size_t received = 0;
    char buffer[65536];
    while (received < most) {
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, most - received), 0);
        if (got <= 0) break;
        received += static_cast<std::size_t>(got);
    }
    return received;
}

constexpr std::size_t kResourceHttpCap = 2048;
constexpr std::size_t kDownloadBytes = 48 * kMiB;

TEST(HardenedServices, ADownloadIsSentWholeWhileSlowReadersChurnAtTheConnectionCap) {
    raise_descriptor_limit();
    TestSupport::ServerFolder folder;
    TestSupport::write_file(folder.dir() / "resources/demo/scripts.xml",
                            "<resource>\n  <script src=\"client.lua\" type=\"client\"/>\n"
                            "  <file src=\"big.txt\"/>\n  <file src=\"download.txt\"/>\n</resource>\n");
    TestSupport::write_file(folder.dir() / "resources/demo/big.txt", std::string(kResourceFileBytes, 'b'));
    TestSupport::write_file(folder.dir() / "resources/demo/download.txt", std::string(kDownloadBytes, 'd'));
    TestSupport::ServerSession server =
        folder.start({"--config", folder.write_config("[http]\nrequestsPerMinutePerIp = 100000\n")});
    httplib::Client http("127.0.0.1", folder.httpPort);
    ASSERT_TRUE(server.wait_until_ready() && wait_until_up(http)) << server.output();

    // The download begins first, so it is the oldest answer being taken; then slow readers from
    // a hundred addresses fill the cap.
    const int download = net::connect_from("127.0.0.2", folder.httpPort, 16384);
    ASSERT_GE(download, 0);
    ASSERT_TRUE(net::send_text(download, "GET /v1/resources/demo/download.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(read_head(download));
    SlowReaders readers(net::loopback_sources(100, 10), folder.httpPort, kResourceHttpCap - 1,
                        "/v1/resources/demo/big.txt");
    ASSERT_EQ(readers.opened(), kResourceHttpCap - 1);
    ASSERT_TRUE(readers.answers_begun(milliseconds(30000)));

    // Four more slow readers after every half mebibyte the download takes.
    const std::vector<std::string> newcomers = net::loopback_sources(100, 11);
    std::vector<std::unique_ptr<SlowReaders>> churn;
    std::size_t received = 0;
    for (std::size_t round = 0; received < kDownloadBytes; ++round) {
        const std::size_t got = read_up_to(download, std::min(kMiB / 2, kDownloadBytes - received));
        if (got == 0) break;
        received += got;
        churn.push_back(std::make_unique<SlowReaders>(std::vector<std::string>{newcomers[round % newcomers.size()]},
                                                      folder.httpPort, 4, "/v1/resources/demo/big.txt"));
    }
    EXPECT_EQ(received, kDownloadBytes);
    // The newcomers took the places of slow readers.
    EXPECT_GT(readers.closed(), 0u);
    ::close(download);
    const TestSupport::ServerRun run = server.quit();
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST(HardenedServices, ANewAddressIsAnsweredWhileAnsweredConnectionsOfOthersFillTheCap) {
    raise_descriptor_limit();
    TestSupport::ServerFolder folder;
    TestSupport::ServerSession server =
        folder.start({"--config", folder.write_config("[http]\nrequestsPerMinutePerIp = 100000\n")});
    httplib::Client http("127.0.0.1", folder.httpPort);
    ASSERT_TRUE(server.wait_until_ready() && wait_until_up(http)) << server.output();

    // The cap filled with answered connections kept open, from seventy addresses (above a fair
    // share each, within the 32 one address may hold).
    const std::vector<std::string> flood = net::loopback_sources(70, 12);
    std::vector<int> held;
    for (std::size_t i = 0; i < kResourceHttpCap; ++i) {
        const int fd = net::connect_from(flood[i % flood.size()], folder.httpPort);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(net::send_text(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
        held.push_back(fd);
    }
    for (const int fd : held) ASSERT_EQ(read_one_answer(fd), 200);
    // More of theirs find no room.
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(ask_once(flood[i], folder.httpPort), 0) << i;

    // A client of its own address is answered every time, while the flood tries again.
    const std::vector<std::string> clients = net::loopback_sources(17, 13);
    std::vector<int> again;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(ask_once(clients[i], folder.httpPort), 200) << i;
        const int fd = net::connect_from(flood[i], folder.httpPort);
        if (fd >= 0) again.push_back(fd);
    }
    for (const int fd : held) ::close(fd);
    for (const int fd : again) ::close(fd);
    const TestSupport::ServerRun run = server.quit();
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST(HardenedServices, AFileWithASecondNameIsNeitherListedNorServed) {
    RunningServices s;
    ASSERT_TRUE(s.up()) << s.server.output();
    const fs::path dir = s.folder.dir();

    // A resource whose file is a second name of a file outside it: the catalog refuses it.
    TestSupport::write_file(dir / "secret.txt", "not for clients\n");
    TestSupport::write_file(dir / "resources/leak/scripts.xml",
                            "<resource>\n  <script src=\"client.lua\" type=\"client\"/>\n"
                            "  <file src=\"key.txt\"/>\n</resource>\n");
    TestSupport::write_file(dir / "resources/leak/client.lua", "-- leak\n");
    fs::create_hard_link(dir / "secret.txt", dir / "resources/leak/key.txt");
    s.server.send("start leak");
    EXPECT_NE(s.server.wait_for("Catalog file has more than one name (a hard link): leak/key.txt",
                                std::chrono::seconds(30)),
              std::string::npos)
        << s.server.output();
    const httplib::Result leaked = s.http.Get("/v1/resources/leak/key.txt");
    ASSERT_TRUE(leaked);
    EXPECT_EQ(leaked->status, 404);

    // A listed file given a second name since is not served while it has one.
    const std::string path = "/v1/resources/demo/big.txt";
    fs::create_hard_link(dir / "resources/demo/big.txt", dir / "second-name.txt");
    const httplib::Result linked = s.http.Get(path);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->status, 404);
    fs::remove(dir / "second-name.txt");
    const httplib::Result alone = s.http.Get(path);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->status, 200);
    EXPECT_EQ(alone->body.size(), kResourceFileBytes);
    const TestSupport::ServerRun run = s.server.quit();
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST(HardenedServices, RangesAreAnsweredWithTheirBytesOrWhole) {
    RunningServices s;
    ASSERT_TRUE(s.up()) << s.server.output();
    httplib::Client metrics("127.0.0.1", s.folder.metricsPort);
    metrics.set_read_timeout(std::chrono::seconds(10));
    struct RangeCase {
        httplib::Client* client;
        const char* path;
        const char* range;
        int status;
        std::size_t bytes;  // of the body; 0: the whole answer, as without a range
    };
    const std::vector<RangeCase> cases = {
        {&s.http, "/v1/resources/demo/big.txt", "bytes=0-2,4-6", 200, kResourceFileBytes},
        {&s.http, "/v1/resources/demo/big.txt", "bytes=1048570-2000000", 206, 6},
        {&s.http, "/v1/resources/demo/big.txt", "bytes=1048576-", 416, 0},
        {&s.http, "/v1/resources/demo/client.lua", "bytes=0-2,4-6", 200, 0},
        {&s.http, "/health", "bytes=0-2", 200, 0},
        {&s.http, "/v1/catalog.json", "bytes=0-2,4-6", 200, 0},
        {&metrics, "/metrics", "bytes=0-2", 200, 0},
        {&s.rcon, "/health", "bytes=0-2,4-6", 200, 0},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.range);
        const httplib::Result whole = c.client->Get(c.path);
        const httplib::Result part = c.client->Get(c.path, {{"Range", c.range}});
        ASSERT_TRUE(whole && part);
        EXPECT_EQ(part->status, c.status);
        if (c.status == 416) {
            EXPECT_EQ(part->get_header_value("Content-Range"), "bytes */1048576");
        } else if (c.status == 206) {
            EXPECT_EQ(part->body.size(), c.bytes);
            EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 1048570-1048575/1048576");
        } else {
            EXPECT_FALSE(part->has_header("Content-Range"));
            EXPECT_EQ(part->get_header_value("Content-Type"), whole->get_header_value("Content-Type"));
            // The metrics text moves between two scrapes; everything else is the same bytes.
            if (std::string(c.path) != "/metrics") {
                EXPECT_EQ(part->body, whole->body);
            }
            if (c.bytes > 0) {
                EXPECT_EQ(part->body.size(), c.bytes);
            }
        }
    }
    const TestSupport::ServerRun run = s.server.quit();
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST(HardenedServices, AScrapeIsAnsweredBesideSlowReadersAndScrapersThatNeverPause) {
    raise_descriptor_limit();
    RunningServices s;
    ASSERT_TRUE(s.up()) << s.server.output();
    const std::uint16_t port = s.folder.metricsPort;
    httplib::Client metrics("127.0.0.1", port);
    metrics.set_read_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(wait_until_up(metrics));

    // Readers of the scrape that take none of it, from other addresses and from the scraper's
    // own, and clients on the scraper's address that scrape again as soon as they are answered.
    SlowReaders others(net::loopback_sources(25, 14), port, 200, "/metrics");
    SlowReaders own(std::vector<std::string>{"127.0.0.1"}, port, 24, "/metrics");
    ASSERT_EQ(others.opened(), 200u);
    ASSERT_EQ(own.opened(), 24u);
    std::atomic<bool> scraping{true};
    std::atomic<std::size_t> scraped{0};
    std::vector<std::thread> scrapers;
    for (int i = 0; i < 8; ++i) {
        scrapers.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            while (scraping.load()) {
                const httplib::Result answer = client.Get("/metrics");
                if (answer && answer->status == 200) ++scraped;
            }
        });
    }
    // A reader counts as slow once it has let a second pass without taking its answer: a probe that
    // comes sooner may be told to come back ("Retry-After: 1"), as a scraper is at its next
    // interval, or find its address at its connection cap (the slow readers and scrapers of its
    // own address fill it). It must be answered within a few such turns; the slow readers never
    // leave.
    for (int probe = 0; probe < 5; ++probe) {
        SCOPED_TRACE(probe);
        httplib::Result answer = metrics.Get("/metrics");
        for (int turn = 0; turn < 10 && (!answer || answer->status == 503); ++turn) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            answer = metrics.Get("/metrics");
        }
        EXPECT_TRUE(answer);
        if (!answer) break;
        EXPECT_EQ(answer->status, 200);
        EXPECT_NE(answer->body.find("qelmp_http_requests_total"), std::string::npos);
    }
    scraping.store(false);
    for (std::thread& scraper : scrapers) scraper.join();
    EXPECT_GT(scraped.load(), 0u);
    const TestSupport::ServerRun run = s.server.quit();
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

// Everything a connection receives until the server closes it (or ten seconds pass).
std::string read_until_closed(int fd) {
    std::string text;
    char buffer[16384];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// What one connection receives for `request` sent eight times at once (the server answers eight
// on a connection, and closes after a "Connection: close").
std::string pipelined_answers(std::uint16_t port, const std::string& request) {
    const int fd = net::connect_from("127.0.0.1", port);
    if (fd < 0) return "no connection";
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += request;
    const std::string text = net::send_text(fd, eight) ? read_until_closed(fd) : "not sent";
    ::close(fd);
    return text;
}

TEST(HardenedServices, ASmallFileAnsweredFromMemoryIsTheWorkersAnswerByteForByte) {
    // The same files under two servers: one answers files up to 256 KiB from memory, the other
    // has every answer built by a worker. The middle one is more than a socket takes at once.
    const std::string small(4096 + 17, 's');
    const std::string middle(200000, 'm');
    const std::string large(300000, 'l');
    const auto prepare = [&](TestSupport::ServerFolder& folder, const char* http) {
        TestSupport::write_file(folder.dir() / "resources/demo/scripts.xml",
                                "<resource>\n  <script src=\"client.lua\" type=\"client\"/>\n"
                                "  <file src=\"small.txt\"/>\n  <file src=\"middle.css\"/>\n"
                                "  <file src=\"large.png\"/>\n</resource>\n");
        TestSupport::write_file(folder.dir() / "resources/demo/small.txt", small);
        TestSupport::write_file(folder.dir() / "resources/demo/middle.css", middle);
        TestSupport::write_file(folder.dir() / "resources/demo/large.png", large);
        return folder.write_config(std::string("[http]\n") + http);
    };
    TestSupport::ServerFolder fastFolder;
    TestSupport::ServerFolder workerFolder;
    TestSupport::ServerSession fast = fastFolder.start({"--config", prepare(fastFolder, "cachedFileBytes = 262144\n")});
    TestSupport::ServerSession worker =
        workerFolder.start({"--config", prepare(workerFolder, "cachedFileBytes = 0\n")});
    httplib::Client fastClient("127.0.0.1", fastFolder.httpPort);
    httplib::Client workerClient("127.0.0.1", workerFolder.httpPort);
    ASSERT_TRUE(fast.wait_until_ready() && wait_until_up(fastClient)) << fast.output();
    ASSERT_TRUE(worker.wait_until_ready() && wait_until_up(workerClient)) << worker.output();

    // The first answer of a small file comes from a worker, which keeps the file for the next.
    const std::string path = "/v1/resources/demo/small.txt";
    const httplib::Result first = fastClient.Get(path);
    const httplib::Result firstMiddle = fastClient.Get("/v1/resources/demo/middle.css");
    ASSERT_TRUE(first && firstMiddle);
    ASSERT_EQ(first->status, 200);
    EXPECT_EQ(first->body, small);
    EXPECT_EQ(firstMiddle->body, middle);
    const std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());

    struct AnswerCase {
        const char* name;
        std::string request;
        int status;  // of the first answer
    };
    const auto get = [](const std::string& target, const std::string& headers = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    };
    const std::vector<AnswerCase> cases = {
        {"whole, kept alive", get(path), 200},
        {"whole, then closed", get(path, "Connection: close\r\n"), 200},
        {"a range", get(path, "Range: bytes=100-1099\r\n"), 206},
        {"a suffix range", get(path, "Range: bytes=-5\r\n"), 206},
        {"a range of this version", get(path, "Range: bytes=0-0\r\nIf-Range: " + etag + "\r\n"), 206},
        {"a range of another version", get(path, "Range: bytes=0-0\r\nIf-Range: \"old\"\r\n"), 200},
        {"several ranges", get(path, "Range: bytes=0-1,5-6\r\n"), 200},
        {"a range past the end", get(path, "Range: bytes=999999-\r\n"), 416},
        {"not modified", get(path, "If-None-Match: " + etag + "\r\n"), 304},
        {"modified", get(path, "If-None-Match: \"old\"\r\n"), 200},
        {"HEAD", "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        {"HEAD of a range", "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1-2\r\n\r\n", 206},
        {"compression offered", get(path, "Accept-Encoding: gzip, deflate\r\n"), 200},
        {"a missing file", get("/v1/resources/demo/missing.txt"), 404},
        {"a file more than a socket takes", get("/v1/resources/demo/middle.css"), 200},
        {"a range of it", get("/v1/resources/demo/middle.css", "Range: bytes=150000-\r\n"), 206},
        {"a file over the size kept", get("/v1/resources/demo/large.png"), 200},
        {"an encoded path", get("/v1/resources/demo/sm%61ll.txt"), 200},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fromMemory = pipelined_answers(fastFolder.httpPort, c.request);
        const std::string fromWorker = pipelined_answers(workerFolder.httpPort, c.request);
        EXPECT_EQ(fromMemory.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
        EXPECT_EQ(fromMemory, fromWorker);
    }

    // A kept file given a second name, or written to, is not served from memory either.
    const fs::path file = fastFolder.dir() / "resources/demo/small.txt";
    fs::create_hard_link(file, fastFolder.dir() / "second-name.txt");
    const httplib::Result linked = fastClient.Get(path);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->status, 404);
    fs::remove(fastFolder.dir() / "second-name.txt");
    const httplib::Result alone = fastClient.Get(path);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->status, 200);
    EXPECT_EQ(alone->body, small);
    TestSupport::write_file(file, std::string(small.size() + 1, 'x'));
    const httplib::Result changed = fastClient.Get(path);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 404);

    for (TestSupport::ServerSession* session : {&fast, &worker}) {
        const TestSupport::ServerRun run = session->quit();
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }
}

}  // namespace
}  // namespace QELMP::Server::Testing
