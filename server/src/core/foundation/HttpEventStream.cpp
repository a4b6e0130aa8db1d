/*
 * Hands bytes from producers to the front end through one queue under one mutex. A notice goes out
 * only when none is pending, so a burst of pushes wakes the reader once until it takes.
 */
#include "core/foundation/HttpEventStream.h"

#include <utility>

namespace QELMP::Server {

bool HttpEventStream::push(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_ || closed_) return false;
    // With a bound of 100 and 80 queued, 20 more fit but 21 end the stream and discard the queue.
    if (queued_.size() + bytes.size() > maxQueued_) {
        gone_ = true;
        overrun_ = true;
        std::string().swap(queued_);
    } else {
        queued_.append(bytes);
    }
    if (notify_ && !notified_) {
        notified_ = true;
        notify_();
    }
    return !gone_;
}

void HttpEventStream::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (notify_ && !notified_) {
        notified_ = true;
        notify_();
    }
}

bool HttpEventStream::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !gone_ && !closed_;
}

void HttpEventStream::attach(std::function<void()> notify) {
    std::lock_guard<std::mutex> lock(mutex_);
    notify_ = std::move(notify);
    notified_ = false;
    if (notify_ && (!queued_.empty() || closed_ || overrun_)) {
        notified_ = true;
        notify_();
    }
}

void HttpEventStream::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
    notify_ = nullptr;
    std::string().swap(queued_);
}

HttpEventStream::Taken HttpEventStream::take(std::string& into) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the same lock that empties the queue, so the next push gives a fresh notice.
    notified_ = false;
    into.append(queued_);
    queued_.clear();
    return Taken{.ended = closed_, .overrun = overrun_};
}

}  // namespace QELMP::Server
