/*
 * Stands between the client sockets and the httplib server and reads each request whole, under
 * limits of size and time, before the library sees any of it. A worker enters at
 * process_and_close_socket, which takes a place for the client's address, and serve_connection
 * then goes through the connection's requests in turn. For each, a RequestReader takes bytes from
 * the Connection and rebuilds the request with plain framing, and a GuardedStream lets the library
 * read it from memory and answer on the socket. Bytes past the end of one request stay in the
 * Connection for the next. The counts per address are shared by the workers under addressMutex_.
 */
#include "core/GuardedHttpServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace QELMP::Server {

namespace {

using Clock = std::chrono::steady_clock;

// The request line and the headers together; the library's own URI limit is below this.
constexpr std::size_t kMaxHeadBytes = 16384;
// Limits a chunk's size line, extensions included; a longer one is refused with 400.
constexpr std::size_t kMaxChunkLineBytes = 1024;
constexpr std::size_t kReceiveBytes = 16384;
// How often a waiting read looks whether the server is stopping.
constexpr int kPollSliceMs = 50;
// After a refusal the rest of what the client sends is read and dropped for a moment, so that the
// close does not reset the connection before the client has read the answer.
constexpr std::size_t kLingerBytes = 1048576;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// An answer the guard gives by itself, without the library taking part.
struct Status {
    int code;
    const char* reason;
};
constexpr Status kBadRequest{400, "Bad Request"};
constexpr Status kTimeout{408, "Request Timeout"};
constexpr Status kTooLarge{413, "Payload Too Large"};
constexpr Status kHeadTooLarge{431, "Request Header Fields Too Large"};
constexpr Status kNotImplemented{501, "Not Implemented"};
constexpr Status kBusy{503, "Service Unavailable"};

Clock::duration to_duration(time_t sec, time_t usec) {
    return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// The time to wait in one poll. The added millisecond makes up for the cast rounding down, so the
// last fraction of a millisecond does not turn into a busy loop; a deadline well past gives 0, and
// a far one is cut to the slice.
int poll_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
}

// Changes ASCII letters only, whatever the locale, which is what header names need.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The result points into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool wait_writable(int fd, Clock::duration timeout) {
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, ms);
        if (ready < 0 && errno == EINTR) continue;
        // poll also reports a socket as ready when it has failed or hung up, so those flags are
        // checked and count as not writable.
        return ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }
}

// A short answer of the guard's own; the connection closes after it. Never waits for the client.
void send_refusal(int fd, Status status) {
    std::string text = "HTTP/1.1 " + std::to_string(status.code) + " " + status.reason +
                       "\r\nConnection: close\r\nContent-Length: 0\r\n";
    // Only the busy answer describes a state that passes by itself, so only it invites another
    // try.
    if (status.code == kBusy.code) text += "Retry-After: 1\r\n";
    text += "\r\n";
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Sends the refusal, ends our side and drops what still arrives, within kLingerBytes and kLingerTime.
void refuse_and_linger(int fd, Status status) {
    send_refusal(fd, status);
    ::shutdown(fd, SHUT_WR);
    const Clock::time_point until = Clock::now() + kLingerTime;
    std::size_t dropped = 0;
    char buffer[kReceiveBytes];
    // Both limits are needed: the byte count stops a client that sends fast, the clock one that
    // sends slowly or not at all.
    while (dropped < kLingerBytes && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_ms(until));
        if (ready < 0 && errno != EINTR) return;
        // A slice that ends without data goes back to the loop's condition, which looks at the
        // clock again.
        if (ready <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
        if (got > 0) dropped += static_cast<std::size_t>(got);
    }
}

// Gives the numeric address, so no name lookup can hold up the worker. On failure the result is
// empty and `port` is left alone.
std::string peer_ip(int fd, int* port = nullptr) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return {};
    }
    if (port != nullptr) *port = std::atoi(service);
    return host;
}

// The accepted socket and the bytes received on it that no request has taken yet.
class Connection {
public:
    // The descriptor is borrowed: process_and_close_socket closes it. `listener` is a reference to
    // the server's listening socket, so that receive sees it change when the server stops.
    Connection(int fd, const std::atomic<socket_t>& listener) : fd_(fd), listener_(listener) {}

    int fd() const { return fd_; }
    std::string& pending() { return pending_; }
    bool timed_out() const { return timedOut_; }

    // Receives more bytes; false when the deadline passed, the peer closed or the server stops.
    bool receive(Clock::time_point deadline) {
        for (;;) {
            // Looked at before the deadline, so that a stopping server is not taken for a client
            // that timed out.
            if (listener_.load() == INVALID_SOCKET) return false;
            if (Clock::now() >= deadline) {
                timedOut_ = true;
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            // Waits one short slice at a time, because a long poll on this socket would not notice
            // the server stopping.
            const int ready = ::poll(&p, 1, poll_ms(deadline));
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
            char buffer[kReceiveBytes];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // poll can report data that recv then does not find, so these errors mean another wait
            // and not a lost connection.
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // Zero means that the peer has closed its side.
            if (got <= 0) return false;
            pending_.append(buffer, static_cast<std::size_t>(got));
            return true;
        }
    }

private:
    int fd_;
    const std::atomic<socket_t>& listener_;
    // Can hold the start of the next request, when a client sends several without waiting for the
    // answers.
    std::string pending_;
    bool timedOut_ = false;
};

// Reads one request off the connection within its deadline and gives it back in a plain form for
// the library: the head without Transfer-Encoding, Content-Length and "Expect: 100-continue",
// then "Content-Length" of the body actually read, then the body.
class RequestReader {
public:
    // Made anew for each request, since the flags and the length found in one head must not carry
    // over; the Connection is what lasts.
    RequestReader(Connection& connection, std::size_t maxBody, Clock::time_point deadline)
        : connection_(connection), maxBody_(maxBody), deadline_(deadline) {}

    // Takes the head, then the body in the framing the head announced. A chunked body of "5",
    // "hello", "0" and an empty line goes on to the library as "Content-Length: 5" and "hello".
    std::optional<std::string> read() {
        const std::optional<std::string> head = take_until("\r\n\r\n", kMaxHeadBytes, kHeadTooLarge);
        if (!head || !parse_head(*head)) return std::nullopt;
        std::string body;
        if (chunked_ || length_.value_or(0) > 0) {
            // With body bytes already here the client did not wait for the go-ahead, so none is
            // sent.
            if (expectContinue_ && connection_.pending().empty()) send_continue();
            if (chunked_ ? !read_chunked(body) : !take_exact(*length_, body)) return std::nullopt;
        }
        std::string request = std::move(forwardedHead_);
        // A request that announced no body gets no length either; one that said 0 keeps its 0.
        if (chunked_ || length_) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n";
        request += body;
        return request;
    }

    // The answer owed to the client when read() gave nothing; none when it simply went away.
    std::optional<Status> refusal() const {
        // A refusal set while reading comes first. A time-out is answered only once the request
        // has begun, so a connection that never sent anything is closed without a word.
        if (refusal_) return refusal_;
        if (connection_.timed_out() && started_) return kTimeout;
        return std::nullopt;
    }

private:
    // Returns false so that a reading step can record the refusal and fail in one statement.
    bool refuse(Status status) {
        refusal_ = status;
        return false;
    }
    // The same for chunk_size, whose failure is an empty optional.
    std::nullopt_t refuse_size(Status status) {
        refusal_ = status;
        return std::nullopt;
    }

    // Takes the text before the terminator and drops the terminator itself. `limit` counts the
    // text alone. When nothing comes back, either `tooLong` has been recorded or the connection
    // gave no more bytes.
    std::optional<std::string> take_until(std::string_view terminator, std::size_t limit, Status tooLong) {
        std::string& pending = connection_.pending();
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = pending.find(terminator, from);
            if (at != std::string::npos && at <= limit) {
                std::string text = pending.substr(0, at);
                pending.erase(0, at + terminator.size());
                return text;
            }
            // Covers a terminator that came too late, and a buffer so long that one within the
            // limit would already have been found.
            if (at != std::string::npos || pending.size() > limit + terminator.size()) {
                refuse(tooLong);
                return std::nullopt;
            }
            // Searches only the new bytes, stepping back far enough for a terminator split between
            // two receives: with 100 bytes held and a terminator of 4, the next search starts at
            // 97.
            from = pending.size() >= terminator.size() ? pending.size() - terminator.size() + 1 : 0;
            if (!connection_.receive(deadline_)) return std::nullopt;
            started_ = true;
        }
    }

    // Gathers the whole count in the buffer before moving it. The callers have checked the count
    // against the body limit first, which is what bounds the memory used here.
    bool take_exact(std::size_t count, std::string& into) {
        std::string& pending = connection_.pending();
        while (pending.size() < count) {
            if (!connection_.receive(deadline_)) return false;
            started_ = true;
        }
        into.append(pending, 0, count);
        pending.erase(0, count);
        return true;
    }

    // Digits only, so signs, spaces inside and lists are refused. The largest number of 19 digits
    // is below 2^64, so the conversion cannot overflow or throw.
    bool parse_content_length(std::string_view value) {
        if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), [](char c) {
                return c >= '0' && c <= '9';
            })) {
            return refuse(kBadRequest);
        }
        const std::uint64_t length = std::stoull(std::string(value));
        // A repeated header is accepted when it says the same length; two different ones would
        // leave the end of the body unclear.
        if (length_ && *length_ != length) return refuse(kBadRequest);
        length_ = length;
        return true;
    }

    // Sorts the head's lines into those that set the framing, which are kept back, and the rest,
    // which go into forwardedHead_ unchanged. read then adds a length of its own, so the library
    // never meets two accounts of the body's size.
    bool parse_head(const std::string& head) {
        started_ = true;
        std::size_t transferEncodings = 0;
        std::string transferEncoding;
        std::size_t start = 0;
        bool requestLine = true;
        // The last line has no line end, as take_until cut it off; `end` then becomes the head's
        // size and `start` passes it, which ends the loop.
        while (start <= head.size()) {
            std::size_t end = head.find("\r\n", start);
            if (end == std::string::npos) end = head.size();
            const std::string_view line(head.data() + start, end - start);
            start = end + 2;
            const std::size_t colon = line.find(':');
            // The request line gets an empty name because its target may contain a colon. A line
            // without a colon gets one too and is forwarded as it is. Names are trimmed, so a
            // space before the colon does not hide a framing header.
            const std::string name = requestLine || colon == std::string_view::npos ? "" : lower(trim(line.substr(0, colon)));
            const std::string_view value = colon == std::string_view::npos ? "" : trim(line.substr(colon + 1));
            requestLine = false;
            if (name == "transfer-encoding") {
                // Counted as well as stored, because a second header would overwrite the value of
                // the first.
                ++transferEncodings;
                transferEncoding = lower(value);
                continue;
            }
            if (name == "content-length") {
                if (!parse_content_length(value)) return false;
                continue;
            }
            // The guard answers this expectation itself in read, so it is not passed on; any other
            // value is left to the library.
            if (name == "expect" && lower(value) == "100-continue") {
                expectContinue_ = true;
                continue;
            }
            forwardedHead_.append(line).append("\r\n");
        }
        if (transferEncodings > 0) {
            // Only plain chunked framing is understood; it overrides any Content-Length.
            if (transferEncodings != 1 || transferEncoding != "chunked") return refuse(kNotImplemented);
            chunked_ = true;
            length_.reset();
        }
        // Comes after the chunked case, which has cleared the length, and before any of the body
        // is awaited, so a body announced too large is refused at once.
        if (length_ && *length_ > maxBody_) return refuse(kTooLarge);
        return true;
    }

    // The chunk size line: hexadecimal, maybe followed by ";" and extensions. Sizes that would
    // take the body past the limit are refused before a byte of the chunk is read.
    std::optional<std::size_t> chunk_size(std::size_t bodySoFar) {
        const std::optional<std::string> line = take_until("\r\n", kMaxChunkLineBytes, kBadRequest);
        if (!line) return std::nullopt;
        // Without a ";" find gives npos and substr takes the whole line.
        const std::string_view digits = trim(std::string_view(*line).substr(0, line->find(';')));
        if (digits.empty()) return refuse_size(kBadRequest);
        std::size_t size = 0;
        for (const char c : digits) {
            const int digit = (c >= '0' && c <= '9')   ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
            if (digit < 0) return refuse_size(kBadRequest);
            size = size * 16 + static_cast<std::size_t>(digit);
            // Checked after each digit, so a long number is refused early. The body so far is
            // never above the limit, as each chunk was held to what remained, so the subtraction
            // cannot wrap. With a limit of 1000 and 900 bytes read, "64" (100) passes and "65"
            // (101) is refused.
            if (size > maxBody_ - bodySoFar) return refuse_size(kTooLarge);
        }
        return size;
    }

    // Appends each chunk's data to `body` until the chunk of size 0, after which only trailers may
    // follow.
    bool read_chunked(std::string& body) {
        for (;;) {
            const std::optional<std::size_t> size = chunk_size(body.size());
            if (!size) return false;
            if (*size == 0) return skip_trailers();
            std::string end;
            // The two bytes after the data must be the line end; anything else means that the
            // stated size was wrong.
            if (!take_exact(*size, body) || !take_exact(2, end)) return false;
            if (end != "\r\n") return refuse(kBadRequest);
        }
    }

    // Reads the trailer lines up to the empty one and drops them. They have to be consumed, or
    // they would be taken for the start of the next request.
    bool skip_trailers() {
        std::size_t total = 0;
        for (;;) {
            // The limit holds for all trailers together. This test also keeps the subtraction
            // below from wrapping, since a line of the full 16384 bytes brings the total to 16386
            // with its line end.
            if (total >= kMaxHeadBytes) return refuse(kHeadTooLarge);
            const std::optional<std::string> line = take_until("\r\n", kMaxHeadBytes - total, kHeadTooLarge);
            if (!line) return false;
            if (line->empty()) return true;
            total += line->size() + 2;
        }
    }

    void send_continue() {
        static constexpr std::string_view text = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::send(connection_.fd(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    Connection& connection_;
    std::size_t maxBody_;
    // One point in time for head and body together, so sending slowly does not extend it.
    Clock::time_point deadline_;
    std::string forwardedHead_;
    std::optional<std::uint64_t> length_;
    bool chunked_ = false;
    bool expectContinue_ = false;
    bool started_ = false;
    std::optional<Status> refusal_;
};

// The library reads the request the guard has read, from memory, and writes its answer to the
// socket, waiting for the client at most the write time-out each time.
class GuardedStream final : public httplib::Stream {
public:
    // Takes over the request's text; the descriptor stays the caller's to close.
    GuardedStream(int fd, std::string request, Clock::duration writeTimeout)
        : fd_(fd), request_(std::move(request)), writeTimeout_(writeTimeout) {}

    // Looks at the memory only: bytes of a following request on the socket are not the library's
    // to see.
    bool is_readable() const override { return offset_ < request_.size(); }
    bool is_writable() const override { return wait_writable(fd_, writeTimeout_); }

    // Gives 0 once the request is used up, which reads as the end of the stream.
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t count = std::min(size, request_.size() - offset_);
        std::copy_n(request_.data() + offset_, count, ptr);
        offset_ += count;
        return static_cast<ssize_t>(count);
    }

    // May send less than asked and returns what was sent. A client that does not become writable
    // within the time-out gives -1.
    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (!wait_writable(fd_, writeTimeout_)) return -1;
            const ssize_t sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return sent;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = peer_ip(fd_, &port); }

    // Leaves both values alone when the address cannot be read.
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        char host[NI_MAXHOST] = {};
        char service[NI_MAXSERV] = {};
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service,
                          sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(service);
        }
    }

    socket_t socket() const override { return fd_; }

private:
    int fd_;
    std::string request_;
    std::size_t offset_ = 0;
    Clock::duration writeTimeout_;
};

}  // namespace

GuardedHttpServer& GuardedHttpServer::set_connections_per_address(std::size_t count) {
    // With a share of 0 each connection would be refused, so 1 is the least.
    perAddress_ = std::max<std::size_t>(count, 1);
    return *this;
}

// Calling listen again on the listening socket raises its queue of waiting connections to the
// system's maximum.
bool GuardedHttpServer::bind_to_port(const std::string& host, int port, int socket_flags) {
    if (!httplib::Server::bind_to_port(host, port, socket_flags)) return false;
    ::listen(svr_sock_.load(), SOMAXCONN);
    return true;
}

int GuardedHttpServer::bind_to_any_port(const std::string& host, int socket_flags) {
    const int port = httplib::Server::bind_to_any_port(host, socket_flags);
    // Only a positive port means that there is a bound socket to act on.
    if (port > 0) ::listen(svr_sock_.load(), SOMAXCONN);
    return port;
}

// Two at the least: a client that opens its next connection as soon as an answer arrives may find
// the previous one's worker still closing it.
std::size_t GuardedHttpServer::share_of(std::size_t workers) {
    // A quarter of the workers, but at least two and never more than there are: 16 workers give 4,
    // 4 give 2, and 1 gives 1.
    return std::min(std::max<std::size_t>(workers, 1), std::max<std::size_t>(workers / 4, 2));
}

// Each call that returns true must be matched by one release_address with the same text; a refused
// call must not be.
bool GuardedHttpServer::take_address(const std::string& address) {
    std::lock_guard<std::mutex> lock(addressMutex_);
    std::size_t& active = activeByAddress_[address];
    if (active >= perAddress_) {
        // The lookup above creates an entry for a new address, so a refusal must not leave an
        // empty one behind.
        if (active == 0) activeByAddress_.erase(address);
        return false;
    }
    ++active;
    return true;
}

void GuardedHttpServer::release_address(const std::string& address) {
    std::lock_guard<std::mutex> lock(addressMutex_);
    const auto found = activeByAddress_.find(address);
    // Dropping the entry at zero keeps the map to addresses that have a connection open now.
    if (found != activeByAddress_.end() && --found->second == 0) activeByAddress_.erase(found);
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
    // Read once and kept, because release_address needs the same text and the peer's address may
    // no longer be available after the client has gone.
    const std::string address = peer_ip(sock);
    bool served = false;
    if (take_address(address)) {
        served = serve_connection(sock);
        release_address(address);
    } else {
        // Sent without lingering, so that a client over its share does not hold this worker any
        // longer.
        send_refusal(sock, kBusy);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

// Serves up to the keep-alive maximum of requests on one connection. False means that a request
// could not be read or that the library failed on it; an idle client going away between requests
// counts as a normal end.
bool GuardedHttpServer::serve_connection(int fd) {
    const Clock::duration requestDeadline = to_duration(read_timeout_sec_, read_timeout_usec_);
    const Clock::duration writeTimeout = to_duration(write_timeout_sec_, write_timeout_usec_);
    const Clock::duration keepAlive = std::chrono::seconds(keep_alive_timeout_sec_);
    Connection connection(fd, svr_sock_);
    // The first request counts from when a worker took the connection.
    Clock::time_point deadline = Clock::now() + requestDeadline;
    for (std::size_t count = 0; count < keep_alive_max_count_; ++count) {
        if (count > 0) {
            // A follow-up must begin within the keep-alive time and then arrive whole in time.
            if (connection.pending().empty() && !connection.receive(Clock::now() + keepAlive)) return true;
            // Set after the wait, so that idle time is not taken from the time for the request.
            deadline = Clock::now() + requestDeadline;
        }
        RequestReader reader(connection, payload_max_length_, deadline);
        std::optional<std::string> request = reader.read();
        if (!request) {
            // No refusal means that the client left or the server is stopping, so there is nobody
            // to answer.
            if (const auto refusal = reader.refusal()) refuse_and_linger(fd, *refusal);
            return false;
        }
        GuardedStream stream(fd, std::move(*request), writeTimeout);
        bool closed = false;
        // The second argument tells the library that this is the last request allowed, so that its
        // answer announces the close; `closed` comes back true when the connection is to end.
        if (!process_request(stream, count + 1 == keep_alive_max_count_, closed, nullptr)) return false;
        if (closed) return true;
    }
    return true;
}

}  // namespace QELMP::Server
