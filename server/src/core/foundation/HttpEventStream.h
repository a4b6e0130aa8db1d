#pragma once
// An answer that goes on after its head: the body of a server-sent events stream. A handler of a
// GuardedHttpServer opens one (open_event_stream); the connection then stays with the front end,
// which sends what the producer pushes, from any thread, within the write deadline. The queue is
// bounded: a push beyond it ends the stream, so a reader that falls behind is dropped and the
// producer never waits. The stream ends when the producer closes it (after what it queued), the
// client goes, or the server stops; the producer sees that as `open() == false`.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace QELMP::Server {

class HttpEventStream {
public:
    explicit HttpEventStream(std::size_t maxQueuedBytes) : maxQueued_(maxQueuedBytes) {}

    // Any thread; never waits for the client. False when the stream has ended, or ends now
    // because its queue would pass the bound.
    bool push(std::string_view bytes);
    // The producer is done: what is queued still goes out, then the connection closes.
    void close();
    bool open() const;

    // ---- the front end's side -------------------------------------------------------------
    // Called (under the stream's lock) when bytes or the end wait to be taken; must not block.
    void attach(std::function<void()> notify);
    // The front end has closed the connection: every later push fails.
    void detach();
    struct Taken {
        bool ended = false;    // closed by the producer: close once `bytes` are out
        bool overrun = false;  // dropped for falling behind: close now
    };
    Taken take(std::string& into);

private:
    mutable std::mutex mutex_;
    const std::size_t maxQueued_;
    std::string queued_;
    bool closed_ = false;  // by the producer
    bool gone_ = false;    // by the front end, or overrun
    bool overrun_ = false;
    bool notified_ = false;  // a notice is out and not yet answered by a take
    std::function<void()> notify_;
};

}  // namespace QELMP::Server
