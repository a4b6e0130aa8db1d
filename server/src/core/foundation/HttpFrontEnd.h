#pragma once
// The event-driven front of both HTTP servers. One thread with epoll owns the listening socket and
// every connection while it is waiting for a request or taking an answer: it accepts, reads each
// request whole within the limits and one deadline (HttpRequestReader), writes each answer within
// the write deadline, and closes what runs out of time or over a limit. A waiting connection, a
// slow sender and a slow reader alike therefore cost a few kilobytes and no thread, whatever the
// spread of their addresses. A request read whole is first offered to the server's immediate
// answer (an answer built from memory, such as a small file kept there), which the front end
// sends itself with no hand-off; any other goes to a worker, which builds the answer (HttpAnswer)
// and hands it back with the connection; the worker sends what the socket takes at once and never
// waits for the client.
//
// The state stays on the front end's thread: workers reach it only through `finished`, which
// queues the connection for the loop.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/foundation/HttpAnswer.h"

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
    // An answer must be taken within this, counted again after each mebibyte taken: a download at
    // any useful speed goes on, a reader that takes nothing is cut off.
    std::chrono::milliseconds writeTimeout{5000};
    std::size_t maxRequestsPerConnection = 8;
    // Open connections in all. At the cap a new one takes the place of one of little use (see
    // make_room in the .cpp); when there is none it is closed unanswered.
    std::size_t maxConnections = 1024;
    // Open connections from one address; beyond it a new one gets 503 and is closed.
    std::size_t connectionsPerAddress = 32;
    // At that cap a new connection first takes the place of one of its own address's that is of
    // no use (no whole request yet, an answered one waiting for the next, a reader that does not
    // keep pace), so slow clients cannot shut out another client on the same address.
    bool ownPlacesFirst = false;
    // Where connections, refusals and cuts are counted; null: nowhere.
    Metrics::HttpServerFigures* figures = nullptr;
};

// One request read whole, for a worker. The connection stays the front end's: the worker builds
// the answer and hands it to HttpFrontEnd::finished with the exchange.
struct HttpExchange {
    int fd = -1;
    std::string peerIp;  // as the kernel gave it at the accept
    int peerPort = 0;
    std::string localIp;
    int localPort = 0;
    std::string request;               // in the reader's plain form
    std::optional<std::string> range;  // the Range header, kept from the library (HttpRequestReader)
    bool last = false;                 // the connection closes after this answer
    bool followUpReceived = false;     // bytes of the next request have already arrived
    // Its address holds other connections still sending a request or taking an answer: it waits
    // for a worker behind the requests of addresses that hold none.
    bool behind = false;
};

class HttpFrontEnd {
public:
    // Called on the front end's thread; must not block. False when no worker can take the
    // request now: the client then gets 503.
    using Dispatch = std::function<bool(HttpExchange&&)>;
    // Called on the front end's thread for each request read whole, before Dispatch; must not
    // block. True when it built the whole answer into `answer` (`keepOpen` as for finished): the
    // front end sends it itself. False: the request goes to Dispatch as it is.
    using Immediate = std::function<bool(const HttpExchange&, HttpAnswer& answer, bool& keepOpen)>;

    HttpFrontEnd();
    ~HttpFrontEnd();
    HttpFrontEnd(const HttpFrontEnd&) = delete;
    HttpFrontEnd& operator=(const HttpFrontEnd&) = delete;

    // Serves `listener` (bound and listening; owned from here on) on the calling thread until
    // stop, then closes it and every connection, waiting for those still with a worker.
    void run(int listener, const HttpFrontEndLimits& limits, Dispatch dispatch, Immediate immediate = {});
    // Ends run soon; may come before run starts, from any thread.
    void stop();
    bool running() const;
    // Workers building an answer may give up once this is set.
    bool stopping() const;
    // From a worker with the answer it built: sends what the socket takes at once and leaves the
    // rest to the front end. `keepOpen` keeps the connection for a follow-up once the answer is out.
    // A stopping server still sends what the socket takes at once (the answer to a remote "quit"
    // among it) and no more.
    void finished(const HttpExchange& exchange, HttpAnswer answer, bool keepOpen);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace QELMP::Server
