#pragma once
// The HTTP library's server behind our own front end (HttpFrontEnd). The library alone would give
// every connection a worker thread from its accept on, so slow clients from enough addresses hold
// every worker while they trickle; it reads a request with a time-out per read but none for the
// whole request, and enforces its body limit only on a Content-Length, and a worker writes the
// answer itself, so a client that does not read holds it. Here one event thread reads each
// request whole within the limits and one deadline; only then does a worker run the library's
// parsing (from memory), routing and handlers, building the answer in memory, and the event
// thread writes it within the write deadline.
//
// Include only from the .cpp files that set up a server (httplib.h is heavy).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

#include "core/foundation/HttpEventStream.h"
#include "core/foundation/HttpFrontEnd.h"
#include "core/foundation/Metrics.h"

namespace QELMP::Server {

// For a content provider of a GuardedHttpServer: the range [offset, offset + length) of the open
// regular file `fd` becomes the next bytes of the answer, sent by the front end straight from the
// file to the socket. `owner` keeps `fd` open until then. False when called outside a worker of
// such a server (nothing is written then).
bool send_file_range(httplib::DataSink& sink, std::shared_ptr<const void> owner, int fd, std::uint64_t offset,
                     std::uint64_t length);

// For a handler of a GuardedHttpServer, from the content provider (without a length) of its
// answer: the answer's body becomes `stream`, sent as its producer pushes (HttpEventStream.h).
// The provider then says done; the head goes out at once. False outside a worker.
bool open_event_stream(std::shared_ptr<HttpEventStream> stream);

// For a handler of a GuardedHttpServer: the request's Range header (empty when it had several),
// nothing when it had none or outside a worker. The library never sees it (HttpRequestReader), so
// an answer is whole unless its handler serves the part itself (byte_range_of).
const std::optional<std::string>& requested_range();

// What the front end takes from the library's own settings:
// - set_read_timeout: the deadline for reading one whole request (head and body);
// - set_payload_max_length: the most body bytes a request may carry, chunked or not (413 beyond);
// - set_keep_alive_timeout / set_keep_alive_max_count: the wait for, and number of, follow-ups;
// - set_write_timeout: the write deadline (see HttpFrontEndLimits);
// - new_task_queue: the workers.
// The settings of a small service's server (the remote console, the metrics endpoint): its
// workers, its connection caps, one time-out for reading a request, writing an answer and
// waiting for the next, and its body limit.
struct ServiceHttpLimits {
    std::size_t workers = 1;
    std::size_t connectionsPerAddress = 8;
    std::size_t maxConnections = 1024;
    time_t timeoutSeconds = 5;
    std::size_t maxBodyBytes = 1024;
    bool ownPlacesFirst = false;  // see HttpFrontEndLimits
};

class GuardedHttpServer : public httplib::Server {
public:
    GuardedHttpServer();
    ~GuardedHttpServer() override;

    // Most connections one client address may hold open at once (at least 1); a further one
    // gets 503 with "Retry-After" and is closed.
    GuardedHttpServer& set_connections_per_address(std::size_t count);
    // Most connections open in all; a further one is closed at once.
    GuardedHttpServer& set_max_connections(std::size_t count);
    // Most requests read whole and waiting for a worker; a further one gets 503.
    GuardedHttpServer& set_max_waiting_requests(std::size_t count);
    // Where this server's answers, bytes, connections and refusals are counted (it takes the
    // library's logger for the status codes).
    GuardedHttpServer& set_figures(Metrics::HttpServerFigures& figures);
    // Answers the front end may build on its own thread, before any worker (HttpFrontEnd::Immediate);
    // set before listening. The library's logger does not see them: the callback counts its own.
    GuardedHttpServer& set_immediate_answer(HttpFrontEnd::Immediate immediate);
    // Everything of ServiceHttpLimits at once.
    GuardedHttpServer& set_service_limits(const ServiceHttpLimits& limits);

    // The library's binds, then a listen backlog that holds a burst of connections (the library's
    // own five would drop new connections while a flood is accepted). The port is this server's
    // alone: no SO_REUSEPORT, so a second process on it fails here instead of sharing it.
    bool bind_to_port(const std::string& host, int port, int socket_flags = 0);
    int bind_to_any_port(const std::string& host, int socket_flags = 0);
    // The errno of the last failed bind (0 when unknown).
    int bind_error() const { return bindError_; }

    // These three stand in for the library's own: the front end, not the library's accept loop,
    // serves the bound socket. listen_after_bind runs it on the calling thread until stop; it
    // returns once every answer being written is done.
    bool listen_after_bind();
    void stop();
    bool is_running() const;

private:
    bool dispatch(HttpExchange&& exchange);
    void serve_next();
    void serve(const HttpExchange& exchange);
    bool take_listener();

    HttpFrontEnd front_;
    HttpFrontEnd::Immediate immediate_;
    std::unique_ptr<httplib::TaskQueue> tasks_;
    int listener_ = -1;
    int bindError_ = 0;
    std::atomic<std::size_t> waiting_{0};
    // The requests waiting for a worker: those of addresses without slow connections first.
    std::mutex jobsMutex_;
    std::deque<HttpExchange> ahead_;
    std::deque<HttpExchange> behind_;
    std::size_t maxWaiting_ = static_cast<std::size_t>(-1);
    std::size_t perAddress_ = static_cast<std::size_t>(-1);
    std::size_t maxConnections_ = 1024;
    bool ownPlacesFirst_ = false;
    Metrics::HttpServerFigures* figures_ = nullptr;
};

}  // namespace QELMP::Server
