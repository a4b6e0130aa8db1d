#pragma once
// One HTTP answer as a worker built it, for the front end to send on a non-blocking socket: bytes
// (the head and bodies built in memory) and ranges of open files, which go from the file to the
// socket without a copy through user space (sendfile). Sending never waits: it takes what the
// socket takes now and leaves the rest for when the socket can take more.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace QELMP::Server {

class HttpEventStream;

class HttpAnswer {
public:
    enum class Sent { Done, Blocked, Failed };

    void append(const char* data, std::size_t size);
    // `length` bytes of the open regular file `fd` from `offset`; `owner` keeps the descriptor
    // open until they are sent or the answer is dropped.
    void append_file(std::shared_ptr<const void> owner, int fd, std::uint64_t offset, std::uint64_t length);
    bool empty() const { return pieces_.empty(); }
    // The answer goes on after these bytes with what the stream's producer pushes (an events
    // stream); the connection closes when the stream ends.
    void set_events(std::shared_ptr<HttpEventStream> events) { events_ = std::move(events); }
    const std::shared_ptr<HttpEventStream>& events() const { return events_; }

    // Sends what `socket` takes now; `sent` grows by the bytes that went. Blocked while the socket
    // is full; Failed when the peer is gone or a file has become shorter than its range.
    Sent send_to(int socket, std::size_t& sent);

private:
    struct Piece {
        std::string bytes;
        std::size_t at = 0;  // bytes already sent
        std::shared_ptr<const void> owner;
        int fd = -1;  // a file range when set
        std::uint64_t offset = 0;
        std::uint64_t left = 0;
    };

    Sent send_piece(int socket, Piece& piece, bool more, std::size_t& sent);

    std::deque<Piece> pieces_;
    std::shared_ptr<HttpEventStream> events_;
};

}  // namespace QELMP::Server
