#include "protocol/packets/DatagramBatch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <dlfcn.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "core/foundation/Metrics.h"
#include "protocol/packets/DatagramReceive.h"
#include "protocol/packets/SendThreads.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace QELMP::Net {

namespace {

// The kernel's limits for one segmented send: UDP_MAX_SEGMENTS, and the payload of one IPv4 UDP
// datagram, which the segments together must fit.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65507;
// The longest datagram add_streamed assembles on the stack; a longer one is added plainly.
constexpr std::size_t kStreamedDatagramBytes = 4096;
// sendmmsg takes at most UIO_MAXIOV messages a call.
constexpr std::size_t kMessagesPerCall = 1024;

int system_send_multiple(int socket, mmsghdr* messages, unsigned count, int flags) {
    return ::sendmmsg(socket, messages, count, flags);
}

long system_send_one(int socket, const msghdr* message, int flags) { return ::sendmsg(socket, message, flags); }

bool socket_full(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The errors with which a kernel or device says it does not offer a form of send.
bool refused(int error) { return error == ENOSYS || error == EINVAL || error == EIO || error == EOPNOTSUPP; }

// ENet hands a datagram over as a header and, for each command, its header and its data: mostly
// pieces of a few dozen bytes, which a call into the library's memcpy costs more than it moves.
template <std::size_t N>
void copy_head_and_tail(std::uint8_t* out, const std::uint8_t* in, std::size_t length) {
    std::uint8_t head[N];
    std::uint8_t tail[N];
    std::memcpy(head, in, N);
    std::memcpy(tail, in + length - N, N);
    std::memcpy(out, head, N);
    std::memcpy(out + length - N, tail, N);
}

void copy_piece(std::uint8_t* out, const std::uint8_t* in, std::size_t length) {
    if (length > 128) {
        std::memcpy(out, in, length);
    } else if (length > 64) {
        copy_head_and_tail<64>(out, in, length);
    } else if (length > 32) {
        copy_head_and_tail<32>(out, in, length);
    } else if (length >= 16) {
        copy_head_and_tail<16>(out, in, length);
    } else if (length >= 8) {
        copy_head_and_tail<8>(out, in, length);
    } else {
        for (std::size_t i = 0; i < length; ++i) out[i] = in[i];
    }
}

union SegmentControl {
    char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    cmsghdr align;
};

}  // namespace

const BatchSendCalls& system_batch_send_calls() {
    static const BatchSendCalls calls{system_send_multiple, system_send_one};
    return calls;
}

struct DatagramBatch::Impl {
    struct Datagram {
        std::uint32_t host;  // network order, as in ENetAddress
        std::uint16_t port;  // host order
        std::size_t offset;
        std::size_t length;
    };
    // One entry of the send: one datagram, or a run of them to one peer sent segmented.
    struct Message {
        std::size_t first;  // index into order
        std::size_t count;
        std::uint16_t segment;  // 0: not segmented
    };

    BatchSend mode;
    bool segmentationChecked = false;
    const BatchSendCalls* calls;
    // The datagrams' bytes, appended without being zeroed first: the copy writes every one.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t byteCount = 0;
    std::size_t byteCapacity = 0;
    std::vector<Datagram> datagrams;
    std::vector<std::size_t> order;
    std::vector<Message> messages;
    std::vector<mmsghdr> headers;
    std::vector<sockaddr_in> addresses;
    std::vector<SegmentControl> controls;
    std::vector<iovec> vectors;  // one per datagram, in `order`

    void group_by_peer();
    void build_messages();
    void build_headers();
    void prepare(std::size_t index);
    void send_all(int socket, BatchFlushResult& result);
    void send_singly(int socket, std::size_t index, BatchFlushResult& result);
    void lose(const Message& message, BatchFlushResult& result) const;
    std::uint8_t* append(std::size_t length);
    void clear();
};

std::uint8_t* DatagramBatch::Impl::append(std::size_t length) {
    if (byteCount + length > byteCapacity) {
        const std::size_t capacity = std::max({byteCount + length, byteCapacity * 2, std::size_t{65536}});
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (byteCount != 0) std::memcpy(grown.get(), bytes.get(), byteCount);
        bytes = std::move(grown);
        byteCapacity = capacity;
    }
    std::uint8_t* out = bytes.get() + byteCount;
    byteCount += length;
    return out;
}

// Only a peer's own datagrams need their order: a stable sort by address keeps it and puts each
// peer's datagrams of the round side by side, for the segmented sends.
void DatagramBatch::Impl::group_by_peer() {
    order.resize(datagrams.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (mode != BatchSend::Segmented) return;
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        const Datagram& x = datagrams[a];
        const Datagram& y = datagrams[b];
        return x.host != y.host ? x.host < y.host : x.port < y.port;
    });
}

// A segmented send carries datagrams of one size to one peer; only the last may be shorter.
void DatagramBatch::Impl::build_messages() {
    messages.clear();
    for (std::size_t i = 0; i < order.size();) {
        const Datagram& head = datagrams[order[i]];
        std::size_t count = 1;
        std::size_t total = head.length;
        if (mode == BatchSend::Segmented && head.length <= 0xFFFF) {
            while (i + count < order.size() && count < kMaxSegments) {
                const Datagram& previous = datagrams[order[i + count - 1]];
                const Datagram& next = datagrams[order[i + count]];
                if (next.host != head.host || next.port != head.port) break;
                if (previous.length != head.length || next.length > head.length) break;
                if (total + next.length > kMaxSegmentedBytes) break;
                total += next.length;
                ++count;
            }
        }
        messages.push_back({i, count, count > 1 ? static_cast<std::uint16_t>(head.length) : std::uint16_t{0}});
        i += count;
    }
}

void DatagramBatch::Impl::build_headers() {
    vectors.resize(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Datagram& datagram = datagrams[order[i]];
        vectors[i].iov_base = bytes.get() + datagram.offset;
        vectors[i].iov_len = datagram.length;
    }
    headers.assign(messages.size(), mmsghdr{});
    addresses.assign(messages.size(), sockaddr_in{});
    controls.assign(messages.size(), SegmentControl{});
    for (std::size_t m = 0; m < messages.size(); ++m) prepare(m);
}

void DatagramBatch::Impl::prepare(std::size_t index) {
    const Message& message = messages[index];
    const Datagram& head = datagrams[order[message.first]];
    sockaddr_in& address = addresses[index];
    address.sin_family = AF_INET;
    address.sin_port = htons(head.port);
    address.sin_addr.s_addr = head.host;
    msghdr& header = headers[index].msg_hdr;
    header.msg_name = &address;
    header.msg_namelen = sizeof(address);
    header.msg_iov = &vectors[message.first];
    header.msg_iovlen = message.count;
    if (message.segment == 0) return;
    header.msg_control = controls[index].bytes;
    header.msg_controllen = sizeof(controls[index].bytes);
    cmsghdr* control = CMSG_FIRSTHDR(&header);
    control->cmsg_level = SOL_UDP;
    control->cmsg_type = UDP_SEGMENT;
    control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::memcpy(CMSG_DATA(control), &message.segment, sizeof(std::uint16_t));
}

void DatagramBatch::Impl::lose(const Message& message, BatchFlushResult& result) const {
    for (std::size_t i = 0; i < message.count; ++i) {
        ++result.lost;
        result.lostBytes += datagrams[order[message.first + i]].length;
    }
}

// One sendmsg per datagram of the message: the plain form, as ENet's own send.
void DatagramBatch::Impl::send_singly(int socket, std::size_t index, BatchFlushResult& result) {
    const Message& message = messages[index];
    for (std::size_t i = 0; i < message.count; ++i) {
        msghdr header = headers[index].msg_hdr;
        header.msg_iov = &vectors[message.first + i];
        header.msg_iovlen = 1;
        header.msg_control = nullptr;
        header.msg_controllen = 0;
        long sent;
        do {
            ++result.systemCalls;
            sent = calls->send_one(socket, &header, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0) continue;
        const int error = errno;
        lose(Message{message.first + i, 1, 0}, result);
        if (!socket_full(error)) result.error = error;
    }
}

void DatagramBatch::Impl::send_all(int socket, BatchFlushResult& result) {
    std::size_t next = 0;
    while (next < messages.size()) {
        if (mode == BatchSend::Single) {
            send_singly(socket, next++, result);
            continue;
        }
        // After a refusal of segmentation, the runs built for it in this flush go singly.
        std::size_t plain = 0;
        if (mode != BatchSend::Segmented) {
            while (next + plain < messages.size() && messages[next + plain].segment == 0) ++plain;
            if (plain == 0) {
                send_singly(socket, next++, result);
                continue;
            }
        }
        const std::size_t limit = mode == BatchSend::Segmented ? messages.size() - next : plain;
        const auto count = static_cast<unsigned>(std::min(limit, kMessagesPerCall));
        ++result.systemCalls;
        const int sent = calls->send_multiple(socket, &headers[next], count, MSG_NOSIGNAL);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i, ++next) {
                if (messages[next].segment != 0) result.segmented += messages[next].count;
            }
            continue;
        }
        const int error = sent < 0 ? errno : EAGAIN;
        if (error == EINTR) continue;
        const Message& failed = messages[next];
        if (error == ENOSYS) {
            mode = BatchSend::Single;  // no sendmmsg: every message from here on goes singly
        } else if (failed.segment != 0 && refused(error)) {
            mode = BatchSend::Multiple;  // no segmentation offload here; this run goes singly
            send_singly(socket, next++, result);
        } else {
            lose(failed, result);
            if (!socket_full(error)) result.error = error;
            ++next;
        }
    }
}

void DatagramBatch::Impl::clear() {
    byteCount = 0;
    datagrams.clear();
}

DatagramBatch::DatagramBatch(BatchSend best, const BatchSendCalls& calls) : impl_(std::make_unique<Impl>()) {
    impl_->mode = best;
    impl_->calls = &calls;
}

DatagramBatch::~DatagramBatch() = default;

bool DatagramBatch::empty() const { return impl_->datagrams.empty(); }

std::size_t DatagramBatch::byte_count() const { return impl_->byteCount; }

BatchSend DatagramBatch::mode() const { return impl_->mode; }

std::size_t DatagramBatch::add(const ENetAddress& address, const ENetBuffer* buffers, std::size_t bufferCount) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < bufferCount; ++i) length += buffers[i].dataLength;
    const std::size_t offset = impl_->byteCount;
    std::uint8_t* out = impl_->append(length);
    for (std::size_t i = 0; i < bufferCount; ++i) {
        copy_piece(out, static_cast<const std::uint8_t*>(buffers[i].data), buffers[i].dataLength);
        out += buffers[i].dataLength;
    }
    impl_->datagrams.push_back({address.host, address.port, offset, length});
    return length;
}

std::size_t DatagramBatch::add_streamed(const ENetAddress& address, const ENetBuffer* buffers,
                                        std::size_t bufferCount) {
#if !defined(__SSE2__)
    return add(address, buffers, bufferCount);
#else
    std::size_t length = 0;
    for (std::size_t i = 0; i < bufferCount; ++i) length += buffers[i].dataLength;
    if (length > kStreamedDatagramBytes) return add(address, buffers, bufferCount);
    // Assembled in a cache-hot stage, then written out in whole 16-byte stores from an aligned
    // offset (the padding after the datagram is never sent).
    alignas(16) std::uint8_t stage[kStreamedDatagramBytes + 16];
    std::uint8_t* out = stage;
    for (std::size_t i = 0; i < bufferCount; ++i) {
        copy_piece(out, static_cast<const std::uint8_t*>(buffers[i].data), buffers[i].dataLength);
        out += buffers[i].dataLength;
    }
    const std::size_t rounded = (length + 15) & ~std::size_t{15};
    impl_->append((16 - impl_->byteCount % 16) % 16);
    const std::size_t offset = impl_->byteCount;
    auto* target = reinterpret_cast<__m128i*>(impl_->append(rounded));
    const auto* source = reinterpret_cast<const __m128i*>(stage);
    for (std::size_t i = 0; i < rounded / 16; ++i) _mm_stream_si128(target + i, _mm_load_si128(source + i));
    impl_->datagrams.push_back({address.host, address.port, offset, length});
    return length;
#endif
}

void DatagramBatch::release_stores() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

BatchFlushResult DatagramBatch::flush(int socket) {
    BatchFlushResult result;
    result.datagrams = impl_->datagrams.size();
    if (result.datagrams == 0) return result;
    // A kernel without UDP GSO would not refuse the control message but ignore it and send each
    // run as one datagram; only one that knows the option may be handed runs.
    if (impl_->mode == BatchSend::Segmented && !impl_->segmentationChecked) {
        int segment = 0;
        socklen_t length = sizeof(segment);
        if (::getsockopt(socket, SOL_UDP, UDP_SEGMENT, &segment, &length) != 0) impl_->mode = BatchSend::Multiple;
        impl_->segmentationChecked = true;
    }
    impl_->group_by_peer();
    impl_->build_messages();
    impl_->build_headers();
    impl_->send_all(socket, result);
    impl_->clear();
    return result;
}

// ------------------------------------------------------------------ ENet's socket layer

namespace {

using EnetSend = int (*)(ENetSocket, const ENetAddress*, const ENetBuffer*, std::size_t);
using EnetWait = int (*)(ENetSocket, enet_uint32*, enet_uint32);

// The library's own functions, which these stand in front of.
EnetSend library_send() {
    static const auto send = reinterpret_cast<EnetSend>(dlsym(RTLD_NEXT, "enet_socket_send"));
    return send;
}

EnetWait library_wait() {
    static const auto wait = reinterpret_cast<EnetWait>(dlsym(RTLD_NEXT, "enet_socket_wait"));
    return wait;
}

// The thread's open batch. The host is plain data, so ENet sends that come after the thread's
// objects are torn down (a host destroyed at exit) still find no batch open.
thread_local constinit ENetHost* tHost = nullptr;
thread_local constinit bool tFailed = false;
thread_local constinit BatchFlushResult tLast{};
thread_local std::unique_ptr<DatagramBatch> tBatch;
std::atomic<bool> gCaught{false};

// Sends what the thread's batch holds. ENet counted each datagram as sent in full; one the socket
// did not take counts, as after ENet's own send, with no bytes.
void flush_thread_batch(SenderHandOver handOver = SenderHandOver::Now) {
    if (tHost == nullptr) return;
    if (detail::send_threads_take(tHost->socket)) {
        // What the senders did since the last flush: their losses and failures come in late.
        detail::send_threads_hand_over(handOver);
        tHost->totalSentData -= static_cast<enet_uint32>(detail::send_threads_take_lost_bytes());
        if (detail::send_threads_take_failure()) tFailed = true;
        return;
    }
    if (tBatch->empty()) return;
    tLast = tBatch->flush(tHost->socket);
    Server::Metrics::figures().network.record_batch(tLast.datagrams);
    tHost->totalSentData -= static_cast<enet_uint32>(tLast.lostBytes);
    if (tLast.error != 0) tFailed = true;
}

}  // namespace

HostSendBatch::HostSendBatch(ENetHost* host, SenderHandOver handOver) {
    if (host == nullptr || tHost == host) return;  // none, or nested in this host's batch
    if (tHost != nullptr) flush_thread_batch();    // another host's round ends here
    if (!tBatch) tBatch = std::make_unique<DatagramBatch>();
    host_ = host;
    outer_ = tHost;
    outerFailed_ = tFailed;  // the interrupted round's send error, for its own finish
    handOver_ = handOver;
    tHost = host;
    tFailed = false;
}

HostSendBatch::~HostSendBatch() { finish(); }

int HostSendBatch::finish() {
    if (host_ == nullptr) return 0;
    flush_thread_batch(handOver_);
    const bool failed = tFailed;
    tFailed = outerFailed_;
    tHost = outer_;
    host_ = nullptr;
    return failed ? -1 : 0;
}

BatchFlushResult HostSendBatch::last_flush() { return tLast; }

bool HostSendBatch::caught_any() { return gCaught.load(std::memory_order_relaxed); }

}  // namespace QELMP::Net

extern "C" int enet_socket_send(ENetSocket socket, const ENetAddress* address, const ENetBuffer* buffers,
                                size_t bufferCount) {
    using namespace QELMP::Net;
    if (tHost != nullptr && socket == tHost->socket && address != nullptr) {
        gCaught.store(true, std::memory_order_relaxed);
        if (detail::send_threads_take(socket))
            return static_cast<int>(detail::send_threads_add(*address, buffers, bufferCount));
        return static_cast<int>(tBatch->add(*address, buffers, bufferCount));
    }
    // Outside a batch (a disconnect sent at once, a connect) the datagram still goes through the
    // peer's sender, behind what that sender holds for the peer.
    if (address != nullptr && detail::send_threads_take(socket)) {
        const std::size_t length = detail::send_threads_add(*address, buffers, bufferCount);
        detail::send_threads_hand_over(SenderHandOver::Now);
        return static_cast<int>(length);
    }
    return library_send()(socket, address, buffers, bufferCount);
}

// ENet waits on the socket at the end of a service call with a timeout: what the round queued
// leaves first. Datagrams already read into the socket's receive batch make it readable at once.
extern "C" int enet_socket_wait(ENetSocket socket, enet_uint32* condition, enet_uint32 timeout) {
    using namespace QELMP::Net;
    if (tHost != nullptr && socket == tHost->socket) flush_thread_batch();
    if ((*condition & ENET_SOCKET_WAIT_RECEIVE) == 0 || !receive_batch_pending(socket)) {
        return library_wait()(socket, condition, timeout);
    }
    // The socket's other conditions as they stand now, without sleeping.
    const int result = library_wait()(socket, condition, 0);
    if (result == 0) *condition |= ENET_SOCKET_WAIT_RECEIVE;
    return result;
}
