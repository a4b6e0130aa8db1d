// The front end of both HTTP servers: a request read a byte at a time ends as it does read whole;
// keep-alive and pipelined follow-ups are answered; the caps on connections hold, and at the total
// cap the oldest connection still waiting makes room, then a reader that does not keep pace, then
// one of an address above its fair share; a slow reader of a large file holds no
// worker and is cut off at the write deadline; one range of a file is sent from the file as
// asked, anything else whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "catalog/HttpTestSupport.h"
#include "core/foundation/GuardedHttpServer.h"
#include "core/foundation/HttpRequestReader.h"
#include "support/RawHttp.h"
#include "support/TempDir.h"

namespace QELMP::Server::Testing {
namespace {

namespace net = ::QELMP::Test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Progress = HttpRequestReader::Progress;

constexpr std::size_t kMiB = 1024 * 1024;

struct ReaderCase {
    const char* name;
    std::string input;
    Progress progress;
    int refusal;           // when refused
    std::string request;   // when complete: what the library gets
    std::string leftover;  // what stays for the next request
};

struct ReaderOutcome {
    Progress progress = Progress::NeedMore;
    int refusal = 0;
    std::string request;
    std::string pending;
    bool continueAsked = false;
};

ReaderOutcome read_in_pieces(const std::string& input, std::size_t piece) {
    HttpRequestReader reader(16);
    ReaderOutcome outcome;
    for (std::size_t at = 0; at < input.size() && outcome.progress == Progress::NeedMore; at += piece) {
        outcome.pending += input.substr(at, piece);
        outcome.progress = reader.advance(outcome.pending);
        outcome.continueAsked = reader.take_continue_request() || outcome.continueAsked;
    }
    if (outcome.progress == Progress::Complete) outcome.request = reader.take_request();
    if (outcome.progress == Progress::Refused) outcome.refusal = reader.refusal().code;
    return outcome;
}

TEST(RequestReader, APieceAtATimeEndsAsReadingItWhole) {
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
    const std::string chunked = get + "Transfer-Encoding: chunked\r\n\r\n";
    const std::vector<ReaderCase> cases = {
        {"no body, a follow-up behind", get + "\r\nGET /2", Progress::Complete, 0, get + "\r\n", "GET /2"},
        {"Content-Length body", get + "Content-Length: 3\r\n\r\nabcdef", Progress::Complete, 0,
         get + "Content-Length: 3\r\n\r\nabc", "def"},
        {"chunked with a trailer", chunked + "3;ext\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\nnext", Progress::Complete,
         0, get + "Content-Length: 5\r\n\r\nabcde", "next"},
        {"chunked past the limit", chunked + "10\r\n0123456789abcdef\r\n1\r\n", Progress::Refused, 413, "", ""},
        {"Content-Length past the limit", get + "Content-Length: 17\r\n\r\n", Progress::Refused, 413, "", ""},
        {"bad chunk end", chunked + "1\r\naXY", Progress::Refused, 400, "", ""},
        {"head past its limit", get + "X: " + std::string(HttpRequestReader::kMaxHeadBytes, 'p') + "\r\n\r\n",
         Progress::Refused, 431, "", ""},
        {"unknown transfer coding", get + "Transfer-Encoding: gzip\r\n\r\n", Progress::Refused, 501, "", ""},
        {"unfinished head", get + "X-Slow: y", Progress::NeedMore, 0, "", ""},
    };
    for (const ReaderCase& c : cases) {
        for (const std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const ReaderOutcome outcome = read_in_pieces(c.input, piece);
            ASSERT_EQ(outcome.progress, c.progress);
            EXPECT_EQ(outcome.refusal, c.refusal);
            if (c.progress != Progress::Complete) continue;
            EXPECT_EQ(outcome.request, c.request);
            // Bytes that arrived after the request are the next one's; piecewise they are still to come.
            EXPECT_EQ(c.leftover.rfind(outcome.pending, 0), 0u) << outcome.pending;
            if (piece == c.input.size()) {
                EXPECT_EQ(outcome.pending, c.leftover);
            }
        }
    }
}

TEST(RequestReader, AsksForTheBodyOnlyWhenItHasNotCome) {
    const std::string head = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    EXPECT_TRUE(read_in_pieces(head + "ab", head.size()).continueAsked);
    EXPECT_FALSE(read_in_pieces(head + "ab", head.size() + 2).continueAsked);
    EXPECT_FALSE(read_in_pieces("GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", 64).continueAsked);
}

// Reads `count` answers off one connection, each framed by its Content-Length.
std::vector<net::RawAnswer> read_answers(int fd, std::size_t count) {
    std::vector<net::RawAnswer> answers;
    std::string text;
    char buffer[4096];
    while (answers.size() < count) {
        const std::size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t at = text.find("Content-Length: ");
            const std::size_t length = at < end ? std::stoul(text.substr(at + 16)) : 0;
            if (text.size() >= end + 4 + length) {
                answers.push_back({std::stoi(text.substr(9, 3)), text.substr(0, end), text.substr(end + 4, length)});
                text.erase(0, end + 4 + length);
                continue;
            }
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return answers;
}

TEST(FrontEnd, KeepAliveAndPipelinedFollowUpsAreAnswered) {
    HttpServerConfig config = net::loopback_http_config();
    const auto server = net::start_http_server(config, build_client_resource_catalog({}, ""));
    ASSERT_TRUE(server);
    const int fd = net::connect_from("127.0.0.40", server->bound_port());
    ASSERT_GE(fd, 0);
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(net::send_text(fd, health + health + "GET /v1/catalog.json HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::vector<net::RawAnswer> pipelined = read_answers(fd, 3);
    ASSERT_EQ(pipelined.size(), 3u);
    for (const net::RawAnswer& answer : pipelined) EXPECT_EQ(answer.status, 200) << answer.head;
    EXPECT_NE(pipelined[1].body.find("\"status\":\"ok\""), std::string::npos);
    EXPECT_NE(pipelined[2].body.find("qelmp-resource-catalog"), std::string::npos);

    // A follow-up after a pause, sent in pieces, on the same connection.
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(net::send_text(fd, "GET /health HTTP/1.1\r\n"));
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(net::send_text(fd, "Host: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(net::read_answer(fd).status, 200);
    ::close(fd);
}

constexpr std::size_t kBigAnswerBytes = 8 * kMiB;

// A bare server with small caps: "/health" names the peer, "/big" is an answer no small receive
// window takes whole.
class CappedServer {
public:
    explicit CappedServer(time_t keepAliveSeconds = 1) {
        http_.set_max_connections(3).set_connections_per_address(2);
        http_.set_read_timeout(10, 0);
        http_.set_keep_alive_timeout(keepAliveSeconds);
        http_.Get("/health", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.remote_addr, "text/plain");
        });
        http_.Get("/big", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(kBigAnswerBytes, 'b'), "text/plain");
        });
        port_ = static_cast<std::uint16_t>(http_.bind_to_any_port("127.0.0.1"));
        thread_ = std::thread([this] { http_.listen_after_bind(); });
        while (!http_.is_running()) std::this_thread::sleep_for(milliseconds(1));
    }
    ~CappedServer() {
        http_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    GuardedHttpServer http_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The first answer on a new connection from `source`; status 0 when it closed unanswered.
net::RawAnswer ask_from(const std::string& source, std::uint16_t port) {
    const int fd = net::connect_from(source, port);
    if (fd < 0) return {};
    net::send_text(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    net::RawAnswer answer = net::read_answer(fd);
    ::close(fd);
    return answer;
}

TEST(FrontEnd, CapsOnOpenConnectionsHoldInAllAndPerAddress) {
    CappedServer server;
    std::vector<int> held;
    for (const char* source : {"127.0.0.50", "127.0.0.50", "127.0.0.51"})
        held.push_back(net::connect_from(source, server.port()));
    for (const int fd : held) ASSERT_GE(fd, 0);
    // The answer names the peer the kernel reported; a header cannot pose as another.
    const int own = held[2];
    net::send_text(own, "GET /health HTTP/1.1\r\nHost: x\r\nREMOTE_ADDR: 10.1.2.3\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(net::read_answer(own).body, "127.0.0.51");
    ::close(own);
    held[2] = net::connect_from("127.0.0.52", server.port());
    ASSERT_GE(held[2], 0);

    // The address at its share: refused with 503 and closed, and at the cap it made no room for
    // itself.
    const net::RawAnswer third = ask_from("127.0.0.50", server.port());
    EXPECT_EQ(third.status, 503) << third.head;
    EXPECT_NE(third.head.find("Retry-After: 1"), std::string::npos);
    EXPECT_FALSE(net::closed_within(held[0], milliseconds(50)));

    // Full with connections that never sent a request: a new client takes the oldest one's place.
    EXPECT_EQ(ask_from("127.0.0.53", server.port()).status, 200);
    EXPECT_TRUE(net::closed_within(held[0], milliseconds(5000)));
    EXPECT_FALSE(net::closed_within(held[1], milliseconds(50)));
    for (const int fd : held) ::close(fd);
}

// Reads the first answer's head, a byte at a time so that none of the body is taken.
bool head_arrives(int fd) {
    std::string text;
    char byte = 0;
    while (text.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &byte, 1, 0) != 1) return false;
        text += byte;
    }
    return text.rfind("HTTP/1.1 200", 0) == 0;
}

// A connection that asks for "/big" with a small receive window and reads only the head.
int slow_reader(const std::string& source, std::uint16_t port) {
    const int fd = net::connect_from(source, port, 4096);
    if (fd < 0) return -1;
    if (!net::send_text(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n") || !head_arrives(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads on until the server closes or `most` bytes of the body (past the head) are in.
std::size_t body_bytes_read(int fd, std::size_t most) {
    std::size_t received = 0;
    char buffer[65536];
    while (received < most) {
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, most - received), 0);
        if (got <= 0) break;
        received += static_cast<std::size_t>(got);
    }
    return received;
}

// A connection that has had one answer and is kept open for a follow-up.
int answered_once(const std::string& source, std::uint16_t port) {
    const int fd = net::connect_from(source, port);
    if (fd < 0) return -1;
    if (!net::send_text(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n") || read_answers(fd, 1).size() != 1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(FrontEnd, AtTheCapWaitingRequestsGiveWayFirstThenUntakenFirstAnswers) {
    CappedServer server(/*keepAliveSeconds=*/30);
    const int readerA = slow_reader("127.0.0.70", server.port());
    const int kept = answered_once("127.0.0.71", server.port());
    const int idle = net::connect_from("127.0.0.72", server.port());
    ASSERT_GE(readerA, 0);
    ASSERT_GE(kept, 0);
    ASSERT_GE(idle, 0);
    // The idle one is the newest, yet it goes before the older reader of an answer.
    EXPECT_EQ(ask_from("127.0.0.73", server.port()).status, 200);
    EXPECT_TRUE(net::closed_within(idle, milliseconds(5000)));

    // With only readers of a first answer and an answered connection, the oldest reader goes: its
    // answer ends short, while the newer reader still gets all of its own.
    const int readerB = slow_reader("127.0.0.74", server.port());
    ASSERT_GE(readerB, 0);
    EXPECT_EQ(ask_from("127.0.0.75", server.port()).status, 200);
    EXPECT_LT(body_bytes_read(readerA, kBigAnswerBytes), kBigAnswerBytes);
    EXPECT_EQ(body_bytes_read(readerB, kBigAnswerBytes), kBigAnswerBytes);
    ::close(readerA);
    ::close(idle);

    // Every connection answered: nobody makes room, the new one is closed unanswered.
    std::vector<int> answered{kept, readerB, answered_once("127.0.0.76", server.port())};
    for (const int fd : answered) ASSERT_GE(fd, 0);
    EXPECT_EQ(ask_from("127.0.0.78", server.port()).status, 0);
    for (const int fd : answered) EXPECT_FALSE(net::closed_within(fd, milliseconds(50)));
    for (const int fd : answered) ::close(fd);
}

TEST(FrontEnd, AtTheCapAReaderThatKeepsPaceStaysWhileASlowOneGivesWay) {
    CappedServer server(/*keepAliveSeconds=*/30);
    // The oldest answer being taken is a download read as fast as it comes.
    const int download = slow_reader("127.0.0.80", server.port());
    const int slow = slow_reader("127.0.0.81", server.port());
    const int kept = answered_once("127.0.0.83", server.port());
    ASSERT_GE(download, 0);
    ASSERT_GE(slow, 0);
    ASSERT_GE(kept, 0);
    std::size_t received = body_bytes_read(download, kBigAnswerBytes / 4);
    ASSERT_EQ(received, kBigAnswerBytes / 4);
    EXPECT_EQ(ask_from("127.0.0.82", server.port()).status, 200);
    EXPECT_TRUE(net::closed_within(slow, milliseconds(5000)));
    received += body_bytes_read(download, kBigAnswerBytes);
    EXPECT_EQ(received, kBigAnswerBytes);
    for (const int fd : {download, slow, kept}) ::close(fd);
}

TEST(FrontEnd, AtTheCapAnAddressBelowItsShareTakesThePlaceOfOneAboveIt) {
    CappedServer server(/*keepAliveSeconds=*/30);
    // Three answered connections, two of them from one address: a fair share is one each.
    const std::vector<int> held{answered_once("127.0.0.85", server.port()), answered_once("127.0.0.85", server.port()),
                                answered_once("127.0.0.86", server.port())};
    for (const int fd : held) ASSERT_GE(fd, 0);
    EXPECT_EQ(ask_from("127.0.0.87", server.port()).status, 200);
    // The place was taken before the answer went out, so the close has arrived by now.
    EXPECT_EQ(static_cast<int>(net::closed_within(held[0], milliseconds(200))) +
                  static_cast<int>(net::closed_within(held[1], milliseconds(200))),
              1);
    EXPECT_FALSE(net::closed_within(held[2], milliseconds(50)));
    // Back at the cap with every address at its share, no address takes another's place.
    const int again = answered_once("127.0.0.87", server.port());
    ASSERT_GE(again, 0);
    EXPECT_EQ(ask_from("127.0.0.85", server.port()).status, 0);
    EXPECT_FALSE(net::closed_within(held[2], milliseconds(50)));
    EXPECT_FALSE(net::closed_within(again, milliseconds(50)));
    for (const int fd : held) ::close(fd);
    ::close(again);
}

TEST(FrontEnd, AnIdleKeepAliveConnectionClosesAfterItsWait) {
    CappedServer server;
    const int fd = net::connect_from("127.0.0.55", server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(net::send_text(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::vector<net::RawAnswer> answers = read_answers(fd, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "127.0.0.55");
    // Kept open for a follow-up for the one-second wait, then closed.
    EXPECT_TRUE(net::closed_within(fd, milliseconds(5000)));
    ::close(fd);
}

TEST(FrontEnd, ASlowReaderOfALargeFileHoldsNoWorkerAndIsCutOffAtTheWriteDeadline) {
    net::TempDir dir;
    net::ScratchResource resource(dir, "big", {}, {{"large.txt", "ondemand"}});
    net::write_text(resource.file("large.txt"), std::string(16 * kMiB, 'l'));
    net::age_file(resource.file("large.txt"));
    HttpServerConfig config = net::loopback_http_config();
    config.workerThreads = 1;
    config.writeTimeoutMs = 1000;
    const auto server = net::start_http_server(config, build_client_resource_catalog({resource.manifest}, ""));
    ASSERT_TRUE(server);

    // A small receive window, read a kilobyte at a time: it never takes a mebibyte in time.
    const int reader = net::connect_from("127.0.0.60", server->bound_port(), 4096);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(net::send_text(reader, "GET /v1/resources/big/large.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buffer[1024];
    std::size_t received = static_cast<std::size_t>(std::max<ssize_t>(::recv(reader, buffer, sizeof buffer, 0), 0));
    ASSERT_GT(received, 0u);

    // The only worker built the reader's answer and is free again: health is answered while the
    // reader is still held.
    httplib::Client client("127.0.0.1", server->bound_port());
    client.set_read_timeout(std::chrono::seconds(20));
    for (int i = 0; i < 3; ++i) {
        const httplib::Result health = client.Get("/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
    }
    EXPECT_FALSE(net::closed_within(reader, milliseconds(1)));

    // Read on at a quarter of the pace that would keep the deadline moving (a mebibyte within the
    // write time-out): what the kernel had taken still arrives, then the connection ends, far
    // short of the file.
    char piece[4096];
    for (ssize_t got; received < 4 * kMiB && (got = ::recv(reader, piece, sizeof piece, 0)) > 0;) {
        received += static_cast<std::size_t>(got);
        std::this_thread::sleep_for(milliseconds(16));
    }
    EXPECT_LT(received, 4 * kMiB);
    ::close(reader);
}

TEST(FrontEnd, FileRangesAreSentFromTheFileAsAsked) {
    net::TempDir dir;
    net::ScratchResource resource(dir, "ranged", {}, {{"digits.txt", "ondemand"}});
    std::string digits;
    for (int i = 0; i < 300000; ++i) digits += static_cast<char>('0' + i % 10);
    net::write_text(resource.file("digits.txt"), digits);
    net::age_file(resource.file("digits.txt"));
    const auto server =
        net::start_http_server(net::loopback_http_config(), build_client_resource_catalog({resource.manifest}, ""));
    ASSERT_TRUE(server);
    httplib::Client client("127.0.0.1", server->bound_port());
    const std::string path = "/v1/resources/ranged/digits.txt";

    const httplib::Result whole = client.Get(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == digits) << whole->body.size();

    const httplib::Result tail = client.Get(path, {{"Range", "bytes=299990-"}});
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_EQ(tail->body, digits.substr(299990));

    // One range is served from the file, clamped to its end; several, or one that does not
    // parse, get the whole file; one past the end gets 416 with the size.
    struct RangeCase {
        const char* range;
        int status;
        std::string body;
        std::string contentRange;
    };
    const std::vector<RangeCase> cases = {
        {"bytes=3-5,100001-100003", 200, digits, ""},
        {"bytes=299990-999999", 206, digits.substr(299990), "bytes 299990-299999/300000"},
        {"bytes=-4", 206, digits.substr(299996), "bytes 299996-299999/300000"},
        {"bytes=300000-", 416, "", "bytes */300000"},
        {"bytes=5-3", 200, digits, ""},
        {"lines=1-2", 200, digits, ""},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.range);
        const httplib::Result answer = client.Get(path, {{"Range", c.range}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_TRUE(answer->body == c.body) << answer->body.size();
        EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange);
    }
    // A range of another version of the file gets the whole of this one.
    const httplib::Result stale = client.Get(path, {{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 200);
    EXPECT_EQ(stale->body.size(), digits.size());
}

}  // namespace
}  // namespace QELMP::Server::Testing
