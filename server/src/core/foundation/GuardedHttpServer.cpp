#include "core/foundation/GuardedHttpServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace QELMP::Server {

namespace {

using Clock = std::chrono::steady_clock;

// Answer bytes gathered before a send: a head and a small body leave in one segment.
constexpr std::size_t kFlushBytes = 65536;
// The write deadline: the client must take the answer within the write time-out, which starts
// again each time it has taken this much more. A download at any useful speed goes on; a reader
// that trickles holds its worker no longer than the time-out.
constexpr std::size_t kWriteProgressBytes = 1048576;
// How often a waiting write looks whether the server is stopping.
constexpr auto kWriteSlice = std::chrono::milliseconds(50);

std::chrono::milliseconds to_duration(time_t sec, time_t usec) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(sec) +
                                                                  std::chrono::microseconds(usec));
}

// The library reads the request the front end has read, from memory, and writes its answer to
// the connection, which the front end made non-blocking.
class ExchangeStream final : public httplib::Stream {
public:
    ExchangeStream(const HttpExchange& exchange, Clock::duration writeTimeout, const HttpFrontEnd& front)
        : exchange_(exchange), writeTimeout_(writeTimeout), front_(front) {}

    bool is_readable() const override { return offset_ < exchange_.request.size(); }
    bool is_writable() const override { return !failed_; }

    ssize_t read(char* ptr, size_t size) override {
        const std::size_t count = std::min(size, exchange_.request.size() - offset_);
        std::copy_n(exchange_.request.data() + offset_, count, ptr);
        offset_ += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (failed_) return -1;
        out_.append(ptr, size);
        if (out_.size() >= kFlushBytes && !flush()) return -1;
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

    // Sends what is gathered; false when the client did not take it by the write deadline.
    bool flush() {
        std::size_t at = 0;
        while (!failed_ && at < out_.size()) {
            const ssize_t sent = ::send(exchange_.fd, out_.data() + at, out_.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                at += static_cast<std::size_t>(sent);
                note_progress(static_cast<std::size_t>(sent));
            } else if (sent < 0 && errno == EINTR) {
                continue;
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A stopping server still sends what the socket takes at once (the answer to a
                // remote "quit" among it), but waits for no slow reader.
                if (front_.stopping() || !wait_writable()) return fail();
            } else {
                return fail();
            }
        }
        out_.clear();
        return !failed_;
    }

private:
    bool fail() {
        failed_ = true;
        out_.clear();
        return false;
    }

    // The deadline starts with the first byte of the answer, not with the request: a handler may
    // take its time (the remote console waits for the main loop).
    void note_progress(std::size_t sent) {
        if (!deadline_) deadline_ = Clock::now() + writeTimeout_;
        progress_ += sent;
        if (progress_ >= kWriteProgressBytes) {
            progress_ = 0;
            deadline_ = Clock::now() + writeTimeout_;
        }
    }

    bool wait_writable() {
        const Clock::time_point now = Clock::now();
        if (!deadline_) deadline_ = now + writeTimeout_;
        if (now >= *deadline_) return false;
        const auto slice = std::min<Clock::duration>(*deadline_ - now, kWriteSlice);
        pollfd p{exchange_.fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        return ready >= 0 || errno == EINTR;
    }

    const HttpExchange& exchange_;
    Clock::duration writeTimeout_;
    const HttpFrontEnd& front_;
    std::size_t offset_ = 0;
    std::string out_;
    std::optional<Clock::time_point> deadline_;
    std::size_t progress_ = 0;
    bool failed_ = false;
};

}  // namespace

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
    limits.maxRequestsPerConnection = keep_alive_max_count_;
    limits.maxConnections = maxConnections_;
    limits.connectionsPerAddress = perAddress_;
    front_.run(std::exchange(listener_, -1), limits, [this](HttpExchange&& exchange) { return dispatch(std::move(exchange)); });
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
bool GuardedHttpServer::dispatch(HttpExchange&& exchange) {
    if (waiting_.load() >= maxWaiting_) return false;
    ++waiting_;
    auto job = std::make_shared<HttpExchange>(std::move(exchange));
    tasks_->enqueue([this, job] {
        --waiting_;
        serve(*job);
    });
    return true;
}

void GuardedHttpServer::serve(const HttpExchange& exchange) {
    bool keepOpen = false;
    if (!front_.stopping()) {
        ExchangeStream stream(exchange, to_duration(write_timeout_sec_, write_timeout_usec_), front_);
        bool closed = false;
        const bool answered = process_request(stream, exchange.last, closed, nullptr);
        keepOpen = stream.flush() && answered && !closed && !exchange.last;
    }
    front_.finished(exchange, keepOpen);
}

}  // namespace QELMP::Server
