// Events streams through the front end: the head goes out without a length, what the producer
// pushes follows in order while no worker is held, the producer's close ends the connection
// after what it queued, a client that goes ends the stream, and one that stops reading is
// dropped while the producer never waits.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/foundation/GuardedHttpServer.h"
#include "core/foundation/HttpEventStream.h"
#include "support/RawHttp.h"

namespace QELMP::Server::Testing {
namespace {

namespace net = ::QELMP::Test;
using std::chrono::milliseconds;

constexpr std::size_t kStreamTestQueueBytes = 262144;

// One worker, a one-second write time-out; each GET /events opens a stream the test holds.
class StreamServer {
public:
    StreamServer() {
        http_.set_service_limits(ServiceHttpLimits{.workers = 1, .timeoutSeconds = 1, .maxBodyBytes = 1024});
        http_.Get("/health", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("ok", "text/plain");
        });
        http_.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
            auto stream = std::make_shared<HttpEventStream>(kStreamTestQueueBytes);
            stream->push("event: hello\ndata: {}\n\n");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stream_ = stream;
            }
            response.set_content_provider("text/event-stream", [stream](std::size_t, httplib::DataSink& sink) {
                open_event_stream(stream);
                sink.done();
                return true;
            });
        });
        port_ = static_cast<std::uint16_t>(http_.bind_to_any_port("127.0.0.1"));
        thread_ = std::thread([this] { http_.listen_after_bind(); });
        while (!http_.is_running()) std::this_thread::sleep_for(milliseconds(1));
    }
    ~StreamServer() {
        http_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::shared_ptr<HttpEventStream> stream() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stream_;
    }

private:
    GuardedHttpServer http_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::shared_ptr<HttpEventStream> stream_;
};

// Reads from `fd` until `text` has arrived (or the connection ends); everything read so far.
std::string read_until_text(int fd, std::string& seen, const std::string& text) {
    char buffer[4096];
    while (seen.find(text) == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return seen;
}

int open_events(const StreamServer& server, const char* source, int window = 0) {
    const int fd = net::connect_from(source, server.port(), window);
    if (fd >= 0) net::send_text(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    return fd;
}

TEST(EventStream, PushesFollowTheHeadWithoutAWorkerAndTheCloseEndsIt) {
    StreamServer server;
    const int fd = open_events(server, "127.0.0.70");
    ASSERT_GE(fd, 0);
    std::string seen;
    read_until_text(fd, seen, "event: hello\ndata: {}\n\n");
    const std::size_t headEnd = seen.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << seen;
    const std::string head = seen.substr(0, headEnd);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
    EXPECT_EQ(seen.substr(headEnd + 4), "event: hello\ndata: {}\n\n");

    // The only worker is free while the stream is open.
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(std::chrono::seconds(10));
    const httplib::Result health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    const std::shared_ptr<HttpEventStream> stream = server.stream();
    ASSERT_TRUE(stream);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(stream->push("data: " + std::to_string(i) + "\n\n"));
    stream->close();
    EXPECT_FALSE(stream->push("data: late\n\n"));
    seen.clear();
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(got));
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += "data: " + std::to_string(i) + "\n\n";
    EXPECT_EQ(seen, expected);  // everything queued, in order, then the end
    ::close(fd);
}

TEST(EventStream, AClientThatGoesOrStopsReadingEndsItsStreamAndTheProducerNeverWaits) {
    StreamServer server;
    {
        const int fd = open_events(server, "127.0.0.71");
        ASSERT_GE(fd, 0);
        std::string seen;
        read_until_text(fd, seen, "event: hello");
        ::close(fd);
        const std::shared_ptr<HttpEventStream> stream = server.stream();
        // The front end sees the close and ends the stream: the pushes start failing.
        bool ended = false;
        for (int i = 0; i < 2000 && !ended; ++i) {
            ended = !stream->push("data: x\n\n");
            if (!ended) std::this_thread::sleep_for(milliseconds(5));
        }
        EXPECT_TRUE(ended);
    }
    // A reader with a small window that reads nothing: the kernel's buffers fill, the queue
    // behind them waits past the write time-out or its bound, and the stream is dropped.
    const int slow = open_events(server, "127.0.0.72", 4096);
    ASSERT_GE(slow, 0);
    std::shared_ptr<HttpEventStream> stream;
    while (!(stream = server.stream()) || stream->open() == false) std::this_thread::sleep_for(milliseconds(1));
    const std::string piece = "data: " + std::string(8192, 's') + "\n\n";
    bool dropped = false;
    for (int i = 0; i < 4000 && !dropped; ++i) {
        dropped = !stream->push(piece);
        if (!dropped) std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(net::closed_within(slow, milliseconds(10000)));
    ::close(slow);
}

}  // namespace
}  // namespace QELMP::Server::Testing
