#pragma once
// Reads the datagrams of a host's socket in batches instead of one system call each.
//
// ENet's protocol code reads its socket with `enet_socket_receive`, one recvmsg per datagram,
// until the socket is empty (at most 256 a host service). For a host that opts in with a
// `HostReceiveBatch`, this module's `enet_socket_receive`, which stands in front of the shared
// library's (ENet reaches its socket layer through the dynamic linker, see DatagramBatch.h),
// reads up to `kReceiveBatchDatagrams` datagrams with one recvmmsg into a private buffer and
// hands them to ENet one per call as the library's own function would: the sender's address,
// the length, -1 (and nothing else) for a datagram longer than the caller's buffers, 0 for an
// empty socket, -1 with errno for an error. A batch that came back short found the socket empty,
// so the read after its last datagram gives 0 without asking again; what arrived meanwhile is
// the next read's, as if it had come a moment later. Every other socket (other hosts, test clients, a bare
// fan-out) gets the library's own function. `enet_socket_wait` says readable while datagrams
// wait in the batch. What waits there belongs to the socket: it is dropped when the socket is
// destroyed or the host opts out, so a later socket with the same number never sees it.
// Where the kernel has no recvmmsg (ENOSYS) the host falls back to the library's reads for good.
#include <cstddef>
#include <memory>

#include <enet/enet.h>

struct mmsghdr;
struct timespec;

namespace QELMP::Net {

struct ReceiveBatchState;  // the batch of one host's socket (private to the module)

// Datagrams one recvmmsg reads at most.
inline constexpr unsigned kReceiveBatchDatagrams = 64;
// The room for one datagram: ENet's own receive buffer (its largest MTU). A caller that offers a
// larger buffer reads straight from the socket while nothing waits in the batch; a datagram longer
// than this that was already read counts as longer than its buffer.
inline constexpr std::size_t kReceiveSlotBytes = ENET_PROTOCOL_MAXIMUM_MTU;

// The system call a batch makes (tests put in one that refuses).
struct BatchReceiveCalls {
    int (*receive_multiple)(int socket, mmsghdr* messages, unsigned count, int flags, timespec* timeout);
};
const BatchReceiveCalls& system_batch_receive_calls();

struct ReceiveBatchCounts {
    std::size_t systemCalls = 0;  // recvmmsg calls, the ones that found the socket empty among them
    std::size_t datagrams = 0;    // read by them
};

// While alive, `host`'s socket is read in batches. One per host: a second one for the same socket
// stays inactive. Opting out (the destructor) drops what still waits; destroy it on the thread
// that services the host.
class HostReceiveBatch {
public:
    explicit HostReceiveBatch(ENetHost* host, const BatchReceiveCalls& calls = system_batch_receive_calls());
    ~HostReceiveBatch();
    HostReceiveBatch(const HostReceiveBatch&) = delete;
    HostReceiveBatch& operator=(const HostReceiveBatch&) = delete;

    // Whether the socket is read in batches (false when inactive, after its socket was destroyed,
    // or after the kernel refused recvmmsg).
    bool batching() const;
    // Datagrams read and not yet handed to ENet.
    std::size_t pending() const;
    ReceiveBatchCounts counts() const;

private:
    std::unique_ptr<ReceiveBatchState> state_;
};

// Whether datagrams read from `socket` wait in its host's batch (for `enet_socket_wait`).
bool receive_batch_pending(ENetSocket socket);

}  // namespace QELMP::Net
