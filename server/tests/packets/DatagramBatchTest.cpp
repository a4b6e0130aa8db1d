// The batched sends of a host's send round: every peer gets its datagrams whole and in order
// whatever form the kernel takes (segmented, sendmmsg, single sends, or a refusal part way), a
// datagram the socket does not take is lost and counted, and ENet's own hosts go through the
// batch with their statistics intact.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/packets/DatagramBatch.h"
#include "protocol/packets/PacketSend.h"
#include "support/EnetLoopback.h"

namespace QELMP::Net {
namespace {

using Bytes = std::vector<std::uint8_t>;

class UdpSocket {
public:
    UdpSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int size = 4 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        address_ = TestNet::bind_to_loopback(fd_);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    const ENetAddress& address() const { return address_; }

    std::vector<Bytes> receive_all() const {
        std::vector<Bytes> datagrams;
        Bytes buffer(70000);
        for (;;) {
            const ssize_t length = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (length < 0) break;
            datagrams.emplace_back(buffer.begin(), buffer.begin() + length);
        }
        return datagrams;
    }

private:
    int fd_ = -1;
    ENetAddress address_{};
};

Bytes datagram(std::size_t peer, std::size_t index, std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(peer * 31 + index * 7 + i);
    return bytes;
}

// Many peers, each with its own run of sizes: equal sizes with a shorter last one, a datagram
// larger than the segments before it, more than one segmented send can carry (64 segments, 64 KiB).
struct Plan {
    std::vector<std::vector<std::size_t>> sizes;  // per peer

    static Plan crowd() {
        Plan plan;
        for (std::size_t peer = 0; peer < 40; ++peer) {
            switch (peer % 4) {
                case 0: plan.sizes.push_back({1200, 1200, 1200, 700}); break;
                case 1: plan.sizes.push_back({300, 300, 1300, 1300, 200, 1300}); break;
                case 2: plan.sizes.push_back({64}); break;
                default: plan.sizes.push_back(std::vector<std::size_t>(70 + peer, 1000)); break;
            }
        }
        return plan;
    }
};

struct Sent {
    std::vector<std::unique_ptr<UdpSocket>> peers;
    std::vector<std::vector<Bytes>> expected;
    std::size_t datagrams = 0;
};

// Adds the plan's datagrams round by round across the peers, as ENet's send passes do.
Sent fill(DatagramBatch& batch, const Plan& plan) {
    Sent sent;
    std::size_t longest = 0;
    for (const auto& sizes : plan.sizes) {
        sent.peers.push_back(std::make_unique<UdpSocket>());
        sent.expected.emplace_back();
        longest = std::max(longest, sizes.size());
    }
    for (std::size_t round = 0; round < longest; ++round) {
        for (std::size_t peer = 0; peer < plan.sizes.size(); ++peer) {
            if (round >= plan.sizes[peer].size()) continue;
            Bytes bytes = datagram(peer, round, plan.sizes[peer][round]);
            // ENet gathers a datagram from several buffers: header, then commands.
            const std::size_t split = bytes.size() / 3;
            ENetBuffer buffers[2] = {{bytes.data(), split}, {bytes.data() + split, bytes.size() - split}};
            EXPECT_EQ(batch.add(sent.peers[peer]->address(), buffers, 2), bytes.size());
            sent.expected[peer].push_back(std::move(bytes));
            ++sent.datagrams;
        }
    }
    return sent;
}

void expect_delivered(const Sent& sent) {
    for (std::size_t peer = 0; peer < sent.peers.size(); ++peer) {
        const std::vector<Bytes> got = sent.peers[peer]->receive_all();
        ASSERT_EQ(got.size(), sent.expected[peer].size()) << "peer " << peer;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], sent.expected[peer][i]) << "peer " << peer << " #" << i;
    }
}

TEST(DatagramBatch, EveryPeerGetsItsDatagramsWholeAndInOrderInEachForm) {
    struct Case {
        const char* name;
        BatchSend form;
    };
    for (const Case& c : {Case{"segmented", BatchSend::Segmented}, Case{"sendmmsg", BatchSend::Multiple},
                          Case{"single", BatchSend::Single}}) {
        SCOPED_TRACE(c.name);
        UdpSocket sender;
        DatagramBatch batch(c.form);
        const Sent sent = fill(batch, Plan::crowd());
        const BatchFlushResult result = batch.flush(sender.fd());
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(result.datagrams, sent.datagrams);
        EXPECT_EQ(result.lost, 0u);
        EXPECT_EQ(result.error, 0);
        EXPECT_EQ(batch.mode(), c.form) << "this kernel takes every form";
        if (c.form == BatchSend::Single) {
            EXPECT_EQ(result.systemCalls, sent.datagrams);
        } else {
            EXPECT_EQ(result.systemCalls, 1u) << "one sendmmsg for the round";
        }
        EXPECT_EQ(result.segmented > 0, c.form == BatchSend::Segmented);
        expect_delivered(sent);
    }
}

// A sender thread's batch is filled with add_streamed: it must give the bytes add gives, for pieces
// of every length its copy treats apart, a datagram past its stage, and both kinds in one batch.
TEST(DatagramBatch, AStreamedDatagramIsTheSameBytesForEveryPieceLength) {
    const std::vector<std::vector<std::size_t>> datagrams = {
        {0, 1, 2, 3},     {4, 7, 8, 9},        {15, 16, 17, 31},
        {32, 33, 63, 64}, {65, 127, 128, 129}, {4, 12, 40, 12, 40, 12, 40},
        {1400},           {2000, 2000, 1000},  {0}};
    for (const BatchSend form : {BatchSend::Segmented, BatchSend::Multiple}) {
        UdpSocket sender;
        UdpSocket receiver;
        DatagramBatch batch(form);
        std::vector<Bytes> expected;
        for (std::size_t i = 0; i < 2 * datagrams.size(); ++i) {
            const std::vector<std::size_t>& pieces = datagrams[i % datagrams.size()];
            std::vector<Bytes> parts;
            std::vector<ENetBuffer> buffers;
            Bytes whole;
            for (std::size_t p = 0; p < pieces.size(); ++p) parts.push_back(datagram(i, p, pieces[p]));
            for (Bytes& part : parts) {
                buffers.push_back({part.empty() ? nullptr : part.data(), part.size()});
                whole.insert(whole.end(), part.begin(), part.end());
            }
            if (whole.empty()) continue;  // the kernel would send an empty datagram no test can tell apart
            const bool streamed = i % 3 != 0;
            const std::size_t length = streamed ? batch.add_streamed(receiver.address(), buffers.data(), buffers.size())
                                                : batch.add(receiver.address(), buffers.data(), buffers.size());
            EXPECT_EQ(length, whole.size());
            expected.push_back(std::move(whole));
        }
        DatagramBatch::release_stores();
        const BatchFlushResult result = batch.flush(sender.fd());
        EXPECT_EQ(result.lost, 0u);
        EXPECT_EQ(receiver.receive_all(), expected);
    }
}

// Calls that refuse in the ways a kernel or device can, passing the rest to the real ones.
struct Refusal {
    int multipleError = 0;   // every sendmmsg
    int segmentedError = 0;  // a sendmmsg whose first message is segmented
    int singleErrorAt = -1;  // the n-th sendmsg (0-based) fails with singleError
    int singleError = 0;
    unsigned multipleAtMost = 0;  // a sendmmsg takes at most this many messages (0: all)
};
Refusal gRefusal;
int gSingleCalls = 0;

int refusing_multiple(int socket, mmsghdr* messages, unsigned count, int flags) {
    if (gRefusal.multipleError != 0 || (gRefusal.segmentedError != 0 && messages[0].msg_hdr.msg_controllen != 0)) {
        errno = gRefusal.multipleError != 0 ? gRefusal.multipleError : gRefusal.segmentedError;
        return -1;
    }
    if (gRefusal.multipleAtMost != 0) count = std::min(count, gRefusal.multipleAtMost);
    // A real sendmmsg stops at the first message that fails and reports the ones before it.
    unsigned upTo = count;
    if (gRefusal.segmentedError != 0) {
        for (unsigned i = 0; i < count; ++i) {
            if (messages[i].msg_hdr.msg_controllen != 0) {
                upTo = i;
                break;
            }
        }
    }
    return system_batch_send_calls().send_multiple(socket, messages, upTo, flags);
}

long refusing_single(int socket, const msghdr* message, int flags) {
    if (gSingleCalls++ == gRefusal.singleErrorAt) {
        errno = gRefusal.singleError;
        return -1;
    }
    return system_batch_send_calls().send_one(socket, message, flags);
}

TEST(DatagramBatch, FallsBackWhenTheKernelRefusesAndLosesWhatTheSocketDoesNotTake) {
    struct Case {
        const char* name;
        BatchSend form;
        Refusal refusal;
        BatchSend after;
        std::size_t lost;  // the datagram lost is the third single send's
        int error;
    };
    const Case cases[] = {
        {"no sendmmsg", BatchSend::Segmented, {ENOSYS}, BatchSend::Single, 0, 0},
        {"segmentation refused (EINVAL)", BatchSend::Segmented, {0, EINVAL}, BatchSend::Multiple, 0, 0},
        {"segmentation refused (EIO)", BatchSend::Segmented, {0, EIO}, BatchSend::Multiple, 0, 0},
        {"partial sendmmsg", BatchSend::Segmented, {0, 0, -1, 0, 5}, BatchSend::Segmented, 0, 0},
        {"full socket on a single send", BatchSend::Single, {0, 0, 2, EAGAIN}, BatchSend::Single, 1, 0},
        {"failed single send", BatchSend::Single, {0, 0, 2, EPERM}, BatchSend::Single, 1, EPERM},
    };
    static const BatchSendCalls refusing{refusing_multiple, refusing_single};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gRefusal = c.refusal;
        gSingleCalls = 0;
        UdpSocket sender;
        DatagramBatch batch(c.form, refusing);
        Sent sent = fill(batch, Plan::crowd());
        const BatchFlushResult result = batch.flush(sender.fd());
        EXPECT_EQ(batch.mode(), c.after);
        EXPECT_EQ(result.lost, c.lost);
        EXPECT_EQ(result.error, c.error);
        if (c.lost != 0) {
            // Single sends go in the order added: the third is peer 2's first datagram.
            EXPECT_EQ(result.lostBytes, sent.expected[2][0].size());
            sent.expected[2].erase(sent.expected[2].begin());
        }
        expect_delivered(sent);
    }
}

// ENet's own host, serviced and flushed through the batch: what the clients receive is what the
// host counted as sent, and the reliable and fragmented packets arrive whole and in order.
TEST(DatagramBatch, AnEnetHostsRoundsGoThroughTheBatchWithItsStatisticsIntact) {
    TestNet::ensure_enet();
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = 0;
    ENetHost* host = enet_host_create(&address, 32, 3, 0, 0);
    ASSERT_NE(host, nullptr);
    std::vector<std::unique_ptr<TestNet::RawClient>> clients;
    for (int i = 0; i < 24; ++i) clients.push_back(std::make_unique<TestNet::RawClient>(host->address.port));
    std::size_t connected = 0;
    const auto step = [&] {
        ENetEvent event;
        while (service_host(host, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) ++connected;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        }
        for (auto& client : clients) client->service();
    };
    ASSERT_TRUE(TestNet::pump_until(
        step, [&] { return connected == clients.size(); }, 5000));

    // Per peer: fragmented reliable packets (runs of equal datagrams) and small unreliable ones.
    std::vector<std::vector<Bytes>> expected(host->peerCount);
    for (std::size_t p = 0; p < host->peerCount; ++p) {
        ENetPeer* peer = &host->peers[p];
        if (peer->state != ENET_PEER_STATE_CONNECTED) continue;
        for (std::size_t i = 0; i < 4; ++i) {
            Bytes big = datagram(p, i, 5000 + 100 * i);
            send_packet(peer, 1, ENET_PACKET_FLAG_RELIABLE, big.data(), big.size());
            expected[p].push_back(std::move(big));
        }
        for (std::size_t i = 0; i < 10; ++i) send_packet(peer, 0, 0, datagram(p, 100 + i, 40).data(), 40);
    }
    flush_host(host);
    EXPECT_TRUE(HostSendBatch::caught_any()) << "ENet's sends reach the batch";
    const BatchFlushResult flushed = HostSendBatch::last_flush();
    EXPECT_GT(flushed.datagrams, clients.size() * 4);
    EXPECT_LT(flushed.systemCalls, flushed.datagrams);
    EXPECT_EQ(flushed.lost, 0u);

    const auto reliable_received = [&](const TestNet::RawClient& client) {
        std::vector<Bytes> got;
        for (const auto& packet : client.packets) {
            if (packet.channel == 1) got.push_back(packet.bytes);
        }
        return got;
    };
    const auto sent_equals_received = [&] {
        enet_uint32 data = 0, packets = 0;
        for (auto& client : clients) {
            data += client->host()->totalReceivedData;
            packets += client->host()->totalReceivedPackets;
        }
        return data == host->totalSentData && packets == host->totalSentPackets;
    };
    ASSERT_TRUE(TestNet::pump_until(
        step,
        [&] {
            for (auto& client : clients) {
                if (reliable_received(*client).size() < 4) return false;
            }
            return sent_equals_received();
        },
        5000));
    for (auto& client : clients) {
        const std::vector<Bytes> got = reliable_received(*client);
        // The client's peer on the host is the one whose packets match; find it by content.
        bool matched = false;
        for (const auto& want : expected) matched = matched || (!want.empty() && want == got);
        EXPECT_TRUE(matched) << "the fragmented packets arrive whole and in order";
    }
    clients.clear();
    enet_host_destroy(host);
}

}  // namespace
}  // namespace QELMP::Net
