// The batched reads of a host's socket: every read hands over what ENet's own read of the same
// datagram would (beside a host that reads with the library's function), ENet gets every sender's
// datagrams in order through a real host, nothing read for one socket reaches another that later
// has its number, and a kernel without recvmmsg or with a failing read behaves as the library.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/packets/DatagramReceive.h"
#include "support/EnetLoopback.h"

namespace QELMP::Net {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes payload(std::size_t sender, std::size_t index, std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(sender * 53 + index * 11 + i);
    return bytes;
}

class Sender {
public:
    Sender() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        address_ = TestNet::bind_to_loopback(fd_);
    }
    ~Sender() { ::close(fd_); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void send(const ENetHost* to, const Bytes& bytes) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(to->address.port);
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                  static_cast<ssize_t>(bytes.size()));
    }
    const ENetAddress& address() const { return address_; }

private:
    int fd_ = -1;
    ENetAddress address_{};
};

struct HostDeleter {
    void operator()(ENetHost* host) const { enet_host_destroy(host); }
};
using Host = std::unique_ptr<ENetHost, HostDeleter>;

Host make_host() {
    TestNet::ensure_enet();
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = 0;
    Host host(enet_host_create(&address, 8, 3, 0, 0));
    if (host) {
        // Room for every datagram a test sends before the first read.
        const int size = 4 << 20;
        ::setsockopt(host->socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    }
    return host;
}

// One read of the socket with the caller's buffers laid out as `parts`, and what it gave.
struct Read {
    int result = 0;
    int error = 0;  // errno after a failed read
    ENetAddress address{};
    Bytes buffer;
};

constexpr enet_uint32 kUntouchedHost = 0xDEADBEEF;

Read read_once(ENetSocket socket, const std::vector<std::size_t>& parts, bool withAddress = true) {
    Read read;
    std::size_t total = 0;
    for (std::size_t part : parts) total += part;
    read.buffer.assign(total, 0xEE);
    std::vector<ENetBuffer> buffers;
    std::size_t offset = 0;
    for (std::size_t part : parts) {
        buffers.push_back({read.buffer.data() + offset, part});
        offset += part;
    }
    read.address = {kUntouchedHost, 1};
    errno = 0;
    read.result = enet_socket_receive(socket, withAddress ? &read.address : nullptr, buffers.data(), buffers.size());
    if (read.result < 0) read.error = errno;
    return read;
}

TEST(DatagramReceive, EachReadGivesWhatTheLibrarysOwnReadOfTheSameDatagramGives) {
    Host batched = make_host();
    Host plain = make_host();
    ASSERT_TRUE(batched && plain);
    HostReceiveBatch batch(batched.get());
    ASSERT_TRUE(batch.batching());

    const std::vector<std::size_t> enetBuffer{ENET_PROTOCOL_MAXIMUM_MTU};
    struct Case {
        const char* name;
        std::size_t length;
        std::vector<std::size_t> parts;  // the caller's buffers
        bool withAddress = true;
    };
    std::vector<Case> cases = {
        {"small", 40, enetBuffer},
        {"empty datagram", 0, enetBuffer},
        {"spread over three buffers", 1200, {100, 50, 3946}},
        {"as long as ENet's buffer", ENET_PROTOCOL_MAXIMUM_MTU, enetBuffer},
        {"longer than ENet's buffer", 5000, enetBuffer},
        {"longer than a small buffer", 300, {100}},
        {"longer than split buffers", 300, {100, 100}},
        {"no address wanted", 77, enetBuffer, false},
        {"next after a truncated one", 64, enetBuffer},
    };
    // More than two batches' worth behind them.
    for (std::size_t i = 0; i < 2 * kReceiveBatchDatagrams + 10; ++i) cases.push_back({"bulk", 20 + i * 7, enetBuffer});

    Sender sender;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Bytes bytes = payload(0, i, cases[i].length);
        sender.send(batched.get(), bytes);
        sender.send(plain.get(), bytes);
    }
    for (std::size_t i = 0; i <= cases.size(); ++i) {
        const Case c = i < cases.size() ? cases[i] : Case{"socket empty", 0, enetBuffer};
        SCOPED_TRACE(testing::Message() << c.name << " #" << i);
        const Read got = read_once(batched->socket, c.parts, c.withAddress);
        const Read want = read_once(plain->socket, c.parts, c.withAddress);
        EXPECT_EQ(got.result, want.result);
        EXPECT_EQ(got.error, want.error);
        EXPECT_EQ(got.address.host, want.address.host);
        EXPECT_EQ(got.address.port, want.address.port);
        EXPECT_EQ(got.buffer, want.buffer);
        if (i < cases.size() && c.withAddress && want.result >= 0) {
            EXPECT_EQ(got.address.port, sender.address().port);
        }
    }
    const ReceiveBatchCounts counts = batch.counts();
    EXPECT_EQ(counts.datagrams, cases.size());
    EXPECT_LE(counts.systemCalls, cases.size() / kReceiveBatchDatagrams + 2) << "read in batches";
}

// What ENet's protocol code takes from the socket, as its intercept sees it.
struct Taken {
    std::map<std::uint16_t, std::vector<Bytes>> bySender;  // by port
    std::size_t count = 0;
};
std::map<const ENetHost*, Taken> gTaken;

int ENET_CALLBACK take(ENetHost* host, ENetEvent*) {
    Taken& taken = gTaken[host];
    taken.bySender[host->receivedAddress.port].emplace_back(host->receivedData,
                                                            host->receivedData + host->receivedDataLength);
    ++taken.count;
    return 1;  // not ENet's protocol: consumed here
}

// A batched host beside a host on the library's read, both handing what ENet's protocol code
// reads to `take`.
class InterceptedHosts : public ::testing::Test {
protected:
    InterceptedHosts() {
        gTaken.clear();
        if (batched) batched->intercept = take;
        if (plain) plain->intercept = take;
    }

    Host batched = make_host();
    Host plain = make_host();
    HostReceiveBatch batch{batched.get()};  // opts out before its host is destroyed
};

TEST_F(InterceptedHosts, EnetGetsEverySendersDatagramsInOrderThroughARealHost) {
    ASSERT_TRUE(batched && plain);

    // Several senders, interleaved, past ENet's 256 reads a service; one datagram too long for
    // ENet's buffer and one empty one, each of which ends a service's reading early.
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < 4; ++i) senders.push_back(std::make_unique<Sender>());
    std::map<std::uint16_t, std::vector<Bytes>> expected;
    std::size_t sent = 0;
    for (std::size_t round = 0; round < 90; ++round) {
        for (std::size_t s = 0; s < senders.size(); ++s) {
            std::size_t length = 30 + (round * 13 + s * 101) % 1400;
            if (s == 1 && round == 40) length = 5000;
            if (s == 2 && round == 10) length = 0;
            const Bytes bytes = payload(s, round, length);
            senders[s]->send(batched.get(), bytes);
            senders[s]->send(plain.get(), bytes);
            ++sent;
            if (length <= ENET_PROTOCOL_MAXIMUM_MTU && length != 0)
                expected[senders[s]->address().port].push_back(bytes);
        }
    }
    const std::size_t deliverable = sent - 2;

    int failedServices[2] = {0, 0};
    const auto service = [&](ENetHost* host, int& failed) {
        ENetEvent event;
        const int result = enet_host_service(host, &event, 0);
        if (result < 0) ++failed;
        EXPECT_LE(result, 0) << "no protocol event from raw datagrams";
    };
    for (int i = 0; i < 100 && (gTaken[batched.get()].count < deliverable || gTaken[plain.get()].count < deliverable);
         ++i) {
        service(batched.get(), failedServices[0]);
        service(plain.get(), failedServices[1]);
    }
    for (const ENetHost* host : {batched.get(), plain.get()}) {
        SCOPED_TRACE(host == batched.get() ? "batched" : "library");
        EXPECT_EQ(gTaken[host].bySender, expected);
    }
    EXPECT_EQ(failedServices[0], failedServices[1]) << "the datagram too long fails a service as in the library";
    EXPECT_EQ(failedServices[0], 1);
    EXPECT_EQ(batch.pending(), 0u);
    EXPECT_EQ(batch.counts().datagrams, sent);
    EXPECT_LT(batch.counts().systemCalls, sent / 8);
    enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
    ASSERT_EQ(enet_socket_wait(batched->socket, &condition, 0), 0);
    EXPECT_EQ(condition, static_cast<enet_uint32>(ENET_SOCKET_WAIT_NONE)) << "nothing left to read";
}

// An empty datagram makes ENet's read say "nothing more" while the datagrams behind it wait in the
// batch, the socket itself empty: the wait says readable, and the next service reads them.
TEST_F(InterceptedHosts, TheWaitSaysReadableWhileDatagramsWaitInTheBatch) {
    ASSERT_TRUE(batched && plain);
    Sender sender;
    for (const std::size_t length : {50, 0, 60, 70}) {
        sender.send(batched.get(), payload(4, length, length));
        sender.send(plain.get(), payload(4, length, length));
    }
    for (ENetHost* host : {batched.get(), plain.get()}) {
        SCOPED_TRACE(host == batched.get() ? "batched" : "library");
        ENetEvent event;
        EXPECT_EQ(enet_host_service(host, &event, 0), 0);
        EXPECT_EQ(gTaken[host].count, 1u) << "the empty datagram ended the reading";
        enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE | ENET_SOCKET_WAIT_INTERRUPT;
        ASSERT_EQ(enet_socket_wait(host->socket, &condition, 0), 0);
        EXPECT_EQ(condition, static_cast<enet_uint32>(ENET_SOCKET_WAIT_RECEIVE));
        EXPECT_EQ(enet_host_service(host, &event, 0), 0);
        EXPECT_EQ(gTaken[host].count, 3u);
        condition = ENET_SOCKET_WAIT_RECEIVE;
        ASSERT_EQ(enet_socket_wait(host->socket, &condition, 0), 0);
        EXPECT_EQ(condition, static_cast<enet_uint32>(ENET_SOCKET_WAIT_NONE));
    }
    EXPECT_EQ(batch.counts().datagrams, 4u);
    EXPECT_EQ(batch.counts().systemCalls, 1u) << "one read of all four, which found the socket empty behind them";
}

// A batch that came back short found the socket empty, so the read after its last datagram says
// so at once; a datagram that arrived meanwhile is the next read's, and the wait sees it.
TEST(DatagramReceive, ADatagramArrivingAfterAShortBatchIsReadNext) {
    Host host = make_host();
    ASSERT_TRUE(host);
    HostReceiveBatch batch(host.get());
    Sender sender;
    sender.send(host.get(), payload(5, 0, 20));
    sender.send(host.get(), payload(5, 1, 21));
    ASSERT_EQ(read_once(host->socket, {ENET_PROTOCOL_MAXIMUM_MTU}).result, 20);
    sender.send(host.get(), payload(5, 2, 22));
    EXPECT_EQ(read_once(host->socket, {ENET_PROTOCOL_MAXIMUM_MTU}).result, 21);
    EXPECT_EQ(read_once(host->socket, {ENET_PROTOCOL_MAXIMUM_MTU}).result, 0) << "ENet's read round ends";
    EXPECT_EQ(batch.counts().systemCalls, 1u);
    enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
    ASSERT_EQ(enet_socket_wait(host->socket, &condition, 0), 0);
    EXPECT_EQ(condition, static_cast<enet_uint32>(ENET_SOCKET_WAIT_RECEIVE));
    const Read late = read_once(host->socket, {ENET_PROTOCOL_MAXIMUM_MTU});
    ASSERT_EQ(late.result, 22);
    EXPECT_EQ(Bytes(late.buffer.begin(), late.buffer.begin() + 22), payload(5, 2, 22));
    EXPECT_EQ(read_once(host->socket, {ENET_PROTOCOL_MAXIMUM_MTU}).result, 0);
    EXPECT_EQ(read_once(host->socket, {ENET_PROTOCOL_MAXIMUM_MTU}).result, 0) << "the socket asked again";
    EXPECT_EQ(batch.counts().systemCalls, 3u);
}

TEST(DatagramReceive, NothingReadForASocketReachesTheNextSocketWithItsNumber) {
    struct Case {
        const char* name;
        bool optOutFirst;  // the batch ends before the host (else the host is destroyed under it)
        bool nextOptsIn;   // the next host on the same socket number reads in batches too
    };
    const Case cases[] = {
        {"host destroyed under its batch, next batched", false, true},
        {"host destroyed under its batch, next plain", false, false},
        {"opted out, then destroyed, next batched", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host first = make_host();
        ASSERT_TRUE(first);
        auto batch = std::make_unique<HostReceiveBatch>(first.get());
        Sender sender;
        for (std::size_t i = 0; i < 5; ++i) sender.send(first.get(), payload(1, i, 100));
        ASSERT_EQ(read_once(first->socket, {ENET_PROTOCOL_MAXIMUM_MTU}).result, 100);
        ASSERT_EQ(batch->pending(), 4u);
        const ENetSocket number = first->socket;
        if (c.optOutFirst) batch.reset();
        first.reset();
        if (batch) {
            EXPECT_FALSE(batch->batching());
            EXPECT_EQ(batch->pending(), 0u);
        }

        Host next = make_host();
        ASSERT_TRUE(next);
        ASSERT_EQ(next->socket, number) << "the kernel hands out the lowest free number";
        std::unique_ptr<HostReceiveBatch> nextBatch;
        if (c.nextOptsIn) nextBatch = std::make_unique<HostReceiveBatch>(next.get());
        enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
        ASSERT_EQ(enet_socket_wait(next->socket, &condition, 0), 0);
        EXPECT_EQ(condition, static_cast<enet_uint32>(ENET_SOCKET_WAIT_NONE));
        EXPECT_EQ(read_once(next->socket, {ENET_PROTOCOL_MAXIMUM_MTU}).result, 0) << "nothing of the old socket";

        // The old batch going now leaves the new host's reads alone.
        batch.reset();
        const Bytes bytes = payload(2, 0, 33);
        sender.send(next.get(), bytes);
        const Read read = read_once(next->socket, {ENET_PROTOCOL_MAXIMUM_MTU});
        ASSERT_EQ(read.result, 33);
        EXPECT_EQ(Bytes(read.buffer.begin(), read.buffer.begin() + 33), bytes);
        if (nextBatch) {
            EXPECT_TRUE(nextBatch->batching());
            EXPECT_EQ(nextBatch->counts().datagrams, 1u);
        }
    }
}

// recvmmsg that fails `failures` times with `error`, then reads.
int gError = 0;
int gFailures = 0;
int failing_receive(int socket, mmsghdr* messages, unsigned count, int flags, timespec* timeout) {
    if (gFailures > 0) {
        --gFailures;
        errno = gError;
        return -1;
    }
    return system_batch_receive_calls().receive_multiple(socket, messages, count, flags, timeout);
}

TEST(DatagramReceive, AKernelWithoutRecvmmsgOrAFailedReadActsAsTheLibrary) {
    struct Case {
        const char* name;
        int error;
        int failures;
        int firstResult;  // of the first read
        int firstErrno;
        bool batchingAfter;
    };
    const Case cases[] = {
        {"no recvmmsg: the library reads from then on", ENOSYS, 1000, 10, 0, false},
        {"a failed read fails that read only", ENOMEM, 1, -1, ENOMEM, true},
        {"an interrupted read fails as the library's does", EINTR, 1, -1, EINTR, true},
    };
    static const BatchReceiveCalls failing{failing_receive};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gError = c.error;
        gFailures = c.failures;
        Host host = make_host();
        ASSERT_TRUE(host);
        HostReceiveBatch batch(host.get(), failing);
        Sender sender;
        for (std::size_t i = 0; i < 3; ++i) sender.send(host.get(), payload(3, i, 10 + i));
        const Read first = read_once(host->socket, {ENET_PROTOCOL_MAXIMUM_MTU});
        EXPECT_EQ(first.result, c.firstResult);
        EXPECT_EQ(first.error, c.firstErrno);
        EXPECT_EQ(batch.batching(), c.batchingAfter);
        // Every datagram still arrives once, in order.
        std::size_t next = first.result > 0 ? 1 : 0;
        for (; next < 3; ++next) {
            const Read read = read_once(host->socket, {ENET_PROTOCOL_MAXIMUM_MTU});
            ASSERT_EQ(read.result, static_cast<int>(10 + next));
            EXPECT_EQ(Bytes(read.buffer.begin(), read.buffer.begin() + read.result), payload(3, next, 10 + next));
            EXPECT_EQ(read.address.port, sender.address().port);
        }
        EXPECT_EQ(read_once(host->socket, {ENET_PROTOCOL_MAXIMUM_MTU}).result, 0);
        EXPECT_EQ(batch.counts().systemCalls, c.error == ENOSYS ? 1u : 2u);
    }
}

}  // namespace
}  // namespace QELMP::Net
