/*
 * Runs queued jobs on worker threads, with one mutex guarding the queue and the stopping flag. Two
 * condition variables separate the waiting sides: workers wait for a job, producers for a free
 * place. Shutdown sets the flag and wakes both sides; workers then drain the queue before they
 * end.
 */
#include "resources/BoundedWorkerPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace QELMP::Server {

struct BoundedWorkerPool::Impl {
    std::size_t maxQueued = 1;
    mutable std::mutex mutex;
    std::condition_variable jobReady;
    std::condition_variable placeFree;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::vector<std::thread> workers;

    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                jobReady.wait(lock, [this] { return !jobs.empty() || stopping; });
                // An empty queue here means stopping is set. While jobs remain, they are taken
                // even during shutdown.
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            placeFree.notify_one();
            // Runs without the lock, so other workers and producers can go on. A job must not let
            // an exception escape, as that would end the process through std::terminate.
            job();
        }
    }
};

BoundedWorkerPool::BoundedWorkerPool(std::size_t threads, std::size_t maxQueued) : impl_(std::make_unique<Impl>()) {
    impl_->maxQueued = std::max<std::size_t>(1, maxQueued);
    const std::size_t count = std::max<std::size_t>(1, threads);
    impl_->workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) impl_->workers.emplace_back([this] { impl_->work(); });
}

BoundedWorkerPool::~BoundedWorkerPool() { shutdown(); }

void BoundedWorkerPool::enqueue(std::function<void()> job) {
    Impl& s = *impl_;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.placeFree.wait(lock, [&s] { return s.jobs.size() < s.maxQueued || s.stopping; });
        if (!s.stopping) {
            s.jobs.push_back(std::move(job));
            lock.unlock();
            s.jobReady.notify_one();
            return;
        }
    }
    // Reached only when stopping; the job was not moved from, and the lock is already released.
    job();
}

void BoundedWorkerPool::shutdown() {
    Impl& s = *impl_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Set under the mutex, so no thread can miss it between testing its condition and going to
        // sleep.
        s.stopping = true;
    }
    s.jobReady.notify_all();
    s.placeFree.notify_all();
    for (std::thread& worker : s.workers) {
        // A worker already joined is skipped, which lets the destructor follow an explicit
        // shutdown.
        if (worker.joinable()) worker.join();
    }
}

std::size_t BoundedWorkerPool::queued() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->jobs.size();
}

}  // namespace QELMP::Server
