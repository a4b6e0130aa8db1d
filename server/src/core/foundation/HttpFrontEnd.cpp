#include "core/foundation/HttpFrontEnd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/foundation/HttpEventStream.h"
#include "core/foundation/HttpRequestReader.h"
#include "core/foundation/Metrics.h"

namespace QELMP::Server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBytes = 16384;
constexpr int kMaxEvents = 256;
// Accepts per wake-up, so a flood of new connections cannot keep the others from being read.
constexpr std::size_t kAcceptsPerWake = 256;
// How often deadlines are looked at: the precision of every time-out.
constexpr auto kSweepInterval = std::chrono::milliseconds(50);
// Out of descriptors, the listener rests for this long instead of waking the loop at once again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// After a refusal the rest of what the client sends is read and dropped for a moment, so that the
// close does not reset the connection before the client has read the answer.
constexpr std::size_t kLingerBytes = 1048576;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The write deadline starts again each time the client has taken this much more of its answer.
constexpr std::size_t kWriteProgressBytes = 1048576;
// A reader keeps pace (and so is not cut to make room at the cap) while it takes each 64 KiB of
// its answer within a second: any download a player would wait for.
constexpr std::size_t kPaceBytes = 65536;
constexpr auto kPaceTime = std::chrono::seconds(1);

// Streaming: an events stream's connection, sending what its producer pushes.
enum class State { Reading, AtWorker, Writing, Lingering, Streaming };

// A connection a worker has handed back.
struct Returned {
    int fd;
    bool keepOpen;
    bool armed;         // the worker has put it back in the loop's sight
    HttpAnswer unsent;  // what the socket did not take at once
    std::shared_ptr<HttpEventStream> events;
};

struct Connection;
// Connections in the order they began to wait for their first whole request, or in the order of
// their readers' last progress: the ones that make room at the cap.
using WaitOrder = std::list<Connection*>;

// The connections open from one address.
struct Address {
    std::size_t open = 0;
    std::size_t waiting = 0;  // of them without a whole first request
    std::size_t writing = 0;  // of them taking an answer
};

struct Connection {
    int fd = -1;
    std::string ip;
    int port = 0;
    std::string localIp;
    int localPort = 0;
    State state = State::Reading;
    std::string pending;  // received, not yet taken by a request
    std::optional<HttpRequestReader> reader;
    Clock::time_point deadline;
    bool started = false;   // bytes of the current request have arrived
    bool followUp = false;  // the current request is not the connection's first
    std::size_t served = 0;
    std::size_t dropped = 0;  // while lingering
    HttpAnswer answer;        // while writing
    bool keepAfterAnswer = false;
    std::size_t taken = 0;  // answer bytes taken since the write deadline was set
    // The reader's pace: when it began its current 64 KiB, and how long it took the last one.
    Clock::time_point paceMark;
    Clock::duration lastPace{};
    bool paced = false;  // it has taken a whole 64 KiB
    std::size_t paceTaken = 0;
    Address* address = nullptr;  // its entry in openByAddress
    WaitOrder* order = nullptr;  // the wait order it is in, if any
    WaitOrder::iterator place;
    std::shared_ptr<HttpEventStream> events;  // while streaming
    bool eventsEnded = false;                 // the producer closed it: close once the answer is out
};

// Taking its answer at a reasonable rate: the last 64 KiB within a second, and the next one not
// yet overdue.
bool keeps_pace(const Connection& c, Clock::time_point now) {
    return c.paced && c.lastPace <= kPaceTime && now - c.paceMark <= kPaceTime;
}

// A short answer of the front end's own; the connection closes after it. Never waits.
void send_refusal(int fd, HttpRefusal refusal) {
    std::string text = "HTTP/1.1 " + std::to_string(refusal.code) + " " + refusal.reason +
                       "\r\nConnection: close\r\nContent-Length: 0\r\n";
    if (refusal.code == kHttpBusy.code) text += "Retry-After: 1\r\n";
    text += "\r\n";
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void send_continue(int fd) {
    static constexpr std::string_view text = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The numeric host and port of a socket address.
bool numeric_peer(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return false;
    }
    ip = host;
    port = std::atoi(service);
    return true;
}

int wait_ms(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

}  // namespace

struct HttpFrontEnd::Impl {
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Lives as long as the front end: a worker may still arm a connection as run ends.
    int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    std::mutex mailboxMutex;
    std::vector<Returned> mailbox;  // connections handed back by workers
    // Events streams with bytes (or their end) to take, by connection.
    std::vector<std::pair<int, const HttpEventStream*>> streamNotices;

    // Everything below belongs to the thread in run.
    int listener = -1;
    HttpFrontEndLimits limits;
    Dispatch dispatch;
    Immediate immediate;
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    // Node-based, so a connection's pointer to its entry stays valid while the map grows.
    std::unordered_map<std::string, Address> openByAddress;
    WaitOrder awaitingRequest;  // no whole request yet (refused ones among them)
    WaitOrder writers;          // answers being taken, the reader that progressed least recently first
    std::size_t atWorker = 0;
    bool acceptPaused = false;
    Clock::time_point acceptResume;
    char buffer[kReceiveBytes];

    ~Impl() {
        if (wakeFd >= 0) ::close(wakeFd);
        if (epollFd >= 0) ::close(epollFd);
    }

    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    void enlist(Connection& c, WaitOrder& order) {
        delist(c);
        c.order = &order;
        c.place = order.insert(order.end(), &c);
        ++(&order == &awaitingRequest ? c.address->waiting : c.address->writing);
    }

    void delist(Connection& c) {
        if (c.order == nullptr) return;
        --(c.order == &awaitingRequest ? c.address->waiting : c.address->writing);
        c.order->erase(c.place);
        c.order = nullptr;
    }

    void watch(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    }

    // Connections are watched one event at a time (one-shot): a connection handed to a worker is
    // then already out of the loop's sight, and back in it with one call.
    void arm(int fd, int op, bool writing) {
        epoll_event event{};
        event.events = (writing ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
        event.data.fd = fd;
        ::epoll_ctl(epollFd, op, fd, &event);
    }

    // After a connection's turn: watched again unless it went to a worker or was closed.
    void settle(int fd) {
        const auto found = connections.find(fd);
        if (found == connections.end() || found->second->state == State::AtWorker) return;
        const Connection& c = *found->second;
        arm(fd, EPOLL_CTL_MOD, c.state == State::Writing || (c.state == State::Streaming && !c.answer.empty()));
    }

    void unwatch(int fd) { ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr); }

    void loop() {
        epoll_event events[kMaxEvents];
        Clock::time_point nextSweep = Clock::now() + kSweepInterval;
        while (!stopping.load()) {
            const bool idle = connections.empty() && !acceptPaused;
            const int ready = ::epoll_wait(epollFd, events, kMaxEvents, idle ? -1 : wait_ms(nextSweep));
            if (ready < 0 && errno != EINTR) return;
            for (int i = 0; i < ready; ++i) handle(events[i].data.fd);
            const Clock::time_point now = Clock::now();
            if (now >= nextSweep) {
                sweep(now);
                nextSweep = now + kSweepInterval;
            }
        }
    }

    void handle(int fd) {
        if (fd == listener) return accept_all();
        if (fd == wakeFd) {
            std::uint64_t count = 0;
            (void)!::read(wakeFd, &count, sizeof count);
            return take_mailbox();
        }
        auto found = connections.find(fd);
        if (found == connections.end()) return;
        // The worker's own arming can wake the loop before anything else has told it the worker is done.
        if (found->second->state == State::AtWorker) {
            take_mailbox();
            found = connections.find(fd);
            if (found == connections.end()) return;
        }
        // Whatever the event, the state says what is due: a late arming costs one look at most.
        if (found->second->state == State::Writing) {
            on_writable(*found->second);
        } else if (found->second->state == State::Streaming) {
            on_stream_event(*found->second);
        } else {
            on_readable(*found->second);
        }
        settle(fd);
    }

    void accept_all() {
        for (std::size_t i = 0; i < kAcceptsPerWake; ++i) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd =
                ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                admit(fd, address, length);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                unwatch(listener);
                acceptPaused = true;
                acceptResume = Clock::now() + kAcceptPause;
            }
            return;
        }
    }

    void admit(int fd, const sockaddr_storage& address, socklen_t length) {
        auto connection = std::make_unique<Connection>();
        if (!numeric_peer(address, length, connection->ip, connection->port)) {
            ::close(fd);
            return;
        }
        // An address at its cap makes no room for itself, unless it gives up one of its own.
        const auto known = openByAddress.find(connection->ip);
        const bool atCap = known != openByAddress.end() && known->second.open >= limits.connectionsPerAddress;
        Connection* own = atCap && limits.ownPlacesFirst ? of_no_use(known->second) : nullptr;
        if (own != nullptr) {
            close(*own);
        } else if (atCap) {
            if (limits.figures != nullptr) Metrics::bump(limits.figures->refusedAddressCap);
            send_refusal(fd, kHttpBusy);
            ::close(fd);
            return;
        }
        if (connections.size() >= limits.maxConnections && !make_room(connection->ip)) {
            if (limits.figures != nullptr) Metrics::bump(limits.figures->refusedTotalCap);
            ::close(fd);
            return;
        }
        connection->address = &openByAddress[connection->ip];
        ++connection->address->open;
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
            numeric_peer(local, localLength, connection->localIp, connection->localPort);
        }
        // Answers go out as they are written: a head and a small body never wait for an ACK.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connection->fd = fd;
        connection->deadline = Clock::now() + limits.requestTimeout;
        connection->reader.emplace(limits.maxBodyBytes);
        arm(fd, EPOLL_CTL_ADD, false);
        enlist(*connection, awaitingRequest);
        connections.emplace(fd, std::move(connection));
        if (limits.figures != nullptr) Metrics::add(limits.figures->connectionsOpen, 1);
    }

    // At the cap a new connection takes the place of one that is of least use: one that has not
    // sent a whole request, the oldest first; then a reader that does not keep pace, the one that
    // progressed least recently first; then, for an address below its fair share (the cap over the
    // addresses open), one of the address holding the most, when that is above its share. An
    // address at its share takes only the places of addresses at theirs, its own among them, so
    // neither clients that reconnect as fast as they are cut off nor one that holds many answered
    // connections can keep a new one out. Connections with a worker stay.
    bool make_room(const std::string& ip) {
        take_mailbox();  // a worker may be done with one that it has not yet handed back
        if (connections.size() < limits.maxConnections) return true;
        const auto known = openByAddress.find(ip);
        const std::size_t own = known == openByAddress.end() ? 0 : known->second.open;
        const std::size_t addresses = openByAddress.size() + (own == 0 ? 1 : 0);
        const std::size_t share = std::max<std::size_t>(1, limits.maxConnections / addresses);
        const bool belowShare = own < share;
        const auto yields = [&](const Connection& c) {
            return c.state != State::AtWorker && (belowShare || c.address->open >= share);
        };
        const Clock::time_point now = Clock::now();
        const auto first = [](const WaitOrder& order, const auto& chosen) -> Connection* {
            const auto found = std::find_if(order.begin(), order.end(), [&](Connection* c) { return chosen(*c); });
            return found == order.end() ? nullptr : *found;
        };
        Connection* gives = first(awaitingRequest, yields);
        if (gives == nullptr) {
            gives = first(writers, [&](const Connection& c) { return !keeps_pace(c, now) && yields(c); });
        }
        if (gives == nullptr && belowShare) gives = over_share(share);
        if (gives == nullptr) return false;
        close(*gives);
        return true;
    }

    // One connection of the address holding the most, when it holds more than its share: one
    // waiting for a request before one taking an answer, and of those the least recent reader.
    Connection* over_share(std::size_t share) {
        const Address* most = nullptr;
        for (const auto& [ip, address] : openByAddress) {
            if (most == nullptr || address.open > most->open) most = &address;
        }
        if (most == nullptr || most->open <= share) return nullptr;
        for (const auto& [fd, c] : connections) {
            if (c->address == most && c->state != State::AtWorker && c->state != State::Writing) return c.get();
        }
        for (Connection* c : writers) {
            if (c->address == most) return c;
        }
        return nullptr;
    }

    // A connection of `address` that does nothing for its client: no whole request yet (the oldest
    // first), then one waiting for a follow-up, then a reader that does not keep pace.
    Connection* of_no_use(const Address& address) {
        for (Connection* c : awaitingRequest) {
            if (c->address == &address && c->state != State::AtWorker) return c;
        }
        for (const auto& [fd, c] : connections) {
            if (c->address == &address && c->state == State::Reading && c->served > 0 && !c->started) return c.get();
        }
        const Clock::time_point now = Clock::now();
        for (Connection* c : writers) {
            if (c->address == &address && !keeps_pace(*c, now)) return c;
        }
        return nullptr;
    }

    void on_readable(Connection& c) {
        if (c.state == State::Lingering) return drain(c);
        if (c.state != State::Reading) return;
        const std::size_t room =
            HttpRequestReader::kMaxPendingBytes - std::min(c.pending.size(), HttpRequestReader::kMaxPendingBytes);
        if (room == 0) return refuse(c, kHttpHeadTooLarge);
        const ssize_t got = ::recv(c.fd, buffer, std::min(room, sizeof buffer), 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (got <= 0) return close(c);
        c.pending.append(buffer, static_cast<std::size_t>(got));
        if (!c.started) {
            c.started = true;
            if (c.followUp) c.deadline = Clock::now() + limits.requestTimeout;
        }
        advance(c);
    }

    void advance(Connection& c) {
        switch (c.reader->advance(c.pending)) {
            case HttpRequestReader::Progress::NeedMore:
                if (c.reader->take_continue_request()) send_continue(c.fd);
                return;
            case HttpRequestReader::Progress::Refused: return refuse(c, c.reader->refusal());
            case HttpRequestReader::Progress::Complete: return hand_over(c);
        }
    }

    // The worker owns the socket until it hands it back; the loop is not watching it meanwhile.
    void hand_over(Connection& c) {
        HttpExchange exchange;
        exchange.fd = c.fd;
        exchange.peerIp = c.ip;
        exchange.peerPort = c.port;
        exchange.localIp = c.localIp;
        exchange.localPort = c.localPort;
        exchange.request = c.reader->take_request();
        exchange.range = c.reader->take_range();
        exchange.last = c.served + 1 >= limits.maxRequestsPerConnection;
        exchange.followUpReceived = !c.pending.empty();
        // An address that holds connections waiting for their requests or taking answers (slow
        // senders and readers among them) waits behind the others for a worker.
        exchange.behind = c.address->waiting > (c.order == &awaitingRequest ? 1 : 0) || c.address->writing > 0;
        c.reader.reset();
        if (immediate) {
            HttpAnswer answer;
            bool keepOpen = false;
            if (immediate(exchange, answer, keepOpen))
                return answer_at_once(c, std::move(answer), keepOpen && !exchange.last);
        }
        c.state = State::AtWorker;
        ++atWorker;
        if (dispatch(std::move(exchange))) {
            delist(c);
            return;
        }
        c.state = State::Reading;
        --atWorker;
        refuse(c, kHttpBusy);
    }

    // An answer built on this thread goes as one from a worker would: what the socket takes now,
    // the rest when it has room. `c` may be closed on return.
    void answer_at_once(Connection& c, HttpAnswer answer, bool keepOpen) {
        std::size_t sent = 0;
        const HttpAnswer::Sent result = answer.send_to(c.fd, sent);
        if (limits.figures != nullptr) Metrics::bump(limits.figures->bytesSent, sent);
        if (result == HttpAnswer::Sent::Failed) return close(c);
        if (result == HttpAnswer::Sent::Done) return answered(c, keepOpen);
        Returned rest{c.fd, keepOpen, false, std::move(answer), nullptr};
        ++atWorker;  // take_back counts the hand-back of a worker
        take_back(c, rest);
    }

    void refuse(Connection& c, HttpRefusal refusal) {
        if (limits.figures != nullptr) limits.figures->record_refusal(refusal.code, refusal.code == kHttpTimeout.code);
        send_refusal(c.fd, refusal);
        ::shutdown(c.fd, SHUT_WR);
        c.state = State::Lingering;
        c.deadline = Clock::now() + kLingerTime;
        c.dropped = 0;
        c.reader.reset();
        std::string().swap(c.pending);
    }

    void drain(Connection& c) {
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (got <= 0) return close(c);
        c.dropped += static_cast<std::size_t>(got);
        if (c.dropped >= kLingerBytes) close(c);
    }

    void on_writable(Connection& c) {
        std::size_t sent = 0;
        const HttpAnswer::Sent result = c.answer.send_to(c.fd, sent);
        if (limits.figures != nullptr) Metrics::bump(limits.figures->bytesSent, sent);
        c.taken += sent;
        if (c.taken >= kWriteProgressBytes) {
            c.taken = 0;
            c.deadline = Clock::now() + limits.writeTimeout;
        }
        c.paceTaken += sent;
        if (c.paceTaken >= kPaceBytes) {
            const Clock::time_point now = Clock::now();
            c.paceTaken = 0;
            c.lastPace = now - c.paceMark;
            c.paceMark = now;
            c.paced = true;
            enlist(c, writers);
        }
        if (result == HttpAnswer::Sent::Failed) return close(c);
        if (result == HttpAnswer::Sent::Done) answered(c, c.keepAfterAnswer);
    }

    // ---- events streams -------------------------------------------------------------------------

    // The worker's answer was the head of an events stream: the connection stays, sending what the
    // producer pushes. It waits in no order of the caps' (it is a reader being served), and its
    // write deadline runs only while pushed bytes wait for the client.
    void start_stream(Connection& c, Returned& r) {
        delist(c);
        c.state = State::Streaming;
        c.answer = std::move(r.unsent);
        c.events = std::move(r.events);
        c.eventsEnded = false;
        c.dropped = 0;
        c.deadline = c.answer.empty() ? Clock::time_point::max() : Clock::now() + limits.writeTimeout;
        const int fd = c.fd;
        const HttpEventStream* stream = c.events.get();
        c.events->attach([this, fd, stream] {
            {
                std::lock_guard<std::mutex> lock(mailboxMutex);
                streamNotices.emplace_back(fd, stream);
            }
            wake();
        });
    }

    void pull_stream(Connection& c) {
        std::string bytes;
        const HttpEventStream::Taken taken = c.events->take(bytes);
        if (taken.overrun) {
            if (limits.figures != nullptr) Metrics::bump(limits.figures->slowCut);
            return close(c);
        }
        if (!bytes.empty()) {
            if (c.answer.empty()) c.deadline = Clock::now() + limits.writeTimeout;
            c.answer.append(bytes.data(), bytes.size());
        }
        c.eventsEnded = taken.ended;
        if (c.answer.empty() && c.eventsEnded) return close(c);
        if (!c.answer.empty()) send_stream(c);
    }

    void send_stream(Connection& c) {
        std::size_t sent = 0;
        const HttpAnswer::Sent result = c.answer.send_to(c.fd, sent);
        if (limits.figures != nullptr) Metrics::bump(limits.figures->bytesSent, sent);
        if (result == HttpAnswer::Sent::Failed) return close(c);
        if (result == HttpAnswer::Sent::Blocked) {
            // A client taking its events, however slowly, keeps its time; the queue's bound
            // drops one that takes less than comes.
            if (sent > 0) c.deadline = Clock::now() + limits.writeTimeout;
            return;
        }
        c.answer = HttpAnswer();
        c.deadline = Clock::time_point::max();
        if (c.eventsEnded) close(c);
    }

    // Room in the socket, or (nothing to send) the client closed or sent something it should not.
    void on_stream_event(Connection& c) {
        if (!c.answer.empty()) return send_stream(c);
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (got <= 0) return close(c);
        c.dropped += static_cast<std::size_t>(got);
        if (c.dropped >= kLingerBytes) close(c);
    }

    // Never for a connection with a worker: the worker may still be sending to it.
    void close(Connection& c) {
        if (c.events) c.events->detach();
        delist(c);
        if (c.address != nullptr && --c.address->open == 0) openByAddress.erase(c.ip);
        ::close(c.fd);
        const bool closed = connections.erase(c.fd) != 0;
        if (closed && limits.figures != nullptr) Metrics::add(limits.figures->connectionsOpen, -1);
    }

    void sweep(Clock::time_point now) {
        // Connections handed back quietly start their keep-alive wait by now at the latest.
        take_mailbox();
        std::vector<Connection*> expired;
        for (const auto& [fd, c] : connections) {
            if (c->state != State::AtWorker && now >= c->deadline) expired.push_back(c.get());
        }
        for (Connection* c : expired) {
            // A request begun and not finished in time is told so; an idle connection just closes.
            if (c->state == State::Reading && c->started) {
                refuse(*c, kHttpTimeout);
            } else {
                // A reader that did not take its answer in time is a slow client cut off too.
                const bool reader = c->state == State::Writing || c->state == State::Streaming;
                if (reader && limits.figures != nullptr) Metrics::bump(limits.figures->slowCut);
                close(*c);
            }
        }
        if (acceptPaused && now >= acceptResume) {
            acceptPaused = false;
            watch(listener);
        }
    }

    void take_mailbox() {
        std::vector<Returned> returned;
        std::vector<std::pair<int, const HttpEventStream*>> notices;
        {
            std::lock_guard<std::mutex> lock(mailboxMutex);
            returned.swap(mailbox);
            notices.swap(streamNotices);
        }
        for (Returned& r : returned) {
            const auto found = connections.find(r.fd);
            if (found == connections.end()) continue;
            take_back(*found->second, r);
            if (!r.armed) settle(r.fd);
        }
        for (const auto& [fd, stream] : notices) {
            const auto found = connections.find(fd);
            // A notice may outlive its connection, whose descriptor another may have taken since.
            if (found == connections.end() || found->second->events.get() != stream) continue;
            pull_stream(*found->second);
            settle(fd);
        }
    }

    void take_back(Connection& c, Returned& r) {
        --atWorker;
        if (r.events) return start_stream(c, r);
        if (r.unsent.empty()) return answered(c, r.keepOpen);
        c.state = State::Writing;
        c.answer = std::move(r.unsent);
        c.keepAfterAnswer = r.keepOpen;
        c.taken = 0;
        c.deadline = Clock::now() + limits.writeTimeout;
        c.paceTaken = 0;
        c.paceMark = Clock::now();
        c.paced = false;
        enlist(c, writers);
    }

    // The answer is out: the connection waits for a follow-up, or closes.
    void answered(Connection& c, bool keepOpen) {
        delist(c);
        c.answer = HttpAnswer();
        c.state = State::Reading;
        ++c.served;
        if (!keepOpen || stopping.load() || c.served >= limits.maxRequestsPerConnection) return close(c);
        c.reader.emplace(limits.maxBodyBytes);
        c.followUp = true;
        // A pipelined follow-up is already here; otherwise it must begin within the keep-alive time.
        c.started = !c.pending.empty();
        c.deadline = Clock::now() + (c.started ? limits.requestTimeout : limits.keepAliveTimeout);
        if (c.started) advance(c);
    }

    void close_all() {
        stopping.store(true);
        ::close(listener);
        listener = -1;
        close_all_but_at_worker();
        while (atWorker > 0) {
            pollfd p{wakeFd, POLLIN, 0};
            ::poll(&p, 1, 50);
            std::uint64_t count = 0;
            (void)!::read(wakeFd, &count, sizeof count);
            take_mailbox();
        }
        // One handed back with part of its answer unsent just before the stop is still open.
        close_all_but_at_worker();
    }

    void close_all_but_at_worker() {
        std::vector<Connection*> idle;
        for (const auto& [fd, c] : connections) {
            if (c->state != State::AtWorker) idle.push_back(c.get());
        }
        for (Connection* c : idle) close(*c);
    }
};

HttpFrontEnd::HttpFrontEnd() : impl_(std::make_unique<Impl>()) {}

HttpFrontEnd::~HttpFrontEnd() = default;

void HttpFrontEnd::run(int listener, const HttpFrontEndLimits& limits, Dispatch dispatch, Immediate immediate) {
    Impl& s = *impl_;
    s.listener = listener;
    s.limits = limits;
    s.limits.maxConnections = std::max<std::size_t>(s.limits.maxConnections, 1);
    s.limits.connectionsPerAddress = std::max<std::size_t>(s.limits.connectionsPerAddress, 1);
    s.limits.maxRequestsPerConnection = std::max<std::size_t>(s.limits.maxRequestsPerConnection, 1);
    s.dispatch = std::move(dispatch);
    s.immediate = std::move(immediate);
    s.running.store(true);
    if (s.epollFd >= 0 && s.wakeFd >= 0) {
        s.watch(listener);
        s.watch(s.wakeFd);
        s.loop();
    }
    s.close_all();
    s.running.store(false);
}

void HttpFrontEnd::stop() {
    impl_->stopping.store(true);
    impl_->wake();
}

bool HttpFrontEnd::running() const { return impl_->running.load(); }

bool HttpFrontEnd::stopping() const { return impl_->stopping.load(); }

// A connection kept open with nothing of its next request here yet is put back in the loop's sight
// by the worker, without waking the loop: the follow-up itself does, and saves the loop a wake-up
// on every request. So is one whose answer the socket did not take whole: room in the socket wakes
// the loop, which sends the rest. Anything else (a close, a pipelined follow-up) wakes it at once. An arming
// that comes late, after the loop has taken the connection back, costs a spurious wake at most.
void HttpFrontEnd::finished(const HttpExchange& exchange, HttpAnswer answer, bool keepOpen) {
    Impl& s = *impl_;
    std::size_t sent = 0;
    const HttpAnswer::Sent result = answer.send_to(exchange.fd, sent);
    if (s.limits.figures != nullptr) Metrics::bump(s.limits.figures->bytesSent, sent);
    const bool stopping = s.stopping.load();
    // The rest of the answer waits for the socket, in the loop; stopping, nobody waits for it.
    const bool blocked = result == HttpAnswer::Sent::Blocked && !stopping;
    if (result == HttpAnswer::Sent::Failed || (result == HttpAnswer::Sent::Blocked && stopping)) keepOpen = false;
    // An events stream starts in the loop, which must take it now; a failed or stopping one
    // ends as any other answer.
    std::shared_ptr<HttpEventStream> events = answer.events();
    if (events && (result == HttpAnswer::Sent::Failed || stopping)) {
        events->detach();
        events.reset();
    }
    const bool quiet = !events && !stopping && (blocked || (keepOpen && !exchange.followUpReceived));
    {
        std::lock_guard<std::mutex> lock(s.mailboxMutex);
        s.mailbox.push_back(
            {exchange.fd, keepOpen, quiet, blocked || events ? std::move(answer) : HttpAnswer(), std::move(events)});
    }
    if (quiet) {
        s.arm(exchange.fd, EPOLL_CTL_MOD, blocked);
    } else {
        s.wake();
    }
}

}  // namespace QELMP::Server
