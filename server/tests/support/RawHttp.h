#pragma once
// Raw HTTP over loopback for the abusive cases: connections from any 127.x.y.z source, slow
// clients that trickle a request, chunked bodies of any size, and the memory of a process.
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace QELMP::Test {

// A TCP connection to 127.0.0.1:port from `source`, with a receive buffer of `receiveWindow`
// bytes when that is not 0; -1 when it could not be made. A slow reader gets a network's segment
// size too: for loopback's 64 KiB segments the kernel gives the server's end a send buffer of
// megabytes, which would take in a whole file before the server ever waits for the reader.
inline int connect_from(const std::string& source, std::uint16_t port, int receiveWindow = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveWindow > 0) {
        const int segment = 1400;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof receiveWindow);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

struct RawAnswer {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
};

// Reads until the server closes (or ten seconds pass) and splits off the first answer's head.
inline RawAnswer read_answer(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    RawAnswer answer;
    const std::size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
    answer.status = std::stoi(text.substr(9, 3));
    answer.head = text.substr(0, end);
    answer.body = text.substr(end + 4);
    return answer;
}

// Whether the server has closed the connection within `wait` (whatever it answered is dropped).
inline bool closed_within(int fd, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
        if (got > 0) continue;
        if (std::chrono::steady_clock::now() >= until) return false;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
    }
}

// Sends `head` (ending with the blank line) and then a chunked body of up to `total` bytes of
// `fill`, in chunks of `chunk` bytes, closed by the last chunk. Stops sending once the server
// answers or stops reading; gives the answer and how many body bytes went out.
struct ChunkedResult {
    RawAnswer answer;
    std::size_t sent = 0;
};
inline ChunkedResult send_chunked(int fd, const std::string& head, std::string_view body, std::size_t total,
                                  std::size_t chunk) {
    ChunkedResult result;
    bool open = send_text(fd, head);
    std::string piece;
    while (open && result.sent < total) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;  // answered early
        const std::size_t size = std::min(chunk, total - result.sent);
        piece.clear();
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        piece += line;
        for (std::size_t at = result.sent; piece.size() < size + std::strlen(line); ++at)
            piece += body[at % body.size()];
        piece += "\r\n";
        open = send_text(fd, piece);
        if (open) result.sent += size;
    }
    if (open && result.sent == total) send_text(fd, "0\r\n\r\n");
    result.answer = read_answer(fd);
    return result;
}

// `count` loopback source addresses 127.<second>.x.y, none of them 127.0.0.1.
inline std::vector<std::string> loopback_sources(std::size_t count, int second = 1) {
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < count; ++i) {
        sources.push_back("127." + std::to_string(second) + "." + std::to_string(i / 250) + "." +
                          std::to_string(i % 250 + 1));
    }
    return sources;
}

// Connections that each send a request a byte at a time and never finish it.
class SlowClients {
public:
    SlowClients(const std::string& source, std::uint16_t port, std::size_t count, std::string request)
        : SlowClients(std::vector<std::string>{source}, port, count, std::move(request)) {}
    // The connections spread over `sources` in turn.
    SlowClients(const std::vector<std::string>& sources, std::uint16_t port, std::size_t count, std::string request)
        : request_(std::move(request)) {
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = connect_from(sources[i % sources.size()], port);
            if (fd >= 0) fds_.push_back(fd);
        }
        trickle();
    }
    ~SlowClients() {
        for (const int fd : fds_) ::close(fd);
    }
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    std::size_t opened() const { return fds_.size(); }
    // One more byte on every connection.
    void trickle() {
        if (sent_ >= request_.size()) return;
        for (const int fd : fds_) (void)::send(fd, request_.data() + sent_, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ++sent_;
    }
    // How many the server has closed by now.
    std::size_t closed() const {
        std::size_t count = 0;
        for (const int fd : fds_) count += closed_within(fd, std::chrono::milliseconds(1)) ? 1 : 0;
        return count;
    }

private:
    std::string request_;
    std::size_t sent_ = 0;
    std::vector<int> fds_;
};

// Resident memory of a process in KiB, from /proc ("self" for this one).
inline std::uint64_t resident_kib(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

}  // namespace QELMP::Test
