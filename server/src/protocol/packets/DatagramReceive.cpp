#include "protocol/packets/DatagramReceive.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace QELMP::Net {

namespace {

int system_receive_multiple(int socket, mmsghdr* messages, unsigned count, int flags, timespec* timeout) {
    return ::recvmmsg(socket, messages, count, flags, timeout);
}

using EnetReceive = int (*)(ENetSocket, ENetAddress*, ENetBuffer*, std::size_t);
using EnetDestroy = void (*)(ENetSocket);

// The library's own functions, which these stand in front of.
EnetReceive library_receive() {
    static const auto receive = reinterpret_cast<EnetReceive>(dlsym(RTLD_NEXT, "enet_socket_receive"));
    return receive;
}

EnetDestroy library_destroy() {
    static const auto destroy = reinterpret_cast<EnetDestroy>(dlsym(RTLD_NEXT, "enet_socket_destroy"));
    return destroy;
}

std::size_t capacity_of(const ENetBuffer* buffers, std::size_t bufferCount) {
    std::size_t capacity = 0;
    for (std::size_t i = 0; i < bufferCount; ++i) capacity += buffers[i].dataLength;
    return capacity;
}

}  // namespace

const BatchReceiveCalls& system_batch_receive_calls() {
    static const BatchReceiveCalls calls{system_receive_multiple};
    return calls;
}

struct ReceiveBatchState {
    ReceiveBatchState* next = nullptr;  // in the list of batching sockets
    ENetSocket socket = -1;             // -1 once detached
    const BatchReceiveCalls* calls = nullptr;
    bool refused = false;             // the kernel has no recvmmsg: the library reads
    std::vector<std::uint8_t> bytes;  // one slot per datagram
    std::array<mmsghdr, kReceiveBatchDatagrams> headers{};
    std::array<iovec, kReceiveBatchDatagrams> vectors{};
    std::array<sockaddr_in, kReceiveBatchDatagrams> senders{};
    unsigned filled = 0;  // datagrams the last recvmmsg read
    unsigned taken = 0;   // of them, handed to ENet
    // The last recvmmsg stopped short of a batch: the socket was empty then, and the read after
    // the batch's last datagram says so without asking again (what arrived since is the next
    // read's, as if it had come a moment later).
    bool drained = false;
    ReceiveBatchCounts counts;

    void attach(ENetSocket to, const BatchReceiveCalls& with);
    int refill();
    int hand_out(ENetAddress* address, ENetBuffer* buffers, std::size_t bufferCount);
    int receive(ENetAddress* address, ENetBuffer* buffers, std::size_t bufferCount);
};

void ReceiveBatchState::attach(ENetSocket to, const BatchReceiveCalls& with) {
    socket = to;
    calls = &with;
    bytes.resize(kReceiveBatchDatagrams * kReceiveSlotBytes);
    for (unsigned i = 0; i < kReceiveBatchDatagrams; ++i) {
        vectors[i] = {bytes.data() + i * kReceiveSlotBytes, kReceiveSlotBytes};
        msghdr& header = headers[i].msg_hdr;
        header.msg_name = &senders[i];
        header.msg_iov = &vectors[i];
        header.msg_iovlen = 1;
    }
}

// Reads what the socket holds, up to a batch; the datagram count, 0 when the socket is empty, -1
// with errno on an error.
int ReceiveBatchState::refill() {
    filled = taken = 0;
    for (mmsghdr& header : headers) header.msg_hdr.msg_namelen = sizeof(sockaddr_in);  // the kernel wrote it
    ++counts.systemCalls;
    // MSG_TRUNC: each message's length is the datagram's own, even when it did not fit its slot.
    const int read =
        calls->receive_multiple(socket, headers.data(), kReceiveBatchDatagrams, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (read < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    filled = static_cast<unsigned>(read);
    drained = filled < kReceiveBatchDatagrams;
    counts.datagrams += filled;
    return read;
}

// The next datagram as the library's recvmsg would give it: copied into the caller's buffers as far
// as they reach; one longer than them fails the read and leaves the address alone.
int ReceiveBatchState::hand_out(ENetAddress* address, ENetBuffer* buffers, std::size_t bufferCount) {
    const unsigned index = taken++;
    const std::size_t length = headers[index].msg_len;
    const std::size_t stored = std::min(length, kReceiveSlotBytes);
    const std::uint8_t* from = bytes.data() + index * kReceiveSlotBytes;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < bufferCount && copied < stored; ++i) {
        const std::size_t part = std::min(buffers[i].dataLength, stored - copied);
        if (part != 0) std::memcpy(buffers[i].data, from + copied, part);
        copied += part;
    }
    if (copied < length) return -1;
    if (address != nullptr) {
        address->host = static_cast<enet_uint32>(senders[index].sin_addr.s_addr);
        address->port = ntohs(senders[index].sin_port);
    }
    return static_cast<int>(length);
}

int ReceiveBatchState::receive(ENetAddress* address, ENetBuffer* buffers, std::size_t bufferCount) {
    if (taken < filled) return hand_out(address, buffers, bufferCount);
    if (drained) {
        drained = false;
        return 0;
    }
    if (refused || capacity_of(buffers, bufferCount) > kReceiveSlotBytes) {
        return library_receive()(socket, address, buffers, bufferCount);
    }
    const int read = refill();
    if (read > 0) return hand_out(address, buffers, bufferCount);
    if (read < 0 && errno == ENOSYS) {
        refused = true;
        return library_receive()(socket, address, buffers, bufferCount);
    }
    return read;
}

namespace {

// The batching sockets. Plain data, so a host destroyed after the process's objects are torn
// down (at exit) still finds the list and the lock.
constinit std::mutex gLock;
constinit ReceiveBatchState* gFirst = nullptr;
constinit std::atomic<int> gBatching{0};

ReceiveBatchState* find_locked(ENetSocket socket) {
    for (ReceiveBatchState* state = gFirst; state != nullptr; state = state->next) {
        if (state->socket == socket) return state;
    }
    return nullptr;
}

void unlink_locked(ReceiveBatchState* state) {
    for (ReceiveBatchState** link = &gFirst; *link != nullptr; link = &(*link)->next) {
        if (*link != state) continue;
        *link = state->next;
        state->next = nullptr;
        state->socket = -1;
        state->filled = state->taken = 0;
        state->drained = false;
        gBatching.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
}

// The socket is going: what its batch holds goes with it.
void detach_socket(ENetSocket socket) {
    if (gBatching.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(gLock);
    if (ReceiveBatchState* state = find_locked(socket)) unlink_locked(state);
}

}  // namespace

HostReceiveBatch::HostReceiveBatch(ENetHost* host, const BatchReceiveCalls& calls)
    : state_(std::make_unique<ReceiveBatchState>()) {
    if (host == nullptr) return;
    std::lock_guard lock(gLock);
    if (find_locked(host->socket) != nullptr) return;
    state_->attach(host->socket, calls);
    state_->next = gFirst;
    gFirst = state_.get();
    gBatching.fetch_add(1, std::memory_order_relaxed);
}

HostReceiveBatch::~HostReceiveBatch() {
    std::lock_guard lock(gLock);
    unlink_locked(state_.get());
}

bool HostReceiveBatch::batching() const {
    std::lock_guard lock(gLock);
    return state_->socket != -1 && !state_->refused;
}

std::size_t HostReceiveBatch::pending() const {
    std::lock_guard lock(gLock);
    return state_->filled - state_->taken;
}

ReceiveBatchCounts HostReceiveBatch::counts() const {
    std::lock_guard lock(gLock);
    return state_->counts;
}

bool receive_batch_pending(ENetSocket socket) {
    if (gBatching.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(gLock);
    const ReceiveBatchState* state = find_locked(socket);
    return state != nullptr && state->taken < state->filled;
}

}  // namespace QELMP::Net

extern "C" int enet_socket_receive(ENetSocket socket, ENetAddress* address, ENetBuffer* buffers, size_t bufferCount) {
    using namespace QELMP::Net;
    if (gBatching.load(std::memory_order_relaxed) != 0) {
        std::lock_guard lock(gLock);
        if (ReceiveBatchState* state = find_locked(socket)) return state->receive(address, buffers, bufferCount);
    }
    return library_receive()(socket, address, buffers, bufferCount);
}

extern "C" void enet_socket_destroy(ENetSocket socket) {
    using namespace QELMP::Net;
    detach_socket(socket);
    library_destroy()(socket);
}
