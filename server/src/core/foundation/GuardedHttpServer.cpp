#include "core/foundation/GuardedHttpServer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace QELMP::Server {

namespace {

const std::optional<std::string> kNoRange;

// What a content provider hands the library in place of file bytes it does not read (see
// send_file_range).
constexpr std::size_t kStandInBytes = 65536;
const char kStandIn[kStandInBytes] = {};

std::chrono::milliseconds to_duration(time_t sec, time_t usec) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(sec) +
                                                                 std::chrono::microseconds(usec));
}

// The library reads the request the front end has read, from memory, and writes its answer into
// an HttpAnswer that the front end sends. A file range announced by send_file_range takes the
// place of the next bytes written.
class ExchangeStream final : public httplib::Stream {
public:
    ExchangeStream(const HttpExchange& exchange, HttpAnswer& answer) : exchange_(exchange), answer_(answer) {}

    bool is_readable() const override { return offset_ < exchange_.request.size(); }
    bool is_writable() const override { return true; }

    ssize_t read(char* ptr, size_t size) override {
        const std::size_t count = std::min(size, exchange_.request.size() - offset_);
        std::copy_n(exchange_.request.data() + offset_, count, ptr);
        offset_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (standInLeft_ > 0) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, standInLeft_));
            standInLeft_ -= count;
            return static_cast<ssize_t>(count);
        }
        answer_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = exchange_.peerIp;
        port = exchange_.peerPort;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = exchange_.localIp;
        port = exchange_.localPort;
    }

    socket_t socket() const override { return exchange_.fd; }

    const std::optional<std::string>& range() const { return exchange_.range; }
    void set_events(std::shared_ptr<HttpEventStream> events) { answer_.set_events(std::move(events)); }

    void add_file(std::shared_ptr<const void> owner, int fd, std::uint64_t offset, std::uint64_t length) {
        answer_.append_file(std::move(owner), fd, offset, length);
        standInLeft_ += length;
    }

private:
    const HttpExchange& exchange_;
    HttpAnswer& answer_;
    std::size_t offset_ = 0;
    std::uint64_t standInLeft_ = 0;
};

// The answer a worker is building, for send_file_range.
thread_local ExchangeStream* currentStream = nullptr;

class CurrentStream {
public:
    explicit CurrentStream(ExchangeStream& stream) { currentStream = &stream; }
    ~CurrentStream() { currentStream = nullptr; }
    CurrentStream(const CurrentStream&) = delete;
    CurrentStream& operator=(const CurrentStream&) = delete;
};

}  // namespace

const std::optional<std::string>& requested_range() {
    return currentStream == nullptr ? kNoRange : currentStream->range();
}

bool open_event_stream(std::shared_ptr<HttpEventStream> stream) {
    if (currentStream == nullptr || !stream) return false;
    currentStream->set_events(std::move(stream));
    return true;
}

bool send_file_range(httplib::DataSink& sink, std::shared_ptr<const void> owner, int fd, std::uint64_t offset,
                     std::uint64_t length) {
    if (currentStream == nullptr || fd < 0) return false;
    currentStream->add_file(std::move(owner), fd, offset, length);
    // The library counts the body by what its sink is given: stand-in bytes, never sent.
    for (std::uint64_t left = length; left > 0;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, kStandInBytes));
        if (!sink.write(kStandIn, count)) return false;
        left -= count;
    }
    return true;
}

// The library's default sets SO_REUSEPORT, with which a second server bound to the same port
// shares it and the kernel spreads connections over both. SO_REUSEADDR alone lets a restart
// bind while old connections linger in TIME_WAIT, and refuses a port another socket listens on.
GuardedHttpServer::GuardedHttpServer() {
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

GuardedHttpServer::~GuardedHttpServer() {
    if (listener_ >= 0) ::close(listener_);
}

GuardedHttpServer& GuardedHttpServer::set_connections_per_address(std::size_t count) {
    perAddress_ = std::max<std::size_t>(count, 1);
    return *this;
}

GuardedHttpServer& GuardedHttpServer::set_max_connections(std::size_t count) {
    maxConnections_ = std::max<std::size_t>(count, 1);
    return *this;
}

GuardedHttpServer& GuardedHttpServer::set_service_limits(const ServiceHttpLimits& limits) {
    const std::size_t workers = limits.workers;
    new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    set_connections_per_address(limits.connectionsPerAddress);
    set_max_connections(limits.maxConnections);
    ownPlacesFirst_ = limits.ownPlacesFirst;
    set_read_timeout(limits.timeoutSeconds, 0);
    set_write_timeout(limits.timeoutSeconds, 0);
    set_keep_alive_timeout(limits.timeoutSeconds);
    set_payload_max_length(limits.maxBodyBytes);
    return *this;
}

GuardedHttpServer& GuardedHttpServer::set_figures(Metrics::HttpServerFigures& figures) {
    figures_ = &figures;
    set_logger([&figures](const httplib::Request&, const httplib::Response& response) {
        figures.record_status(response.status);
    });
    return *this;
}

GuardedHttpServer& GuardedHttpServer::set_immediate_answer(HttpFrontEnd::Immediate immediate) {
    immediate_ = std::move(immediate);
    return *this;
}

GuardedHttpServer& GuardedHttpServer::set_max_waiting_requests(std::size_t count) {
    maxWaiting_ = std::max<std::size_t>(count, 1);
    return *this;
}

// The socket the library bound becomes the front end's, non-blocking with a deep backlog. The
// library keeps its number only as the sign that the server runs: its content providers stop
// sending once it is cleared.
bool GuardedHttpServer::take_listener() {
    const socket_t sock = svr_sock_.load();
    if (sock == INVALID_SOCKET) return false;
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0 || ::listen(sock, SOMAXCONN) != 0) {
        svr_sock_ = INVALID_SOCKET;
        ::close(sock);
        return false;
    }
    if (listener_ >= 0) ::close(listener_);
    listener_ = sock;
    return true;
}

bool GuardedHttpServer::bind_to_port(const std::string& host, int port, int socket_flags) {
    errno = 0;
    if (httplib::Server::bind_to_port(host, port, socket_flags) && take_listener()) return true;
    bindError_ = errno;
    return false;
}

int GuardedHttpServer::bind_to_any_port(const std::string& host, int socket_flags) {
    errno = 0;
    const int port = httplib::Server::bind_to_any_port(host, socket_flags);
    if (port > 0 && take_listener()) return port;
    bindError_ = errno;
    return -1;
}

bool GuardedHttpServer::listen_after_bind() {
    if (listener_ < 0) return false;
    tasks_.reset(new_task_queue());
    HttpFrontEndLimits limits;
    limits.maxBodyBytes = payload_max_length_;
    limits.requestTimeout = to_duration(read_timeout_sec_, read_timeout_usec_);
    limits.keepAliveTimeout = std::chrono::seconds(keep_alive_timeout_sec_);
    limits.writeTimeout = to_duration(write_timeout_sec_, write_timeout_usec_);
    limits.maxRequestsPerConnection = keep_alive_max_count_;
    limits.maxConnections = maxConnections_;
    limits.connectionsPerAddress = perAddress_;
    limits.ownPlacesFirst = ownPlacesFirst_;
    limits.figures = figures_;
    front_.run(
        std::exchange(listener_, -1), limits, [this](HttpExchange&& exchange) { return dispatch(std::move(exchange)); },
        immediate_);
    // The front end has had every connection back, so no job is left running.
    tasks_->shutdown();
    tasks_.reset();
    svr_sock_ = INVALID_SOCKET;
    return true;
}

void GuardedHttpServer::stop() {
    svr_sock_ = INVALID_SOCKET;
    front_.stop();
}

bool GuardedHttpServer::is_running() const { return front_.running(); }

// Counting the requests that wait keeps a bounded task queue from ever blocking the front end.
// Each task serves one request, the first of those ahead when there is one, so one that came
// later from an address without slow connections is answered before the slow addresses' ones.
bool GuardedHttpServer::dispatch(HttpExchange&& exchange) {
    if (waiting_.load() >= maxWaiting_) return false;
    ++waiting_;
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        (exchange.behind ? behind_ : ahead_).push_back(std::move(exchange));
    }
    tasks_->enqueue([this] {
        --waiting_;
        serve_next();
    });
    return true;
}

void GuardedHttpServer::serve_next() {
    HttpExchange job;
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        std::deque<HttpExchange>& from = ahead_.empty() ? behind_ : ahead_;
        if (from.empty()) return;
        job = std::move(from.front());
        from.pop_front();
    }
    serve(job);
}

void GuardedHttpServer::serve(const HttpExchange& exchange) {
    HttpAnswer answer;
    bool keepOpen = false;
    if (!front_.stopping()) {
        ExchangeStream stream(exchange, answer);
        const CurrentStream current(stream);
        bool closed = false;
        const bool answered = process_request(stream, exchange.last, closed, nullptr);
        keepOpen = answered && !closed && !exchange.last && !answer.events();
    }
    front_.finished(exchange, std::move(answer), keepOpen);
}

}  // namespace QELMP::Server
