#pragma once
// Sends the datagrams of one ENet send round together instead of one system call each.
//
// ENet hands every datagram to the socket with its own sendmsg as it builds it, peer after peer:
// at a crowd's fan-out, several system calls per receiver per pass. A `HostSendBatch` catches the
// datagrams of one host service or flush, copies each one (ENet reuses its buffers for the next
// peer) and sends them when the round ends: with sendmmsg, and a peer's run of equal-sized
// datagrams as one UDP GSO send (UDP_SEGMENT) that the kernel cuts up. Each peer's datagrams keep
// their order. ENet's protocol code reaches its socket layer through the dynamic linker, so this
// module defines `enet_socket_send` (and `enet_socket_wait`, to send before ENet sleeps and to
// report a socket whose receive batch holds datagrams as readable, see DatagramReceive) in front
// of the shared library's: inside a batch the datagram is queued, otherwise (every other host and
// thread) the library's own function runs. Where the kernel refuses GSO or sendmmsg (ENOSYS,
// EINVAL, EIO) the batch falls back to the next plainer form for good. A datagram the socket does
// not take (EAGAIN) is lost like a dropped UDP datagram, as with ENet's own send, which counts it
// as sent with no bytes; ENet's reliability resends what mattered.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <enet/enet.h>

struct mmsghdr;
struct msghdr;

namespace QELMP::Net {

// What a flush may use: each form falls back to the next when the kernel refuses it.
enum class BatchSend { Segmented, Multiple, Single };

// The system calls a batch makes (tests put in calls that refuse).
struct BatchSendCalls {
    int (*send_multiple)(int socket, mmsghdr* messages, unsigned count, int flags);
    long (*send_one)(int socket, const msghdr* message, int flags);
};
const BatchSendCalls& system_batch_send_calls();

struct BatchFlushResult {
    std::size_t datagrams = 0;  // queued in the batch
    std::size_t lost = 0;       // that the socket did not take
    std::size_t lostBytes = 0;
    std::size_t segmented = 0;  // sent within segmented sends
    std::size_t systemCalls = 0;
    int error = 0;  // the last error other than a full socket, or 0
};

class DatagramBatch {
public:
    explicit DatagramBatch(BatchSend best = BatchSend::Segmented,
                           const BatchSendCalls& calls = system_batch_send_calls());
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Copies the datagram made of `buffers` for `address`; returns its length.
    std::size_t add(const ENetAddress& address, const ENetBuffer* buffers, std::size_t bufferCount);
    // The same for a batch another thread sends: the bytes are written past this core's cache, so
    // the main thread does not first fetch lines the sender's core holds. The sender may read them
    // only after the writer's release_stores().
    std::size_t add_streamed(const ENetAddress& address, const ENetBuffer* buffers, std::size_t bufferCount);
    static void release_stores();
    bool empty() const;
    // The bytes of the datagrams queued.
    std::size_t byte_count() const;

    // Sends everything queued on `socket` and empties the batch.
    BatchFlushResult flush(int socket);

    // The form the next flush starts with (lower after a refusal).
    BatchSend mode() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// While alive, the datagrams ENet sends on `host`'s socket from this thread go into one batch,
// sent when `finish` runs (or the scope ends, or ENet is about to wait on the socket). A scope
// opened while one is open for the same host adds to that one. Host statistics stay ENet's own:
// a datagram the socket did not take counts as sent with no bytes, as with ENet's single send.
// When a batch's end hands its datagrams to the sender threads (see SendThreads.h): at once, or
// once a sender's batch is worth a wake-up (what is left goes with the next batch that ends now, at
// the latest the host service's, so a peer's order holds and nothing waits past the next service).
enum class SenderHandOver { Now, WhenFilled };

class HostSendBatch {
public:
    explicit HostSendBatch(ENetHost* host, SenderHandOver handOver = SenderHandOver::Now);
    ~HostSendBatch();
    HostSendBatch(const HostSendBatch&) = delete;
    HostSendBatch& operator=(const HostSendBatch&) = delete;

    // Sends what is queued; -1 when a send failed with an error other than a full socket (where
    // ENet's own send round would have returned -1), else 0.
    int finish();

    // What the last flush of this thread's batch did (for tests and benchmarks).
    static BatchFlushResult last_flush();
    // Whether ENet's socket layer reaches this module's send (a build that binds ENet's calls
    // inside the library would never batch); true once a batch has caught a datagram.
    static bool caught_any();

private:
    ENetHost* host_ = nullptr;   // null for a scope nested in another of the same host
    ENetHost* outer_ = nullptr;  // a batch of another host this one interrupted
    bool outerFailed_ = false;   // whether that batch had a failed send before it was interrupted
    SenderHandOver handOver_ = SenderHandOver::Now;
};

}  // namespace QELMP::Net
