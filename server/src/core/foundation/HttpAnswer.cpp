/*
 * Holds an answer as an ordered queue of pieces, each either bytes in memory or a range of an open
 * file, and sends them from the front. Each piece records its own progress, so a send that stops
 * on a full socket resumes at the exact byte on the next call. A piece leaves the queue only once
 * it is wholly sent, which also releases its hold on the file's owner.
 */
#include "core/foundation/HttpAnswer.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace QELMP::Server {

namespace {

// The most one sendfile call takes (the kernel's own bound); a socket takes less at a time anyway.
constexpr std::uint64_t kMostPerSendfile = 0x7ffff000;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

void HttpAnswer::append(const char* data, std::size_t size) {
    if (size == 0) return;
    // Bytes that follow a file range start a new piece, which keeps them behind the file;
    // otherwise they join the last piece.
    if (pieces_.empty() || pieces_.back().fd >= 0) pieces_.emplace_back();
    pieces_.back().bytes.append(data, size);
}

void HttpAnswer::append_file(std::shared_ptr<const void> owner, int fd, std::uint64_t offset, std::uint64_t length) {
    if (length == 0 || fd < 0) return;
    Piece piece;
    piece.owner = std::move(owner);
    piece.fd = fd;
    piece.offset = offset;
    piece.left = length;
    pieces_.push_back(std::move(piece));
}

HttpAnswer::Sent HttpAnswer::send_to(int socket, std::size_t& sent) {
    while (!pieces_.empty()) {
        const Sent result = send_piece(socket, pieces_.front(), pieces_.size() > 1, sent);
        if (result != Sent::Done) return result;
        pieces_.pop_front();
    }
    return Sent::Done;
}

// A head followed by a file leaves with the file's first bytes (MSG_MORE), not in a segment of
// its own.
HttpAnswer::Sent HttpAnswer::send_piece(int socket, Piece& piece, bool more, std::size_t& sent) {
    for (;;) {
        ssize_t wrote = 0;
        if (piece.fd >= 0) {
            if (piece.left == 0) return Sent::Done;
            // Given an offset pointer, sendfile leaves the descriptor's own file position alone,
            // so answers sharing one descriptor do not disturb each other. It takes no
            // MSG_DONTWAIT, so the socket itself must be non-blocking.
            off_t offset = static_cast<off_t>(piece.offset);
            wrote =
                ::sendfile(socket, piece.fd, &offset, static_cast<std::size_t>(std::min(piece.left, kMostPerSendfile)));
            if (wrote == 0) return Sent::Failed;  // the file ends before its range
            if (wrote > 0) {
                piece.offset += static_cast<std::uint64_t>(wrote);
                piece.left -= static_cast<std::uint64_t>(wrote);
            }
        } else {
            if (piece.at >= piece.bytes.size()) return Sent::Done;
            const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
            wrote = ::send(socket, piece.bytes.data() + piece.at, piece.bytes.size() - piece.at, flags);
            if (wrote > 0) piece.at += static_cast<std::size_t>(wrote);
        }
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        if (errno == EINTR) continue;
        return would_block() ? Sent::Blocked : Sent::Failed;
    }
}

}  // namespace QELMP::Server
