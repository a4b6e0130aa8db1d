/*
 * Relays UDP datagrams between test clients and a server on loopback, losing some and delaying the
 * rest. One thread does all the relaying: it reads a datagram, draws its loss and delay, keeps it
 * in a queue ordered by due time and sends it on once due. Each client address gets its own socket
 * toward the server, so the server sees separate peers and a reply finds its client by the socket
 * it arrives on. Calls from other threads reach the relay only through atomics and one shape
 * guarded by a mutex.
 */
#include "support/LossyLink.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace QELMP::Test {

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock, so that a change of the system time cannot shift the due times.
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Non-blocking, because the read loops run until a receive fails; a blocking socket would hang the
// relay thread there.
int udp_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("lossy link: no socket");
    // Room for a crowd's bursts while the thread is busy elsewhere.
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    return fd;
}

// The 32-bit address sits above the 16-bit port, so two different clients cannot share a key. Both
// stay in network order, as the key is only compared.
std::uint64_t key_of(const sockaddr_in& address) {
    return (static_cast<std::uint64_t>(address.sin_addr.s_addr) << 16) | address.sin_port;
}

// One direction of one flow: its own loss sequence.
struct Way {
    LinkDirection shape;
    std::mt19937_64 random;
    std::uniform_real_distribution<double> unit{0.0, 1.0};

    Way(LinkDirection s, std::uint64_t seed) : shape(s), random(seed) {}

    // unit gives values from 0 up to but not including 1, so a loss of 1.0 drops everything. At
    // loss 0 no random number is drawn.
    bool drops() { return shape.loss > 0.0 && unit(random) < shape.loss; }
    std::int64_t delay_us() {
        // Jitter is capped at the delay so that it cannot make the delay negative: delay 20 with
        // jitter 50 gives 0 to 40 ms. Differing delays can reorder datagrams.
        const std::int64_t jitter = std::min(shape.jitter_ms, shape.delay_ms);
        std::int64_t ms = shape.delay_ms;
        if (jitter > 0) ms += std::uniform_int_distribution<std::int64_t>(-jitter, jitter)(random);
        return ms * 1000;
    }
};

struct Flow {
    sockaddr_in client{};
    int fd = -1;  // connected to the server
    Way to_server;
    Way to_client;
};

struct Held {
    std::int64_t due_us = 0;
    std::uint64_t order = 0;  // keeps equal due times in arrival order
    // Stays valid because flows are not removed while the thread runs.
    Flow* flow = nullptr;
    bool to_server = false;
    std::vector<std::uint8_t> bytes;

    // Used through std::greater, which turns the priority queue round so that the earliest due
    // time is on top.
    bool operator>(const Held& other) const {
        return due_us != other.due_us ? due_us > other.due_us : order > other.order;
    }
};

}  // namespace

struct LossyLink::Impl {
    Impl(std::uint16_t server_port, LinkShape s) : shape(s), server(loopback(server_port)) {
        listen_fd = udp_socket();
        sockaddr_in address = loopback(0);
        // The destructor does not run when the constructor throws, so the socket is closed here.
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(listen_fd);
            throw std::runtime_error("lossy link: bind failed");
        }
        socklen_t length = sizeof address;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Started last: the thread uses the socket and the members set up before it, and port is
        // not written again, so it can be read without a lock.
        thread = std::thread([this] { run(); });
    }

    // The thread is joined before the sockets it uses are closed. Datagrams still held are
    // discarded.
    ~Impl() {
        stop = true;
        thread.join();
        for (auto& [key, flow] : flows) ::close(flow->fd);
        ::close(listen_fd);
    }

    Flow& flow_of(const sockaddr_in& client) {
        auto& slot = flows[key_of(client)];
        if (!slot) {
            // The new slot is already counted, so the first client has index 1; with seed 1 its
            // two directions are seeded 1000005 and 1000006, the next client's 1000007 and
            // 1000008.
            const std::uint64_t index = flows.size();
            slot = std::make_unique<Flow>(Flow{client, udp_socket(),
                                               Way(shape.to_server, shape.seed * 1000003 + 2 * index),
                                               Way(shape.to_client, shape.seed * 1000003 + 2 * index + 1)});
            ::connect(slot->fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
            ++counts_flows;
        }
        return *slot;
    }

    // Loss is decided on arrival, and a datagram counts as passed once queued, before it is sent.
    // The bytes are copied because the next read reuses the buffer.
    void take(Flow& flow, bool to_server, const std::uint8_t* data, std::size_t length) {
        Way& way = to_server ? flow.to_server : flow.to_client;
        if (way.drops()) {
            ++(to_server ? dropped_to_server : dropped_to_client);
            return;
        }
        ++(to_server ? passed_to_server : passed_to_client);
        held.push(Held{now_us() + way.delay_us(), next_order++, &flow, to_server,
                       std::vector<std::uint8_t>(data, data + length)});
    }

    void read_clients() {
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(listen_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) return;
            take(flow_of(from), true, buffer.data(), static_cast<std::size_t>(n));
        }
    }

    void read_server(Flow& flow) {
        for (;;) {
            const ssize_t n = ::recv(flow.fd, buffer.data(), buffer.size(), 0);
            if (n < 0) return;
            take(flow, false, buffer.data(), static_cast<std::size_t>(n));
        }
    }

    // During a stall datagrams are still read, dropped and queued; when it ends, all that are
    // overdue leave in one burst.
    void send_due() {
        if (stalled) return;
        const std::int64_t now = now_us();
        while (!held.empty() && held.top().due_us <= now) {
            const Held& next = held.top();
            if (next.to_server) {
                ::send(next.flow->fd, next.bytes.data(), next.bytes.size(), 0);
            } else {
                ::sendto(listen_fd, next.bytes.data(), next.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&next.flow->client), sizeof next.flow->client);
            }
            held.pop();
        }
    }

    // Rounds up, so 1500 us waits 2 ms instead of waking early and spinning. Nothing interrupts
    // the poll, so the cap of 5 ms bounds how late a stop, reshape or stall is noticed.
    int wait_ms() const {
        if (held.empty() || stalled) return 5;
        const std::int64_t until = held.top().due_us - now_us();
        return static_cast<int>(std::clamp<std::int64_t>((until + 999) / 1000, 0, 5));
    }

    void apply_reshape() {
        // The flag is cleared before the shape is copied, so a reshape arriving in between is
        // applied again on the next turn, not lost.
        if (!reshaped.exchange(false)) return;
        const std::lock_guard<std::mutex> lock(reshape_mutex);
        shape.to_server = next_shape.to_server;
        shape.to_client = next_shape.to_client;
        // Existing flows keep their random generators, and datagrams already held keep their due
        // times.
        for (auto& [key, flow] : flows) {
            flow->to_server.shape = shape.to_server;
            flow->to_client.shape = shape.to_client;
        }
    }

    void run() {
        // Both lists are rebuilt each turn and share their indexes; a null flow marks the
        // listening socket. A flow created during the reads is polled from the next turn.
        std::vector<pollfd> fds;
        std::vector<Flow*> by_fd;
        while (!stop) {
            apply_reshape();
            fds.assign(1, pollfd{listen_fd, POLLIN, 0});
            by_fd.assign(1, nullptr);
            for (auto& [key, flow] : flows) {
                fds.push_back(pollfd{flow->fd, POLLIN, 0});
                by_fd.push_back(flow.get());
            }
            ::poll(fds.data(), fds.size(), wait_ms());
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                if (by_fd[i] == nullptr) {
                    read_clients();
                } else {
                    read_server(*by_fd[i]);
                }
            }
            send_due();
        }
    }

    LinkShape shape;
    sockaddr_in server;
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<Flow>> flows;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
    std::uint64_t next_order = 0;
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
    std::atomic<bool> stop{false};
    std::mutex reshape_mutex;
    LinkShape next_shape;
    std::atomic<bool> reshaped{false};
    std::atomic<bool> stalled{false};
    std::atomic<std::uint64_t> passed_to_server{0}, dropped_to_server{0}, passed_to_client{0}, dropped_to_client{0},
        counts_flows{0};
    std::thread thread;
};

LossyLink::LossyLink(std::uint16_t server_port, LinkShape shape) : impl_(std::make_unique<Impl>(server_port, shape)) {}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
LossyLink::~LossyLink() = default;

void LossyLink::reshape(LinkShape shape) {
    {
        const std::lock_guard<std::mutex> lock(impl_->reshape_mutex);
        impl_->next_shape = shape;
    }
    // Set after the shape is stored, so a thread that sees the flag finds the new shape. Of
    // several calls in quick succession the last one stands.
    impl_->reshaped = true;
}

void LossyLink::stall(bool held) { impl_->stalled = held; }

std::uint16_t LossyLink::port() const { return impl_->port; }

// Each counter is read on its own, so with traffic running the figures may be from slightly
// different moments.
LinkCounts LossyLink::counts() const {
    return LinkCounts{impl_->passed_to_server, impl_->dropped_to_server, impl_->passed_to_client,
                      impl_->dropped_to_client, impl_->counts_flows};
}

}  // namespace QELMP::Test
