#pragma once
// The event-driven front of both HTTP servers. One thread with epoll owns the listening socket and
// every connection while it is waiting for, or sending, a request: it accepts, reads each request
// whole within the limits and one deadline (HttpRequestReader), and closes what runs out of time
// or over a limit. A waiting connection therefore costs a few kilobytes and no thread, whatever
// the spread of its addresses. Only a request read whole goes to a worker, together with its
// connection; the worker writes the answer and hands the connection back for the next request.
//
// The state stays on the front end's thread: workers reach it only through `finished`, which
// queues the connection for the loop.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace QELMP::Server {

namespace Metrics {
struct HttpServerFigures;
}

struct HttpFrontEndLimits {
    std::size_t maxBodyBytes = 0;
    // One whole request: the first from the accept, a follow-up from its first byte.
    std::chrono::milliseconds requestTimeout{5000};
    // The wait for a follow-up's first byte.
    std::chrono::milliseconds keepAliveTimeout{5000};
    std::size_t maxRequestsPerConnection = 8;
    // Open connections in all; beyond it a new one is closed at once, unanswered.
    std::size_t maxConnections = 1024;
    // Open connections from one address; beyond it a new one gets 503 and is closed.
    std::size_t connectionsPerAddress = 32;
    // Where connections, refusals and cuts are counted; null: nowhere.
    Metrics::HttpServerFigures* figures = nullptr;
};

// One request read whole, for a worker. The connection stays the front end's: the worker writes
// the answer to `fd` and then calls HttpFrontEnd::finished with the exchange.
struct HttpExchange {
    int fd = -1;
    std::string peerIp;  // as the kernel gave it at the accept
    int peerPort = 0;
    std::string localIp;
    int localPort = 0;
    std::string request;  // in the reader's plain form
    bool last = false;    // the connection closes after this answer
    bool followUpReceived = false;  // bytes of the next request have already arrived
};

class HttpFrontEnd {
public:
    // Called on the front end's thread; must not block. False when no worker can take the
    // request now: the client then gets 503.
    using Dispatch = std::function<bool(HttpExchange&&)>;

    HttpFrontEnd();
    ~HttpFrontEnd();
    HttpFrontEnd(const HttpFrontEnd&) = delete;
    HttpFrontEnd& operator=(const HttpFrontEnd&) = delete;

    // Serves `listener` (bound and listening; owned from here on) on the calling thread until
    // stop, then closes it and every connection, waiting for those still with a worker.
    void run(int listener, const HttpFrontEndLimits& limits, Dispatch dispatch);
    // Ends run soon; may come before run starts, from any thread.
    void stop();
    bool running() const;
    // Workers writing an answer give up once this is set.
    bool stopping() const;
    // From a worker when its answer is out: `keepOpen` gives the connection back for a follow-up.
    void finished(const HttpExchange& exchange, bool keepOpen);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
